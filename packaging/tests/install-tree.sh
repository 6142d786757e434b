#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the build into a staging directory and checks that exactly the
# shipped files land there, under the paths a desktop and man expect.
# usage: install-tree.sh BUILD_DIR PROGRAM...
set -eu
build=$1; shift
stage=$(mktemp -d)
trap 'rm -rf "$stage" "$stage.expected" "$stage.actual"' EXIT

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null

{
    for program in "$@"; do
        echo "usr/bin/$program"
    done
    for page in shardscore shardtally shardlens; do
        echo "usr/share/man/man1/$page.1.gz"
    done
    for program in shardscore shardtally; do
        echo "usr/share/bash-completion/completions/$program"
    done
    case " $* " in *" shardlens "*)
        echo usr/share/applications/org.shardlens.shardlens.desktop
        echo usr/share/metainfo/org.shardlens.shardlens.metainfo.xml
        echo usr/share/icons/hicolor/scalable/apps/shardlens.svg ;;
    esac
} | sort > "$stage.expected"
(cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort) > "$stage.actual"

status=0
if ! diff -u "$stage.expected" "$stage.actual"; then
    echo "FAIL: installed files differ from the expected list (- expected, + installed)"
    status=1
fi
for program in "$@"; do
    [ -x "$stage/usr/bin/$program" ] || { echo "FAIL: usr/bin/$program is not executable"; status=1; }
done
for page in "$stage"/usr/share/man/man1/*.1.gz; do
    gzip -t "$page" || { echo "FAIL: $page is not a valid gzip file"; status=1; }
done
[ $status -eq 0 ] && echo "installed file list as expected"
exit $status
