#!/bin/sh
# Builds the Debian package and installs it with apt into a fresh Debian 12
# root, with only the dependencies the package declares, then runs the three
# installed programs there. Needs root and the Debian archive.
# usage: deb-on-clean-debian.sh BUILD_DIR SANITIZED
set -eu
build=$1
sanitized=$2
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; status=1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to build and enter a Debian root"
case $sanitized in 1|ON|on|TRUE|true)
    skip "sanitizer build: its programs need the sanitizer runtime, not what ships" ;;
esac
command -v debootstrap >/dev/null || skip "debootstrap not installed (tools/install-deps)"
command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps not installed (package dpkg-dev)"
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

echo "building the package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$work"/pkg/shardlens_*.deb)
echo "package: $(basename "$deb")"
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

echo "installing the package with apt"
in_root timeout 400 sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends /tmp/$(basename "$deb") xvfb xauth x11-utils" \
    >"$work/apt.log" 2>&1 || { tail -30 "$work/apt.log"; echo "FAIL: apt-get install"; exit 1; }

for file in /usr/bin/shardscore /usr/bin/shardtally /usr/bin/shardlens \
        /usr/share/man/man1/shardtally.1.gz /usr/share/applications/shardlens.desktop \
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
