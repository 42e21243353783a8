// The Markdown renderer for the md command: blocks separated by one blank
// line, Markdown forms where they exist and inline HTML where they do not,
// with template and module results in place of their calls.
#include <cstring>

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

size_t longest_backtick_run(const char* s) {
  size_t longest = 0;
  size_t run = 0;
  for (const char* p = s ? s : ""; *p; ++p) {
    if (*p == '`') {
      if (++run > longest) longest = run;
    } else {
      run = 0;
    }
  }
  return longest;
}

// Trailing line feeds and spaces.
void trim_end(TextBuf* out) {
  while (out->length && (out->data[out->length - 1] == '\n' || out->data[out->length - 1] == ' ')) --out->length;
}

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
        MdRenderState inner{state->ctx, state->depth + 1, state->scratch};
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

void write_target(TextBuf* out, const char* target) {
  const char* t = target ? target : "";
  if (std::strpbrk(t, " ()<>")) {
    out_char(out, '<');
    put(out, t);
    out_char(out, '>');
  } else {
    put(out, t);
  }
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
    switch (expand_single_call(state->ctx, state->depth, call, &result)) {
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
  size_t fence = longest_backtick_run(block->code) + 1;
  if (fence < 3) fence = 3;
  repeat(out, '`', fence);
  if (block->lang && block->lang[0]) put(out, block->lang);
  out_char(out, '\n');
  put(out, block->code);
  out_char(out, '\n');
  repeat(out, '`', fence);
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
        if (module_depth_exceeded(state->ctx, state->depth)) {
          report_module_depth(state->ctx, b->name, b->line, 1);
        } else if (run_module_block(state->ctx, b, &result)) {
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
    case INLINE_CODE: {
      size_t fence = longest_backtick_run(node->value) + 1;
      repeat(out, '`', fence);
      put(out, node->value);
      repeat(out, '`', fence);
      break;
    }
    case INLINE_LINK:
    case INLINE_URL:
      out_char(out, '[');
      render_inlines(state, node->children, out);
      put_lit(out, "](");
      write_target(out, node->value);
      out_char(out, ')');
      break;
    case INLINE_IMAGE:
      put_lit(out, "![");
      put(out, node->alt);
      put_lit(out, "](");
      put(out, node->value);
      out_char(out, ')');
      break;
    case INLINE_BR:
      put_lit(out, "<br>");
      break;
    case INLINE_RAW:
      put(out, node->value);
      break;
    case INLINE_TEMPLATE:
    case INLINE_MODULE: {
      ExpansionResult result;
      if (expand_single_call(state->ctx, state->depth, node, &result) == SINGLE_CALL_EXPANDED) {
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
  MdRenderState state{ctx, 0, &scratch};
  TextBuf out;
  textbuf_init(&out);
  if (doc) blocks_out(&state, doc->blocks, &out);
  trim_end(&out);
  out_char(&out, '\n');
  out_close(&out);
  return textbuf_take(&out);
}

}  // namespace tovelmark
