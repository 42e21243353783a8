// Parses fuzzed documents and renders them to HTML (fragment and page) and
// Markdown. The configuration has templates (one calls itself, one is HTML),
// symbols, a link map and pattern and line modules that stay disabled, so no
// program is ever started. Raw HTML is not allowed and no template writes a
// script, so no "<script" may reach the HTML.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "doc/doc.h"
#include "render/render.h"

namespace {

using namespace tovelmark;

Arena g_config_arena;
Config* g_config = nullptr;
std::string g_dir;

void remove_fixture() { std::filesystem::remove_all(g_dir); }

void write_file(const std::string& path, const char* text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fputs(text, f);
  std::fclose(f);
}

bool holds_script(const char* html) {
  for (const char* p = std::strchr(html, '<'); p; p = std::strchr(p + 1, '<')) {
    if (strncasecmp(p + 1, "script", 6) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/render_fuzz_XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) std::abort();
  std::string base = dir;
  g_dir = base;
  std::atexit(remove_fixture);
  std::string templates = base + "/templates";
  if (mkdir(templates.c_str(), 0700) != 0) std::abort();
  write_file(base + "/tovelmark.config.json",
             "{\"title\": \"Fuzz\", \"templates\": {\"depth\": 6},"
             " \"symbols\": {\"--\": \"\\u2013\", \"(c)\": \"<b>\"},"
             " \"modules\": {"
             "  \"wiki\": {\"command\": \"false\", \"trigger\": {\"type\": \"pattern\", \"pattern\": \"[[*]]\"}},"
             "  \"at\": {\"command\": [\"false\"], \"trigger\": {\"type\": \"pattern\", \"pattern\": \"@*\","
             " \"allow\": \"a-z\"}},"
             "  \"bang\": {\"command\": \"false\", \"output\": \"html\", \"trigger\": {\"type\": \"line\","
             " \"prefix\": \"!!\"}}"
             " }}");
  write_file(templates + "/card.tovel", "::: {{{title|Card}}}\n{{{1}}} and {{{2|none}}} {b}x{/b}\n");
  write_file(templates + "/loop.tovel", "x {{loop|{{{1}}}}}\n");
  write_file(templates + "/nav.html", "<nav title=\"{{{1}}}\">{{{title|<none>}}}</nav>\n");
  write_file(templates + "/quote.tovel", "::> {{{1}}}\n::> ::code\n::> {{{2}}}\n::> ::end\n");
  write_file(base + "/links.json", "{\"Home\": \"/\", \"Gone\": null}");

  arena_init(g_config_arena);
  const char* error = nullptr;
  g_config = config_load(g_config_arena, (base + "/tovelmark.config.json").c_str(), nullptr, &error);
  if (!g_config || config_load_links(g_config, (base + "/links.json").c_str(), &error) != 0) {
    std::fprintf(stderr, "render_fuzz: %s\n", error ? error : "configuration failed");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Arena arena;
  arena_init(arena);
  DocContext* ctx = doc_context_new(arena, g_config, "fuzz.tovel");
  Document* doc = doc_parse_text(ctx, reinterpret_cast<const char*>(data), size);

  char* fragment = render_html(ctx, doc, 0);
  if (holds_script(fragment)) {
    std::fprintf(stderr, "render_fuzz: a script element reached the HTML:\n%s\n", fragment);
    std::abort();
  }
  std::free(fragment);
  char* page = render_html(ctx, doc, 1);
  std::free(page);
  char* markdown = render_markdown(ctx, doc);
  if (markdown[0] == '\0' || markdown[std::strlen(markdown) - 1] != '\n') std::abort();
  std::free(markdown);
  arena_free(arena);
  return 0;
}
