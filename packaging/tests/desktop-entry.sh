#!/bin/sh
# The desktop entry must pass the freedesktop validator and start the viewer
# on a directory handed over by the file manager.
# usage: desktop-entry.sh ENTRY
set -eu
entry=$1
command -v desktop-file-validate >/dev/null || {
    echo "SKIP: desktop-file-validate not installed (package desktop-file-utils)"; exit 77; }

status=0
report=$(desktop-file-validate "$entry" 2>&1) || status=1
[ -z "$report" ] || { echo "$report"; status=1; }
for line in 'Exec=shardlens %f' 'Icon=shardlens' 'Categories=System;Filesystem;Monitor;'; do
    grep -qxF "$line" "$entry" || { echo "FAIL: missing line: $line"; status=1; }
done
for key in Name Comment; do
    grep -q "^$key=." "$entry" || { echo "FAIL: missing key: $key"; status=1; }
done
[ $status -eq 0 ] && echo "desktop entry valid"
exit $status
