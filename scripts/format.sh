#!/usr/bin/env bash
# The C++ sources in .clang-format's style.
#   scripts/format.sh          formats them in place (make format)
#   scripts/format.sh --check  changes nothing; names each file that is not in the style, exit 1
# The files: every tracked .h/.c/.cpp (without git: the same folders walked).
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$fmt" ] || { echo "format: clang-format-14 missing (scripts/setup.sh installs it)" >&2; exit 2; }

files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.h' '*.c' '*.cpp'
  else
    find Src platform startup sim tools tests bench -type f \( -name '*.h' -o -name '*.c' -o -name '*.cpp' \) -print0
  fi
}

jobs=${JOBS:-4}
case "${1:-}" in
  --check) files | xargs -0 -r -n 16 -P "$jobs" "$fmt" --dry-run -Werror ;;
  "") files | xargs -0 -r -n 16 -P "$jobs" "$fmt" -i ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
