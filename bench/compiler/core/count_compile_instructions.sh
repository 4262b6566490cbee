#!/bin/sh
# Host instructions per full compile (IL to microcode) under callgrind, for
# one benchmark of compiler_compile_bench run for a fixed number of
# iterations. Collection is on only inside the benchmark's out-of-line
# compileForBench (the compilerCompile call), which only the benchmark's
# measured loop calls; the loop, the preparation of the output record and
# the compiles before the loop (the size probe, the checking compile and
# a few warm-up compiles) are not counted. The total is divided by the number of calls, so the
# figure does not change with the number of iterations. Use a build without
# sanitizers (valgrind cannot run them), 64-bit where the machine runs
# 32-bit programs under emulation, and say which build a figure comes from.
#
#   bench/compiler/core/count_compile_instructions.sh <build folder> [benchmark] [iterations]
#
# The benchmark defaults to BM_CompileTypicalVertexProgram and the
# iterations to 5 (CompileBench.cpp lists the programs;
# count_compile_stages.sh splits a compile's cost by pipeline stage).
# TOP=<n> in the environment also lists the n functions with the largest
# inclusive cost (the entry and its callees).
set -eu
. "$(dirname "$0")/../../count_env.sh"
out="${1:?usage: $0 <build folder> [benchmark] [iterations]}/out"
filter="${2:-BM_CompileTypicalVertexProgram}"
iterations="${3:-5}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench="$out/compiler_compile_bench"

ZEL_BENCH_ITERATIONS="$iterations" valgrind --tool=callgrind \
  --callgrind-out-file="$work/callgrind.out" --toggle-collect='*compileForBench*' \
  "$bench" --benchmark_filter="^$filter(/.*)?\$" \
  --benchmark_out="$work/result.json" --benchmark_out_format=json >"$work/log" 2>&1 || {
  cat "$work/log" >&2
  exit 1
}
python3 - "$(dirname "$0")/../.." "$work/callgrind.out" "$work/result.json" "$filter" <<'PY'
import json, re, sys
bench_dir = sys.argv.pop(1)
path, result, filter_name = sys.argv[1], sys.argv[2], sys.argv[3]
# Inclusive cost of the calls into the entry from outside it, and their
# number.
sys.path.insert(0, bench_dir)
from callgrind_entry import benchmark_run, entry_cost
run = benchmark_run(result, filter_name)
calls, cost = entry_cost(path, 'compileForBench(')
if calls == 0:
    sys.exit('no call of compileForBench was recorded')
per_compile = cost // calls
counters = ', '.join(f'{k} {int(run[k])}' for k in
                     ('peak_pool_bytes', 'peak_host_bytes', 'ir_instructions', 'instructions',
                      'control_flow_instructions', 'alu_instructions') if k in run)
print(f"{filter_name} ({run.get('label', '')}): {calls} compiles, "
      f"{per_compile} host instructions per compile; {counters}")
PY
if [ -n "${TOP:-}" ]; then
  # The benchmark's frames above the entry carry the whole cost; leave them
  # out.
  callgrind_annotate --inclusive=yes "$work/callgrind.out" 2>/dev/null |
    sed -n '/^ *Ir  *file:function/,$p' | sed -n '3,$p' |
    grep -v -e 'libc-start' -e '(below main)' -e 'benchmark' -e 'CompileBench.cpp:main' \
      -e 'runCompileCase' -e '^ *$' | head -n "$TOP"
fi
