#!/bin/sh
# Host instructions of a full compile split by pipeline stage, per IR
# instruction of the program, for one or more benchmarks of
# compiler_compile_bench; with two or more, the growth of each stage from
# the first program to the last (1.0: cost in proportion to the program).
#
#   bench/compiler/core/count_compile_stages.sh <build folder> [benchmark ...]
#
# The benchmarks default to BM_CompileTypicalVertexProgram and
# BM_CompileLargestVertexProgram. Use a build without sanitizers, 64-bit
# where the machine runs 32-bit programs under emulation, and say which
# build a figure comes from.
#
# One callgrind run per benchmark, of ITERATIONS compiles (default 3),
# collecting inside the measured compiles only, whose pipeline steps are the
# stages below (the step functions' inclusive costs, called from the
# pipeline). The simplifier's share is the inclusive cost of its rule loop
# on each record (ValueRecord::simplify, which only the SSA step's value
# numbering walk reaches), the refreshes of the record after its rewrites
# included; it is taken out of the SSA step's cost, and the facts value
# numbering builds for every record stay with value numbering.
#
# Stages:
#   set-up      the opcode table, the program object, the attempt and
#               stage resets, flags, the program's release, and the
#               session's own work around the steps;
#   front end   the IL reader and the program build;
#   SSA + VN    the SSA pass group (construction, value numbering, the
#               walk's other work) without the simplifier;
#   simplifier  the simplifier's part of the SSA pass group;
#   optimiser   the passes between the SSA group and scheduling;
#   scheduler   the list scheduler;
#   regalloc    leaving SSA and register allocation;
#   assembly    literal slots, the target's block rewrite, assembly, the
#               summary and the output record.
set -eu
. "$(dirname "$0")/../../count_env.sh"
build="${1:?usage: $0 <build folder> [benchmark ...]}"
shift
[ $# -gt 0 ] || set -- BM_CompileTypicalVertexProgram BM_CompileLargestVertexProgram
iterations="${ITERATIONS:-3}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench="$build/out/compiler_compile_bench"

for filter in "$@"; do
  ZEL_BENCH_ITERATIONS="$iterations" valgrind --tool=callgrind \
    --callgrind-out-file="$work/$filter.compile.out" --toggle-collect='*compileForBench*' \
    "$bench" --benchmark_filter="^$filter(/.*)?\$" \
    --benchmark_out="$work/$filter.json" --benchmark_out_format=json >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    exit 1
  }
done

python3 - "$(dirname "$0")/../.." "$work" "$@" <<'PY'
import re, sys
bench_dir, work, filters = sys.argv[1], sys.argv[2], sys.argv[3:]
sys.path.insert(0, bench_dir)
from callgrind_entry import benchmark_run, call_graph

STAGES = ['set-up', 'front end', 'SSA + VN', 'simplifier', 'optimiser', 'scheduler',
          'regalloc', 'assembly']
STEP_STAGE = {
    'initOpcodeTable': 'set-up', 'createProgram': 'set-up', 'beginAttempts': 'set-up',
    'resetStageState': 'set-up', 'setProgramFlags': 'set-up', 'destroyProgram': 'set-up',
    'createReader': 'front end', 'buildFromIl': 'front end', 'destroyReader': 'front end',
    'runSsaPasses': 'SSA + VN',
    'splitPerComponent': 'optimiser', 'analyseUsedComponents': 'optimiser',
    'remapUsedComponents': 'optimiser', 'combineAddWithMove': 'optimiser',
    'forwardInputScaling': 'optimiser', 'orderByDependencyDepth': 'optimiser',
    'assignDriverConstantSlots': 'optimiser', 'markNeededInstructions': 'optimiser',
    'markColorAlphaSources': 'optimiser', 'optimiseControlFlow': 'optimiser',
    'simplifyMemoryExportChains': 'optimiser', 'simplifyControlFlow': 'optimiser',
    'packVectorInstructions': 'optimiser', 'lowerExports': 'optimiser',
    'scheduleProgram': 'scheduler',
    'leaveSsa': 'regalloc', 'allocateRegisters': 'regalloc',
    'assignLiteralSlots': 'assembly', 'runTargetBlockRewrite': 'assembly',
    'runTargetPreAssembly': 'assembly', 'insertBarrierBlock': 'assembly',
    'assembleMicrocode': 'assembly', 'writeProgramSummary': 'assembly',
    'exportShaderInfo': 'assembly',
}
# The simplifier's rule loop on one record: everything it runs, the
# record's refreshes after rewrites included.
SIMPLIFIER = 'zel::ValueRecord::simplify('
STEP = re.compile(r'zel::(?:\(anonymous namespace\)::)?(\w+?)(?:Step)?\(zel::PipelineContext&\)')


def entry_total(edges, entry):
    calls = cost = 0
    for (caller, callee), (n, c) in edges.items():
        if entry in callee and entry not in caller:
            calls, cost = calls + n, cost + c
    return calls, cost


def simplifier_cost(edges):
    return sum(c for (caller, callee), (n, c) in edges.items()
               if callee.startswith(SIMPLIFIER) and not caller.startswith(SIMPLIFIER))


rows = []
for name in filters:
    run = benchmark_run(f'{work}/{name}.json', name)
    files, edges = call_graph(f'{work}/{name}.compile.out')
    compiles, total = entry_total(edges, 'compileForBench(')
    if compiles == 0:
        sys.exit(f'{name}: no call of compileForBench was recorded')
    stage = dict.fromkeys(STAGES, 0)
    for (caller, callee), (n, c) in edges.items():
        m = STEP.fullmatch(callee)
        if m and not STEP.fullmatch(caller):
            stage[STEP_STAGE.get(m.group(1), 'set-up')] += c
    stage['set-up'] += total - sum(stage.values())
    simplifier = simplifier_cost(edges)
    stage['SSA + VN'] -= simplifier
    stage['simplifier'] += simplifier
    ir = int(run.get('ir_instructions', 0)) or 1
    rows.append((name, ir, compiles, {k: v // compiles for k, v in stage.items()},
                 total // compiles, run))

for name, ir, compiles, stage, total, run in rows:
    print(f"{name} ({run.get('label', '')}): {total} host instructions per compile, "
          f"{ir} IR instructions, pool peak {int(run.get('peak_pool_bytes', 0))} B, "
          f"{int(run.get('alu_instructions', 0))} ALU and "
          f"{int(run.get('control_flow_instructions', 0))} control-flow instructions")
print()
header = f"{'stage':<12}" + ''.join(f'{r[0][len("BM_Compile"):][:24]:>26}' for r in rows)
if len(rows) > 1:
    header += f"{'growth':>8}"
print(header + '   (host instructions per IR instruction)')
for s in STAGES + ['total']:
    values = [(r[4] if s == 'total' else r[3][s]) / r[1] for r in rows]
    line = f'{s:<12}' + ''.join(f'{v:>26.0f}' for v in values)
    if len(rows) > 1:
        line += f'{values[-1] / values[0]:>8.2f}' if values[0] else f"{'-':>8}"
    print(line)
PY
