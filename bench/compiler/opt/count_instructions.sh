#!/bin/sh
# Host instructions per IR instruction under callgrind: the SSA pass group
# (zel::runSsaPasses) over the largest fixed-function vertex program, with
# the driver's options and without value numbering, and the part of the
# first spent numbering values (ValueRecord::findEquivalentOrInsert and the
# ValueNumbering set-up). Use a build without sanitizers (valgrind cannot
# run them), 64-bit where the machine runs 32-bit programs under emulation.
# Collection is on only inside the benchmark's out-of-line entry, which only
# its timed loop calls, for a fixed number of iterations.
#
#   bench/compiler/opt/count_instructions.sh <build folder>
set -eu
. "$(dirname "$0")/../../count_env.sh"
out="${1:?usage: $0 <build folder>}/out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench="$out/compiler_opt_ssa_bench"

# Each figure at two run lengths (ZEL_BENCH_ITERATIONS): they must agree.
report() {
  for iterations in 5 20; do
    count_at "$iterations" "$@"
  done
}
count_at() {
  iterations=$1 what="$2 ($1 runs)" filter=$3
  file="$work/$filter.$iterations.out"
  instructions=$(ZEL_BENCH_ITERATIONS=1 "$bench" --benchmark_filter="^$filter(/.*)?\$" 2>/dev/null |
    sed -n 's/.*ir_instructions=\([0-9]*\).*/\1/p')
  ZEL_BENCH_ITERATIONS=$iterations valgrind --tool=callgrind --callgrind-out-file="$file" \
    --toggle-collect='*ssaPassesForBench*' \
    "$bench" --benchmark_filter="^$filter(/.*)?\$" >/dev/null 2>&1
  python3 - "$file" "$what" "$instructions" <<'PY'
import re, sys
path, what, instructions = sys.argv[1], sys.argv[2], int(sys.argv[3] or 0)
# Inclusive costs of the calls into each function of interest from outside
# it, and the calls of the pass group.
names, fn, cfn, pending = {}, '', '', False
calls = 0
cost = {'zel::runSsaPasses(': 0, 'zel::ValueRecord::findEquivalentOrInsert(': 0,
        'zel::ValueNumbering::start(': 0}
def name(m):
    if m.group(2):
        names[m.group(1)] = m.group(2).strip()
    return names.get(m.group(1), '')
for line in open(path):
    if pending:
        pending = False
        c = int(line.split()[1])
        for entry in cost:
            if cfn.startswith(entry) and not fn.startswith(entry):
                cost[entry] += c
        continue
    m = re.match(r'fn=\((\d+)\)(?: (.*))?', line)
    if m:
        fn = name(m)
        continue
    m = re.match(r'cfn=\((\d+)\)(?: (.*))?', line)
    if m:
        cfn = name(m)
        continue
    m = re.match(r'calls=(\d+)', line)
    if m:
        pending = True
        if cfn.startswith('zel::runSsaPasses(') and not fn.startswith('zel::runSsaPasses('):
            calls += int(m.group(1))
if calls == 0 or instructions == 0:
    sys.exit(f"{what}: no run of the pass group was recorded (did the benchmark run?)")
total = cost['zel::runSsaPasses('] // calls
numbering = (cost['zel::ValueRecord::findEquivalentOrInsert('] +
             cost['zel::ValueNumbering::start(']) // calls
print(f"{what}: {calls} runs over {instructions} IR instructions; "
      f"{total // instructions} host instructions per IR instruction "
      f"({numbering // instructions} numbering values, {(total - numbering) // instructions} the rest)")
PY
}

report "SSA passes, driver options" BM_SsaLargestVertexProgram
report "SSA passes without value numbering" BM_SsaWithoutValueNumberingLargestVertexProgram
