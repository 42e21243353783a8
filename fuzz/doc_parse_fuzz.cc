// doc_parse_text over arbitrary bytes, then the syntax tree and the reference
// check. The first byte picks the settings: a configuration with symbols and
// line and pattern modules, template mode, strict mode, allow_html.
//
// Checks beyond "no crash, no hang": the tree always writes as valid JSON,
// every diagnostic has a column of at least 1, answering look-aheads from
// the one-pass tables gives exactly the tree and diagnostics that the
// direct searches give, and a second parse in the same arena gives the same
// tree without disturbing the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "doc/doc.h"
#include "doc/doc_internal.h"
#include "json/json.h"
#include "render/render.h"

namespace {

using namespace tovelmark;

ModuleSpec g_modules[4];
StringPair g_symbols[] = {{"--", "\xe2\x80\x93"}, {"---", "\xe2\x80\x94"}, {"(c)", "\xc2\xa9"},
                          {"{b}", "B"},           {"<", "&lt;"},           {"::", ""}};

Config* make_config(Arena& arena, uint8_t flags) {
  Config* config = config_defaults(arena, "/");
  if (flags & 1) {
    g_modules[0] = ModuleSpec{};
    g_modules[0].name = "bang";
    g_modules[0].trigger = "line";
    g_modules[0].prefix = "!!";
    g_modules[1] = ModuleSpec{};
    g_modules[1].name = "user";
    g_modules[1].trigger = "pattern";
    g_modules[1].pattern_prefix = "@";
    g_modules[2] = ModuleSpec{};
    g_modules[2].name = "ticket";
    g_modules[2].trigger = "PATTERN";
    g_modules[2].pattern_prefix = "[[";
    g_modules[2].pattern_suffix = "]]";
    g_modules[2].allow = "a-z0-9-";
    g_modules[3] = ModuleSpec{};
    g_modules[3].name = "clock";
    g_modules[3].trigger = "function";
    config->modules = g_modules;
    config->module_count = 4;
    config->symbols = g_symbols;
    config->symbol_count = sizeof g_symbols / sizeof g_symbols[0];
  }
  config->allow_html = (flags & 8) ? 1 : 0;
  return config;
}

struct Result {
  std::string tree;
  std::string diagnostics;
};

Result parse(const Config* config, uint8_t flags, const char* text, size_t size) {
  Arena arena;
  DocContext* ctx = doc_context_new(arena, config, "fuzz.tovel");
  ctx->template_mode = (flags & 2) ? 1 : 0;
  ctx->strict = (flags & 4) ? 1 : 0;
  Document* doc = doc_parse_text(ctx, text, size);
  if (!doc) __builtin_trap();
  if (flags & 16) check_references(ctx, doc);
  char* tree = write_syntax_tree(ctx, doc);
  Result r;
  r.tree = tree;
  std::free(tree);
  int32_t errors = 0, warnings = 0;
  for (const Diagnostic* d = ctx->diagnostics; d; d = d->next) {
    if (d->col < 1 || !d->message) __builtin_trap();
    (d->severity == SEVERITY_ERROR ? errors : warnings) += 1;
    r.diagnostics += std::to_string(d->line) + ":" + std::to_string(d->col) + ":" + d->message + "\n";
  }
  if (errors != ctx->error_count || warnings != ctx->warning_count) __builtin_trap();

  // A second parse in the same arena, as each template expansion is, must
  // leave the first tree intact and give the same one.
  DocContext* again = doc_context_new(arena, config, "fuzz.tovel");
  again->template_mode = ctx->template_mode;
  again->strict = ctx->strict;
  Document* doc2 = doc_parse_text(again, text, size);
  char* tree2 = write_syntax_tree(again, doc2);
  char* tree1 = write_syntax_tree(ctx, doc);
  if (r.tree != tree1 || r.tree != tree2) __builtin_trap();
  std::free(tree1);
  std::free(tree2);
  arena_free(arena);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t flags = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;

  Arena config_arena;
  Config* config = make_config(config_arena, flags);

  Result direct = parse(config, flags, text, length);
  Arena check;
  const char* error = nullptr;
  if (!json_parse(check, direct.tree.data(), direct.tree.size(), &error)) __builtin_trap();
  arena_free(check);

  doc_lookahead_tables_only = true;
  Result tables = parse(config, flags, text, length);
  doc_lookahead_tables_only = false;
  if (tables.tree != direct.tree || tables.diagnostics != direct.diagnostics) __builtin_trap();

  arena_free(config_arena);
  return 0;
}
