// HTML to source: walks the tree of html_parse, writing block constructs for
// block elements and inline markup for everything else.
#include <cstring>

#include "convert/convert.h"
#include "convert/convert_internal.h"

namespace tovelmark {

namespace {

// Elements nested deeper than this (blocks count two, inline elements one)
// have their content left out.
constexpr int kMaxDepth = 64;

// Tag and flags are zero in text nodes: text is neither a block nor a known
// element.
bool is_block(const HtmlNode* node) { return (node->flags & HTML_BLOCK) != 0; }

bool is_element(const HtmlNode* node, uint8_t tag) { return node->kind == HTML_ELEMENT && node->tag == tag; }

const char* attribute(const HtmlNode* node, const char* name) {
  for (const HtmlAttr* a = node->attributes; a; a = a->next) {
    if (std::strcmp(a->name, name) == 0) return a->value;
  }
  return nullptr;
}

bool collapsible(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Element depth for a child of an element at `depth`.
int child_depth(const HtmlNode* child, int depth) { return depth + (is_block(child) ? 2 : 1); }

// One space, unless the output is empty or already ends with one.
void separate_words(ConvOut* out) {
  if (out->buf.length > 0 && out->buf.data[out->buf.length - 1] != ' ') conv_char(out, ' ');
}

void write_collapsed(ConvOut* out, const char* s) {
  while (*s) {
    if (collapsible(*s)) {
      while (collapsible(*s)) ++s;
      // A run of white space between words, also in a node of its own
      // (as between two links), still separates them.
      separate_words(out);
      continue;
    }
    const char* start = s;
    while (*s && !collapsible(*s)) ++s;
    conv_text(out, start, static_cast<size_t>(s - start), true);
  }
}

// Attribute text written into a function argument: escaped, and on one line
// so that the construct stays whole when the document is read back.
void write_argument(ConvOut* out, const char* s) {
  for (const char* p = s; *p;) {
    const char* start = p;
    while (*p && *p != '\n' && *p != '\r') ++p;
    conv_text(out, start, static_cast<size_t>(p - start), false);
    if (*p) {
      conv_char(out, ' ');
      ++p;
    }
  }
}

// Raw text of the descendants, script and style content excluded.
void raw_text(TextBuf* out, const HtmlNode* node, bool one_line) {
  for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) {
    if (c->kind == HTML_TEXT) {
      if (!one_line) {
        textbuf_puts(out, c->text);
        continue;
      }
      size_t start = out->length;
      textbuf_puts(out, c->text);
      for (size_t k = start; k < out->length; ++k) {
        if (out->data[k] == '\n' || out->data[k] == '\r') out->data[k] = ' ';
      }
      continue;
    }
    if (c->flags & HTML_DROPPED) continue;
    raw_text(out, c, one_line);
  }
}

void convert_inline(ConvOut* out, const HtmlNode* node, int depth);

// Beyond the nesting limit the text of the descendants is still written,
// without their markup: words separated where a block element stands.
void flat_text(ConvOut* out, const HtmlNode* node) {
  for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) {
    if (c->kind == HTML_TEXT) {
      write_collapsed(out, c->text);
      continue;
    }
    if (c->flags & HTML_DROPPED) continue;
    if (is_block(c) || c->tag == TAG_BR) separate_words(out);
    flat_text(out, c);
    if (is_block(c)) separate_words(out);
  }
}

void convert_inline_children(ConvOut* out, const HtmlNode* node, int depth) {
  if (depth > kMaxDepth) {
    flat_text(out, node);
    return;
  }
  for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) convert_inline(out, c, child_depth(c, depth));
}

void trim(ConvOut* out) {
  TextBuf* b = &out->buf;
  size_t a = 0;
  while (a < b->length && ascii_is_space(static_cast<unsigned char>(b->data[a]))) ++a;
  size_t e = b->length;
  while (e > a && ascii_is_space(static_cast<unsigned char>(b->data[e - 1]))) --e;
  if (a > 0) std::memmove(b->data, b->data + a, e - a);
  b->length = e - a;
  if (b->data) b->data[b->length] = '\0';
  out->lt_open = out->lt_open && b->length > 0 && b->data[b->length - 1] == '<';
}

// Appends what `from` holds, keeping its pending "<" state.
void append_out(ConvOut* out, ConvOut* from) {
  conv_raw(out, from->buf.data, from->buf.length);
  if (from->buf.length > 0) out->lt_open = from->lt_open;
}

