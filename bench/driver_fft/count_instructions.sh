#!/bin/sh
# Host instructions per warm draw and per key build, with the render
# backend's calls excluded, measured with callgrind:
#
#   bench/driver_fft/count_instructions.sh <build>/out/zel_driver_fft_bench
#
# Collection is on only inside the benchmark's out-of-line entry of each
# case; the inclusive cost of every call into a dv_ function is subtracted.
set -e
. "$(dirname "$0")/../count_env.sh"
BENCH=${1:?usage: $0 <path of zel_driver_fft_bench>}
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${TMPDIR:-/tmp}
run() { # case, entry function, iterations
  profile=$OUT/zel_driver_fft_bench.$1.callgrind
  valgrind --tool=callgrind --toggle-collect="$2" --callgrind-out-file=$profile \
    "$BENCH" --benchmark_filter="^$1/" > $profile.log 2>&1
  set -- "$1" "$3" $(python3 "$HERE/../driver/callgrind_calls.py" $profile dv_)
  echo "$1: $(( ($3 - $4) / $2 )) instructions per call of our code, backend $(( $4 / $2 ))"
}
# Each case's entry runs its iterations plus the warm-up calls it makes first.
run WarmDraw '*warmDrawOnce*' 100001
run WarmDrawChangedState '*contextDrawOnce*' 100002
run ContextDraw '*contextDrawOnce*' 100001
run KeyBuild '*buildKeysOnce*' 1000000
run WarmDrawChangedStateLitFoggedTextured '*contextDrawOnce*' 100002
run KeyBuildLitFoggedTextured '*buildKeysOnce*' 1000000
