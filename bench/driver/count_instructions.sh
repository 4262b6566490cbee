#!/bin/sh
# Host instructions per record of the command-buffer interpreter, with the
# render backend's calls excluded, measured with callgrind:
#
#   bench/driver/count_instructions.sh <build>/out/driver_bench
#
# Collection is on only inside the benchmark's out-of-line entry
# interpretOnce, which only the timed loop calls with one 1,000-record
# buffer; the inclusive cost of every call into a dv_ function is
# subtracted. Each case runs a fixed number of iterations, at two lengths
# (ZEL_BENCH_ITERATIONS): the two figures must agree, or the count holds
# work that is not the records' own.
set -e
. "$(dirname "$0")/../count_env.sh"
BENCH=${1:?usage: $0 <path of driver_bench>}
HERE=$(dirname "$0")
OUT=${TMPDIR:-/tmp}
for f in BM_SetRenderStateNoBackendCall BM_SetRenderStateOneBackendCall BM_SetRenderStateBatched \
         BM_SetTextureStageState BM_MixedStateBuffer; do
  line="$f:"
  for iterations in 200 2000; do
    profile=$OUT/driver_bench.$f.$iterations.callgrind
    ZEL_BENCH_ITERATIONS=$iterations valgrind --tool=callgrind \
      --toggle-collect='*interpretOnce(*' --callgrind-out-file=$profile "$BENCH" \
      --benchmark_filter="^$f(/.*)?\$" > $profile.log 2>&1
    set -- $(python3 "$HERE/../callgrind_entry.py" $profile interpretOnce) \
      $(python3 "$HERE/callgrind_calls.py" $profile dv_)
    # $1 buffers, $2 their inclusive cost, $4 the backend's part
    [ "$1" -gt 0 ] || { echo "$f: no buffer was counted (see $profile.log)" >&2; exit 1; }
    records=$(( $1 * 1000 ))
    line="$line [$iterations buffers] per record $(( $2 / records )) instructions,"
    line="$line backend calls $(( $4 / records )), interpreter $(( ($2 - $4) / records ))"
  done
  echo "$line"
done
