// The HTML renderer: one fixed form per block and inline kind, page-unique
// heading ids, links through the link map, and template and module results
// rendered where their calls stand.
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "render/render.h"
#include "render/render_internal.h"

namespace tovelmark {

namespace {

// What a byte needs when text is written into HTML: nothing, one of the five
// entity replacements, or the treatment its line-break handling asks for.
enum ByteClass : uint8_t { PLAIN = 0, AMP, LT, GT, QUOT, APOS, LF, CR };

struct ByteClasses {
  uint8_t of[256] = {};
  constexpr ByteClasses() {
    of[static_cast<unsigned char>('&')] = AMP;
    of[static_cast<unsigned char>('<')] = LT;
    of[static_cast<unsigned char>('>')] = GT;
    of[static_cast<unsigned char>('"')] = QUOT;
    of[static_cast<unsigned char>('\'')] = APOS;
    of[static_cast<unsigned char>('\n')] = LF;
    of[static_cast<unsigned char>('\r')] = CR;
  }
};
constexpr ByteClasses kClasses;

enum LineBreaks { BREAKS_KEPT, BREAKS_AS_SPACE, BREAKS_AS_BR };

// Escaped text in one pass: runs of plain bytes are copied whole.
template <LineBreaks Mode>
void write_escaped(TextBuf* out, const char* s, size_t n) {
  textbuf_reserve(out, n);
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t k = kClasses.of[static_cast<unsigned char>(s[i])];
    if (k == PLAIN) continue;
    if (k == LF && Mode == BREAKS_KEPT) continue;
    if (k == CR && Mode != BREAKS_AS_BR) continue;
    textbuf_append(out, s + run, i - run);
    run = i + 1;
    switch (k) {
      case AMP: textbuf_append(out, "&amp;", 5); break;
      case LT: textbuf_append(out, "&lt;", 4); break;
      case GT: textbuf_append(out, "&gt;", 4); break;
      case QUOT: textbuf_append(out, "&quot;", 6); break;
      case APOS: textbuf_append(out, "&#39;", 5); break;
      case LF:
        if (Mode == BREAKS_AS_SPACE) {
          textbuf_putc(out, ' ');
        } else {
          textbuf_append(out, "<br>", 4);
        }
        break;
      default: break;  // a carriage return in text shown with <br> is left out
    }
  }
  textbuf_append(out, s + run, n - run);
}

inline void put(TextBuf* out, const char* literal) { textbuf_puts(out, literal); }
template <size_t N>
inline void put_lit(TextBuf* out, const char (&literal)[N]) {
  textbuf_append(out, literal, N - 1);
}

inline void put_escaped(TextBuf* out, const char* s) {
  if (s) write_escaped<BREAKS_KEPT>(out, s, std::strlen(s));
}

void put_uint(TextBuf* out, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  textbuf_reserve(out, static_cast<size_t>(n));
  while (n) textbuf_putc(out, digits[--n]);
}

void render_inlines(HtmlRenderState* state, const Inline* first, TextBuf* out) {
  for (const Inline* n = first; n; n = n->next) render_inline(state, n, out);
}

// Blocks of a list, separated by one line feed.
void render_block_list(HtmlRenderState* state, const Block* first, TextBuf* out) {
  for (const Block* b = first; b; b = b->next) {
    render_block(state, b, out);
    if (b->next) textbuf_putc(out, '\n');
  }
}

bool config_allows_html(const DocContext* ctx) { return ctx->config && ctx->config->allow_html; }

void render_link(HtmlRenderState* state, const Inline* node, TextBuf* out) {
  const char* target = node->value ? node->value : "";
  const char* address = nullptr;
  bool red = false;
  const char* plugin = nullptr;
  if (config_find_link(state->ctx->config, target, &address)) {
    red = address == nullptr;
  } else if (std::strncmp(target, "plugin:", 7) == 0) {
    plugin = target + 7;
  } else if (target[0] == '#' || target[0] == '/' || target[0] == '?') {
    address = target;
  } else {
    red = true;
  }
  if (red) {
    put_lit(out, "<span class=\"tm-redlink\">");
    render_inlines(state, node->children, out);
    put_lit(out, "</span>");
    return;
  }
  put_lit(out, "<a href=\"");
  if (plugin) {
    put_lit(out, "/special/plugins#plugin-");
    put_escaped(out, plugin);
  } else {
    put_escaped(out, address);
  }
  put_lit(out, "\" class=\"tm-internal\">");
  render_inlines(state, node->children, out);
  put_lit(out, "</a>");
}

void report_template_depth(DocContext* ctx, const Inline* call) {
  doc_error(ctx, call->line, static_cast<int32_t>(call->col), "template recursion limit reached at '%s'",
            call->value ? call->value : "");
}

void render_template_call(HtmlRenderState* state, const Inline* call, TextBuf* out) {
  if (state->depth >= render_template_depth(state->ctx)) {
    report_template_depth(state->ctx, call);
    write_call_source(out, call, true);
    return;
  }
  ExpansionResult result;
  if (expand_template(state->ctx, call, &result)) {
    render_expansion(state, &result, out, false);
  } else {
    write_call_source(out, call, true);
  }
}

void write_module_marker(TextBuf* out, const char* name) {
  put_lit(out, "<span class=\"tm-error\">{{#");
  put_escaped(out, name);
  put_lit(out, "}}</span>");
}

void render_module_call(HtmlRenderState* state, const Inline* call, TextBuf* out) {
  if (module_depth_exceeded(state->ctx, state->depth)) {
    report_module_depth(state->ctx, call->value, call->line, call->col);
    write_module_marker(out, call->value);
    return;
  }
  ExpansionResult result;
  if (run_module(state->ctx, call->value, call->match, call->text, &call->args, call->line, call->col, &result)) {
    render_expansion(state, &result, out, false);
  } else {
    write_module_marker(out, call->value);
  }
}

void write_alignment(TextBuf* out, const Block* table, int32_t column) {
  if (!table->align || column >= table->column_count) return;
  switch (table->align[column]) {
    case ALIGN_LEFT: put_lit(out, " style=\"text-align:left\""); break;
    case ALIGN_CENTER: put_lit(out, " style=\"text-align:center\""); break;
    case ALIGN_RIGHT: put_lit(out, " style=\"text-align:right\""); break;
    default: break;
  }
}

void render_table(HtmlRenderState* state, const Block* table, TextBuf* out) {
  const TableRow* header = table->rows;
  if (!header) return;
  put_lit(out, "<div class=\"tm-table\"><table><thead><tr>");
  int32_t column = 0;
  for (const TableCell* c = header->cells; c; c = c->next, ++column) {
    put_lit(out, "<th");
    write_alignment(out, table, column);
    textbuf_putc(out, '>');
    render_inlines(state, c->inlines, out);
    put_lit(out, "</th>");
  }
  put_lit(out, "</tr></thead><tbody>");
  for (const TableRow* r = header->next; r; r = r->next) {
    put_lit(out, "<tr>");
    column = 0;
    for (const TableCell* c = r->cells; c; c = c->next, ++column) {
      put_lit(out, "<td");
      write_alignment(out, table, column);
      textbuf_putc(out, '>');
      render_inlines(state, c->inlines, out);
      put_lit(out, "</td>");
    }
    put_lit(out, "</tr>");
  }
  put_lit(out, "</tbody></table></div>");
}

// A paragraph that is nothing but one template or module call shows the
// call's result as a block; when the call fails it is rendered as an ordinary
// paragraph, whose inline pass tries the call again.
void render_paragraph(HtmlRenderState* state, const Block* para, TextBuf* out) {
  const Inline* call = single_call_of(para->inlines);
  if (call) {
    ExpansionResult result;
    int ok = 0;
    if (call->kind == INLINE_TEMPLATE) {
      if (state->depth >= render_template_depth(state->ctx)) {
        report_template_depth(state->ctx, call);
        put_lit(out, "<p>");
        write_call_source(out, call, true);
        put_lit(out, "</p>");
        return;
      }
      ok = expand_template(state->ctx, call, &result);
    } else if (module_depth_exceeded(state->ctx, state->depth)) {
      report_module_depth(state->ctx, call->value, call->line, call->col);
    } else {
      ok = run_module(state->ctx, call->value, call->match, call->text, &call->args, call->line, call->col,
                      &result);
    }
    if (ok) {
      render_expansion(state, &result, out, true);
      return;
    }
  }
  put_lit(out, "<p>");
  render_inlines(state, para->inlines, out);
  put_lit(out, "</p>");
}

void render_list(HtmlRenderState* state, const Block* list, TextBuf* out) {
  const bool ordered = list->ordered != 0;
  if (ordered) {
    put_lit(out, "<ol>");
  } else {
    put_lit(out, "<ul>");
  }
  for (const ListItem* item = list->items; item; item = item->next) {
    put_lit(out, "<li>");
    render_inlines(state, item->inlines, out);
    render_block_list(state, item->children, out);
    put_lit(out, "</li>");
  }
  if (ordered) {
    put_lit(out, "</ol>");
  } else {
    put_lit(out, "</ul>");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers.

int32_t render_template_depth(const DocContext* ctx) { return ctx->config ? ctx->config->template_depth : 16; }

bool module_depth_exceeded(const DocContext* ctx, int32_t depth) { return depth > render_template_depth(ctx); }

void report_module_depth(DocContext* ctx, const char* name, uint32_t line, uint32_t col) {
  doc_error(ctx, line, static_cast<int32_t>(col), "module recursion limit reached at '%s'", name ? name : "");
}

const Inline* single_call_of(const Inline* first) {
  const Inline* call = nullptr;
  for (const Inline* n = first; n; n = n->next) {
    if (n->kind == INLINE_TEXT) {
      const char* v = n->value ? n->value : "";
      while (ascii_is_space(static_cast<unsigned char>(*v))) ++v;
      if (*v == '\0') continue;
      return nullptr;
    }
    if ((n->kind == INLINE_TEMPLATE || n->kind == INLINE_MODULE) && !call) {
      call = n;
      continue;
    }
    return nullptr;
  }
  return call;
}

void set_page_title(DocContext* ctx, const Document* doc) {
  if (doc && doc->title) {
    ctx->page_title = doc->title;
  } else {
    ctx->page_title = ctx->config ? ctx->config->site_title : nullptr;
  }
}

void write_call_source(TextBuf* out, const Inline* call, bool escape) {
  auto piece = [&](const char* s) {
    if (!s) return;
    if (escape) {
      write_escaped<BREAKS_KEPT>(out, s, std::strlen(s));
    } else {
      textbuf_puts(out, s);
    }
  };
  put_lit(out, "{{");
  piece(call->value);
  for (const Arg* a = call->args.head; a; a = a->next) {
    textbuf_putc(out, '|');
    if (a->name) {
      piece(a->name);
      textbuf_putc(out, '=');
    }
    piece(a->value);
  }
  put_lit(out, "}}");
}

// ---------------------------------------------------------------------------
// Heading ids.

HeadingIds::HeadingIds() {
  textbuf_init(&plain);
  textbuf_init(&slug);
}
HeadingIds::~HeadingIds() {
  textbuf_free(&plain);
  textbuf_free(&slug);
}

void heading_plain_text(const Inline* first, TextBuf* out) {
  for (const Inline* n = first; n; n = n->next) {
    switch (n->kind) {
      case INLINE_TEXT:
      case INLINE_CODE:
        if (n->value) textbuf_puts(out, n->value);
        break;
      case INLINE_IMAGE:
        if (n->alt) textbuf_puts(out, n->alt);
        break;
      case INLINE_BR: textbuf_putc(out, ' '); break;
      case INLINE_RAW: {
        bool inside = false;
        for (const char* p = n->value ? n->value : ""; *p; ++p) {
          if (inside) {
            if (*p == '>') inside = false;
          } else if (*p == '<') {
            inside = true;
          } else {
            textbuf_putc(out, *p);
          }
        }
        break;
      }
      case INLINE_TEMPLATE:
      case INLINE_MODULE: break;
      default: heading_plain_text(n->children, out); break;
    }
  }
}

void heading_slug(const char* text, size_t length, TextBuf* out) {
  const uint64_t start = out->length;
  bool pending = false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char copied;
    if (c >= 0x80 || ascii_is_digit(c) || (c >= 'a' && c <= 'z')) {
      copied = static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      copied = static_cast<char>(c + 32);
    } else {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-' || c == '_') pending = true;
      continue;
    }
    if (pending && out->length > start) textbuf_putc(out, '-');
    pending = false;
    textbuf_putc(out, copied);
  }
}

const char* heading_id(HtmlRenderState* state, const Block* heading) {
  HeadingIds& ids = *state->heading_ids;
  Arena& arena = *state->ctx->arena;
  ids.plain.length = 0;
  heading_plain_text(heading->inlines, &ids.plain);
  TextBuf* buf = &ids.slug;
  buf->length = 0;
  heading_slug(ids.plain.data ? ids.plain.data : "", static_cast<size_t>(ids.plain.length), buf);
  if (buf->length == 0) put_lit(buf, "section");
  const size_t slug_length = static_cast<size_t>(buf->length);
  std::string_view slug(buf->data, slug_length);

  auto counter = ids.next_suffix.find(slug);
  uint32_t n = counter == ids.next_suffix.end() ? 0 : counter->second;
  for (;;) {
    buf->length = slug_length;
    if (n > 0) {
      textbuf_putc(buf, '-');
      put_uint(buf, n);
    }
    std::string_view candidate(buf->data, static_cast<size_t>(buf->length));
    if (ids.taken.find(candidate) == ids.taken.end()) break;
    ++n;
  }
  char* id = arena_strndup(arena, buf->data, static_cast<size_t>(buf->length));
  ids.taken.insert(std::string_view(id, static_cast<size_t>(buf->length)));
  if (counter != ids.next_suffix.end()) {
    counter->second = n;
  } else {
    const char* key = n == 0 ? id : arena_strndup(arena, buf->data, slug_length);
    ids.next_suffix.emplace(std::string_view(key, slug_length), n);
  }
  return id;
}

// ---------------------------------------------------------------------------
// Blocks, inlines and expansion results.

void render_block(HtmlRenderState* state, const Block* block, TextBuf* out) {
  switch (block->kind) {
    case BLOCK_PARAGRAPH: render_paragraph(state, block, out); break;
    case BLOCK_HEADING: {
      const char* id = heading_id(state, block);
      put_lit(out, "<h");
      put_uint(out, block->level);
      put_lit(out, " id=\"");
      put_escaped(out, id);
      put_lit(out, "\">");
      render_inlines(state, block->inlines, out);
      put_lit(out, "</h");
      put_uint(out, block->level);
      textbuf_putc(out, '>');
      break;
    }
    case BLOCK_LIST: render_list(state, block, out); break;
    case BLOCK_QUOTE:
      put_lit(out, "<blockquote>");
      render_block_list(state, block->children, out);
      put_lit(out, "</blockquote>");
      break;
    case BLOCK_HR: put_lit(out, "<hr>"); break;
    case BLOCK_CODE:
      put_lit(out, "<pre><code");
      if (block->lang && block->lang[0]) {
        put_lit(out, " class=\"language-");
        put_escaped(out, block->lang);
        textbuf_putc(out, '"');
      }
      textbuf_putc(out, '>');
      put_escaped(out, block->code);
      put_lit(out, "</code></pre>");
      break;
    case BLOCK_TABLE: render_table(state, block, out); break;
    case BLOCK_HTML:
      if (!block->html || !block->html[0]) break;
      if (block->filtered || config_allows_html(state->ctx)) {
        put_lit(out, "<div class=\"tm-html\">");
        put(out, block->html);
        put_lit(out, "</div>");
      } else {
        put_lit(out, "<pre><code>");
        put_escaped(out, block->html);
        put_lit(out, "</code></pre>");
      }
      break;
    case BLOCK_MODULE: {
      ExpansionResult result;
      int ok = 0;
      if (module_depth_exceeded(state->ctx, state->depth)) {
        report_module_depth(state->ctx, block->name, block->line, 1);
      } else {
        ok = run_module_block(state->ctx, block, &result);
      }
      if (ok) {
        render_expansion(state, &result, out, true);
      } else {
        put_lit(out, "<div class=\"tm-error\">module failed: ");
        put_escaped(out, block->name);
        put_lit(out, "</div>");
      }
      break;
    }
    default: break;  // directives write nothing
  }
}

void render_inline(HtmlRenderState* state, const Inline* node, TextBuf* out) {
  static constexpr const char* kTags[] = {"strong", "em", "u", "del", "sub", "sup", "mark", "small"};
  switch (node->kind) {
    case INLINE_TEXT:
      if (node->value) write_escaped<BREAKS_AS_SPACE>(out, node->value, std::strlen(node->value));
      break;
    case INLINE_STRONG:
    case INLINE_EM:
    case INLINE_U:
    case INLINE_DEL:
    case INLINE_SUB:
    case INLINE_SUP:
    case INLINE_MARK:
    case INLINE_SMALL: {
      const char* tag = kTags[node->kind - INLINE_STRONG];
      textbuf_putc(out, '<');
      put(out, tag);
      textbuf_putc(out, '>');
      render_inlines(state, node->children, out);
      put_lit(out, "</");
      put(out, tag);
      textbuf_putc(out, '>');
      break;
    }
    case INLINE_CODE:
      put_lit(out, "<code>");
      put_escaped(out, node->value);
      put_lit(out, "</code>");
      break;
    case INLINE_LINK: render_link(state, node, out); break;
    case INLINE_URL:
      put_lit(out, "<a href=\"");
      put_escaped(out, node->value);
      put_lit(out, "\" rel=\"noopener\">");
      render_inlines(state, node->children, out);
      put_lit(out, "</a>");
      break;
    case INLINE_IMAGE:
      put_lit(out, "<img src=\"");
      put_escaped(out, node->value);
      put_lit(out, "\" alt=\"");
      put_escaped(out, node->alt);
      put_lit(out, "\">");
      break;
    case INLINE_BR: put_lit(out, "<br>"); break;
    case INLINE_RAW:
      if (node->value) put(out, node->value);
      break;
    case INLINE_TEMPLATE: render_template_call(state, node, out); break;
    case INLINE_MODULE: render_module_call(state, node, out); break;
    default: break;
  }
}

void render_expansion(HtmlRenderState* state, const ExpansionResult* result, TextBuf* out, bool block_placement) {
  switch (result->kind) {
    case EXPANSION_DOCUMENT: {
      if (!result->document) break;
      HtmlRenderState inner{state->ctx, state->depth + 1, state->heading_ids};
      render_block_list(&inner, result->document->blocks, out);
      break;
    }
    case EXPANSION_HTML:
      if (result->text) put(out, result->text);
      break;
    case EXPANSION_TEXT: {
      const char* text = result->text ? result->text : "";
      if (block_placement) put_lit(out, "<p>");
      write_escaped<BREAKS_AS_BR>(out, text, std::strlen(text));
      if (block_placement) put_lit(out, "</p>");
      break;
    }
    default: break;
  }
}

char* render_html(DocContext* ctx, const Document* doc, int full) {
  set_page_title(ctx, doc);
  HeadingIds ids;
  HtmlRenderState state{ctx, 0, &ids};
  TextBuf fragment;
  textbuf_init(&fragment);
  if (doc) {
    // Every block but the last is followed by a line feed, also one that
    // wrote nothing.
    render_block_list(&state, doc->blocks, &fragment);
  }
  if (!full) return textbuf_take(&fragment);
  TextBuf page;
  textbuf_init(&page);
  write_page(ctx, doc, fragment.data ? fragment.data : "", static_cast<size_t>(fragment.length), &page);
  textbuf_free(&fragment);
  return textbuf_take(&page);
}

}  // namespace tovelmark
