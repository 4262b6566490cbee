#!/bin/sh
# Host instructions per call under callgrind: the lookup-lock protocol (a
# display and a surface lookup, ended), eglQuerySurface through the
# library's exports, and the frame loop's hot calls, eglSwapBuffers through
# the proxy (presentation off) and eglMakeCurrent between two surfaces.
# Only instructions inside the measured function are collected (for the
# lookups, the benchmark's loop, one lookup pair per call of
# egl::displayLookup; for the frame loop, the benchmark's out-of-line
# entries, which only its timed loop calls); those of the client library
# stand-in's slots that it calls, and of the registry stand-in that the
# proxy's periodic slow-mode check reads, are reported apart and taken off
# (the registry stand-in numbers its handles in sequence, so its cost grows
# with the digits of the count, not with the proxy's work).
#
# Every benchmark runs a fixed number of iterations, at two lengths
# (ZEL_BENCH_ITERATIONS): a figure that differs between them would mean the
# count holds work that is not the call's own.
#
#   bench/egl/count_instructions.sh <build folder>
set -eu
. "$(dirname "$0")/../count_env.sh"
out="${1:?usage: $0 <build folder>}/out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# report WHAT PROGRAM BENCHMARK ENTRY STAND-IN [COUNTED]: ENTRY is the
# function collected, COUNTED the one whose calls are counted (ENTRY's own by
# default), STAND-IN a pattern of the functions taken off.
report() {
  for iterations in 2000 20000; do
    count_at "$iterations" "$@"
  done
}
count_at() {
  iterations=$1 what=$2 program=$3 filter=$4 entry=$5 standin=$6 counted=${7:-$5}
  file="$work/$filter.$iterations.out"
  ZEL_BENCH_ITERATIONS=$iterations ZEL_MODULE_PATH="$out" valgrind --tool=callgrind \
    --callgrind-out-file="$file" --toggle-collect="$entry*" \
    "$out/$program" --benchmark_filter="^$filter(/.*)?\$" >/dev/null 2>&1
  python3 - "$file" "$entry" "$standin" "$what ($iterations iterations)" "$counted" <<'PY'
import re, sys
path, entry, standin, what, counted = sys.argv[1:6]
# From the call records: the calls of the counted function, the inclusive
# cost of the calls into the entry from outside it, and that of the calls
# into the stand-in from outside it.
names, fn, cfn, pending = {}, '', '', False
calls = inclusive = client = 0
def name(m):
    if m.group(2):
        names[m.group(1)] = m.group(2).strip()
    return names.get(m.group(1), '')
for line in open(path):
    if pending:
        pending = False
        cost = int(line.split()[1])
        if cfn.startswith(entry + '(') and not fn.startswith(entry + '('):
            inclusive += cost
        if re.match(standin, cfn) and not re.match(standin, fn):
            client += cost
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
        if cfn.startswith(counted + '(') and not fn.startswith(counted + '('):
            calls += int(m.group(1))
if calls == 0:
    sys.exit(f"{what}: no call of {counted} was recorded (did the benchmark run?)")
print(f"{what}: {calls} calls; {inclusive // calls} instructions per call, "
      f"of which {client // calls} in the stand-ins: {(inclusive - client) // calls} without it")
PY
}

report "display and surface lookup, ended" egl_lookup_bench BM_DisplayAndSurfaceLookup \
  '(anonymous namespace)::BM_DisplayAndSurfaceLookup' '^$' 'egl::displayLookup'
report "eglQuerySurface (EGL_WIDTH of a pbuffer)" egl_bench BM_QuerySurfaceWidth \
  'egl::stubs::eglQuerySurface' '^$'
report "eglSwapBuffers through the proxy, presentation off" egl_frame_bench \
  BM_ProxySwapBuffersPresentationOff '(anonymous namespace)::swapOnce' \
  'clientapi::glFlushStandIn\(|Reg(OpenKeyEx|QueryValueEx|CloseKey)W?$'
report "eglMakeCurrent between two pbuffers" egl_frame_bench BM_MakeCurrentBetweenTwoPbuffers \
  '(anonymous namespace)::makeCurrentOnce' 'clientapi::(esMakeCurrent|flush|finish)\('
report "eglMakeCurrent between two windows" egl_frame_bench BM_MakeCurrentBetweenTwoWindows \
  '(anonymous namespace)::makeCurrentOnce' 'clientapi::(esMakeCurrent|flush|finish)\('
