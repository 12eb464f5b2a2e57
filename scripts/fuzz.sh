#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) and runs each for
# FUZZ_SECONDS (default 60), FUZZ_JOBS processes at a time (default 1), each on
# one core, and prints the fuzz table. FUZZ_TARGETS picks some (names as in
# tests/fuzz/targets, without .cpp), started in that order. New inputs go to
# build/fuzz/corpus/<target>, inputs that break a check to build/fuzz/findings/,
# each run's log and final stats to build/fuzz/logs/<target>.log. Exit status
# 1 when a target found something.
#
# A campaign runs each target for a number of inputs instead: FUZZ_RUNS for
# every board target, FUZZ_TOOL_RUNS for the tool_* ones (default FUZZ_RUNS),
# with no time limit unless FUZZ_SECONDS is given too: then the whole
# campaign ends that long after its start (a process started later gets what
# is left), and the table says how far each target came. FUZZ_WORKERS gives a
# slow target several processes on one corpus, which share its inputs:
# "can_frames=3 tool_term_lines=2" (each takes a core, counted in FUZZ_JOBS,
# and runs its share of the inputs; the table sums them). Give the longest
# first in FUZZ_TARGETS. For example, ten cores, a million inputs a board
# target and ten million a tool target, done within 45 minutes:
#   FUZZ_RUNS=1000000 FUZZ_TOOL_RUNS=10000000 FUZZ_SECONDS=2700 FUZZ_JOBS=10 \
#   FUZZ_WORKERS="can_frames=3 tool_term_lines=2" scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-}
tool_runs=${FUZZ_TOOL_RUNS:-$runs}
secs=${FUZZ_SECONDS:-$([ -n "$runs$tool_runs" ] && echo 0 || echo 60)}
jobs=${FUZZ_JOBS:-1}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-4}"
# The chip image, which chip_frames runs on the instruction core.
cmake --preset tm4c123 >/dev/null
cmake --build --preset tm4c123 -j "${JOBS:-4}"
SECONDS=0  # the campaign's clock starts once the targets are built
out=build/fuzz
mkdir -p "$out/corpus" "$out/findings" "$out/logs"
targets=${FUZZ_TARGETS:-$(cd tests/fuzz/targets && ls *.cpp | sed 's/\.cpp$//')}

workers_of() {
  local w
  for w in ${FUZZ_WORKERS:-}; do
    [ "${w%%=*}" = "$1" ] && { echo "${w#*=}"; return; }
  done
  echo 1
}

# run_one TARGET LOG WORKER: one libFuzzer process (its share of the target's inputs).
run_one() {
  local name=$1 log=$2 worker=$3
  local opts=() n=$runs
  [ -f "tests/fuzz/dict/$name.dict" ] && opts=(-dict="tests/fuzz/dict/$name.dict")
  # Board inputs stay short in virtual time: a few dozen commands, frames or
  # pieces. The board lives on from input to input (its snapshot is restored),
  # so libFuzzer's leak check after every new input would only scan its heap.
  case $name in
    tool_*) n=$tool_runs ;;
    *) opts+=(-max_len=1024 -detect_leaks=0) ;;
  esac
  [ -z "$n" ] || opts+=(-runs=$((n / $(workers_of "$name"))))
  local t=$secs
  if [ -n "$runs$tool_runs" ] && [ "$secs" -gt 0 ]; then
    t=$((secs - SECONDS))
    if [ "$t" -le 0 ]; then
      [ "$worker" -gt 1 ] || echo "time up before it started" >"$out/logs/$name.status"
      return
    fi
  fi
  [ -n "$n" ] || [ "$t" -gt 0 ] || t=60  # a target given no count of its own
  mkdir -p "$out/corpus/$name"
  ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=5} "$out/fuzz/fuzz_$name" -max_total_time="$t" -print_final_stats=1 -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$out/findings/$name-" "${opts[@]}" "$out/corpus/$name" "tests/fuzz/corpus/$name" \
    >"$log" 2>&1 || echo "FOUND SOMETHING" >"$out/logs/$name.status"
}

for name in $targets; do
  rm -f "$out/logs/$name".*log "$out/logs/$name.status"
  echo ok >"$out/logs/$name.status"
  w=$(workers_of "$name")
  for ((i = 1; i <= w; i++)); do
    log="$out/logs/$name.log"
    [ "$w" -gt 1 ] && log="$out/logs/$name.$i.log"
    run_one "$name" "$log" "$i" &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  done
done
wait
# The table: edges are libFuzzer's cov, features its ft (where a target counts
# blocks of the chip image itself, those are in the features); findings the
# inputs kept in findings/. A target's workers: inputs and inputs a second
# summed, edges and features the most one reached.
status=0
printf "%-18s %12s %10s %8s %9s %9s  %s\n" target inputs inputs/s edges features findings result
for name in $targets; do
  r=$(cat "$out/logs/$name.status" 2>/dev/null || echo "did not run")
  [ "$r" = ok ] || status=1
  n=0 rate=0 edges=0 ft=0
  for log in "$out/logs/$name".log "$out/logs/$name".*.log; do
    [ -f "$log" ] || continue
    k=$(grep -E "^stat::number_of_executed_units" "$log" | awk '{print $2}' || true)
    v=$(grep -E "^stat::average_exec_per_sec" "$log" | awk '{print $2}' || true)
    e=$(grep -oE "cov: [0-9]+" "$log" | tail -1 | awk '{print $2}' || true)
    f=$(grep -oE "ft: [0-9]+" "$log" | tail -1 | awk '{print $2}' || true)
    n=$((n + ${k:-0})) rate=$((rate + ${v:-0}))
    [ "${e:-0}" -gt "$edges" ] && edges=$e
    [ "${f:-0}" -gt "$ft" ] && ft=$f
  done
  found=$(find "$out/findings" -name "$name-*" 2>/dev/null | wc -l)
  printf "%-18s %12s %10s %8s %9s %9s  %s\n" "$name" "$n" "$rate" "$edges" "$ft" "$found" "$r"
done
exit $status
