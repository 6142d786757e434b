#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The weekly scan's units: systemd-analyze verify accepts both without a
# word, the timer is weekly and the service low in priority, and the
# service's command, run as the service would run it (with this build's
# shardtally), scans every mount point named into one database with a
# history row each, writes their metrics, and fails when one scan fails
# while still scanning the rest.
# usage: systemd-units.sh UNIT_DIR SHARDTALLY
set -u
units=$1
tally=$(realpath "$2")
status=0
fail() { echo "FAIL: $*"; status=1; }
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sed "s|@SHARDTALLY@|/usr/bin/shardtally|g" "$units/shardtally-scan.service.in" >"$work/shardtally-scan.service"
cp "$units/shardtally-scan.timer" "$work/"
# --man=no: the page is installed with the units, not here.
said=$(cd "$work" && systemd-analyze verify --man=no ./shardtally-scan.service ./shardtally-scan.timer 2>&1) ||
    fail "systemd-analyze verify failed"
[ -z "$said" ] || fail "systemd-analyze verify warns: $said"
for setting in Nice=19 IOSchedulingClass=idle Type=oneshot StateDirectory=shardlens \
    WorkingDirectory=/var/lib/shardlens; do
    grep -qx "$setting" "$work/shardtally-scan.service" || fail "the service lacks $setting"
done
grep -qx OnCalendar=weekly "$work/shardtally-scan.timer" || fail "the timer is not weekly"

# The command as systemd runs it: continuation lines joined, $$ as $.
script=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$units/shardtally-scan.service.in" | sed 's/\\$//' | tr -d '\n' |
    sed "s|^ExecStart=/bin/sh -c '||; s|'\$||; s|\\\$\\\$|\$|g; s|@SHARDTALLY@|$tally|g")
mkdir "$work/state" "$work/one" "$work/metrics"
echo a >"$work/one/a"
run() { (cd "$work/state" && SHARDLENS_MOUNTPOINTS=$1 SHARDLENS_METRICS=$2 sh -c "$script" >/dev/null 2>"$work/err"); }
run "$work/one $work/missing $work/one" "$work/metrics/shardlens.prom" && fail "a failed scan did not fail the service"
grep -q "can't scan" "$work/err" || fail "no message for the failed scan: $(cat "$work/err")"
rows=$(cd "$work/state" && "$tally" history | tail -n +2 | wc -l)
[ "$rows" -eq 2 ] || fail "expected 2 history rows after scanning one root twice, found $rows"
grep -q "^shardlens_files{root=\"$work/one\"" "$work/metrics/shardlens.prom" || fail "no metrics for the scanned root"
run "$work/one" "" || fail "the service failed without metrics: $(cat "$work/err")"
[ "$(ls "$work/metrics")" = shardlens.prom ] || fail "files left beside the metrics: $(ls "$work/metrics")"
[ $status -eq 0 ] && echo "units verified; the service's command scans, keeps history and writes metrics"
exit $status
