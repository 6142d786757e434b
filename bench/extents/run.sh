#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Extent reading speed: shardscore -k over every regular file of a
# 100,000-file ext4 tree, against filefrag over the same files and against
# a floor program that makes only the system calls each file needs (open,
# FS_IOC_FIEMAP until no extents, close); "floor+status" adds the two status
# calls shardscore must also make (stat64 before the open, fstat64 after),
# so shardscore / floor+status is what its own code costs. All get the same
# batches from xargs, as many operands per process as the system allows, on
# a warm cache; each figure is the median of several runs in this one
# invocation.
#
#   bench/extents/run.sh            (as root: it loop-mounts its image)
#
# Environment: BENCH_FILES (100000), BENCH_REPS (5), BENCH_BUILD_DIR
# (build-bench), BENCH_CACHE_DIR (/var/tmp/shardlens-bench: the image is
# built once and kept there, so later runs start at once).
#
# Prints a table, then one parsable line per figure:
#   figure | value | peer | ratio | goal
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cache=${BENCH_CACHE_DIR:-/var/tmp/shardlens-bench}
files=${BENCH_FILES:-100000}
reps=${BENCH_REPS:-5}
image=$cache/extents-ext4-$files-v1.img

if [ "$(id -u)" -ne 0 ]; then
    echo "extents benchmark: needs root to loop-mount its ext4 image" >&2
    exit 2
fi
for tool in filefrag losetup mkfs.ext4 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "extents benchmark: $tool is missing" >&2; exit 2; }
done

echo "building programs in $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target shardscore extents_floor extents_make_tree >/dev/null
shardscore=$build/severity-tool/shardscore
floor=$build/bench/extents/extents_floor
make_tree=$build/bench/extents/extents_make_tree

work=$(mktemp -d /tmp/bench-extents-XXXXXX)
mnt=$work/mnt
mkdir "$mnt"
device=""
cleanup() {
    mountpoint -q "$mnt" && umount "$mnt"
    [ -n "$device" ] && losetup -d "$device"
    rm -rf "$work"
}
trap cleanup EXIT

attach() { # image [losetup options]
    device=$(losetup --find --show "$@")
}

if [ ! -f "$image.ready" ]; then
    echo "creating $files files in $image (once; kept for later runs) ..." >&2
    mkdir -p "$cache"
    rm -f "$image" "$image.ready"
    truncate -s 8G "$image"
    mkfs.ext4 -q -F -b 4096 -N $((files + 50000)) "$image"
    attach "$image"
    mount "$device" "$mnt"
    "$make_tree" "$mnt" "$files"
    umount "$mnt"
    losetup -d "$device"
    device=""
    touch "$image.ready"
fi

# Read-only: nothing the benchmark runs can change the tree between runs.
attach --read-only "$image"
mount -o ro "$device" "$mnt"
find "$mnt" -type f -print0 >"$work/list"
count=$(tr -cd '\0' <"$work/list" | wc -c)
limit=$(xargs --show-limits </dev/null 2>&1 | awk -F: '/actually use/ { gsub(/ /, "", $2); print $2; exit }')
batches=$(xargs -0 -s "$limit" -a "$work/list" sh -c 'echo $#' sh | wc -l)

# One batched run of a tool over the list: wall seconds, CPU seconds and
# the peak resident size (KiB) of the largest process.
run_once() { # name
    local name=$1 start end user sys rss
    case $name in
        floor) set -- "$floor" ;;
        floor+status) set -- "$floor" --with-status ;;
        shardscore) set -- "$shardscore" -k ;;
        filefrag) set -- filefrag ;;
    esac
    start=$EPOCHREALTIME
    /usr/bin/time -f "%U %S %M" -o "$work/time" \
        xargs -0 -s "$limit" -a "$work/list" "$@" >"$work/$name.out" 2>"$work/$name.err" || true
    end=$EPOCHREALTIME
    read -r user sys rss < <(tail -n 1 "$work/time")
    awk -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v m="$rss" \
        'BEGIN { printf "%.4f %.3f %d\n", e - s, u + y, m }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

tools=(floor floor+status shardscore filefrag)

# Warm the cache and check that every tool measured every file.
for t in "${tools[@]}"; do
    run_once "$t" >/dev/null
