// Fixed iteration counts for the benchmarks whose costs are counted with
// callgrind.
//
// A count divides the instructions collected inside a benchmark's entry
// function by the number of calls of it. Under Google Benchmark's timing the
// number of iterations follows the wall clock, so anything the entry does
// once (a first call that fills a cache, a set-up step that went through
// it) is spread over however many iterations the machine managed: the
// figure would then change with the run's length. These benchmarks run a
// fixed number of iterations instead; ZEL_BENCH_ITERATIONS=<n> in the
// environment runs n, so that a count script can show that its figure is
// the same at two lengths.
#pragma once

#include <cstdlib>

namespace zel::bench {

// `standard`, or the positive count ZEL_BENCH_ITERATIONS names.
inline long iterations(long standard) {
    const char* text = std::getenv("ZEL_BENCH_ITERATIONS");
    const long fixed = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return fixed > 0 ? fixed : standard;
}

}  // namespace zel::bench
