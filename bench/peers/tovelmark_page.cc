// Parses and renders one document to an HTML fragment in process, the way
// the peer drivers beside it render Markdown.
//   tovelmark_page -n N FILE   renders N times and prints microseconds per run
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "doc/doc.h"
#include "foundation/foundation.h"
#include "platform/platform.h"
#include "render/render.h"

using namespace tovelmark;

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "-n") != 0) return 2;
  long runs = std::atol(argv[2]);
  heap_keep_freed_memory();
  size_t length = 0;
  char* text = read_whole_file(argv[3], &length, nullptr);
  if (!text) return 1;
  Arena config_arena;
  arena_init(config_arena);
  const char* error = nullptr;
  Config* config = config_load(config_arena, nullptr, "/nonexistent-bench-dir", &error);
  if (!config) return 1;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < runs; ++i) {
    Arena arena;
    arena_init(arena);
    DocContext* ctx = doc_context_new(arena, config, "page.tovel");
    Document* doc = doc_parse_text(ctx, text, length);
    std::free(render_html(ctx, doc, 0));
    arena_free(arena);
  }
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  std::printf("%.2f\n", spent.count() / static_cast<double>(runs));
  std::free(text);
  arena_free(config_arena);
  return 0;
}
