#!/usr/bin/env bash
# Checks that every C and C++ file of the tree is formatted as .clang-format says.
# Lists the files that are not and exits 1; `scripts/check_format.sh --fix` formats them.
# CLANG_FORMAT picks the binary (the style was settled with clang-format 14).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/source_files.sh

fmt=${CLANG_FORMAT:-clang-format}
if ! command -v "$fmt" >/dev/null; then
  echo "check_format: $fmt not found (scripts/deps.sh installs it)" >&2
  exit 2
fi

mapfile -t files < <(source_files)
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" "$fmt" -i --style=file
  exit 0
fi

bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  "$fmt" --style=file "$f" | cmp -s - "$f" || bad+=("$f")
done
if [ ${#bad[@]} -ne 0 ]; then
  echo "check_format: not formatted as .clang-format says (scripts/check_format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