// The inline content of an element, trimmed, in `content`.
void inline_content(ConvOut* content, const HtmlNode* node, int depth) {
  conv_init(content);
  convert_inline_children(content, node, depth);
  trim(content);
}

void wrap(ConvOut* out, const HtmlNode* node, int depth, const char* open, const char* close) {
  conv_raw(out, open);
  convert_inline_children(out, node, depth);
  conv_raw(out, close);
}

void convert_inline(ConvOut* out, const HtmlNode* node, int depth) {
  if (node->kind == HTML_TEXT) {
    write_collapsed(out, node->text);
    return;
  }
  if (node->flags & HTML_DROPPED) return;
  switch (node->tag) {
    case TAG_BR:
      conv_raw(out, "{br}");
      return;
    case TAG_IMG: {
      const char* src = attribute(node, "src");
      if (!src || !*src) return;
      const char* alt = attribute(node, "alt");
      if (!alt) alt = "";
      conv_image(out, src, std::strlen(src), alt, std::strlen(alt));
      return;
    }
    case TAG_A: {
      // White space trimmed off the content still parts it from the words
      // around the link ("<a name=x>Macro </a>NAME"). A leading byte that is
      // not a space lets a leading run of white space show in the buffer.
      const char* href = attribute(node, "href");
      bool has_href = href && *href;
      ConvOut content;
      conv_init(&content);
      // The content goes into the label of a function unless the link is
      // written as a raw tag.
      if (has_href &&
          (conv_is_url_address(href, std::strlen(href)) || href[0] == '/' || href[0] == '#' || href[0] == '?')) {
        content.in_label = 1;
      }
      conv_raw(&content, "x", 1);
      convert_inline_children(&content, node, depth);
      bool space_before = content.buf.length > 1 && content.buf.data[1] == ' ';
      std::memmove(content.buf.data, content.buf.data + 1, content.buf.length);
      content.buf.length -= 1;
      bool space_after = content.buf.length > 0 &&
                         ascii_is_space(static_cast<unsigned char>(content.buf.data[content.buf.length - 1]));
      trim(&content);
      if (space_before) separate_words(out);
      if (!has_href) {
        append_out(out, &content);
      } else {
        LinkForm form = conv_link_open(out, href, std::strlen(href));
        if (content.buf.length > 0) {
          append_out(out, &content);
        } else {
          write_argument(out, href);
        }
        conv_link_close(out, form);
      }
      if (space_after) separate_words(out);
      conv_free(&content);
      return;
    }
    case TAG_B:
      return wrap(out, node, depth, "{b}", "{/b}");
    case TAG_I:
      return wrap(out, node, depth, "{i}", "{/i}");
    case TAG_U:
      return wrap(out, node, depth, "{u}", "{/u}");
    case TAG_S:
      return wrap(out, node, depth, "{s}", "{/s}");
    case TAG_SUB:
      return wrap(out, node, depth, "{sub}", "{/sub}");
    case TAG_SUP:
      return wrap(out, node, depth, "{sup}", "{/sup}");
    case TAG_MARK:
      return wrap(out, node, depth, "{mark}", "{/mark}");
    case TAG_SMALL:
      return wrap(out, node, depth, "{small}", "{/small}");
    case TAG_CODE: {
      // Line breaks in inline code would split the line it stands on; the
      // browser shows them as spaces anyway.
      TextBuf code;
      textbuf_init(&code);
      raw_text(&code, node, true);
      conv_code_span(out, code.data ? code.data : "", code.length);
      textbuf_free(&code);
      return;
    }
    default:
      if (node->flags & HTML_BLOCK) {
        // A block met inside inline content starts on a line of its own in
        // a browser; a space keeps its words from running into the text
        // around it.
        separate_words(out);
        convert_inline_children(out, node, depth);
        separate_words(out);
        return;
      }
      convert_inline_children(out, node, depth);
      return;
  }
}

// Block separation, the text, a line feed. Text that would begin with a
// block marker or a directive is protected; markup is written as it is.
void write_paragraph(ConvOut* out, const char* text, size_t n, bool is_text = true) {
  conv_block_separate(out);
  size_t start = out->buf.length;
  textbuf_append(&out->buf, text, n);
  if (is_text) conv_protect_line_start(out, start, true);
  textbuf_putc(&out->buf, '\n');
}

