#!/bin/sh
# Host instructions per warm draw and per key build, with the render
# backend's calls excluded, measured with callgrind:
#
#   bench/driver_fft/count_instructions.sh <build>/out/zel_driver_fft_bench
#
# Collection is on only inside the benchmark's out-of-line entry of each
# case, which only its timed loop calls; the inclusive cost of every call
# into a dv_ function is subtracted, and the sum is divided by the calls of
# the entry the profile records. Each case runs a fixed number of
# iterations, at two lengths (ZEL_BENCH_ITERATIONS): the two figures must
# agree, or the count holds work that is not the call's own.
set -e
. "$(dirname "$0")/../count_env.sh"
BENCH=${1:?usage: $0 <path of zel_driver_fft_bench>}
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${TMPDIR:-/tmp}
run() { # case, entry function, iterations
  profile=$OUT/zel_driver_fft_bench.$1.$3.callgrind
  ZEL_BENCH_ITERATIONS=$3 valgrind --tool=callgrind --toggle-collect="*$2(*" \
    --callgrind-out-file=$profile "$BENCH" --benchmark_filter="^$1/" > $profile.log 2>&1
  set -- "$1" "$2" "$3" $(python3 "$HERE/../callgrind_entry.py" $profile "$2") \
    $(python3 "$HERE/../driver/callgrind_calls.py" $profile dv_)
  # $4 calls, $5 inclusive cost, $6 total collected, $7 backend
  [ "$4" -gt 0 ] || { echo "$1: no call of $2 was recorded" >&2; exit 1; }
  printf '%s\n' "$(( ($5 - $7) / $4 ))"
}
report() { # case, entry function, iterations (the longer run takes ten times as many)
  short=$(run "$1" "$2" "$3")
  long=$(run "$1" "$2" "$(( $3 * 10 ))")
  note=""
  [ "$short" = "$long" ] || note=" (differs with the run's length)"
  echo "$1 ($2): $long instructions per call of our code, $short at a tenth of the run$note"
}
report WarmDraw warmDrawOnce 10000
report ContextDraw contextDrawOnce 10000
report WarmDrawChangedState contextDrawOnce 10000
report WarmDrawChangedState stateCommandOnce 10000
report WarmDrawChangedStateLitFoggedTextured contextDrawOnce 10000
report WarmDrawChangedStageLitFoggedTextured contextDrawOnce 10000
report WarmDrawChangedWorldLitFoggedTextured contextDrawOnce 10000
report WarmDrawChangedWorldLitFoggedTextured stateCommandOnce 10000
report WarmDrawMovedWorldLitFoggedTextured contextDrawOnce 10000
report WarmDrawMovedWorldLitFoggedTextured stateCommandOnce 10000
report WarmDrawTurnedWorldLitFoggedTextured contextDrawOnce 10000
report KeyBuild buildKeysOnce 100000
report KeyBuildLitFoggedTextured buildKeysOnce 100000
