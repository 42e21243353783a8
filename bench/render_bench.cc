// Parsing plus rendering: HTML fragments and Markdown of a large realistic
// document, rendering alone, and a document made of many template calls.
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
#include "doc/doc.h"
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

// A deterministic mix of every construct, in proportions like those of real
// notes and manuals: mostly paragraphs with some markup, then lists, tables,
// code and quotes.
struct Generator {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  uint32_t next(uint32_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state % n);
  }
  const char* word() {
    static const char* const kWords[] = {
        "render", "document", "template", "module", "heading", "paragraph", "the", "a", "of", "and", "to",
        "in", "is", "for", "with", "value", "table", "list", "quote", "code", "parser", "output", "page",
        "link", "text", "line", "column", "error", "warning", "configuration", "server", "request",
        "Übersicht", "naïve", "x<y", "A&B", "\"quoted\"", "it's", "C++", "file.tovel"};
    return kWords[next(sizeof kWords / sizeof kWords[0])];
  }
  void sentence(std::string& out, int words) {
    for (int i = 0; i < words; ++i) {
      if (i) out += ' ';
      switch (next(24)) {
        case 0: out += "{b}"; out += word(); out += "{/b}"; break;
        case 1: out += "{i}"; out += word(); out += ' '; out += word(); out += "{/i}"; break;
        case 2: out += "{code}"; out += word(); out += "(){/code}"; break;
        case 3: out += "{link:/docs/"; out += std::to_string(next(500)); out += '|'; out += word(); out += '}'; break;
        case 4: out += "{url:https://example.org/p/"; out += std::to_string(next(900)); out += "|site}"; break;
        case 5: out += "\\*"; out += word(); break;
        default: out += word(); break;
      }
    }
  }
  void paragraph(std::string& out) {
    int lines = 2 + static_cast<int>(next(4));
    for (int l = 0; l < lines; ++l) {
      sentence(out, 8 + static_cast<int>(next(8)));
      out += l + 1 < lines ? "\n" : ".\n";
    }
    out += '\n';
  }
  void list(std::string& out) {
    const char* marker = next(2) ? "*" : "#";
    int items = 3 + static_cast<int>(next(4));
    for (int i = 0; i < items; ++i) {
      out += "::";
      out += marker;
      if (i && next(3) == 0) out += marker;
      out += ' ';
      sentence(out, 5 + static_cast<int>(next(6)));
      out += '\n';
    }
    out += '\n';
  }
  void table(std::string& out) {
    out += "::table\n| Name | Kind | Count | Notes |\n|:---|:---:|---:|---|\n";
    for (int r = 0; r < 5; ++r) {
      out += "| ";
      out += word();
      out += " | {b}";
      out += word();
      out += "{/b} | ";
      out += std::to_string(next(10000));
      out += " | ";
      sentence(out, 4);
      out += " |\n";
    }
    out += "::end\n\n";
  }
  void code(std::string& out) {
    out += "::code cpp\n";
    for (int i = 0; i < 6; ++i) {
      out += "  int value_" + std::to_string(i) + " = compute(a < b && c > d, \"text\");\n";
    }
    out += "::end\n\n";
  }
  void quote(std::string& out) {
    out += "::> ";
    sentence(out, 10);
    out += "\n::> ";
    sentence(out, 10);
    out += "\n\n";
  }
  std::string document(size_t bytes) {
    std::string out = "@title Benchmark document\n@description Generated text\n\n";
    int section = 0;
    while (out.size() < bytes) {
      out += ":: Section " + std::to_string(++section) + "\n\n";
      for (int sub = 1; sub <= 3; ++sub) {
        out += "::: Part " + std::to_string(sub) + "\n\n";
        paragraph(out);
        paragraph(out);
        switch (next(6)) {
          case 0: list(out); break;
          case 1: table(out); break;
          case 2: code(out); break;
          case 3: quote(out); break;
          case 4: out += "::---\n\n"; break;
          default: paragraph(out); break;
        }
        paragraph(out);
      }
    }
    return out;
  }
};

const std::string& corpus() {
  static const std::string text = Generator().document(4u << 20);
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

void parse_and_render(benchmark::State& state, Output output) {
  const std::string& text = corpus();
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
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseHtml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMarkdown)->Unit(benchmark::kMillisecond);

// Rendering a parsed tree alone.
void render_only(benchmark::State& state, Output output) {
  const std::string& text = corpus();
  Arena arena;
  arena_init(arena);
  Config* config = bench_config(arena, "/nonexistent-bench-dir");
  DocContext* ctx = doc_context_new(arena, config, "bench.tovel");
  Document* doc = doc_parse_text(ctx, text.data(), text.size());
  for (auto _ : state) {
    char* out = output == HTML ? render_html(ctx, doc, 0) : render_markdown(ctx, doc);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  arena_free(arena);
}
void BM_RenderHtmlOnly(benchmark::State& state) { render_only(state, HTML); }
void BM_RenderMarkdownOnly(benchmark::State& state) { render_only(state, MARKDOWN); }
BENCHMARK(BM_RenderHtmlOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderMarkdownOnly)->Unit(benchmark::kMillisecond);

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
    std::string text = tovelmark::Generator().document(megabytes << 20);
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
