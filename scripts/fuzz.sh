#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) and runs each for
# FUZZ_SECONDS (default 60), FUZZ_JOBS targets at a time (default 1), each on
# one core, and prints the fuzz table. FUZZ_TARGETS picks some (names as in
# tests/fuzz/targets, without .cpp). New inputs go to build/fuzz/corpus/<target>, inputs that break a
# check to build/fuzz/findings/, each run's log and final stats to
# build/fuzz/logs/<target>.log. Exit status 1 when a target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-4}"
# The chip image, which chip_frames runs on the instruction core.
cmake --preset tm4c123 >/dev/null
cmake --build --preset tm4c123 -j "${JOBS:-4}"
out=build/fuzz
mkdir -p "$out/corpus" "$out/findings" "$out/logs"
targets=${FUZZ_TARGETS:-$(cd tests/fuzz/targets && ls *.cpp | sed 's/\.cpp$//')}

run_one() {
  local name=$1
  local dict=()
  [ -f "tests/fuzz/dict/$name.dict" ] && dict=(-dict="tests/fuzz/dict/$name.dict")
  # Board inputs stay short in virtual time: a few dozen commands, frames or
  # pieces. The board lives on from input to input (its snapshot is restored),
  # so libFuzzer's leak check after every new input would only scan its heap.
  case $name in tool_*) ;; *) dict+=(-max_len=1024 -detect_leaks=0) ;; esac
  mkdir -p "$out/corpus/$name"
  ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=5} "$out/fuzz/fuzz_$name" -max_total_time="$secs" -print_final_stats=1 -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$out/findings/$name-" "${dict[@]}" "$out/corpus/$name" "tests/fuzz/corpus/$name" \
    >"$out/logs/$name.log" 2>&1 && echo ok >"$out/logs/$name.status" || echo "FOUND SOMETHING" >"$out/logs/$name.status"
}

for name in $targets; do
  rm -f "$out/logs/$name.status"
  run_one "$name" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
wait
# The table: edges are libFuzzer's cov (features, ft, where a target counts
# blocks of the chip image itself); findings the inputs kept in findings/.
status=0
printf "%-18s %12s %10s %10s %9s  %s\n" target inputs inputs/s edges findings result
for name in $targets; do
  r=$(cat "$out/logs/$name.status" 2>/dev/null || echo "did not run")
  [ "$r" = ok ] || status=1
  log="$out/logs/$name.log"
  n=$(grep -E "^stat::number_of_executed_units" "$log" 2>/dev/null | awk '{print $2}' || true)
  rate=$(grep -E "^stat::average_exec_per_sec" "$log" 2>/dev/null | awk '{print $2}' || true)
  edges=$(grep -oE "cov: [0-9]+" "$log" 2>/dev/null | tail -1 | awk '{print $2}' || true)
  [ -n "$edges" ] || edges="ft $(grep -oE "ft: [0-9]+" "$log" 2>/dev/null | tail -1 | awk '{print $2}' || true)"
  found=$(find "$out/findings" -name "$name-*" 2>/dev/null | wc -l)
  printf "%-18s %12s %10s %10s %9s  %s\n" "$name" "${n:-?}" "${rate:-?}" "$edges" "$found" "$r"
done
exit $status
