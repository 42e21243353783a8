// Pieces of the HTML and Markdown renderers shared between their files and
// the unit tests; not part of the render folder's public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "render/render.h"

namespace tovelmark {

// Every heading id given out during one render_html call. Lookups go through
// a hash set so a page with many headings stays linear; `next_suffix`
// remembers, per slug, the last counter that was tried, so a slug repeated n
// times costs n lookups instead of n * n / 2.
struct HeadingIds {
  std::unordered_set<std::string_view> taken;
  std::unordered_map<std::string_view, uint32_t> next_suffix;
  TextBuf plain;  // plain text of the heading being named
  TextBuf slug;   // its slug, then the candidate id
  HeadingIds();
  ~HeadingIds();
  HeadingIds(const HeadingIds&) = delete;
  HeadingIds& operator=(const HeadingIds&) = delete;
};

struct HtmlRenderState {
  DocContext* ctx;
  int32_t depth;
  HeadingIds* heading_ids;
};

void render_block(HtmlRenderState* state, const Block* block, TextBuf* out);
void render_inline(HtmlRenderState* state, const Inline* node, TextBuf* out);
void render_expansion(HtmlRenderState* state, const ExpansionResult* result, TextBuf* out, bool block_placement);

// Appends the text a heading's id is made from.
void heading_plain_text(const Inline* first, TextBuf* out);
// Appends the slug of `text` (without the "section" fallback).
void heading_slug(const char* text, size_t length, TextBuf* out);
// The page-unique id of a heading, an arena string.
const char* heading_id(HtmlRenderState* state, const Block* heading);

void write_meta(TextBuf* out, const char* attribute, const char* name, const char* content);
// Wraps a rendered fragment into the complete page.
void write_page(DocContext* ctx, const Document* doc, const char* fragment, size_t length, TextBuf* out);

struct MdRenderState {
  DocContext* ctx;
  int32_t depth;
};

void md_render_blocks(MdRenderState* state, const Block* first, TextBuf* out);
void md_render_inline(MdRenderState* state, const Inline* node, TextBuf* out);
void md_render_list(MdRenderState* state, const Block* list, TextBuf* out, int level);
void md_escape_text(TextBuf* out, const char* text);
void md_block_gap(TextBuf* out);

// Shared by both renderers.

// Settings with the built-in defaults when a context carries no configuration.
int32_t render_template_depth(const DocContext* ctx);
// A module call is refused once the nesting of expanded results goes past
// what template calls alone can reach, so a module whose output calls itself
// cannot recurse without end.
bool module_depth_exceeded(const DocContext* ctx, int32_t depth);
void report_module_depth(DocContext* ctx, const char* name, uint32_t line, uint32_t col);
// The one template or module call a paragraph consists of (text nodes of
// white space aside), or null.
const Inline* single_call_of(const Inline* first);
// The page title rule shared by both renderers: the document's title, else
// the configured site title.
void set_page_title(DocContext* ctx, const Document* doc);

}  // namespace tovelmark
