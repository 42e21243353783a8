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
  textbuf_append(out, literal, N - 1);
}

inline void put(TextBuf* out, const char* s) {
  if (s) textbuf_puts(out, s);
}

void repeat(TextBuf* out, char c, size_t n) {
  textbuf_reserve(out, n);
  for (size_t i = 0; i < n; ++i) textbuf_putc(out, c);
}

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
  if (out->data) out->data[out->length] = '\0';
}

void render_inlines(MdRenderState* state, const Inline* first, TextBuf* out) {
  for (const Inline* n = first; n; n = n->next) md_render_inline(state, n, out);
}

void render_expansion(MdRenderState* state, const ExpansionResult* result, TextBuf* out) {
  switch (result->kind) {
    case EXPANSION_DOCUMENT:
      if (result->document) {
        MdRenderState inner{state->ctx, state->depth + 1};
        md_render_blocks(&inner, result->document->blocks, out);
      }
      break;
    case EXPANSION_HTML: put(out, result->text); break;
    case EXPANSION_TEXT: md_escape_text(out, result->text); break;
    default: break;
  }
}

void report_template_depth(DocContext* ctx, const Inline* call) {
  doc_error(ctx, call->line, static_cast<int32_t>(call->col), "template recursion limit reached at '%s'",
            call->value ? call->value : "");
}

void write_target(TextBuf* out, const char* target) {
  const char* t = target ? target : "";
  if (std::strpbrk(t, " ()<>")) {
    textbuf_putc(out, '<');
    put(out, t);
    textbuf_putc(out, '>');
  } else {
    put(out, t);
  }
}

void render_paragraph(MdRenderState* state, const Block* para, TextBuf* out) {
  const Inline* call = single_call_of(para->inlines);
  if (call) {
    ExpansionResult result;
    int ok = 0;
    if (call->kind == INLINE_TEMPLATE) {
      if (state->depth >= render_template_depth(state->ctx)) {
        report_template_depth(state->ctx, call);
        md_block_gap(out);
        write_call_source(out, call, false);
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
      md_block_gap(out);
      render_expansion(state, &result, out);
      return;
    }
  }
  md_block_gap(out);
  render_inlines(state, para->inlines, out);
}

// The cell's inlines, with "|" written so it does not end the cell.
void write_cell(MdRenderState* state, const TableCell* cell, TextBuf* scratch, TextBuf* out) {
  scratch->length = 0;
  if (scratch->data) scratch->data[0] = '\0';
  render_inlines(state, cell->inlines, scratch);
  for (uint64_t i = 0; i < scratch->length; ++i) {
    if (scratch->data[i] == '|') {
      put_lit(out, "\\|");
    } else {
      textbuf_putc(out, scratch->data[i]);
    }
  }
}

void render_table(MdRenderState* state, const Block* table, TextBuf* out) {
  md_block_gap(out);
  const TableRow* header = table->rows;
  if (!header) return;
  TextBuf scratch;
  textbuf_init(&scratch);
  textbuf_putc(out, '|');
  int32_t columns = 0;
  for (const TableCell* c = header->cells; c; c = c->next, ++columns) {
    textbuf_putc(out, ' ');
    write_cell(state, c, &scratch, out);
    put_lit(out, " |");
  }
  put_lit(out, "\n|");
  for (int32_t k = 0; k < columns; ++k) {
    int32_t align = table->align && k < table->column_count ? table->align[k] : ALIGN_NONE;
    switch (align) {
      case ALIGN_LEFT: put_lit(out, " :--- |"); break;
      case ALIGN_CENTER: put_lit(out, " :---: |"); break;
      case ALIGN_RIGHT: put_lit(out, " ---: |"); break;
      default: put_lit(out, " --- |"); break;
    }
  }
  for (const TableRow* r = header->next; r; r = r->next) {
    put_lit(out, "\n|");
    for (const TableCell* c = r->cells; c; c = c->next) {
      textbuf_putc(out, ' ');
      write_cell(state, c, &scratch, out);
      put_lit(out, " |");
    }
  }
  textbuf_putc(out, '\n');
  textbuf_free(&scratch);
}

void render_quote(MdRenderState* state, const Block* quote, TextBuf* out) {
  md_block_gap(out);
  TextBuf inner;
  textbuf_init(&inner);
  md_render_blocks(state, quote->children, &inner);
  if (inner.length == 0) {
    textbuf_putc(out, '>');
  } else {
    textbuf_reserve(out, static_cast<size_t>(inner.length) + 2);
    put_lit(out, "> ");
    for (uint64_t i = 0; i < inner.length; ++i) {
      textbuf_putc(out, inner.data[i]);
      if (inner.data[i] == '\n' && i + 1 < inner.length) put_lit(out, "> ");
    }
  }
  textbuf_free(&inner);
}

void render_code(const Block* block, TextBuf* out) {
  md_block_gap(out);
  size_t fence = longest_backtick_run(block->code) + 1;
  if (fence < 3) fence = 3;
  repeat(out, '`', fence);
  if (block->lang && block->lang[0]) put(out, block->lang);
  textbuf_putc(out, '\n');
  put(out, block->code);
  textbuf_putc(out, '\n');
  repeat(out, '`', fence);
}

}  // namespace

void md_block_gap(TextBuf* out) {
  trim_end(out);
  if (out->length) put_lit(out, "\n\n");
}

