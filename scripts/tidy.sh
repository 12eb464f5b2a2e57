#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy, every finding an error), JOBS at a time, over
# the sources of the host build and, when it is configured, of the chip build (the
# firmware as the chip compiles it: 32 bits, the start-up code). Needs the builds'
# compile_commands.json (make tidy configures the host build).
#   scripts/tidy.sh [HOST_BUILD_DIR] [FILE_REGEX]     (default build/host, every file of the tree)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
chip=build/tm4c123
files=${2:-"^$PWD/(Src|platform|startup|sim|tools|tests|bench)/"}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
run=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
[ -n "$tidy" ] && [ -n "$run" ] || { echo "tidy: clang-tidy-14 missing (scripts/setup.sh installs it)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json (make build first)" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"$run" -clang-tidy-binary "$tidy" -p "$build" -j "${JOBS:-4}" -quiet "$files" >"$out" 2>&1 || status=1

if [ -f "$chip/compile_commands.json" ]; then
  # clang reads arm-none-eabi-g++'s commands with the cross compiler's own headers.
  # bugprone-dynamic-static-initializers: under -fno-threadsafe-statics clang-tidy 14 flags
  # every variable declared in a header, extern and constexpr ones too.
  flags=(-extra-arg-before=--target=arm-none-eabi -extra-arg=-nostdinc
         -checks=-bugprone-dynamic-static-initializers)
  while read -r dir; do
    flags+=("-extra-arg=-isystem$(realpath "$dir")")
  done < <(arm-none-eabi-g++ -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -xc++ -E -v /dev/null 2>&1 |
           sed -n '/#include <...> search starts here/,/End of search list/p' | grep '^ ')
  "$run" -clang-tidy-binary "$tidy" -p "$chip" -j "${JOBS:-4}" -quiet "${flags[@]}" "$files" >>"$out" 2>&1 || status=1
fi
[ "$status" -eq 0 ] && exit 0
# run-clang-tidy prints each command and clang-tidy's count of warnings in
# system headers; only the findings (and a failure) are worth reading.
sed -E 's/\x1b\[[0-9;]*m//g' "$out" |
  grep -v -e 'clang-tidy[-0-9]* --use-color' -e 'clang-tidy[-0-9]* -checks' -e 'warnings\? generated\.$' \
       -e '^Suppressed [0-9]* warnings' -e '^Use -header-filter=' -e '^Running clang-tidy' >&2 || true
echo "tidy: findings above (the checks and why some are left out: .clang-tidy)" >&2
exit 1
