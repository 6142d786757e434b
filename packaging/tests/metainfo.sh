#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The AppStream metainfo must validate, pedantic hints included, and each
# screenshot it names must be a picture of the window kept in the sources,
# with the size the metainfo states.
# usage: metainfo.sh METAINFO SCREENSHOT_DIR
set -eu
metainfo=$1
shots=$2
command -v appstreamcli >/dev/null || { echo "SKIP: appstreamcli not installed (package appstream)"; exit 77; }
command -v identify >/dev/null || { echo "SKIP: identify not installed (package imagemagick)"; exit 77; }

status=0
# The homepage and the published screenshot are not reachable from a test
# machine, so the validator does not try to fetch them.
report=$(appstreamcli validate --no-net --pedantic --no-color "$metainfo" 2>&1) || status=1
echo "appstreamcli validate: $report"
case $report in *"Validation was successful."*) ;; *) status=1 ;; esac

images=$(sed -n 's|^ *<image type="source" width="\([0-9]*\)" height="\([0-9]*\)">.*/\([^/<]*\)</image>$|\3 \1x\2|p' "$metainfo")
[ -n "$images" ] || { echo "FAIL: the metainfo names no screenshot"; status=1; }
printf '%s\n' "$images" | while read -r name size; do
    file=$shots/$name
    [ -f "$file" ] || { echo "FAIL: screenshot $name is not in $shots"; exit 1; }
    actual=$(identify -format '%m %wx%h' "$file")
    [ "$actual" = "PNG $size" ] || { echo "FAIL: $name is '$actual', the metainfo says PNG $size"; exit 1; }
done || status=1
[ $status -eq 0 ] && echo "metainfo valid, screenshots present"
exit $status
