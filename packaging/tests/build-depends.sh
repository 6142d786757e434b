#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Every system header the shipped programs were compiled with must come from
# a package that debian/control's Build-Depends (with build-essential) bring
# in, so that "apt-get build-dep ." is enough on a clean Debian. The headers
# are those the compiler itself recorded in the build's dependency files.
# usage: build-depends.sh SOURCE_DIR BUILD_DIR
set -eu
source=$1
build=$2
skip() { echo "SKIP: $*"; exit 77; }
command -v dpkg-query >/dev/null && command -v apt-cache >/dev/null || skip "not a Debian system"

work=$(mktemp -d) || { echo "FAIL: no temporary directory"; exit 1; }
trap 'rm -rf "$work"' EXIT

# The objects of what ships, not of the tests, benchmarks or fuzz targets.
find "$build" -name '*.o.d' \
    ! -path '*/tests/*' ! -path '*/bench/*' ! -path '*/fuzz/*' ! -path '*/testsupport/*' \
    -exec cat {} + | tr ' \\' '\n\n' | grep '^/usr/' | sort -u >"$work/headers"
[ -s "$work/headers" ] || { echo "FAIL: no dependency files under $build (build it first)"; exit 1; }

# dpkg -S prints "package[:arch][, other]: path"; one package is enough.
xargs dpkg -S <"$work/headers" 2>"$work/unowned" | sed 's/: .*//; s/, /\n/g; s/:[a-z0-9]*$//' |
    sort -u >"$work/needed"
if [ -s "$work/unowned" ]; then
    echo "FAIL: headers no package owns:"; cat "$work/unowned"; exit 1
fi

sed -n '/^Build-Depends:/,/^[A-Z]/p' "$source/debian/control" | sed '$d; s/^Build-Depends://' |
    tr ',' '\n' | sed 's/(.*)//; s/\[.*\]//; s/|.*//; s/ //g' | grep . >"$work/declared"
echo build-essential >>"$work/declared"
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances $(cat "$work/declared") | grep -v '^ ' | sed 's/:[a-z0-9]*$//' | sort -u >"$work/brought"

missing=$(comm -23 "$work/needed" "$work/brought")
if [ -n "$missing" ]; then
    echo "FAIL: headers of these packages are used, but Build-Depends does not bring them in:"
    for package in $missing; do
        echo "  $package: $(dpkg -L "$package" | grep -Fx -f "$work/headers" | head -3 | tr '\n' ' ')"
    done
    exit 1
fi
echo "$(wc -l <"$work/headers") system headers, all from packages Build-Depends brings in"
