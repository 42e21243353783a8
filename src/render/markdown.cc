// The Markdown renderer for the md command: blocks separated by one blank
// line, Markdown forms where they exist and inline HTML where they do not,
// with template and module results in place of their calls.
#include <cctype>
#include <cstring>
#include <string_view>

#include "render/render.h"
#include "render/render_internal.h"

namespace tovelmark {

namespace {

template <size_t N>
inline void put_lit(TextBuf* out, const char (&literal)[N]) {
  out_lit(out, literal);
}

inline void put(TextBuf* out, const char* s) { out_str(out, s); }

void repeat(TextBuf* out, char c, size_t n) {
  textbuf_reserve(out, n);
  std::memset(out->data + out->length, c, n);
  out->length += n;
}

void blocks_out(MdRenderState* state, const Block* first, TextBuf* out);
void inline_out(MdRenderState* state, const Inline* node, TextBuf* out);
void list_out(MdRenderState* state, const Block* list, TextBuf* out, int level);
void escaped_out(TextBuf* out, const char* text);
void gap_out(TextBuf* out);

size_t longest_run(const char* s, char c) {
  size_t longest = 0;
  size_t run = 0;
  for (const char* p = s ? s : ""; *p; ++p) {
    if (*p == c) {
      if (++run > longest) longest = run;
    } else {
      run = 0;
    }
  }
  return longest;
}

// A code span whose fence is longer than any run of backticks inside, with a
// space inside each fence when the text begins or ends with a backtick
// (readers take one such space off each end), so the fences always match;
// line breaks are spaces, as a reader would make them anyway.
void code_span_out(TextBuf* out, const char* value) {
  const char* v = value ? value : "";
  const size_t n = std::strlen(v);
  const size_t fence = longest_run(v, '`') + 1;
  const bool pad = n > 0 && (v[0] == '`' || v[n - 1] == '`');
  repeat(out, '`', fence);
  if (pad) out_char(out, ' ');
  for (size_t i = 0; i < n; ++i) out_char(out, v[i] == '\n' || v[i] == '\r' ? ' ' : v[i]);
  if (pad) out_char(out, ' ');
  repeat(out, '`', fence);
}

// Trailing line feeds and spaces.
void trim_end(TextBuf* out) { out->length = md_content_end(out); }

void render_inlines(MdRenderState* state, const Inline* first, TextBuf* out) {
  for (const Inline* n = first; n; n = n->next) {
    // Text is most of the nodes: it is written here, without the call.
    if (n->kind == INLINE_TEXT) {
      escaped_out(out, n->value);
    } else {
      inline_out(state, n, out);
    }
  }
}

void render_expansion(MdRenderState* state, const ExpansionResult* result, TextBuf* out, bool block_placement) {
  switch (result->kind) {
    case EXPANSION_DOCUMENT:
      if (result->document) {
        MdRenderState inner{state->ctx, state->depth + 1, state->scratch, state->budget};
        const Block* only = result->document->blocks;
        // In running text a one-paragraph result is its inline content.
        if (!block_placement && only && !only->next && only->kind == BLOCK_PARAGRAPH) {
          render_inlines(&inner, only->inlines, out);
        } else {
          blocks_out(&inner, result->document->blocks, out);
        }
      }
      break;
    case EXPANSION_HTML:
      put(out, block_placement ? result->text : inline_result_text(state->ctx, result->text));
      break;
    case EXPANSION_TEXT:
      escaped_out(out, block_placement ? result->text : inline_result_text(state->ctx, result->text));
      break;
    default:
      break;
  }
}

bool is_ascii_punctuation(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// True when a character reference ("&amp;", "&#60;", "&#x3C;") begins at s:
// a Markdown reader would decode it.
bool reference_at(const char* s) {
  size_t i = 1;
  size_t start;
  if (s[i] == '#') {
    ++i;
    const bool hex = s[i] == 'x' || s[i] == 'X';
    if (hex) ++i;
    start = i;
    while (i - start < 8 && (hex ? std::isxdigit(static_cast<unsigned char>(s[i])) != 0
                                 : ascii_is_digit(static_cast<unsigned char>(s[i]))))
      ++i;
  } else {
    start = i;
    while (i - start < 32 && ascii_is_alnum(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i > start && s[i] == ';';
}

// A link's or an image's address, written so that a Markdown reader reads
// back exactly these bytes and nothing else: a link's address with a space,
// a parenthesis or an angle bracket stands inside "<" and ">" (where "<" and
// ">" are escaped); an image's address has those percent-encoded; control
// characters are percent-encoded in both; a backslash or "&" that a reader
// would take for an escape or a character reference is escaped itself.

// Tags that open a raw HTML block when a Markdown line begins with them
// (after a list marker or "> " too): the rest of that line would then reach
// the page unescaped, backslashes and all.
constexpr std::string_view kHtmlBlockTags[] = {
    "address",  "article",    "aside",  "base",    "basefont", "blockquote", "body",     "caption",  "center",
    "col",      "colgroup",   "dd",     "details", "dialog",   "dir",        "div",      "dl",       "dt",
    "fieldset", "figcaption", "figure", "footer",  "form",     "frame",      "frameset", "h1",       "h2",
    "h3",       "h4",         "h5",     "h6",      "head",     "header",     "hr",       "html",     "iframe",
    "legend",   "li",         "link",   "main",    "menu",     "menuitem",   "nav",      "noframes", "ol",
    "optgroup", "option",     "p",      "param",   "pre",      "script",     "search",   "section",  "source",
    "style",    "summary",    "table",  "tbody",   "td",       "textarea",   "tfoot",    "th",       "thead",
    "title",    "tr",         "track",  "ul",
};

bool opens_html_block(const char* tag) {
  const char* p = tag;
  if (*p++ != '<') return false;
  if (*p == '/') ++p;
  size_t n = 0;
  while (ascii_is_alnum(static_cast<unsigned char>(p[n]))) ++n;
  const char after = p[n];
  if (n == 0 || !(after == '\0' || after == ' ' || after == '\t' || after == '>' || after == '/')) return false;
  for (std::string_view name : kHtmlBlockTags) {
    if (name.size() == n && text_ncompare_nocase(p, name.data(), n) == 0) return true;
  }
  return false;
}

// True when nothing but blanks and list or quote markers stand before the
// end of the output on its last line.
bool at_line_start(const TextBuf* out) {
  for (uint64_t i = out->length; i > 0; --i) {
    const char c = out->data[i - 1];
    if (c == '\n') return true;
    if (!std::strchr(" \t>-*+.)0123456789", c)) return false;
  }
  return true;
}
void write_destination(TextBuf* out, const char* target, bool image) {
  static const char kHex[] = "0123456789ABCDEF";
  const char* t = target ? target : "";
  const bool angle = !image && std::strpbrk(t, " ()<>") != nullptr;
  if (angle) out_char(out, '<');
  for (const char* p = t; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const bool encode = c < 0x20 || c == 0x7F || (image && std::strchr(" ()<>", c) != nullptr);
    if (encode) {
      const char code[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out_bytes(out, code, sizeof code);
      continue;
    }
    if (c == '&' && reference_at(p)) {
      // Readers decode references here; "&amp;" gives back the "&" itself.
      put_lit(out, "&amp;");
      continue;
    }
    const bool escape = (angle && (c == '<' || c == '>')) ||
                        (c == '\\' && (p[1] == '\0' || is_ascii_punctuation(static_cast<unsigned char>(p[1]))));
    if (escape) out_char(out, '\\');
    out_char(out, static_cast<char>(c));
  }
  if (angle) out_char(out, '>');
}

// The call source, without escaping, for a call that is not expanded.
void call_source_out(TextBuf* out, const Inline* call) { write_call_source(out, call, false); }

// What a failed inline module call leaves.
void module_marker_out(TextBuf* out, const char* name) {
  put_lit(out, "{{#");
  put(out, name);
  put_lit(out, "}}");
}

void render_paragraph(MdRenderState* state, const Block* para, TextBuf* out) {
  const Inline* call = single_call_of(para->inlines);
  if (call) {
    ExpansionResult result;
    switch (expand_single_call(state->ctx, state->depth, state->budget, call, &result)) {
      case SINGLE_CALL_EXPANDED:
        gap_out(out);
        render_expansion(state, &result, out, true);
        return;
      case SINGLE_CALL_TOO_DEEP:
        gap_out(out);
        call_source_out(out, call);
        return;
      case SINGLE_CALL_FAILED:
        // Reported once: the paragraph shows what a failed call leaves.
        gap_out(out);
        for (const Inline* n = para->inlines; n; n = n->next) {
          if (n != call) {
            inline_out(state, n, out);
          } else if (call->kind == INLINE_TEMPLATE) {
            call_source_out(out, call);
          } else {
            module_marker_out(out, call->value);
          }
        }
        return;
    }
  }
  gap_out(out);
  render_inlines(state, para->inlines, out);
}

// The cell's inlines, with "|" written so it does not end the cell.
void write_cell(MdRenderState* state, const TableCell* cell, TextBuf* scratch, TextBuf* out) {
  scratch->length = 0;
  render_inlines(state, cell->inlines, scratch);
  const char* p = scratch->data;
  const char* end = p + scratch->length;
  while (p < end) {
    const char* bar = static_cast<const char*>(std::memchr(p, '|', static_cast<size_t>(end - p)));
    if (!bar) {
      out_bytes(out, p, static_cast<size_t>(end - p));
      break;
    }
    out_bytes(out, p, static_cast<size_t>(bar - p));
    put_lit(out, "\\|");
    p = bar + 1;
  }
}

[[gnu::noinline]] void render_table(MdRenderState* state, const Block* table, TextBuf* out) {
  gap_out(out);
  const TableRow* header = table->rows;
  if (!header) return;
  TextBuf* scratch = state->scratch->acquire();
  out_char(out, '|');
  int32_t columns = 0;
  for (const TableCell* c = header->cells; c; c = c->next, ++columns) {
    out_char(out, ' ');
    write_cell(state, c, scratch, out);
    put_lit(out, " |");
  }
  put_lit(out, "\n|");
  for (int32_t k = 0; k < columns; ++k) {
    int32_t align = table->align && k < table->column_count ? table->align[k] : ALIGN_NONE;
    switch (align) {
      case ALIGN_LEFT:
        put_lit(out, " :--- |");
        break;
      case ALIGN_CENTER:
        put_lit(out, " :---: |");
        break;
      case ALIGN_RIGHT:
        put_lit(out, " ---: |");
        break;
      default:
        put_lit(out, " --- |");
        break;
    }
  }
  for (const TableRow* r = header->next; r; r = r->next) {
    put_lit(out, "\n|");
    for (const TableCell* c = r->cells; c; c = c->next) {
      out_char(out, ' ');
      write_cell(state, c, scratch, out);
      put_lit(out, " |");
    }
  }
  out_char(out, '\n');
  state->scratch->release();
}

[[gnu::noinline]] void render_quote(MdRenderState* state, const Block* quote, TextBuf* out) {
  gap_out(out);
  TextBuf* inner = state->scratch->acquire();
  blocks_out(state, quote->children, inner);
  if (inner->length == 0) {
    out_char(out, '>');
  } else {
    // "> " first and after every line feed but a final one.
    const char* p = inner->data;
    const char* end = p + inner->length;
    put_lit(out, "> ");
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!lf) {
        out_bytes(out, p, static_cast<size_t>(end - p));
        break;
      }
      out_bytes(out, p, static_cast<size_t>(lf + 1 - p));
      p = lf + 1;
      if (p < end) put_lit(out, "> ");
    }
  }
  state->scratch->release();
}

void render_code(const Block* block, TextBuf* out) {
  gap_out(out);
  // A backtick in the language word would keep a reader from seeing the
  // fence at all (the code would be read as Markdown); tildes allow it.
  const char mark = block->lang && std::strchr(block->lang, '`') ? '~' : '`';
  size_t fence = longest_run(block->code, mark) + 1;
  if (fence < 3) fence = 3;
  repeat(out, mark, fence);
  if (block->lang && block->lang[0]) put(out, block->lang);
  out_char(out, '\n');
  put(out, block->code);
  out_char(out, '\n');
  repeat(out, mark, fence);
}

void gap_out(TextBuf* out) {
  trim_end(out);
  if (out->length) put_lit(out, "\n\n");
}

void escaped_out(TextBuf* buf, const char* text) {
  if (!text) return;
  OutCursor out(buf);
  for (;;) {
    text = out_until<MarkdownStops>(out, text);
    const char c = *text;
    if (c == '\0') break;
    out.room(2);
    switch (c) {
      case '\n':
      case '\r':
        out.data[out.length++] = ' ';
        break;
      case '*':
      case '<':
      case '>':
      case '[':
      case '\\':
      case ']':
      case '_':
      case '`':
        out.data[out.length++] = '\\';
        out.data[out.length++] = c;
        break;
      default:
        out.data[out.length++] = c;
        break;  // stopped at, but kept
    }
    ++text;
  }
  out.done();
}

// `indent` is the column the list's markers stand at. A nested list stands
// at the column where its parent item's text begins ("1. " is three wide),
// or Markdown readers take it for items of the outer list.
void list_out(MdRenderState* state, const Block* list, TextBuf* out, int indent) {
  const int width = list->ordered ? 3 : 2;
  for (const ListItem* item = list->items; item; item = item->next) {
    repeat(out, ' ', static_cast<size_t>(indent));
    if (list->ordered) {
      put_lit(out, "1. ");
    } else {
      put_lit(out, "- ");
    }
    render_inlines(state, item->inlines, out);
    for (const Block* child = item->children; child; child = child->next) {
      out_char(out, '\n');
      list_out(state, child, out, indent + width);
    }
    if (item->next) out_char(out, '\n');
  }
}

void blocks_out(MdRenderState* state, const Block* first, TextBuf* out) {
  for (const Block* b = first; b; b = b->next) {
    switch (b->kind) {
      case BLOCK_PARAGRAPH:
        render_paragraph(state, b, out);
        break;
      case BLOCK_HEADING:
        gap_out(out);
        repeat(out, '#', b->level < 6 ? b->level : 6);
        out_char(out, ' ');
        render_inlines(state, b->inlines, out);
        break;
      case BLOCK_LIST:
        gap_out(out);
        list_out(state, b, out, 0);
        break;
      case BLOCK_QUOTE:
        render_quote(state, b, out);
        break;
      case BLOCK_HR:
        gap_out(out);
        put_lit(out, "---");
        break;
      case BLOCK_CODE:
        render_code(b, out);
        break;
      case BLOCK_TABLE:
        render_table(state, b, out);
        break;
      case BLOCK_HTML:
        gap_out(out);
        put(out, b->html);
        break;
      case BLOCK_MODULE: {
        ExpansionResult result;
        if (run_module_block_within(state->ctx, state->depth, state->budget, b, &result)) {
          gap_out(out);
          render_expansion(state, &result, out, true);
        }
        break;
      }
      default:
        break;  // directives write nothing
    }
  }
}

void inline_out(MdRenderState* state, const Inline* node, TextBuf* out) {
  switch (node->kind) {
    case INLINE_TEXT:
      escaped_out(out, node->value);
      break;
    case INLINE_STRONG:
      put_lit(out, "**");
      render_inlines(state, node->children, out);
      put_lit(out, "**");
      break;
    case INLINE_EM:
      out_char(out, '*');
      render_inlines(state, node->children, out);
      out_char(out, '*');
      break;
    case INLINE_DEL:
      put_lit(out, "~~");
      render_inlines(state, node->children, out);
      put_lit(out, "~~");
      break;
    case INLINE_U:
    case INLINE_SUB:
    case INLINE_SUP:
    case INLINE_MARK:
    case INLINE_SMALL: {
      const char* tag = node->kind == INLINE_U      ? "u"
                        : node->kind == INLINE_SUB  ? "sub"
                        : node->kind == INLINE_SUP  ? "sup"
                        : node->kind == INLINE_MARK ? "mark"
                                                    : "small";
      out_char(out, '<');
      put(out, tag);
      out_char(out, '>');
      render_inlines(state, node->children, out);
      put_lit(out, "</");
      put(out, tag);
      out_char(out, '>');
      break;
    }
    case INLINE_CODE:
      code_span_out(out, node->value);
      break;
    case INLINE_LINK:
    case INLINE_URL: {
      const char* target = node->value ? node->value : "";
      // A link that would run a script is its label alone, as in HTML.
      if (address_has_unsafe_scheme(target, std::strlen(target))) {
        render_inlines(state, node->children, out);
        break;
      }
      out_char(out, '[');
      render_inlines(state, node->children, out);
      put_lit(out, "](");
      write_destination(out, target, false);
      out_char(out, ')');
      break;
    }
    case INLINE_IMAGE:
      put_lit(out, "![");
      escaped_out(out, inline_extra(node).alt);
      put_lit(out, "](");
      write_destination(out, node->value, true);
      out_char(out, ')');
      break;
    case INLINE_BR:
      put_lit(out, "<br>");
      break;
    case INLINE_RAW:
      // An empty span first keeps such a tag inside the paragraph, where the
      // text after it stays escaped.
      if (node->value && opens_html_block(node->value) && at_line_start(out)) put_lit(out, "<span></span>");
      put(out, node->value);
      break;
    case INLINE_TEMPLATE:
    case INLINE_MODULE: {
      ExpansionResult result;
      if (expand_single_call(state->ctx, state->depth, state->budget, node, &result) == SINGLE_CALL_EXPANDED) {
        render_expansion(state, &result, out, false);
      } else if (node->kind == INLINE_TEMPLATE) {
        call_source_out(out, node);
      } else {
        module_marker_out(out, node->value);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

MdScratch::~MdScratch() {
  for (TextBuf& b : buffers) textbuf_free(&b);
}

TextBuf* MdScratch::acquire() {
  if (used == buffers.size()) {
    buffers.emplace_back();
    textbuf_init(&buffers.back());
  }
  TextBuf* b = &buffers[used++];
  b->length = 0;
  if (b->data) b->data[0] = '\0';
  return b;
}

uint64_t md_content_end(const TextBuf* out) {
  uint64_t end = out->length;
  while (end && (out->data[end - 1] == '\n' || out->data[end - 1] == ' ')) --end;
  return end;
}

void md_block_gap(TextBuf* out) {
  gap_out(out);
  out_close(out);
}

void md_escape_text(TextBuf* out, const char* text) {
  escaped_out(out, text);
  out_close(out);
}

void md_render_list(MdRenderState* state, const Block* list, TextBuf* out, int indent) {
  list_out(state, list, out, indent);
  out_close(out);
}

void md_render_blocks(MdRenderState* state, const Block* first, TextBuf* out) {
  blocks_out(state, first, out);
  out_close(out);
}

void md_render_inline(MdRenderState* state, const Inline* node, TextBuf* out) {
  inline_out(state, node, out);
  out_close(out);
}

char* render_markdown(DocContext* ctx, const Document* doc) {
  set_page_title(ctx, doc);
  MdScratch scratch;
  TemplateCache templates;
  ExpansionBudget budget;
  budget.templates = &templates;
  MdRenderState state{ctx, 0, &scratch, &budget};
  TextBuf out;
  textbuf_init(&out);
  if (doc) blocks_out(&state, doc->blocks, &out);
  trim_end(&out);
  out_char(&out, '\n');
  out_close(&out);
  return textbuf_take(&out);
}

}  // namespace tovelmark
