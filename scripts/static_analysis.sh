#!/usr/bin/env bash
# Static analysis of the code that runs in the kernel: clang-tidy (scripts/kernel.clang-tidy)
# over the compile commands of a build (default: the host32 build, the target's ABI), and
# cppcheck. Any finding fails.
#   static_analysis.sh [BUILD_DIR] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/host32}"
jobs="${2:-$(nproc)}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "static_analysis: no $build/compile_commands.json (build that preset first)" >&2
  exit 1
fi

mapfile -t files < <(ls driver/*.cpp descriptors/*.cpp control/*.cpp jpeg/*.cpp)

status=0
# The gcc builds carry gcc-only warning options.
if ! printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet \
      --config-file=scripts/kernel.clang-tidy --extra-arg=-Wno-unknown-warning-option 2>/dev/null; then
  echo "static_analysis: clang-tidy findings above" >&2
  status=1
fi

# shiftNegativeLHS: right shifts of negative values are arithmetic on every compiler the
# drivers are built with (and defined so since C++20); the decoder relies on it.
if ! cppcheck --quiet --enable=warning,portability,performance --std=c++17 --language=c++ --inline-suppr \
      --suppress=shiftNegativeLHS -I . -D__GNUC__ -D__SSE2__ --error-exitcode=1 \
      --template='{file}:{line}: {severity} {id}: {message}' driver descriptors control jpeg; then
  echo "static_analysis: cppcheck findings above" >&2
  status=1
fi
[ $status -eq 0 ] && echo "static_analysis: clang-tidy and cppcheck clean on the kernel folders"
exit $status
