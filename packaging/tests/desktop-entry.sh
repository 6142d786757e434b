#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The desktop entry must pass the freedesktop validator, start the viewer on
# a directory handed over by the file manager ("Open with" on a folder), and
# be named by the application ID that the AppStream metainfo uses.
# usage: desktop-entry.sh ENTRY METAINFO
set -eu
entry=$1
metainfo=$2
command -v desktop-file-validate >/dev/null || {
    echo "SKIP: desktop-file-validate not installed (package desktop-file-utils)"; exit 77; }

status=0
report=$(desktop-file-validate "$entry" 2>&1) || status=1
echo "desktop-file-validate: ${report:-no messages}"
[ -z "$report" ] || status=1
for line in 'Exec=shardlens %f' 'Icon=shardlens' 'Categories=System;Filesystem;Monitor;' \
        'MimeType=inode/directory;' 'StartupNotify=true'; do
    grep -qxF "$line" "$entry" || { echo "FAIL: missing line: $line"; status=1; }
done
for key in Name Comment; do
    grep -q "^$key=." "$entry" || { echo "FAIL: missing key: $key"; status=1; }
done
id=$(sed -n 's|^ *<id>\(.*\)</id>$|\1|p' "$metainfo")
launchable=$(sed -n 's|^ *<launchable type="desktop-id">\(.*\)</launchable>$|\1|p' "$metainfo")
[ "$(basename "$entry")" = "$id.desktop" ] || { echo "FAIL: entry $(basename "$entry") is not named after the ID $id"; status=1; }
[ "$launchable" = "$id.desktop" ] || { echo "FAIL: metainfo launches '$launchable', not $id.desktop"; status=1; }
[ $status -eq 0 ] && echo "desktop entry valid"
exit $status
