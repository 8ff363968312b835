#!/usr/bin/env bash
# Times code2option on a generated 100 MB catalogue, on tmpfs against the
# I/O floor and against the same conversion in mawk, on one core as well as
# on all of them, and on the work tree's own file system (its final sync
# included) against a disk floor; checks that code2option and mawk give the
# same bytes; reports its CPU time, peak memory at 100 MB, at 10 MB and on a
# file of one huge line, and the growth of time with size.
#
# usage: bench/run_benchmark.sh
#   RUNS=n            timed rounds (default 11)
#   BASELINE=binary   another code2option, timed in the same rounds on tmpfs
#   HUGE_MIB=n        length of the one huge line (default 256)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-11}
huge_mib=${HUGE_MIB:-256}
baseline=${BASELINE:-}
big_bytes=$((100 * 1024 * 1024))
small_bytes=$((10 * 1024 * 1024))
seed=2026

(cd "$root" && cmake --workflow --preset release >/dev/null)
tool=$root/build/release/code2option
if [[ -n $baseline ]]; then baseline=$(realpath "$baseline"); fi
# tmpfs, so that disk flushes do not drown the program's own cost; and a
# directory on the work tree's file system for the leg with the disk.
work=$(mktemp -d /dev/shm/code2option-bench.XXXXXX)
mkdir -p "$root/build"
disk=$(mktemp -d "$root/build/bench-disk.XXXXXX")
trap 'rm -rf "$work" "$disk"' EXIT
cd "$work"
c++ -O2 -std=c++20 -o generate_codes "$root/bench/generate_codes.cpp"
./generate_codes $big_bytes $seed >big.txt
./generate_codes $small_bytes $seed >small.txt
# One code line of huge_mib MiB, its fourth field a long run of groups.
{
  printf '9 30 40 "'
  # yes ends by SIGPIPE: outside the pipeline, so that pipefail does not see it.
  head -c $((huge_mib * 1024 * 1024)) < <(yes '(12,3)' | tr -d '\n')
  printf ' * 9 : 30x40A\r\n'
} >huge.txt
echo "generated: big.txt $(stat -c %s big.txt) bytes, $(wc -l <big.txt) lines;" \
  "small.txt $(stat -c %s small.txt) bytes; huge.txt one line of $(stat -c %s huge.txt) bytes"

now_us() { echo "${EPOCHREALTIME/./}"; }
echo codes.txt >name.txt

run_tool() { "$tool" <name.txt >/dev/null; }
run_baseline() { "$baseline" <name.txt >/dev/null; }
run_spawn() { /bin/true <name.txt >/dev/null; }
# The same on the first core alone: what a machine with one core would see.
run_tool_one_core() { taskset -c 0 "$tool" <name.txt >/dev/null; }
run_baseline_one_core() { taskset -c 0 "$baseline" <name.txt >/dev/null; }
run_spawn_one_core() { taskset -c 0 /bin/true <name.txt >/dev/null; }
run_mawk() { mawk -f "$root/bench/peer.awk" codes.txt >codes.new && mv codes.new codes.txt; }
# Reading the codes twice, and writing the output's bytes to a new file.
run_floor() {
  cat codes.txt >/dev/null
  cat codes.txt >/dev/null
  cat "$work/expected.txt" >codes.new
}
# The same on a disk, the output's bytes synced as code2option syncs its own.
run_disk_floor() {
  cat codes.txt >/dev/null
  cat codes.txt >/dev/null
  dd if="$work/expected.txt" of=codes.new bs=1M conv=fsync status=none
}

# Microseconds of one run of "$2" on a fresh copy of "$1" in the current
# directory. The copy is synced first: on a disk, the copy's own write-back
# would otherwise run during the timed run.
time_one() {
  cp "$1" codes.txt
  rm -f codes.new
  sync -f codes.txt
  local start end
  start=$(now_us)
  "$2"
  end=$(now_us)
  echo $((end - start))
}

