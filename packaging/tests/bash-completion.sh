#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the build into a staging directory, lets bash-completion find the
# two completions there on its own (as it does under /usr) and completes
# command lines in a real bash, comparing the candidates offered.
# usage: bash-completion.sh BUILD_DIR
set -eu
build=$1
# The framework where its own package says it lives.
framework=$(pkg-config --variable=datadir bash-completion 2>/dev/null)/bash-completion/bash_completion
[ -r "$framework" ] || { echo "SKIP: bash-completion not installed"; exit 77; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=/usr
DESTDIR=$stage/root cmake --install "$build" --prefix "$prefix" >/dev/null
staged_data=$stage/root$prefix/share

# A directory to complete in: two directories (one with a space), a file.
mkdir -p "$stage/cwd/dirA" "$stage/cwd/dir b"
: >"$stage/cwd/datafile"

cat >"$stage/complete.bash" <<'SCRIPT'
# complete LINE: the candidates bash would offer for LINE, sorted, one a line.
complete_line() {
    local line=$1
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    __load_completion "${COMP_WORDS[0]}" || { echo "no completion found for ${COMP_WORDS[0]}"; return; }
    local function
    function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd '|'
}
status=0
while IFS='=' read -r line expected; do
    actual=$(complete_line "$line")
    if [[ $actual != "$expected" ]]; then
        echo "FAIL: '$line' offers '$actual', expected '$expected'"
        status=1
    fi
done <<'CASES'
shardtally =--files|--help|--version|csv|dirs|freespace|history|json|metrics|over|overs|save|scan|top|tops
shardtally h=history
shardtally history =--json|dir b|dirA
shardtally history --json =dir b|dirA
shardtally history dirA =
shardtally --files history =
shardtally metrics =datafile|dir b|dirA
shardtally metrics datafile =
shardtally to=top|tops
shardtally f=freespace
shardtally --=--files|--help|--version
shardtally freespace =dir b|dirA
shardtally freespace dir=dir b|dirA
shardtally freespace dirA x=
shardtally --files f=
shardtally d=dirs
shardtally --files d=
shardtally dirs =
shardtally --files freespace =
shardtally --files =csv|json|over|overs|scan|top|tops
shardtally --files scan d=dir b|dirA
shardtally scan =dir b|dirA
shardtally save =dir b|dirA
shardtally save dirA d=datafile|dir b|dirA
shardtally --files save =
shardtally scan dir=dir b|dirA
shardtally scan dirA x=
shardtally top =
shardtally over 3=
shardtally csv =
shardscore -=--help|--version|-k|-v
shardscore --=--help|--version
shardscore =datafile|dir b|dirA
shardscore -k da=datafile
shardscore datafile d=datafile|dir b|dirA
CASES
exit $status
SCRIPT

cd "$stage/cwd"
# The user's own completions and the system's stay out: only the staged ones
# can be found. Candidates sort in the C locale.
LC_ALL=C HOME=$stage XDG_DATA_HOME=$stage/none XDG_DATA_DIRS=$staged_data \
    bash --norc --noprofile -c ". $framework && . $stage/complete.bash" \
    && echo "completions offered as expected"
