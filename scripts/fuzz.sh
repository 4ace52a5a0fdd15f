#!/usr/bin/env bash
# Runs the libFuzzer targets (build/fuzz/bin/fuzz_*).
#   fuzz.sh regress BINARY DIR          each case kept in DIR, once (no DIR: no cases yet)
#   fuzz.sh run BINARY WORKDIR SECONDS  fuzzes for SECONDS from the target's seeds, its
#                                       regression cases and WORKDIR/corpus (kept between
#                                       runs); a finding is left in WORKDIR/findings;
#                                       FUZZ_WORKERS=N runs N processes on the one corpus
#                                       and goes on past findings (each kept in findings)
#   fuzz.sh all BINDIR WORKROOT SECONDS every target at once, one process each
#   fuzz.sh coverage BINDIR WORKROOT    line coverage of the kernel folders reached by each
#                                       target's corpus (BINDIR: the fuzz-coverage build)
# Any finding (crash, sanitizer report, leak, verifier finding, an input running over the
# time limit) makes the exit status non-zero.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
regress_root="$here/../tests/fuzz/regress"
# Per input: seconds before it counts as unbounded work (generous for a loaded 2-core machine).
timeout_s=10

target_of() { basename "$1" | sed 's/^fuzz_//'; }
# Longest input worth trying: a few camera pictures for the stream, a picture for the
# decoder, a block and some for the rest; a few small pictures for the tool's readers.
max_len_of() {
  case "$1" in
    stream|diff) echo 65536 ;;
    jpeg) echo 32768 ;;
    srb) echo 4096 ;;
    tool) echo 8192 ;;
    *) echo 1024 ;;
  esac
}

# The target's own flags: the differential one counts what each side accepts.
flags_of() {
  case "$1" in
    diff) echo --tally ;;
  esac
}

regress() {
  local bin="$1" dir="$2"
  shopt -s nullglob
  local cases=("$dir"/*)
  if [ ${#cases[@]} -eq 0 ]; then echo "no regression cases for $(target_of "$bin")"; return 0; fi
  "$bin" -timeout="$timeout_s" "${cases[@]}"
}

run() {
  local bin work seconds="$3" t workers="${FUZZ_WORKERS:-1}"
  bin="$(realpath "$1")"
  work="$(mkdir -p "$2" && cd "$2" && pwd)"
  t="$(target_of "$bin")"
  rm -rf "$work/seeds" "$work/findings"
  mkdir -p "$work/corpus" "$work/seeds" "$work/findings"
  "$bin" --seeds="$work/seeds" >/dev/null
  local dirs=("$work/corpus" "$work/seeds") parallel=()
  [ -d "$regress_root/$t" ] && dirs+=("$regress_root/$t")
  [ "$workers" -gt 1 ] && parallel=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  # a finding of a run that goes on past findings still fails it
  local status=0
  (cd "$work" && "$bin" -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb=2560 \
    -max_len="$(max_len_of "$t")" -print_final_stats=1 -artifact_prefix="$work/findings/" "${parallel[@]}" \
    $(flags_of "$t") "${dirs[@]}") || status=$?
  if [ -n "$(ls -A "$work/findings")" ]; then
    echo "findings: $(ls "$work/findings" | tr '\n' ' ')"
    [ "$status" -ne 0 ] || status=1
  fi
  return "$status"
}

all() {
  local bindir="$1" root="$2" seconds="$3" failed=0 b t
  local -A pids
  for b in "$bindir"/fuzz_*; do
    t="$(target_of "$b")"
    mkdir -p "$root/$t"
    run "$b" "$root/$t" "$seconds" >"$root/$t.log" 2>&1 &
    pids[$t]=$!
  done
  for t in "${!pids[@]}"; do
    if wait "${pids[$t]}"; then status=ok; else status=FINDING; failed=1; fi
    echo "$t: $status, $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$root/$t.log" || true)," \
         "corpus $(ls "$root/$t/corpus" | wc -l) inputs, $(grep -o 'cov: [0-9]*' "$root/$t.log" | tail -1)" \
         "(log $root/$t.log)"
  done
  return $failed
}

coverage() {
  local bindir="$1" root="$2" b t src
  src="$(cd "$here/.." && pwd)"
  for b in "$bindir"/fuzz_*; do
    t="$(target_of "$b")"
    [ -d "$root/$t/corpus" ] || { echo "$t: no corpus in $root/$t"; continue; }
    rm -f "$root/$t".profraw
    LLVM_PROFILE_FILE="$root/$t.profraw" "$b" -runs=0 -timeout="$timeout_s" "$root/$t/corpus" >/dev/null 2>&1
    llvm-profdata merge -sparse "$root/$t.profraw" -o "$root/$t.profdata"
    # The report's total row: lines covered (column 10) and branches (13).
    share() { llvm-cov report "$b" -instr-profile="$root/$t.profdata" "$@" | tail -1 | awk '{print "lines " $10 ", branches " $13}'; }
    echo "$t: $(ls "$root/$t/corpus" | wc -l) inputs; driver, descriptors, control:" \
         "$(share "$src/driver" "$src/descriptors" "$src/control"); jpeg: $(share "$src/jpeg")"
  done
}

"$@"
