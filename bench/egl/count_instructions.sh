#!/bin/sh
# Host instructions per call of the frame loop's hot calls, under callgrind:
# eglSwapBuffers through the proxy (presentation off) and eglMakeCurrent
# between two surfaces. Only instructions inside the entry point are
# collected; those of the client library stand-in's slots that it calls are
# reported apart and taken off.
#
#   bench/egl/count_instructions.sh <build folder>
set -eu
out="${1:?usage: $0 <build folder>}/out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

report() {
  what=$1 filter=$2 entry=$3 standin=$4
  file="$work/$filter.out"
  ZEL_MODULE_PATH="$out" valgrind --tool=callgrind --callgrind-out-file="$file" --toggle-collect="$entry*" \
    "$out/egl_frame_bench" --benchmark_filter="$filter" --benchmark_min_time=0.05 >/dev/null 2>&1
  callgrind_annotate --inclusive=yes --threshold=100 "$file" >"$file.txt" 2>/dev/null
  python3 - "$file" "$file.txt" "$entry" "$standin" "$what" <<'PY'
import re, sys
path, annotated, entry, standin, what = sys.argv[1:6]
# Calls of the entry point, from the call records.
names, calls, cfn = {}, 0, None
for line in open(path):
    m = re.match(r'fn=\((\d+)\) (.*)', line)
    if m:
        names[m.group(1)] = m.group(2).strip()
    m = re.match(r'cfn=\((\d+)\)(?: (.*))?', line)
    if m:
        if m.group(2):
            names[m.group(1)] = m.group(2).strip()
        cfn = names.get(m.group(1), '')
        continue
    m = re.match(r'calls=(\d+)', line)
    if m and cfn and cfn.startswith(entry + '('):
        calls += int(m.group(1))
inclusive, client = 0, 0
for line in open(annotated):
    m = re.match(r'\s*([\d,]+) \([^)]*\)\s+[^:]*:(.*?) \[', line)
    if not m:
        continue
    cost, function = int(m.group(1).replace(',', '')), m.group(2)
    if function.startswith(entry + '('):
        inclusive = max(inclusive, cost)
    elif re.match(standin, function):
        client += cost
print(f"{what}: {calls} calls; {inclusive // calls} instructions per call, "
      f"of which {client // calls} in the client stand-in: {(inclusive - client) // calls} without it")
PY
}

report "eglSwapBuffers through the proxy, presentation off" BM_ProxySwapBuffers \
  'eglproxy::eglSwapBuffers' 'clientapi::glFlushStandIn\('
report "eglMakeCurrent between two pbuffers" BM_MakeCurrentBetweenTwoPbuffers \
  'egl::stubs::eglMakeCurrent' 'clientapi::(esMakeCurrent|flush|finish)\('
report "eglMakeCurrent between two windows" BM_MakeCurrentBetweenTwoWindows \
  'egl::stubs::eglMakeCurrent' 'clientapi::(esMakeCurrent|flush|finish)\('
