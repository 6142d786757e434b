#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The template in the sources must hold exactly the texts that xgettext
# finds in them now (run `cmake --build BUILD --target pot` after changing a
# text). Only the creation date may differ.
# usage: template-up-to-date.sh TEMPLATE FRESH MAKE_TEMPLATE SOURCE_DIR VERSION
set -eu
template=$1
fresh=$2
sh "$3" "$4" "$5" "$fresh"
grep -v '^"POT-Creation-Date:' "$template" >"$fresh.committed"
grep -v '^"POT-Creation-Date:' "$fresh" >"$fresh.now"
if ! diff -u "$fresh.committed" "$fresh.now"; then
    echo "FAIL: $(basename "$template") is out of date (- committed, + from the sources): build the target pot"
    exit 1
fi
echo "template up to date"
