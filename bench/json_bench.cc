// json_parse throughput on a generated 10 MB text of mixed content: nested
// objects and arrays, strings with and without escapes, integers and
// floating-point numbers.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_main.h"
#include "json/json.h"

namespace tovelmark {
namespace {

std::string make_mixed_text(size_t target) {
  std::string s = "[";
  // A fixed start value, so each run parses the same text.
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // Takes 15 of the upper bits, 0 to 32767, as the low bits of this generator repeat soonest.
    return (seed >> 16) & 0x7fff;
  };
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ",\n  ";
    s += "{\"id\": " + std::to_string(i);
    s += ", \"name\": \"item number " + std::to_string(next()) + "\"";
    // Nothing is padded: 7 and 5 give 7.5, and the integer part never gets a leading zero, which
    // JSON forbids.
    s += ", \"price\": " + std::to_string(next() % 1000) + "." + std::to_string(next() % 100);
    // Joins a sign, a fraction and an exponent, as in -3.5e-12.
    s += ", \"ratio\": -" + std::to_string(next() % 10) + ".5e-" + std::to_string(next() % 20);
    s += ", \"active\": " + std::string(i % 3 ? "true" : "false");
    s += ", \"note\": " + std::string(i % 5 ? "null" : "\"quoted \\\"text\\\" with \\\\ and \\n line\"");
    s += ", \"text\": \"caf\\u00e9 \\uD83D\\uDE00 plain words that run for a while in UTF-8: \xC3\xA4\xC3\xB6\"";
    s += ", \"tags\": [\"alpha\", \"beta\", \"gamma\", " + std::to_string(next()) + "]";
    s += ", \"nested\": {\"a\": [1, 2, [3, 4, {\"b\": []}]], \"c\": {}}}";
  }
  s += "]";
  return s;
}

void BM_JsonParseMixed(benchmark::State& state) {
  const std::string text = make_mixed_text(10u << 20);
  for (auto _ : state) {
    Arena arena;
    const char* error = nullptr;
    JsonValue* v = json_parse(arena, text.data(), text.size(), &error);
    // Null means the text was refused, and the time would then not be that of a full parse.
    if (!v) state.SkipWithError(error);
    benchmark::DoNotOptimize(v);
    arena_free(arena);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParseMixed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovelmark

TOVELMARK_BENCHMARK_MAIN();
