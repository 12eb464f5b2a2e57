#!/bin/sh
# The guest checks, run inside the Linux guest by scripts/guest-run.py with the
# virtual board on the guest's USB port: every program in checks/, in name
# order, each timed; its output is shown indented under its result line.
# Exit status: the number of checks that failed (0: all passed).
#
# A check is an executable file in checks/ (shell, Python, ...) that exits 0
# when it holds; NN- in front of its name sets its place. It finds the tools in
# $QLRT_BIN, helpers in lib.sh (shell) and board.py (Python, with the line
# framing of tests/support/board_line.py), and leaves the board as it found
# it: enumerated on /dev/ttyACM0, no program holding it.
# QLRT_GUEST_CHECKS=REGEX runs only the checks whose names it matches.
here=$(cd "$(dirname "$0")" && pwd)
support=$(cd "$here/../support" && pwd)
export QLRT_GUEST_DIR="$here" PYTHONPATH="$here:$support${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
failed=0
out=$(mktemp)
for c in "$here"/checks/*; do
  name=$(basename "$c")
  name=${name%.*}
  if [ -n "${QLRT_GUEST_CHECKS:-}" ] && ! echo "$name" | grep -Eq "$QLRT_GUEST_CHECKS"; then continue; fi
  start=$(date +%s.%N)
  if "$c" >"$out" 2>&1 </dev/null; then result=ok; else result="FAILED (exit $?)"; failed=$((failed + 1)); fi
  end=$(date +%s.%N)
  printf 'guest check %-28s %-16s %7.1f s\n' "$name" "$result" "$(echo "$end - $start" | bc 2>/dev/null || awk "BEGIN{print $end - $start}")"
  sed 's/^/    | /' "$out"
done
rm -f "$out"
exit "$failed"
