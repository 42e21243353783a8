// Parsing speed and memory.
//
//   BM_Parse          doc_parse_text over an 8 MB realistic corpus (MB/s)
//   BM_ParseAndTree   the same plus write_syntax_tree
//   BM_PeakMemory     one parse of the corpus: peak resident memory and arena
//                     bytes, as multiples of the input size
//   BM_ShortTexts     1000 short parses in one arena: arena bytes per parse
//   BM_Hostile/k/n    n bytes of one hostile pattern k (openers that never
//                     close, deep nesting …); time must grow linearly with n
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_main.h"
#include "config/config.h"
#include "corpus_gen.h"
#include "doc/doc.h"
#include "render/render.h"

namespace tovelmark {
namespace {

const std::string& corpus() {
  static const std::string text = bench_corpus::make_corpus(8u << 20);
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    Arena arena;
    DocContext* ctx = doc_context_new(arena, nullptr, "bench.tovel");
    Document* doc = doc_parse_text(ctx, text.data(), text.size());
    benchmark::DoNotOptimize(doc);
    arena_free(arena);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseAndTree(benchmark::State& state) {
  const std::string& text = corpus();
  size_t out_size = 0;
  for (auto _ : state) {
    Arena arena;
    DocContext* ctx = doc_context_new(arena, nullptr, "bench.tovel");
    Document* doc = doc_parse_text(ctx, text.data(), text.size());
    char* out = write_syntax_tree(ctx, doc);
    // Measured once: a pass over the whole output is no part of the writer.
    if (out_size == 0) out_size = std::strlen(out);
    std::free(out);
    arena_free(arena);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["tree_x_input"] = static_cast<double>(out_size) / static_cast<double>(text.size());
}

long status_kb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0) value = std::atol(line + n);
  }
  std::fclose(f);
  return value;
}

void BM_PeakMemory(benchmark::State& state) {
  const std::string& text = corpus();
  double peak_ratio = 0, arena_ratio = 0;
  for (auto _ : state) {
    // Reset the high-water mark so it measures this parse alone.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    long before = status_kb("VmRSS:");
    Arena arena;
    DocContext* ctx = doc_context_new(arena, nullptr, "bench.tovel");
    Document* doc = doc_parse_text(ctx, text.data(), text.size());
    benchmark::DoNotOptimize(doc);
    long peak = status_kb("VmHWM:");
    uint64_t arena_bytes = 0;
    for (ArenaChunk* c = arena.newest; c; c = c->prev) arena_bytes += c->capacity + sizeof(ArenaChunk);
    arena_free(arena);
    // The input itself counts: it is resident before the parse starts.
    peak_ratio = (static_cast<double>(peak - before) * 1024.0 + static_cast<double>(text.size())) /
                 static_cast<double>(text.size());
    arena_ratio = static_cast<double>(arena_bytes) / static_cast<double>(text.size());
  }
  state.counters["peak_x_input"] = peak_ratio;
  state.counters["arena_x_input"] = arena_ratio;
  state.counters["input_MB"] = static_cast<double>(text.size()) / (1 << 20);
}

// Many short parses in one arena, as a document with thousands of one-line
// template calls makes: the arena must grow with the text parsed, not by a
// fixed amount per parse.
void BM_ShortTexts(benchmark::State& state) {
  static const char kText[] = "{{card|title=Hi|x}} and {b}bold{/b}";
  const int parses = 1000;
  uint64_t arena_bytes = 0;
  for (auto _ : state) {
    Arena arena;
    DocContext* ctx = doc_context_new(arena, nullptr, "bench.tovel");
    for (int k = 0; k < parses; ++k) benchmark::DoNotOptimize(doc_parse_text(ctx, kText, sizeof kText - 1));
    arena_bytes = 0;
    for (ArenaChunk* c = arena.newest; c; c = c->prev) arena_bytes += c->capacity + sizeof(ArenaChunk);
    arena_free(arena);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * parses);
  state.counters["arena_bytes_per_parse"] = static_cast<double>(arena_bytes) / parses;
}

struct Hostile {
  const char* name;
  const char* unit;  // repeated to fill the size
  const char* prefix;
  const char* suffix;
};

const Hostile kHostile[] = {
    {"unclosed_b", "{b}", "", ""},      {"double_brace", "{{", "", ""},
    {"triple_brace", "{{{", "", ""},    {"span", "<span>", "", ""},
    {"link_open", "{link:", "", ""},    {"comment_open", "<!--", "", ""},
    {"unknown_tag", "{x}", "", ""},     {"lone_brace", "{", "", ""},
    {"stray_close", "{/b}", "", ""},    {"empty_module", "{{#:", "", ""},
    {"offtovel", "<offtovel>", "", ""}, {"quote_attr", "<a title='", "", ""},
    {"nested_b", "{b}", "", "x"},  // followed by as many closers: depth guard
    {"quote_prefix", "::> ", "", "x"},  {"escapes", "\\{", "", ""},
    {"patterns", "@[[", "", ""},        {"table_braces", "{", "::table\n|", "\n::end"},
};

void BM_Hostile(benchmark::State& state) {
  const Hostile& h = kHostile[state.range(0)];
  size_t size = static_cast<size_t>(state.range(1));
  std::string text = h.prefix;
  size_t unit = std::strlen(h.unit);
  size_t count = size / unit;
  for (size_t k = 0; k < count; ++k) text += h.unit;
  text += h.suffix;
  if (std::strcmp(h.name, "nested_b") == 0)
    for (size_t k = 0; k < count; ++k) text += "{/b}";

  Arena config_arena;
  Config* config = config_defaults(config_arena, ".");
  static ModuleSpec mods[2] = {};
  mods[0].name = "user";
  mods[0].trigger = "pattern";
  mods[0].pattern_prefix = "@";
  mods[1].name = "ticket";
  mods[1].trigger = "pattern";
  mods[1].pattern_prefix = "[[";
  mods[1].pattern_suffix = "]]";
  static StringPair syms[] = {{"--", "-"}, {"@[", "at"}};
  config->modules = mods;
  config->module_count = 2;
  config->symbols = syms;
  config->symbol_count = 2;

  int32_t diagnostics = 0;
  for (auto _ : state) {
    Arena arena;
    DocContext* ctx = doc_context_new(arena, config, "hostile.tovel");
    Document* doc = doc_parse_text(ctx, text.data(), text.size());
    benchmark::DoNotOptimize(doc);
    diagnostics = ctx->error_count + ctx->warning_count;
    arena_free(arena);
  }
  arena_free(config_arena);
  state.SetLabel(h.name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["diagnostics"] = diagnostics;
}

void hostile_args(benchmark::internal::Benchmark* b) {
  for (int k = 0; k < static_cast<int>(sizeof kHostile / sizeof kHostile[0]); ++k) {
    b->Args({k, 256 << 10});
    b->Args({k, 1 << 20});
  }
}

BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hostile)->Apply(hostile_args)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovelmark

TOVELMARK_BENCHMARK_MAIN();
