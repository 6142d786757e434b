#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package from a copy of the sources as a distribution
# does (dpkg-buildpackage), checks it with lintian, then installs it with apt
# into a fresh Debian 12 root, with only the dependencies the package
# declares, and runs the three installed programs there. Needs root and the
# Debian archive. JOBS caps the compile jobs of the package build.
# usage: deb-on-clean-debian.sh SOURCE_DIR SANITIZED
set -eu
source=$1
sanitized=$2
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; status=1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to build and enter a Debian root"
case $sanitized in 1|ON|on|TRUE|true)
    skip "sanitizer build: the package is built from the sources once, in the normal build" ;;
esac
for tool in dpkg-buildpackage lintian debootstrap; do
    command -v $tool >/dev/null || skip "$tool not installed (tools/install-deps)"
done
host=$(echo "$mirror" | sed 's|^[a-z]*://||; s|[/:].*||')
timeout 20 bash -c "exec 3<>/dev/tcp/$host/80" 2>/dev/null || skip "no network to $host"

# On disk, not tmpfs: the programs measure files of the new root there.
work=$(mktemp -d /var/tmp/shardlens-deb.XXXXXX)
root=$work/root
# Every long step has its own time limit, so that this script, not the test
# runner, ends a hung run and still cleans up. What is left running inside
# the new root (an X server after a time-out) was started here.
cleanup() {
    for process in /proc/[0-9]*; do
        [ "$(readlink "$process/root" 2>/dev/null)" = "$root" ] && kill -9 "${process#/proc/}" 2>/dev/null
    done
    mountpoint -q "$root/proc" 2>/dev/null && umount "$root/proc"
    # Never descend into anything still mounted below the root.
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
status=0

echo "copying the sources"
mkdir "$work/src"
tar -C "$source" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude='./obj-*' \
    --exclude=./test-artifacts -cf - . | tar -C "$work/src" -xf -

# Everything the package build needs must come with tools/install-deps.
echo "apt-get build-dep: what it would install"
in_src() { (cd "$work/src" && "$@"); }
wanted=$(in_src apt-get build-dep -s . 2>&1) || { printf '%s\n' "$wanted"; echo "FAIL: apt-get build-dep"; exit 1; }
missing=$(printf '%s\n' "$wanted" | sed -n 's/^Inst \([^ ]*\).*/\1/p' | tr '\n' ' ')
echo "  ${missing:-nothing: every build dependency is installed}"
[ -z "$missing" ] || fail "build dependencies missing from tools/packages.txt: $missing"

echo "building the package with dpkg-buildpackage"
in_src env DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" timeout 600 dpkg-buildpackage -us -uc \
    >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; echo "FAIL: dpkg-buildpackage"; exit 1; }
deb=$(ls "$work"/shardlens_*.deb)
echo "package: $(basename "$deb")"

echo "lintian $(basename "$deb")"
# Status 2 is lintian failing to check; 1 is tags at or above its own
# threshold, which the counts below cover.
lintian_status=0
tags=$(lintian --display-info "$deb" 2>&1) || lintian_status=$?
tags=$(printf '%s\n' "$tags" | grep -v '^running with root privileges' || true)
[ -z "$tags" ] || printf '%s\n' "$tags"
[ "$lintian_status" -le 1 ] || { echo "FAIL: lintian could not check the package (status $lintian_status)"; exit 1; }
errors=$(printf '%s\n' "$tags" | grep -c '^E:' || true)
warnings=$(printf '%s\n' "$tags" | grep -c '^W:' || true)
infos=$(printf '%s\n' "$tags" | grep -c '^I:' || true)
echo "lintian verdict: $errors errors, $warnings warnings, $infos informational tags"
[ "$errors" -eq 0 ] && [ "$warnings" -eq 0 ] || fail "lintian reports errors or warnings"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libglibmm-2.4 libsqlite3 libgtkmm-3.0; do
    case $depends in *"$library"*) ;; *) fail "Depends lacks $library" ;; esac
done

echo "creating a Debian 12 root from $mirror"
timeout 300 debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 \
    || { tail -20 "$work/debootstrap.log"; echo "FAIL: debootstrap"; exit 1; }
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        ${http_proxy:+http_proxy=$http_proxy} "$@"
}