void md_escape_text(TextBuf* out, const char* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  textbuf_reserve(out, n);
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    switch (c) {
      case '\n':
      case '\r':
        textbuf_append(out, text + run, i - run);
        textbuf_putc(out, ' ');
        run = i + 1;
        break;
      case '*':
      case '<':
      case '>':
      case '[':
      case '\\':
      case ']':
      case '_':
      case '`':
        textbuf_append(out, text + run, i - run);
        textbuf_putc(out, '\\');
        run = i;  // the character itself goes out with the next run
        break;
      default: break;
    }
  }
  textbuf_append(out, text + run, n - run);
}

void md_render_list(MdRenderState* state, const Block* list, TextBuf* out, int level) {
  for (const ListItem* item = list->items; item; item = item->next) {
    repeat(out, ' ', static_cast<size_t>(level) * 2);
    if (list->ordered) {
      put_lit(out, "1. ");
    } else {
      put_lit(out, "- ");
    }
    render_inlines(state, item->inlines, out);
    for (const Block* child = item->children; child; child = child->next) {
      textbuf_putc(out, '\n');
      md_render_list(state, child, out, level + 1);
    }
    if (item->next) textbuf_putc(out, '\n');
  }
}

void md_render_blocks(MdRenderState* state, const Block* first, TextBuf* out) {
  for (const Block* b = first; b; b = b->next) {
    switch (b->kind) {
      case BLOCK_PARAGRAPH: render_paragraph(state, b, out); break;
      case BLOCK_HEADING:
        md_block_gap(out);
        repeat(out, '#', b->level < 6 ? b->level : 6);
        textbuf_putc(out, ' ');
        render_inlines(state, b->inlines, out);
        break;
      case BLOCK_LIST:
        md_block_gap(out);
        md_render_list(state, b, out, 0);
        break;
      case BLOCK_QUOTE: render_quote(state, b, out); break;
      case BLOCK_HR:
        md_block_gap(out);
        put_lit(out, "---");
        break;
      case BLOCK_CODE: render_code(b, out); break;
      case BLOCK_TABLE: render_table(state, b, out); break;
      case BLOCK_HTML:
        md_block_gap(out);
        put(out, b->html);
        break;
      case BLOCK_MODULE: {
        ExpansionResult result;
        if (module_depth_exceeded(state->ctx, state->depth)) {
          report_module_depth(state->ctx, b->name, b->line, 1);
        } else if (run_module_block(state->ctx, b, &result)) {
          md_block_gap(out);
          render_expansion(state, &result, out);
        }
        break;
      }
      default: break;  // directives write nothing
    }
  }
}

void md_render_inline(MdRenderState* state, const Inline* node, TextBuf* out) {
  switch (node->kind) {
    case INLINE_TEXT: md_escape_text(out, node->value); break;
    case INLINE_STRONG:
      put_lit(out, "**");
      render_inlines(state, node->children, out);
      put_lit(out, "**");
      break;
    case INLINE_EM:
      textbuf_putc(out, '*');
      render_inlines(state, node->children, out);
      textbuf_putc(out, '*');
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
      const char* tag = node->kind == INLINE_U     ? "u"
                        : node->kind == INLINE_SUB ? "sub"
                        : node->kind == INLINE_SUP ? "sup"
                        : node->kind == INLINE_MARK ? "mark"
                                                    : "small";
      textbuf_putc(out, '<');
      put(out, tag);
      textbuf_putc(out, '>');
      render_inlines(state, node->children, out);
      put_lit(out, "</");
      put(out, tag);
      textbuf_putc(out, '>');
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
      textbuf_putc(out, '[');
      render_inlines(state, node->children, out);
      put_lit(out, "](");
      write_target(out, node->value);
      textbuf_putc(out, ')');
      break;
    case INLINE_IMAGE:
      put_lit(out, "![");
      put(out, node->alt);
      put_lit(out, "](");
      put(out, node->value);
      textbuf_putc(out, ')');
      break;
    case INLINE_BR: put_lit(out, "<br>"); break;
    case INLINE_RAW: put(out, node->value); break;
    case INLINE_TEMPLATE: {
      if (state->depth >= render_template_depth(state->ctx)) {
        report_template_depth(state->ctx, node);
        write_call_source(out, node, false);
        break;
      }
      ExpansionResult result;
      if (expand_template(state->ctx, node, &result)) {
        render_expansion(state, &result, out);
      } else {
        write_call_source(out, node, false);
      }
      break;
    }
    case INLINE_MODULE: {
      ExpansionResult result;
      int ok = 0;
      if (module_depth_exceeded(state->ctx, state->depth)) {
        report_module_depth(state->ctx, node->value, node->line, node->col);
      } else {
        ok = run_module(state->ctx, node->value, node->match, node->text, &node->args, node->line, node->col,
                        &result);
      }
      if (ok) {
        render_expansion(state, &result, out);
      } else {
        put_lit(out, "{{#");
        put(out, node->value);
        put_lit(out, "}}");
      }
      break;
    }
    default: break;
  }
}

char* render_markdown(DocContext* ctx, const Document* doc) {
  set_page_title(ctx, doc);
  MdRenderState state{ctx, 0};
  TextBuf out;
  textbuf_init(&out);
  if (doc) md_render_blocks(&state, doc->blocks, &out);
  trim_end(&out);
  textbuf_putc(&out, '\n');
  return textbuf_take(&out);
}

}  // namespace tovelmark
