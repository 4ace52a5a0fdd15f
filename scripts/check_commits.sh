#!/usr/bin/env bash
# Checks commit messages: a subject of at most 72 characters, a blank line, then a body that
# says why. Takes a revision range (default: every commit since the rule was set); lists the
# commits that break it and exits 1. As a commit-msg hook it checks the message being written:
#   ln -s ../../scripts/check_commits.sh .git/hooks/commit-msg
set -euo pipefail
# The first commit made under the rule.
rule_start=275f5a951bc52f3f713924f1b7b5b5294159677f

# Problems of one message ($1), one per line; git's comment lines do not count.
check_message() {
  local msg subject blank body
  msg=$(grep -v '^#' <<<"$1" || true)
  subject=$(sed -n 1p <<<"$msg")
  blank=$(sed -n 2p <<<"$msg")
  body=$(sed -n '3,$p' <<<"$msg" | grep -c '[^[:space:]]' || true)
  [ ${#subject} -le 72 ] || echo "subject is ${#subject} characters (at most 72)"
  [ -z "$blank" ] || echo "no blank line after the subject"
  [ "$body" -gt 0 ] || echo "no body saying why"
}

# Called by git as a commit-msg hook: the message file is the one argument.
if [ $# -eq 1 ] && [ -f "$1" ]; then
  problems=$(check_message "$(cat "$1")")
  if [ -n "$problems" ]; then
    echo "commit message: $problems" >&2
    exit 1
  fi
  exit 0
fi

cd "$(dirname "$0")/.."
range=${1:-$rule_start~1..HEAD}
if [ $# -eq 0 ] && ! git cat-file -e "$rule_start^{commit}" 2>/dev/null; then
  echo "check_commits: history before $rule_start not here (shallow clone?); nothing checked"
  exit 0
fi
bad=0
for c in $(git rev-list --no-merges "$range"); do
  problems=$(check_message "$(git log -1 --format=%B "$c")")
  if [ -n "$problems" ]; then
    echo "  $(git log -1 --format='%h %<(50,trunc)%s' "$c"): ${problems//$'\n'/; }" >&2
    bad=1
  fi
done
if [ $bad -ne 0 ]; then
  echo "check_commits: the commits above break the message rule" >&2
  exit 1
fi
echo "check_commits: messages follow the rule"
