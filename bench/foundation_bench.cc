// Arena allocation and text-buffer appends: the two operations every parser
// and writer leans on.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_main.h"
#include "foundation/foundation.h"

namespace tovelmark {
namespace {

void BM_ArenaAlloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // Each pass starts with a new arena, so the time includes getting its memory and giving it
    // back, spread over 10000 allocations.
    Arena a;
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(arena_alloc(a, size));
    arena_free(a);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ArenaAlloc)->Arg(16)->Arg(64)->Arg(200);

void BM_TextBufAppend(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  // Must be at least as long as the largest Arg below, 256, as textbuf_append is told to take
  // `piece` bytes from it.
  char bytes[256];
  std::memset(bytes, 'x', sizeof bytes);
  for (auto _ : state) {
    TextBuf b;
    textbuf_init(&b);
    // The buffer starts empty in each pass, so its growth is timed too: pieces of 64 bytes bring
    // it to 640000.
    for (int i = 0; i < 10000; ++i) textbuf_append(&b, bytes, piece);
    benchmark::DoNotOptimize(b.data);
    textbuf_free(&b);
  }
  state.SetBytesProcessed(state.iterations() * 10000 * static_cast<int64_t>(piece));
}
BENCHMARK(BM_TextBufAppend)->Arg(1)->Arg(8)->Arg(64)->Arg(256);

void BM_TextBufPutc(benchmark::State& state) {
  for (auto _ : state) {
    TextBuf b;
    textbuf_init(&b);
    // One byte per call, so the bytes per second reported are also calls per second.
    for (int i = 0; i < 100000; ++i) textbuf_putc(&b, 'x');
    benchmark::DoNotOptimize(b.data);
    textbuf_free(&b);
  }
  state.SetBytesProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_TextBufPutc);

}  // namespace
}  // namespace tovelmark

TOVELMARK_BENCHMARK_MAIN();