void flush_paragraph(ConvOut* out, ConvOut* para) {
  trim(para);
  if (para->buf.length > 0) write_paragraph(out, para->buf.data, para->buf.length);
  para->buf.length = 0;
  if (para->buf.data) para->buf.data[0] = '\0';
  para->lt_open = false;
}

void convert_block(ConvOut* out, const HtmlNode* node, int depth);

void convert_blocks(ConvOut* out, const HtmlNode* parent, int depth) {
  ConvOut para;
  conv_init(&para);
  if (depth > kMaxDepth) {
    flat_text(&para, parent);
    flush_paragraph(out, &para);
    conv_free(&para);
    return;
  }
  for (const HtmlNode* c = parent->first_child; c; c = c->next_sibling) {
    if (!is_block(c)) {
      convert_inline(&para, c, child_depth(c, depth));
      continue;
    }
    flush_paragraph(out, &para);
    convert_block(out, c, depth + 2);
  }
  flush_paragraph(out, &para);
  conv_free(&para);
}

// Text standing directly in a list, outside its items, as a continuation
// line: read back, it joins the item before it.
void flush_stray(ConvOut* out, ConvOut* stray) {
  trim(stray);
  if (stray->buf.length > 0) {
    conv_raw(out, "  ");
    size_t start = out->buf.length;
    append_out(out, stray);
    conv_protect_line_start(out, start, true);
    conv_raw(out, "\n");
  }
  stray->buf.length = 0;
  if (stray->buf.data) stray->buf.data[0] = '\0';
  stray->lt_open = false;
}

void write_list(ConvOut* out, const HtmlNode* list, int level, int depth) {
  if (depth > kMaxDepth) {
    convert_blocks(out, list, depth);
    return;
  }
  const char marker = list->tag == TAG_OL ? '#' : '*';
  ConvOut stray;
  conv_init(&stray);
  for (const HtmlNode* li = list->first_child; li; li = li->next_sibling) {
    bool item = is_element(li, TAG_LI);
    bool nested = is_element(li, TAG_UL) || is_element(li, TAG_OL);
    if (!item && !nested) {
      convert_inline(&stray, li, child_depth(li, depth));
      continue;
    }
    flush_stray(out, &stray);
    // A list written directly inside a list is shown nested in it; leaving
    // it out would lose its items.
    if (nested) {
      write_list(out, li, level + 1, depth + 2);
      continue;
    }
    int item_depth = depth + 2;
    ConvOut text;
    conv_init(&text);
    bool item_written = false;
    // The item's text up to its first nested list is the item line; text
    // after a nested list follows it as a continuation line, which keeps
    // the order of the page.
    auto flush_text = [&]() {
      trim(&text);
      // An item without text cannot be written: the line would be read back
      // as a paragraph showing the bare marker. Its nested lists still are.
      if (text.buf.length > 0) {
        if (!item_written) {
          conv_raw(out, "::");
          for (int k = 0; k < level; ++k) conv_char(out, marker);
          conv_raw(out, " ");
          append_out(out, &text);
        } else {
          conv_raw(out, "  ");
          size_t start = out->buf.length;
          append_out(out, &text);
          conv_protect_line_start(out, start, true);
        }
        conv_raw(out, "\n");
        item_written = true;
      }
      text.buf.length = 0;
      if (text.buf.data) text.buf.data[0] = '\0';
      text.lt_open = false;
    };
    if (item_depth > kMaxDepth) {
      flat_text(&text, li);
    } else {
      for (const HtmlNode* c = li->first_child; c; c = c->next_sibling) {
        uint8_t tag = c->tag;
        if (c->kind == HTML_ELEMENT && (tag == TAG_UL || tag == TAG_OL)) {
          flush_text();
          write_list(out, c, level + 1, item_depth + 2);
          continue;
        }
        if (c->kind == HTML_ELEMENT && (tag == TAG_P || tag == TAG_DIV)) {
          separate_words(&text);
          convert_inline_children(&text, c, item_depth + 2);
          conv_char(&text, ' ');
        } else {
          convert_inline(&text, c, child_depth(c, item_depth));
        }
      }
    }
    flush_text();
    conv_free(&text);
  }
  flush_stray(out, &stray);
  conv_free(&stray);
}

