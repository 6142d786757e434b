#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Writes the translation template from the texts marked with _() or N_() in
# the viewer's sources: every .cpp below viewer/ but the tests, the fuzz
# targets and the scan helper (which shows no text), so a new source needs
# no list.
# usage: make-template.sh SOURCE_DIR VERSION OUTPUT
set -eu
cd "$1"
# Sorted in the C locale, so the template does not depend on who makes it.
sources=$(find viewer -name '*.cpp' ! -path '*/tests/*' ! -path 'viewer/fuzz/*' ! -path 'viewer/scan-helper/*' |
    LC_ALL=C sort)
exec xgettext --language=C++ --keyword=_ --keyword=N_ --from-code=UTF-8 \
    --add-comments=TRANSLATORS --add-location=file --force-po \
    --copyright-holder="Shardlens Developers" --package-name=shardlens \
    --package-version="$2" --output="$3" $sources