# tools/install-deps, with a list of one package the new root lacks, started
# while another apt run holds the lock of the package lists, then the lock
# of dpkg: it must wait for each, not fail.
echo "tools/install-deps while another apt run holds a lock"
mkdir "$root/tmp/tools"
cp "$source/tools/install-deps" "$root/tmp/tools/"
echo bc >"$root/tmp/tools/packages.txt"
for lock in /var/lib/apt/lists/lock /var/lib/dpkg/lock-frontend; do
    rm -f "$root/tmp/locked"
    in_root perl -e 'use Fcntl; open(my $f, ">>", $ARGV[0]) or die "$ARGV[0]: $!";
        my $l = pack("ssx4qqix4", F_WRLCK, 0, 0, 0, 0); fcntl($f, F_SETLKW, $l) or die "lock: $!";
        open(my $m, ">", "/tmp/locked"); close $m; sleep 5' "$lock" &
    holder=$!
    while [ ! -e "$root/tmp/locked" ] && kill -0 $holder 2>/dev/null; do sleep 0.1; done
    if in_root timeout 300 sh /tmp/tools/install-deps >"$work/install-deps.log" 2>&1; then
        echo "  $lock held: install-deps waited and installed bc"
    else
        tail -5 "$work/install-deps.log"
        fail "install-deps did not wait for $lock"
    fi
    wait $holder || fail "could not hold $lock"
    in_root dpkg --purge bc >/dev/null
done

echo "installing the package with apt"
in_root timeout 400 sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends /tmp/$(basename "$deb") xvfb xauth x11-utils" \
    >"$work/apt.log" 2>&1 || { tail -30 "$work/apt.log"; echo "FAIL: apt-get install"; exit 1; }

for file in /usr/bin/shardscore /usr/bin/shardtally /usr/bin/shardlens \
        /usr/share/man/man1/shardtally.1.gz /usr/share/applications/org.shardlens.shardlens.desktop \
        /usr/share/metainfo/org.shardlens.shardlens.metainfo.xml \
        /usr/share/bash-completion/completions/shardtally /usr/share/doc/shardlens/copyright \
        /usr/share/icons/hicolor/scalable/apps/shardlens.svg \
        /usr/libexec/shardlens/shardlens-scan-helper /usr/share/polkit-1/actions/org.shardlens.scan-helper.policy; do
    [ -e "$root$file" ] || fail "package did not install $file"
done

echo "running shardscore"
# One operand is missing: named on standard error, status 1.
scored_status=0
out=$(in_root shardscore -k /etc/debian_version /no/such/file /usr/bin/shardscore 2>&1) || scored_status=$?
[ "$scored_status" -eq 1 ] || fail "shardscore status $scored_status, not 1"
printf '%s\n' "$out"
scored=$(printf '%s\n' "$out" | sed -n 's|^ *[0-9][0-9]* \(/.*\)$|\1|p' | tr '\n' ' ')
[ "$scored" = "/etc/debian_version /usr/bin/shardscore " ] \
    || fail "shardscore did not score exactly the two existing files"
in_root shardscore >/dev/null 2>&1 && fail "shardscore without operands did not fail"

echo "running shardtally"
out=$(in_root sh -c 'cd /tmp && shardtally scan /etc && shardtally tops 3' 2>&1) || fail "shardtally status $?"
printf '%s\n' "$out"
[ -s "$root/tmp/shardkeeper.db" ] || fail "shardtally scan wrote no /tmp/shardkeeper.db"
printf '%s\n' "$out" | grep -q 'files.size = [1-9]' || fail "shardtally scan reported no files"
[ "$(printf '%s\n' "$out" | grep -cE '^ *[0-9]+\.[0-9] /etc')" -eq 3 ] || fail "shardtally tops 3 did not list 3 entries"

echo "running shardlens --help without a display"
in_root shardlens --help | grep -q '^Usage: shardlens' || fail "shardlens --help printed no usage text"
echo "running the scan helper"
magic=$(in_root /usr/libexec/shardlens/shardlens-scan-helper /etc | head -c 6) || true
[ "$magic" = SLSCAN ] || fail "the scan helper wrote no scan stream for /etc"

echo "running shardlens under Xvfb"
cat >"$root/tmp/run-viewer" <<'SCRIPT'
shardlens /etc &
viewer=$!
for attempt in $(seq 40); do
    if xwininfo -root -tree | grep -q '"shardlens - /etc"'; then
        echo "window: shardlens - /etc"
        kill $viewer
        exit 0
    fi
    kill -0 $viewer 2>/dev/null || { echo "shardlens ended before showing its window"; exit 1; }
    sleep 0.25
done
echo "no window titled 'shardlens - /etc' after 10 s"
kill $viewer
exit 1
SCRIPT
in_root timeout 60 xvfb-run -a sh /tmp/run-viewer || fail "shardlens did not run under Xvfb"

[ $status -eq 0 ] && echo "package installs and runs on a clean Debian 12"
exit $status