void write_rows(ConvOut* out, const HtmlNode* node, int depth) {
  if (depth > kMaxDepth) {
    ConvOut content;
    conv_init(&content);
    flat_text(&content, node);
    trim(&content);
    if (content.buf.length > 0) {
      conv_raw(out, "| ");
      append_out(out, &content);
      conv_raw(out, " |\n");
    }
    conv_free(&content);
    return;
  }
  for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) {
    uint8_t tag = c->tag;
    if (c->kind != HTML_ELEMENT) continue;
    if (tag == TAG_THEAD || tag == TAG_TBODY || tag == TAG_TFOOT || tag == TAG_TABLE) {
      write_rows(out, c, depth + 2);
      continue;
    }
    if (tag != TAG_TR) continue;
    int row_depth = depth + 2;
    conv_raw(out, "|");
    {
      for (const HtmlNode* cell = c->first_child; cell; cell = cell->next_sibling) {
        if (!is_element(cell, TAG_TD) && !is_element(cell, TAG_TH)) continue;
        ConvOut content;
        inline_content(&content, cell, row_depth + 2);
        conv_raw(out, " ");
        append_out(out, &content);
        conv_raw(out, " |");
        conv_free(&content);
      }
    }
    conv_raw(out, "\n");
  }
}

void write_heading(ConvOut* out, const HtmlNode* node, int level, int depth) {
  ConvOut content;
  inline_content(&content, node, depth);
  // An empty heading would be read back as a paragraph showing the colons.
  if (content.buf.length > 0) {
    conv_block_separate(out);
    static const char colons[] = "::::::";
    conv_raw(out, colons, static_cast<size_t>(level < 2 ? 2 : level));
    conv_raw(out, " ");
    append_out(out, &content);
    conv_raw(out, "\n");
  }
  conv_free(&content);
}

void write_pre(ConvOut* out, const HtmlNode* node) {
  TextBuf code;
  textbuf_init(&code);
  raw_text(&code, node, false);
  while (code.length > 0 && code.data[code.length - 1] == '\n') --code.length;
  const char* lang = "";
  size_t lang_n = 0;
  for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) {
    if (!is_element(c, TAG_CODE)) continue;
    const char* cls = attribute(c, "class");
    if (cls && text_starts_with(cls, "language-")) {
      lang = cls + 9;
      while (lang[lang_n] && !ascii_is_space(static_cast<unsigned char>(lang[lang_n]))) ++lang_n;
    }
    break;
  }
  conv_code_block(out, lang, lang_n, code.data ? code.data : "", code.length);
  textbuf_free(&code);
}

void write_quote(ConvOut* out, const HtmlNode* node, int depth) {
  ConvOut inner;
  conv_init(&inner);
  convert_blocks(&inner, node, depth);
  conv_trim_end(&inner, " \t\n\v\f\r");
  TextBuf quoted;
  textbuf_init(&quoted);
  const char* p = inner.buf.data ? inner.buf.data : "";
  const char* end = p + inner.buf.length;
  while (true) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = lf ? lf : end;
    textbuf_puts(&quoted, "::> ");
    textbuf_append(&quoted, p, static_cast<size_t>(line_end - p));
    if (!lf) break;
    textbuf_putc(&quoted, '\n');
    p = lf + 1;
  }
  size_t n = quoted.length;
  while (n > 0 && ascii_is_space(static_cast<unsigned char>(quoted.data[n - 1]))) --n;
  conv_block_separate(out);
  textbuf_append(&out->buf, quoted.data, n);
  textbuf_putc(&out->buf, '\n');
  textbuf_free(&quoted);
  conv_free(&inner);
}

void write_table(ConvOut* out, const HtmlNode* node, int depth) {
  // A caption holds text of the page: it goes before the table as a
  // paragraph, since a table has no place for it.
  if (depth <= kMaxDepth) {
    for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) {
      if (!is_element(c, TAG_CAPTION)) continue;
      ConvOut content;
      inline_content(&content, c, depth + 1);
      if (content.buf.length > 0) write_paragraph(out, content.buf.data, content.buf.length);
      conv_free(&content);
    }
  }
  conv_block_separate(out);
  conv_raw(out, "::table\n");
  write_rows(out, node, depth);
  conv_raw(out, "::end\n\n");
}

