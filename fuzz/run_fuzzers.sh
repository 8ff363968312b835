#!/usr/bin/env bash
# Builds the fuzzers and runs each for SECONDS (default 60), starting from
# the seed corpus in fuzz/corpus and keeping what they find in
# build/fuzz/corpus. While one runs, a line every 10 s gives its executions
# so far. A finding is printed with the fuzzer's report, its reproducer is
# left in build/fuzz as crash-*, and the other fuzzers still run. Each
# fuzzer ends with a line "ok - fuzz_NAME" or "not ok - fuzz_NAME"; the
# script fails if any found something.
#
# usage: fuzz/run_fuzzers.sh [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
root=$PWD

cmake --workflow --preset fuzz || { echo "not ok - fuzz build"; exit 1; }

# The executions of the fuzzer writing LOG so far, from libFuzzer's status lines.
executions_so_far() { sed -n 's/^#\([0-9]*\).*/\1/p' "$1" | tail -1; }

failed=0
for target in record_conversion reading run; do
  corpus=$root/build/fuzz/corpus/$target
  log=$root/build/fuzz/fuzz_$target.log
  mkdir -p "$corpus"
  # -close_fd_mask=2: the targets' own messages (a refused file's reason)
  # go nowhere; libFuzzer's and the sanitizers' reports still show.
  (cd build/fuzz && exec "./fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    -close_fd_mask=2 \
    -artifact_prefix="$root/build/fuzz/crash-$target-" \
    "$corpus" "$root/fuzz/corpus/$target") >"$log" 2>&1 &
  pid=$!
  start=$SECONDS
  said=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if ((SECONDS - start >= said + 10)); then
      said=$((SECONDS - start))
      echo "fuzz_$target: $said s, $(executions_so_far "$log") runs"
    fi
  done
  if ! wait "$pid"; then
    tail -40 "$log"
    echo "fuzz_$target: FOUND A FAILURE (see $log)" >&2
    echo "not ok - fuzz_$target"
    failed=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  echo "fuzz_$target: ${seconds} s, $runs runs, peak RSS ${rss} MB," \
    "corpus $(ls "$corpus" | wc -l) inputs, nothing found"
  echo "ok - fuzz_$target"
done
exit $failed