done
measured=$(wc -l <"$work/shardscore.out")
if [ "$measured" -ne "$count" ] || [ -s "$work/shardscore.err" ]; then
    echo "extents benchmark: shardscore printed $measured lines for $count files" >&2
    head -3 "$work/shardscore.err" >&2
fi

for ((r = 0; r < reps; r++)); do
    for t in "${tools[@]}"; do
        run_once "$t" >>"$work/$t.runs"
    done
done

declare -A wall cpu rss
for t in "${tools[@]}"; do
    wall[$t]=$(awk '{ print $1 }' "$work/$t.runs" | median)
    cpu[$t]=$(awk '{ print $2 }' "$work/$t.runs" | median)
    rss[$t]=$(awk '{ print $3 }' "$work/$t.runs" | sort -n | tail -1)
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# Start-up: one process for one file, 200 in a row, rounds in turn.
one_file=$(head -zn1 "$work/list" | tr -d '\0')
startups() { # command...
    local start=$EPOCHREALTIME
    for ((k = 0; k < 200; k++)); do "$@" "$one_file" >/dev/null 2>&1; done
    awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.5f\n", (e - s) / 200 }'
}
for ((r = 0; r < reps; r++)); do
    startups "$shardscore" >>"$work/start.shardscore"
    startups filefrag >>"$work/start.filefrag"
done
start_shardscore=$(median <"$work/start.shardscore")
start_filefrag=$(median <"$work/start.filefrag")
vs_start=$(ratio "$start_shardscore" "$start_filefrag")
verdict() { awk -v r="$1" -v g="$2" -v strict="$3" \
    'BEGIN { ok = strict ? r < g : r <= g; print ok ? "met" : "MISSED" }'; }

vs_floor=$(ratio "${wall[shardscore]}" "${wall[floor]}")
vs_filefrag=$(ratio "${wall[shardscore]}" "${wall[filefrag]}")
cpu_floor=$(ratio "${cpu[shardscore]}" "${cpu[floor]}")
rss_floor=$(ratio "${rss[shardscore]}" "${rss[floor]}")
vs_status=$(ratio "${wall[shardscore]}" "${wall[floor+status]}")

echo "extents benchmark: $count regular files on a loop-mounted ext4 image, $batches xargs batches,"
echo "warm cache, median of $reps runs ($(nproc) cores, $(uname -r))"
printf '%-13s %9s %9s %13s\n' tool "wall s" "cpu s" "peak RSS KiB"
for t in "${tools[@]}"; do
    printf '%-13s %9.3f %9.3f %13d\n' "$t" "${wall[$t]}" "${cpu[$t]}" "${rss[$t]}"
done
echo "shardscore / floor    wall $vs_floor (one-thread floor; shardscore reads on its pool), cpu $cpu_floor"
echo "shardscore / filefrag wall $vs_filefrag (goal <= 0.50: $(verdict "$vs_filefrag" 0.50 0))"
echo "one shardscore FILE / one filefrag FILE $vs_start (goal <= 1.20: $(verdict "$vs_start" 1.20 0))"
echo "shardscore / floor+status wall $vs_status (its own code, beyond the system calls it must make)"
echo
echo "figure | value | peer | ratio | goal"
echo "extents.shardscore_vs_floor.wall_s | ${wall[shardscore]} | ${wall[floor]} | $vs_floor | - (one-thread floor)"
echo "extents.shardscore_vs_filefrag.wall_s | ${wall[shardscore]} | ${wall[filefrag]} | $vs_filefrag | <= 0.50"
echo "extents.shardscore_startup_vs_filefrag.s | $start_shardscore | $start_filefrag | $vs_start | <= 1.20"
echo "extents.shardscore_vs_floor_with_status.wall_s | ${wall[shardscore]} | ${wall[floor+status]} | $vs_status | -"
echo "extents.shardscore_vs_floor.cpu_s | ${cpu[shardscore]} | ${cpu[floor]} | $cpu_floor | -"
echo "extents.shardscore_vs_floor.peak_rss_kib | ${rss[shardscore]} | ${rss[floor]} | $rss_floor | -"
echo "extents.filefrag.peak_rss_kib | ${rss[filefrag]} | ${rss[floor]} | $(ratio "${rss[filefrag]}" "${rss[floor]}") | -"