void write_definitions(ConvOut* out, const HtmlNode* node, int depth) {
  if (depth > kMaxDepth) {
    convert_blocks(out, node, depth);
    return;
  }
  for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) {
    uint8_t tag = c->tag;
    if (tag == TAG_DIV && c->kind == HTML_ELEMENT) {
      // A div that groups a term with its definitions.
      write_definitions(out, c, depth + 2);
      continue;
    }
    if (c->kind != HTML_ELEMENT || (tag != TAG_DT && tag != TAG_DD)) continue;
    ConvOut content;
    inline_content(&content, c, depth + 2);
    if (tag == TAG_DT) {
      ConvOut term;
      conv_init(&term);
      conv_raw(&term, "{b}");
      append_out(&term, &content);
      conv_raw(&term, "{/b}");
      write_paragraph(out, term.buf.data, term.buf.length);
      conv_free(&term);
    } else if (content.buf.length > 0) {
      write_paragraph(out, content.buf.data, content.buf.length);
    }
    conv_free(&content);
  }
}

// The element as HTML again: tags with their attributes, text escaped.
void serialize(TextBuf* b, const HtmlNode* node) {
  for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) {
    if (c->kind == HTML_TEXT) {
      html_escape(b, c->text);
      continue;
    }
    if (c->flags & HTML_DROPPED) continue;
    textbuf_putc(b, '<');
    textbuf_puts(b, c->name);
    for (const HtmlAttr* a = c->attributes; a; a = a->next) {
      textbuf_putc(b, ' ');
      textbuf_puts(b, a->name);
      textbuf_puts(b, "=\"");
      html_escape(b, a->value);
      textbuf_putc(b, '"');
    }
    textbuf_putc(b, '>');
    if (c->flags & HTML_VOID) continue;
    serialize(b, c);
    textbuf_puts(b, "</");
    textbuf_puts(b, c->name);
    textbuf_putc(b, '>');
  }
}

// A details element stays one: its summary and content pass through as
// HTML, which the sanitizer judges at render time; converted to blocks, its
// content would stand outside it.
void write_details(ConvOut* out, const HtmlNode* node) {
  TextBuf html;
  textbuf_init(&html);
  textbuf_puts(&html, "<details>");
  serialize(&html, node);
  textbuf_puts(&html, "</details>");
  conv_html_block(out, html.data, html.length);
  textbuf_free(&html);
}

void convert_block(ConvOut* out, const HtmlNode* node, int depth) {
  if (node->flags & HTML_DROPPED) return;
  if (node->name && std::strcmp(node->name, "details") == 0 && depth <= kMaxDepth) {
    write_details(out, node);
    return;
  }
  switch (node->tag) {
    case TAG_H1:
    case TAG_H2:
    case TAG_H3:
    case TAG_H4:
    case TAG_H5:
    case TAG_H6:
      write_heading(out, node, node->tag - TAG_H1 + 1, depth);
      return;
    case TAG_P: {
      ConvOut content;
      inline_content(&content, node, depth);
      if (content.buf.length > 0) write_paragraph(out, content.buf.data, content.buf.length);
      conv_free(&content);
      return;
    }
    case TAG_UL:
    case TAG_OL:
      conv_block_separate(out);
      write_list(out, node, 1, depth);
      conv_raw(out, "\n");
      return;
    case TAG_BLOCKQUOTE:
      write_quote(out, node, depth);
      return;
    case TAG_PRE:
      write_pre(out, node);
      return;
    case TAG_HR:
      write_paragraph(out, "::---", 5, false);
      return;
    case TAG_TABLE:
      write_table(out, node, depth);
      return;
    case TAG_DL:
      write_definitions(out, node, depth);
      return;
    default:
      convert_blocks(out, node, depth);
      return;
  }
}

}  // namespace

char* html_to_source(Arena& arena, const char* text, size_t length) {
  while (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    length -= 3;
  }
  text = conv_utf8(arena, text, &length);
  HtmlNode* root = html_parse(arena, text, length);
  const HtmlNode* start = root;
  for (const HtmlNode* c = root->first_child; c; c = c->next_sibling) {
    if (c->kind == HTML_ELEMENT && std::strcmp(c->name, "body") == 0) {
      start = c;
      break;
    }
  }
  ConvOut out;
  conv_init(&out);
  convert_blocks(&out, start, 0);
  return conv_finish(arena, &out);
}

}  // namespace tovelmark