# Microseconds of CPU time (user and system, every thread) of one run of
# "$2" on a fresh copy of "$1", as the shell counts its children's.
cpu_one() {
  cp "$1" codes.txt
  rm -f codes.new
  local used
  used=$(
    "$2"
    times
  )
  used=${used##*$'\n'}
  awk -v t="$used" 'BEGIN { split(t, f, /[ms ]+/); printf "%d\n", (f[1] * 60 + f[2] + f[3] * 60 + f[4]) * 1e6 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The same output from both, so that speed is never bought with a wrong result.
cp big.txt codes.txt && run_mawk && mv codes.txt expected.txt
cp big.txt codes.txt && run_tool
if ! cmp -s codes.txt expected.txt; then
  echo "code2option and mawk disagree on the generated file" >&2
  exit 1
fi
output_bytes=$(stat -c %s expected.txt)
echo "outputs agree: $output_bytes bytes"
# The baseline's bytes too, on every file: a faster conversion is no other.
if [[ -n $baseline ]]; then
  for file in big.txt small.txt huge.txt; do
    cp "$file" codes.txt && run_baseline && mv codes.txt expected_base.txt
    cp "$file" codes.txt && run_tool
    if ! cmp -s codes.txt expected_base.txt; then
      echo "code2option and the baseline disagree on $file" >&2
      exit 1
    fi
  done
  rm -f expected_base.txt
  echo "the baseline gives the same bytes on big.txt, small.txt and huge.txt"
fi
cp big.txt "$disk/big.txt"
echo codes.txt >"$disk/name.txt"

: >empty.txt
: >t_tool; : >t_floor; : >t_mawk; : >t_small; : >t_spawn; : >t_base
: >t_disk_tool; : >t_disk_floor
: >t_one; : >t_spawn_one; : >t_base_one; : >t_small_base
: >c_tool; : >c_small; : >c_base; : >c_small_base
for ((i = 1; i <= runs; i++)); do
  time_one big.txt run_tool >>t_tool
  time_one big.txt run_floor >>t_floor
  time_one big.txt run_mawk >>t_mawk
  time_one big.txt run_tool_one_core >>t_one
  if [[ -n $baseline ]]; then
    time_one big.txt run_baseline >>t_base
    time_one big.txt run_baseline_one_core >>t_base_one
    time_one small.txt run_baseline >>t_small_base
    cpu_one big.txt run_baseline >>c_base
    cpu_one small.txt run_baseline >>c_small_base
  fi
  time_one small.txt run_tool >>t_small
  time_one empty.txt run_spawn >>t_spawn
  time_one empty.txt run_spawn_one_core >>t_spawn_one
  cpu_one big.txt run_tool >>c_tool
  cpu_one small.txt run_tool >>c_small
  (cd "$disk" && time_one big.txt run_tool) >>t_disk_tool
  (cd "$disk" && time_one big.txt run_disk_floor) >>t_disk_floor
done

peak_kib() { cp "$1" codes.txt && /usr/bin/time -f %M "$tool" <name.txt 2>&1 >/dev/null | tail -1; }
rss_big=$(peak_kib big.txt)
rss_small=$(peak_kib small.txt)
rss_huge=$(peak_kib huge.txt)
huge_bytes=$(stat -c %s huge.txt)

seconds() { awk -v t="$1" 'BEGIN { printf "%.3f", t / 1e6 }'; }
spawn_us=$(median <t_spawn)
echo "median of $runs runs, seconds: code2option $(seconds "$(median <t_tool)")," \
  "floor $(seconds "$(median <t_floor)"), mawk $(seconds "$(median <t_mawk)")," \
  "code2option at 10 MB $(seconds "$(median <t_small)"), starting /bin/true $(seconds "$spawn_us");" \
  "on disk: code2option $(seconds "$(median <t_disk_tool)"), disk floor $(seconds "$(median <t_disk_floor)")"

# Starting a process from this shell costs milliseconds on some machines,
# enough to hide how cost grows at 10 MB: each time is taken less that
# cost, once for every process it starts (code2option 1, either floor 3,
# mawk with mv 2). code2option's own start-up stays in its time.
less_spawns() { awk -v t="$1" -v n="$2" -v s="$spawn_us" 'BEGIN { print t - n * s }'; }
tool_us=$(less_spawns "$(median <t_tool)" 1)
floor_us=$(less_spawns "$(median <t_floor)" 3)
mawk_us=$(less_spawns "$(median <t_mawk)" 2)
small_us=$(less_spawns "$(median <t_small)" 1)
disk_tool_us=$(less_spawns "$(median <t_disk_tool)" 1)
disk_floor_us=$(less_spawns "$(median <t_disk_floor)" 3)
echo "less process starts, seconds: code2option $(seconds "$tool_us"), floor $(seconds "$floor_us")," \
  "mawk $(seconds "$mawk_us"), code2option at 10 MB $(seconds "$small_us");" \
  "on disk: code2option $(seconds "$disk_tool_us"), disk floor $(seconds "$disk_floor_us")"
# On one core, less what taskset and the tool's start cost there.
spawn_one_us=$(median <t_spawn_one)
one_us=$(awk -v t="$(median <t_one)" -v s="$spawn_one_us" 'BEGIN { print t - s }')
echo "on one core (taskset -c 0), seconds: code2option $(seconds "$(median <t_one)")," \
  "less its start $(seconds "$one_us"), beside $(seconds "$tool_us") on every core;" \
  "CPU time (user and system): code2option $(seconds "$(median <c_tool)")," \
  "at 10 MB $(seconds "$(median <c_small)")"
# Each round's own pair, so that a slow spell hits both sides alike.
paired() { paste "$1" "$2" | awk '{ print $1 / $2 }' | median | awk '{ printf "%.3f", $1 }'; }
if [[ -n $baseline ]]; then
  base_us=$(less_spawns "$(median <t_base)" 1)
  awk -v tool="$tool_us" -v base="$base_us" -v paired="$(paired t_tool t_base)" 'BEGIN {
      printf "against the baseline: %.3f s vs %.3f s, ratio of medians %.3f, median of round ratios %.3f\n",
        tool / 1e6, base / 1e6, tool / base, paired
    }'
  echo "against the baseline, medians of round ratios:" \
    "one core $(paired t_one t_base_one), at 10 MB $(paired t_small t_small_base);" \
    "CPU time $(paired c_tool c_base), at 10 MB $(paired c_small c_small_base)"
fi
awk -v tool="$tool_us" -v floor="$floor_us" -v mawk="$mawk_us" -v small="$small_us" \
  -v disk_tool="$disk_tool_us" -v disk_floor="$disk_floor_us" -v one="$one_us" \
  -v rss="$rss_big" -v rss_small="$rss_small" -v rss_huge="$rss_huge" -v huge="$huge_bytes" 'BEGIN {
    printf "ratio_floor=%.2f ratio_mawk=%.3f disk_ratio_floor=%.2f peak_rss_mib=%.1f peak_rss_small_mib=%.1f huge_line_mib=%.1f peak_rss_huge_mib=%.1f huge_rss_over_line=%.2f time_ratio_10x=%.2f ratio_floor_one_core=%.2f\n",
      tool / floor, tool / mawk, disk_tool / disk_floor, rss / 1024, rss_small / 1024,
      huge / 1048576, rss_huge / 1024, rss_huge * 1024 / huge, tool / small, one / floor
  }'
