#!/bin/sh
# Host instructions per record of the command-buffer interpreter, with the
# render backend's calls excluded, measured with callgrind:
#
#   bench/driver/count_instructions.sh <build>/out/driver_bench
#
# Collection is on only inside RenderContext::processCommandBuffer; the
# inclusive cost of every call into a dv_ function is subtracted; the
# benchmark prints how many 1,000-record buffers it interpreted.
set -e
. "$(dirname "$0")/../count_env.sh"
BENCH=${1:?usage: $0 <path of driver_bench>}
HERE=$(dirname "$0")
OUT=${TMPDIR:-/tmp}
for f in BM_SetRenderStateNoBackendCall BM_SetRenderStateOneBackendCall BM_SetRenderStateBatched \
         BM_SetTextureStageState BM_MixedStateBuffer; do
  profile=$OUT/driver_bench.$f.callgrind
  valgrind --tool=callgrind --toggle-collect='d3dm::RenderContext::processCommandBuffer*' \
    --callgrind-out-file=$profile "$BENCH" --benchmark_filter="^$f\$" --benchmark_min_time=0.05 \
    > $profile.log 2>&1
  buffers=$(grep "buffers of" $profile.log | awk '{print $NF}')
  set -- $(python3 "$HERE/callgrind_calls.py" $profile dv_)
  echo "$f: per record $(( $1 / (buffers * 1000) )) instructions," \
       "backend calls $(( $2 / (buffers * 1000) )), interpreter $(( ($1 - $2) / (buffers * 1000) ))"
done
