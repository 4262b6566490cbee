#!/bin/sh
# Host instructions per instruction scheduled under callgrind: the list
# scheduler's pipeline step over the largest fixed-function vertex program,
# inside the real compile. Collection is on only inside the benchmark's
# out-of-line scheduleStepForBench (the pass and its settings); the rest of
# the compile is not counted. Use a build without sanitizers (valgrind
# cannot run them), 64-bit where the machine runs 32-bit programs under
# emulation, and say which build a figure comes from.
#
#   bench/compiler/backend/count_instructions.sh <build folder> [iterations]
#
# The benchmark runs a fixed number of compiles (default 20); the figure is
# the same at any number.
set -eu
. "$(dirname "$0")/../../count_env.sh"
out="${1:?usage: $0 <build folder> [iterations]}/out"
iterations="${2:-20}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench="$out/compiler_schedule_bench"
filter=BM_ScheduleLargestVertexProgram

ZEL_BENCH_ITERATIONS="$iterations" valgrind --tool=callgrind \
  --callgrind-out-file="$work/callgrind.out" \
  --toggle-collect='*scheduleStepForBench*' \
  "$bench" --benchmark_filter="^$filter/" \
  --benchmark_out="$work/result.json" --benchmark_out_format=json >"$work/log" 2>&1 || {
  cat "$work/log" >&2
  exit 1
}
python3 - "$(dirname "$0")/../.." "$work/callgrind.out" "$work/result.json" <<'PY'
import json, re, sys
bench_dir = sys.argv.pop(1)
path, result = sys.argv[1], sys.argv[2]
text = open(result).read()
runs = [b for b in json.loads(text)['benchmarks'] if b.get('run_type', 'iteration') == 'iteration'] if text else []
if not runs or runs[0].get('error_occurred'):
    sys.exit('the benchmark did not run: ' + (runs[0].get('error_message', '') if runs else 'no result'))
instructions = int(runs[0]['instructions_scheduled'])
# Inclusive cost of the calls into the entry from outside it, and their
# number (every measured compile's run of the step; the checking compile
# before the loop runs the pass outside the entry).
sys.path.insert(0, bench_dir)
from callgrind_entry import entry_cost
calls, cost = entry_cost(path, 'scheduleStepForBench(')
if calls == 0:
    sys.exit('no call of scheduleStepForBench was recorded')
per_run = cost // calls
print(f"list scheduler, largest vertex program: {calls} runs of the step, {instructions} "
      f"instructions scheduled; {per_run} host instructions per run, "
      f"{per_run // instructions} per instruction scheduled")
PY
