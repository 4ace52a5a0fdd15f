#!/usr/bin/env bash
# Fails on a merge's conflict markers left in any tracked file: a merge committed half
# resolved builds and passes where the markers sit in documents or comments.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  exit 0 # not a checkout: nothing was merged here
fi
if hits=$(git grep -n -I -E '^(<<<<<<<|>>>>>>>)( |$)|^=======$' -- . ':!tests/fuzz/regress'); then
  echo "check_merge_markers: conflict markers left by a merge:" >&2
  echo "$hits" >&2
  exit 1
fi
