#!/usr/bin/env bash
# Builds every fuzz target with clang (the fuzz preset, targets only) and runs
# each for a short while, starting from its checked-in corpus.
#
#   scripts/fuzz.sh [seconds per target (default 10)] [name filter]
#
# New inputs a run finds go to build/fuzz/corpus/<target>/ (kept for the next
# run, never into the source tree); a crash is written to
# build/fuzz/artifacts/ and fails the script. Beside a target's corpus folder,
# corpus/<target>.dict is a libFuzzer dictionary and corpus/<target>.options
# holds further libFuzzer flags, one a line.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
filter="${2:-}"

scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets

out=build/fuzz
mkdir -p "$out/corpus" "$out/artifacts" "$out/logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Runs one target; its log is shown only when it fails.
run_one() {
  local name=$1 program=$2 seeds=$3
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048
    -artifact_prefix="$out/artifacts/$name-" -print_final_stats=1)
  [[ -f $seeds.dict ]] && args+=(-dict="$seeds.dict")
  if [[ -f $seeds.options ]]; then
    while read -r opt; do [[ -n $opt && $opt != \#* ]] && args+=("$opt"); done <"$seeds.options"
  fi
  local dirs=("$out/corpus/$name")
  mkdir -p "$out/corpus/$name"
  [[ -d $seeds ]] && dirs+=("$seeds")
  if "$program" "${args[@]}" "${dirs[@]}" >"$out/logs/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$name.log" | grep -o '[0-9]*$') runs, no fault"
  else
    echo "fuzz $name: FAILED (log: $out/logs/$name.log)"
    tail -40 "$out/logs/$name.log"
    return 1
  fi
}

# One target a core: each is one process on one core (and far below its
# memory limit of 2 GB).
parallel=$(nproc)
pids=()
failed=0
while IFS=$'\t' read -r name program seeds; do
  [[ -z $name || ( -n $filter && $name != *$filter* ) ]] && continue
  run_one "$name" "$program" "$seeds" &
  pids+=($!)
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done <"$out/fuzz_targets.txt"
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
