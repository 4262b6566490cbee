#!/bin/sh
# Host instructions per executed ALU instruction of the microcode
# interpreter, under callgrind, for one benchmark of varrow_interpreter_bench
# run for a fixed number of iterations. Collection is on only inside the
# benchmark's out-of-line runForBench (one invocation); the benchmark's loop
# and the copy of the registers are not counted, nor the first run, which
# sizes the result record the counted runs reuse. Every call of runForBench
# is counted, and the cost is divided by the calls and by
# the ALU instructions one invocation executes (the benchmark's
# alu_instructions counter), after the cost of the benchmark's fetch model
# (its vertex fetches and texture samples) is taken off. Use a build without
# sanitizers (valgrind cannot run them), 64-bit where the machine runs
# 32-bit programs under emulation, and say which build a figure comes from.
#
#   bench/host/varrow_gpu/count_instructions.sh <build folder> [benchmark] [iterations]
#
# The benchmark defaults to both (BM_Interpret) and the iterations to 20;
# every run gives the same figure, so a count does not change with them.
set -eu
. "$(dirname "$0")/../../count_env.sh"
out="${1:?usage: $0 <build folder> [benchmark] [iterations]}/out"
filter="${2:-BM_Interpret}"
iterations="${3:-20}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench="$out/varrow_interpreter_bench"

for name in $("$bench" --benchmark_list_tests --benchmark_filter="^$filter"); do
  ZEL_BENCH_ITERATIONS="$iterations" valgrind --tool=callgrind \
    --callgrind-out-file="$work/$name.out" --toggle-collect='*runForBench*' \
    "$bench" --benchmark_filter="^$name(/.*)?\$" \
    --benchmark_out="$work/$name.json" --benchmark_out_format=json >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    exit 1
  }
  python3 - "$(dirname "$0")/../.." "$work/$name.out" "$work/$name.json" "$name" <<'PY'
import json, sys
bench_dir = sys.argv.pop(1)
path, result, name = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, bench_dir)
from callgrind_entry import benchmark_run, call_graph, entry_cost
run = benchmark_run(result, name)
calls, cost = entry_cost(path, 'runForBench(')
if calls == 0:
    sys.exit('no call of runForBench was recorded')
# The fetch source and sampler are the benchmark's model of the GPU's
# vertex-fetch and texture units: the inclusive cost of the calls into them
# is reported apart and taken off.
_, edges = call_graph(path)
model = sum(c for (caller, callee), (n, c) in edges.items()
            if 'ModelFetch::' in callee and 'ModelFetch::' not in caller)
alu = int(run['alu_instructions'])
per_run = cost // calls
own = (cost - model) // calls
print(f"{name} ({run.get('label', '')}): {calls} invocations, {per_run} host instructions "
      f"per invocation, of which {per_run - own} in the fetch model; {alu} ALU instructions "
      f"per invocation, {own // max(alu, 1)} host instructions of the interpreter per ALU "
      f"instruction")
PY
done
