// The main of every benchmark program: the heap is set up the way the
// tovelmark program sets it up, so the figures measure what users run.
#pragma once

#include <benchmark/benchmark.h>

#include "platform/platform.h"

#define TOVELMARK_BENCHMARK_MAIN()                                    \
  int main(int argc, char** argv) {                                   \
    tovelmark::heap_keep_freed_memory();                              \
    benchmark::Initialize(&argc, argv);                               \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    benchmark::RunSpecifiedBenchmarks();                              \
    benchmark::Shutdown();                                            \
    return 0;                                                         \
  }                                                                   \
  int main(int, char**)
