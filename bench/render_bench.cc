// Parsing plus rendering: HTML fragments and Markdown of the large realistic
// document of corpus_gen.h, rendering alone, and a document made of many template calls.
//
//   render_bench [benchmark options]
//   render_bench --write-corpus=<path> [--corpus-mb=<n>]   writes the document
//                                                          used here and exits
//
// Heap calls made while rendering are counted through the allocator entry
// points below and reported per rendering pass.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "corpus_gen.h"
#include "doc/doc.h"
#include "platform/platform.h"
#include "render/render.h"

// Counting wrappers around glibc's allocator.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
namespace {
std::atomic<uint64_t> g_heap_calls{0};
}
extern "C" void* malloc(size_t n) {
  g_heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  g_heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  g_heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace tovelmark {
namespace {

// The parse benchmark's generated document; its template calls name a
// template that this benchmark does not provide, so they are reported and
// written back as source, as a document with a missing template would be.
const std::string& corpus() {
  static const std::string text = bench_corpus::make_corpus(8u << 20);
  return text;
}

// The same document with its template calls turned into plain text: every
// call costs a template lookup on disk, which this variant leaves out.
const std::string& corpus_without_calls() {
  static const std::string text = [] {
    std::string t = corpus();
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if ((t[i] == '{' && t[i + 1] == '{') || (t[i] == '}' && t[i + 1] == '}')) {
        t[i] = t[i] == '{' ? '(' : ')';
        t[i + 1] = t[i];
      }
    }
    return t;
  }();
  return text;
}

Config* bench_config(Arena& arena, const char* dir) {
  const char* error = nullptr;
  Config* config = config_load(arena, nullptr, dir, &error);
  if (!config) {
    std::fprintf(stderr, "render_bench: %s\n", error ? error : "no configuration");
    std::exit(1);
  }
  return config;
}

enum Output { HTML, MARKDOWN, NONE };

void parse_and_render(benchmark::State& state, Output output, bool calls = true) {
  const std::string& text = calls ? corpus() : corpus_without_calls();
  Arena config_arena;
  arena_init(config_arena);
  Config* config = bench_config(config_arena, "/nonexistent-bench-dir");
  uint64_t render_heap_calls = 0;
  for (auto _ : state) {
    Arena arena;
    arena_init(arena);
    DocContext* ctx = doc_context_new(arena, config, "bench.tovel");
    Document* doc = doc_parse_text(ctx, text.data(), text.size());
    uint64_t before = g_heap_calls.load(std::memory_order_relaxed);
    char* out = nullptr;
    if (output == HTML) out = render_html(ctx, doc, 0);
    if (output == MARKDOWN) out = render_markdown(ctx, doc);
    render_heap_calls = g_heap_calls.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(out);
    std::free(out);
    arena_free(arena);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["render_heap_calls"] = static_cast<double>(render_heap_calls);
  arena_free(config_arena);
}

void BM_Parse(benchmark::State& state) { parse_and_render(state, NONE); }
void BM_ParseHtml(benchmark::State& state) { parse_and_render(state, HTML); }
void BM_ParseMarkdown(benchmark::State& state) { parse_and_render(state, MARKDOWN); }
void BM_ParseHtmlNoCalls(benchmark::State& state) { parse_and_render(state, HTML, false); }
void BM_ParseMarkdownNoCalls(benchmark::State& state) { parse_and_render(state, MARKDOWN, false); }
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseHtml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseHtmlNoCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMarkdownNoCalls)->Unit(benchmark::kMillisecond);

// Rendering a parsed tree alone; `full` wraps the HTML fragment in the page.
void render_only(benchmark::State& state, Output output, bool calls = true, int full = 0) {
  const std::string& text = calls ? corpus() : corpus_without_calls();
  Arena arena;
  arena_init(arena);
  Config* config = bench_config(arena, "/nonexistent-bench-dir");
  DocContext* ctx = doc_context_new(arena, config, "bench.tovel");
  Document* doc = doc_parse_text(ctx, text.data(), text.size());
  for (auto _ : state) {
    char* out = output == HTML ? render_html(ctx, doc, full) : render_markdown(ctx, doc);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  arena_free(arena);
}
void BM_RenderHtmlOnly(benchmark::State& state) { render_only(state, HTML); }
void BM_RenderMarkdownOnly(benchmark::State& state) { render_only(state, MARKDOWN); }
void BM_RenderHtmlOnlyNoCalls(benchmark::State& state) { render_only(state, HTML, false); }
void BM_RenderPageOnlyNoCalls(benchmark::State& state) { render_only(state, HTML, false, 1); }
void BM_RenderMarkdownOnlyNoCalls(benchmark::State& state) { render_only(state, MARKDOWN, false); }
BENCHMARK(BM_RenderHtmlOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderHtmlOnlyNoCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderPageOnlyNoCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderMarkdownOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderMarkdownOnlyNoCalls)->Unit(benchmark::kMillisecond);

// The document's ~20,000 links resolved through a link map of n entries
// (its targets are page-0 to page-499; the map holds page-0 to page-(n-1)).
void BM_RenderHtmlLinkMap(benchmark::State& state) {
  const std::string& text = corpus_without_calls();
  const int32_t entries = static_cast<int32_t>(state.range(0));
  Arena arena;
  arena_init(arena);
  Config* config = bench_config(arena, "/nonexistent-bench-dir");
  config->links = arena_array<StringPair>(arena, static_cast<size_t>(entries));
  for (int32_t i = 0; i < entries; ++i) {
    config->links[i].name = arena_printf(arena, "page-%d", i);
    config->links[i].value = i % 3 ? arena_printf(arena, "/pages/%d.html", i) : nullptr;
  }
  config->link_count = entries;
  DocContext* ctx = doc_context_new(arena, config, "bench.tovel");
  Document* doc = doc_parse_text(ctx, text.data(), text.size());
  for (auto _ : state) {
    char* out = render_html(ctx, doc, 0);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  arena_free(arena);
}
BENCHMARK(BM_RenderHtmlLinkMap)->Arg(10)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Rendering documents made of one pattern that is costly for the renderer,
// n bytes of it; the time must grow linearly with n. HTML for k = 0..4,
// Markdown for the same patterns with k = 5..9.
struct RenderHostile {
  const char* name;
  const char* unit;  // repeated to fill the size
};
const RenderHostile kRenderHostile[] = {
    {"escapes", "&<>\"' \n\r*_[]`\\"},               // every byte is replaced or escaped
    {"same_heading", ":: Intro\n\n:: intro-1\n\n"},  // ids that count up past each other
    {"deep_quote", "::> ::> ::> ::> ::> ::> ::> ::> ::> ::> ::> ::> ::> ::> ::> ::> x\n\n"},
    {"cell_bars", "::table\n| a \\| b \\| c | d |\n| x | y |\n::end\n\n"},
    {"red_links", "{link:missing page|label} "},
};
constexpr int kRenderHostileCount = sizeof kRenderHostile / sizeof kRenderHostile[0];

void BM_RenderHostile(benchmark::State& state) {
  const RenderHostile& h = kRenderHostile[state.range(0) % kRenderHostileCount];
  const bool markdown = state.range(0) >= kRenderHostileCount;
  const size_t size = static_cast<size_t>(state.range(1));
  std::string text;
  while (text.size() < size) text += h.unit;
  Arena arena;
  arena_init(arena);
  Config* config = bench_config(arena, "/nonexistent-bench-dir");
  DocContext* ctx = doc_context_new(arena, config, "hostile.tovel");
  Document* doc = doc_parse_text(ctx, text.data(), text.size());
  for (auto _ : state) {
    char* out = markdown ? render_markdown(ctx, doc) : render_html(ctx, doc, 0);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetLabel(std::string(h.name) + (markdown ? " md" : " html"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  arena_free(arena);
}
void render_hostile_args(benchmark::internal::Benchmark* b) {
  for (int k = 0; k < 2 * kRenderHostileCount; ++k) {
    b->Args({k, 256 << 10});
    b->Args({k, 1 << 20});
  }
}
BENCHMARK(BM_RenderHostile)->Apply(render_hostile_args)->Unit(benchmark::kMillisecond);

// A document of n calls of one small template: the time per call should not
// grow with n.
void BM_TemplateCalls(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/render_bench_XXXXXX";
  std::filesystem::path dir = mkdtemp(pattern);
  std::filesystem::create_directory(dir / "templates");
  std::ofstream(dir / "templates" / "card.tovel") << "::> {b}{{{title|Card}}}{/b}: {{{1}}}\n";
  std::string text;
  for (int i = 0; i < calls; ++i) {
    text += "{{card|item " + std::to_string(i) + "|title=T" + std::to_string(i % 7) + "}}\n\n";
  }
  Arena config_arena;
  arena_init(config_arena);
  Config* config = bench_config(config_arena, dir.c_str());
  for (auto _ : state) {
    Arena arena;
    arena_init(arena);
    DocContext* ctx = doc_context_new(arena, config, "calls.tovel");
    Document* doc = doc_parse_text(ctx, text.data(), text.size());
    char* out = render_html(ctx, doc, 0);
    benchmark::DoNotOptimize(out);
    std::free(out);
    arena_free(arena);
  }
  state.SetItemsProcessed(state.iterations() * calls);
  arena_free(config_arena);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TemplateCalls)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovelmark

int main(int argc, char** argv) {
  tovelmark::heap_keep_freed_memory();
  const char* corpus_path = nullptr;
  size_t megabytes = 10;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write-corpus=", 15) == 0) {
      corpus_path = argv[i] + 15;
    } else if (std::strncmp(argv[i], "--corpus-mb=", 12) == 0) {
      megabytes = std::strtoul(argv[i] + 12, nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  if (corpus_path) {
    std::string text = tovelmark::bench_corpus::make_corpus(megabytes << 20);
    std::ofstream out(corpus_path, std::ios::binary);
    out << text;
    return out ? 0 : 1;
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
