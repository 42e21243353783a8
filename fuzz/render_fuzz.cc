// Parses fuzzed documents and renders them to HTML (fragment and page) and
// Markdown. The configuration has templates (one calls itself, one uses its
// argument twice, one is HTML), symbols, a link map large enough to be
// indexed, and pattern and line modules that stay disabled, so no program is
// ever started. Raw HTML is not allowed and no template writes a script, so
// no "<script" may reach the HTML. The input is also escaped as one text, code
// and module text, and as Markdown text, and compared with escaping done byte
// by byte. Each output is made again while the text is parsed, in pieces
// (scratch memory cleared after every piece in this build), and must be the
// same, with the same diagnostics.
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
#include "render/render_internal.h"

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

// Escaping byte by byte, up to the first NUL, as the renderers define it.
std::string html_escaped(const char* s, const char* line_feed, bool keep_cr) {
  std::string out;
  for (; *s; ++s) {
    switch (*s) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\n':
        out += line_feed;
        break;
      case '\r':
        if (keep_cr) out += *s;
        break;
      default:
        out += *s;
    }
  }
  return out;
}

std::string md_escaped(const char* s) {
  std::string out;
  for (; *s; ++s) {
    if (*s == '\n' || *s == '\r') {
      out += ' ';
      continue;
    }
    if (std::strchr("*<>[\\]_`", *s)) out += '\\';
    out += *s;
  }
  return out;
}

void expect_same(const TextBuf& out, const std::string& expected, const char* what) {
  if (out.length == expected.size() && std::memcmp(out.data, expected.data(), expected.size()) == 0 &&
      out.data[out.length] == '\0') {
    return;
  }
  std::fprintf(stderr, "render_fuzz: %s escaping differs\n", what);
  std::abort();
}

void check_escaping(const char* text) {
  Arena arena;
  arena_init(arena);
  DocContext* ctx = doc_context_new(arena, g_config, "fuzz.tovel");
  HeadingIds ids;
  ExpansionBudget budget;
  HtmlRenderState html{ctx, 0, &ids, nullptr, &budget};
  MdScratch scratch;
  MdRenderState md{ctx, 0, &scratch, &budget};
  Inline node{};
  node.kind = INLINE_TEXT;
  node.value = text;
  TextBuf out;
  textbuf_init(&out);
  render_inline(&html, &node, &out);
  expect_same(out, html_escaped(text, " ", true), "text");
  out.length = 0;
  node.kind = INLINE_CODE;
  render_inline(&html, &node, &out);
  expect_same(out, "<code>" + html_escaped(text, "\n", true) + "</code>", "code");
  out.length = 0;
  ExpansionResult result{EXPANSION_TEXT, nullptr, text};
  render_expansion(&html, &result, &out, false);
  // In running text a reply's final line feeds are not part of it.
  std::string reply(text);
  reply.erase(reply.find_last_not_of("\r\n") + 1);
  expect_same(out, html_escaped(reply.c_str(), "<br>", false), "module text");
  out.length = 0;
  node.kind = INLINE_TEXT;
  md_render_inline(&md, &node, &out);
  expect_same(out, md_escaped(text), "Markdown text");
  textbuf_free(&out);
  arena_free(arena);
}

std::string diagnostics_of(const DocContext* ctx) {
  std::string out;
  for (const Diagnostic* d = ctx->diagnostics; d; d = d->next) {
    out += std::to_string(d->line) + ":" + std::to_string(d->col) + ":" + std::to_string(d->severity) + ":" +
           (d->message ? d->message : "") + "\n";
  }
  return out + "errors " + std::to_string(ctx->error_count) + " warnings " + std::to_string(ctx->warning_count);
}

class Collected final : public OutputSink {
 public:
  std::string text;
  bool write(const char* bytes, size_t length) override {
    text.append(bytes, length);
    return true;
  }
};

void check_pieces(const uint8_t* data, size_t size, PieceFormat format) {
  const char* text = reinterpret_cast<const char*>(data);
  Arena whole_arena;
  arena_init(whole_arena);
  DocContext* whole = doc_context_new(whole_arena, g_config, "fuzz.tovel");
  Document* doc = doc_parse_text(whole, text, size);
  char* expected = format == PIECES_MARKDOWN ? render_markdown(whole, doc) : render_html(whole, doc, format);

  Arena arena;
  arena_init(arena);
  DocContext* ctx = doc_context_new(arena, g_config, "fuzz.tovel");
  Collected out;
  {
    RenderInPieces pieces(ctx, format, &out);
    pieces.finish(format == PIECES_PAGE ? doc_parse_text_twice(ctx, text, size, &pieces)
                                        : doc_parse_text_in_pieces(ctx, text, size, &pieces));
  }
  if (out.text != expected || diagnostics_of(ctx) != diagnostics_of(whole)) {
    std::fprintf(stderr, "render_fuzz: rendering in pieces (format %d) differs:\n%s\n---\n%s\n---\n%s\n---\n%s\n",
                 static_cast<int>(format), expected, out.text.c_str(), diagnostics_of(whole).c_str(),
                 diagnostics_of(ctx).c_str());
    std::abort();
  }
  std::free(expected);
  arena_free(arena);
  arena_free(whole_arena);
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
  // Nested calls double their work at every level, up to the budget.
  write_file(templates + "/twice.tovel", "{{{1}}}{{{1}}}");
  write_file(templates + "/nav.html", "<nav title=\"{{{1}}}\">{{{title|<none>}}}</nav>\n");
  write_file(templates + "/quote.tovel", "::> {{{1}}}\n::> ::code\n::> {{{2}}}\n::> ::end\n");
  write_file(base + "/links.json",
             "{\"Home\": \"/\", \"Gone\": null, \"a\": \"/a\", \"b\": \"/b?x=<y>\", \"c\": null, \"d\": \"#d\","
             " \"e\": \"/e\", \"f\": null, \"g\": \"/g\", \"h\": \"/h\", \"Home\": \"/second\", \"plugin:p\": \"/p\"}");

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

  check_pieces(data, size, PIECES_HTML);
  check_pieces(data, size, PIECES_PAGE);
  check_pieces(data, size, PIECES_MARKDOWN);

  const std::string text(reinterpret_cast<const char*>(data), size);
  check_escaping(text.c_str());
  return 0;
}
