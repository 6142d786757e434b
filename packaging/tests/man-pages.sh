#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Each manual page must format without warnings, have the usual sections and
# give an entry to every option and command word its program accepts.
# usage: man-pages.sh PAGE_DIR PROGRAM_FILE...
set -u
pages=$1; shift
status=0
fail() { echo "FAIL: $*"; status=1; }

render() {
    groff -man -Tascii -P-cbou "$1" 2>/dev/null
}

# Lines of the page's OPTIONS or COMMANDS section, as a reader sees them.
option_section() {
    render "$1" | awk '/^[A-Z]/ { inside = ($0 == "OPTIONS" || $0 == "COMMANDS") } inside'
}

# Words the program itself says it accepts, from its usage text.
accepted_words() {
    case $(basename "$1") in
    shardscore)
        "$1" 2>/dev/null | grep -o '\[-[A-Za-z0-9]*\]' | tr -d '[]'
        for option in --help --version; do "$1" $option >/dev/null 2>&1 && echo $option; done ;;
    shardtally)
        program=$(realpath "$1")
        (cd "${TMPDIR:-/tmp}" && "$program") 2>/dev/null | sed -n 's/^ *shardtally \(-*[a-z]*\).*/\1/p' ;;
    shardlens) env -u DISPLAY "$1" --help | grep '^ *-' | grep -oE '(^|[ ,])--?[a-z][-a-z]*' | sed 's/^[ ,]*//' ;;
    esac
}

for page in "$pages"/*.1; do
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "$page: groff warnings:
$warnings"
    if command -v mandoc >/dev/null; then
        lint=$(mandoc -Tlint "$page" 2>&1) || fail "$page: mandoc -Tlint:
$lint"
    else
        fail "mandoc not installed (tools/install-deps)"
    fi
    text=$(render "$page")
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
        printf '%s\n' "$text" | grep -qx "$section" || fail "$page: no section $section"
    done
    printf '%s\n' "$text" | grep -qxE 'OPTIONS|COMMANDS' || fail "$page: no section OPTIONS or COMMANDS"
    printf '%s\n' "$text" | sed -n '/^SEE ALSO$/,$p' | grep -q 'filefrag(8)' \
        || fail "$page: SEE ALSO does not name filefrag(8)"
done

for program in "$@"; do
    name=$(basename "$program")
    page=$pages/$name.1
    [ -f "$page" ] || { fail "no manual page for $name"; continue; }
    words=$(accepted_words "$program")
    [ -n "$words" ] || fail "$name printed no usage text to take its options from"
    section=$(option_section "$page")
    for word in $words; do
        # An entry of its own: the word starts a tag line of the section.
        printf '%s\n' "$section" | grep -qE "^       $word([ =]|\$)" \
            || fail "$name accepts '$word' but its page has no entry for it"
    done
done

# The other way round for the one program with real options: each option the
# page documents must be accepted.
for program in "$@"; do
    [ "$(basename "$program")" = shardscore ] || continue
    for option in $(option_section "$pages/shardscore.1" | sed -n 's/^       \(-[A-Za-z0-9]\)$/\1/p'); do
        "$program" "$option" "$pages/shardscore.1" >/dev/null 2>&1 \
            || fail "shardscore rejects '$option' that its page documents"
    done
done

[ $status -eq 0 ] && echo "manual pages clean and complete"
exit $status
