// The "ast" output: a parsed document as JSON. The layout (what stands on its
// own line, how deep it is indented) is part of the format, so every piece
// is written by hand.
#include <cstdint>

#include "doc/doc.h"
#include "json/json.h"
#include "render/render.h"

namespace tovelmark {

namespace {

void put(TextBuf* out, const char* s) { textbuf_puts(out, s); }

void put_number(TextBuf* out, int64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (negative) *--p = '-';
  textbuf_append(out, p, static_cast<size_t>(buf + sizeof buf - p));
}

void put_string_or_null(TextBuf* out, const char* s) {
  if (s)
    json_write_string(out, s);
  else
    put(out, "null");
}

// "key": at the current place, with the comma before it.
void member(TextBuf* out, const char* key) {
  textbuf_putc(out, ',');
  json_write_string(out, key);
  textbuf_putc(out, ':');
}

// An array whose elements stand on lines of their own at `level`, its "]"
// one level less; "[]" when empty.
template <class T, class Write>
void line_array(TextBuf* out, const T* first, int level, Write&& write) {
  textbuf_putc(out, '[');
  if (!first) {
    textbuf_putc(out, ']');
    return;
  }
  textbuf_putc(out, '\n');
  for (const T* x = first; x; x = x->next) {
    json_write_indent(out, level);
    write(x, level);
    if (x->next) textbuf_putc(out, ',');
    textbuf_putc(out, '\n');
  }
  json_write_indent(out, level - 1);
  textbuf_putc(out, ']');
}

void tree_write_inline(TextBuf* out, const Inline* in, int depth);
void tree_write_block(TextBuf* out, const Block* b, int depth);

void tree_write_inline_list(TextBuf* out, const Inline* first, int depth) {
  line_array(out, first, depth, [out](const Inline* in, int level) { tree_write_inline(out, in, level); });
}

void tree_write_block_list(TextBuf* out, const Block* first, int depth) {
  line_array(out, first, depth, [out](const Block* b, int level) { tree_write_block(out, b, level); });
}

void tree_write_args(TextBuf* out, const ArgList* args, int depth) {
  line_array(out, args->head, depth, [out](const Arg* a, int) {
    put(out, "{\"key\":");
    put_string_or_null(out, a->name);
    put(out, ",\"value\":");
    put_string_or_null(out, a->value);
    textbuf_putc(out, '}');
  });
}

void tree_write_items(TextBuf* out, const Block* list, int depth) {
  line_array(out, list->items, depth, [out](const ListItem* item, int level) {
    put(out, "{\"line\":");
    put_number(out, item->line);
    member(out, "inlines");
    tree_write_inline_list(out, item->inlines, level + 1);
    member(out, "children");
    tree_write_block_list(out, item->children, level + 1);
    textbuf_putc(out, '}');
  });
}

void tree_write_inline(TextBuf* out, const Inline* in, int depth) {
  put(out, "{\"type\":");
  json_write_string(out, inline_kind_name(in->kind));
  put(out, ",\"line\":");
  put_number(out, in->line);
  put(out, ",\"col\":");
  put_number(out, in->col);
  switch (in->kind) {
    case INLINE_TEXT:
    case INLINE_CODE:
    case INLINE_RAW:
      member(out, "value");
      put_string_or_null(out, in->value);
      break;
    case INLINE_LINK:
    case INLINE_URL:
      member(out, in->kind == INLINE_LINK ? "target" : "href");
      put_string_or_null(out, in->value);
      member(out, "inlines");
      tree_write_inline_list(out, in->children, depth + 1);
      break;
    case INLINE_IMAGE:
      member(out, "src");
      put_string_or_null(out, in->value);
      member(out, "alt");
      put_string_or_null(out, in->alt);
      break;
    case INLINE_TEMPLATE:
      member(out, "name");
      put_string_or_null(out, in->value);
      member(out, "args");
      tree_write_args(out, &in->args, depth + 2);
      break;
    case INLINE_MODULE:
      member(out, "name");
      put_string_or_null(out, in->value);
      member(out, "match");
      put_string_or_null(out, in->match);
      member(out, "text");
      put_string_or_null(out, in->text);
      member(out, "args");
      tree_write_args(out, &in->args, depth + 2);
      break;
    case INLINE_STRONG:
    case INLINE_EM:
    case INLINE_U:
    case INLINE_DEL:
    case INLINE_SUB:
    case INLINE_SUP:
    case INLINE_MARK:
    case INLINE_SMALL:
    case INLINE_BR:
      member(out, "inlines");
      tree_write_inline_list(out, in->children, depth + 1);
      break;
    default:
      break;
  }
  textbuf_putc(out, '}');
}

void tree_write_table(TextBuf* out, const Block* b, int depth) {
  put(out, ",\"rows\":[");
  for (const TableRow* row = b->rows; row; row = row->next) {
    put(out, "{\"cells\":[");
    for (const TableCell* cell = row->cells; cell; cell = cell->next) {
      tree_write_inline_list(out, cell->inlines, depth + 3);
      if (cell->next) textbuf_putc(out, ',');
    }
    put(out, "]}");
    if (row->next) textbuf_putc(out, ',');
  }
  put(out, "],\"align\":[");
  for (int32_t k = 0; b->align && k < b->column_count; ++k) {
    if (k) textbuf_putc(out, ',');
    put_number(out, b->align[k]);
  }
  textbuf_putc(out, ']');
}

void tree_write_block(TextBuf* out, const Block* b, int depth) {
  put(out, "{\"type\":");
  json_write_string(out, block_kind_name(b->kind));
  put(out, ",\"line\":");
  put_number(out, b->line);
  switch (b->kind) {
    case BLOCK_PARAGRAPH:
      member(out, "inlines");
      tree_write_inline_list(out, b->inlines, depth + 2);
      break;
    case BLOCK_HEADING:
      member(out, "level");
      put_number(out, b->level);
      member(out, "inlines");
      tree_write_inline_list(out, b->inlines, depth + 2);
      break;
    case BLOCK_LIST:
      member(out, "ordered");
      put(out, b->ordered ? "true" : "false");
      member(out, "items");
      tree_write_items(out, b, depth + 2);
      break;
    case BLOCK_QUOTE:
      member(out, "children");
      tree_write_block_list(out, b->children, depth + 1);
      break;
    case BLOCK_CODE:
      member(out, "lang");
      put_string_or_null(out, b->lang);
      member(out, "code");
      put_string_or_null(out, b->code);
      break;
    case BLOCK_TABLE:
      tree_write_table(out, b, depth);
      break;
    case BLOCK_HTML:
      member(out, "html");
      put_string_or_null(out, b->html);
      break;
    case BLOCK_DIRECTIVE:
      member(out, "name");
      put_string_or_null(out, b->name);
      member(out, "args");
      tree_write_args(out, &b->args, depth + 2);
      break;
    case BLOCK_MODULE:
      member(out, "name");
      put_string_or_null(out, b->name);
      member(out, "match");
      put_string_or_null(out, b->match);
      member(out, "text");
      put_string_or_null(out, b->text);
      member(out, "args");
      tree_write_args(out, &b->args, depth + 2);
      break;
    default:
      break;
  }
  textbuf_putc(out, '}');
}

}  // namespace

char* write_syntax_tree(DocContext* ctx, const Document* doc) {
  (void)ctx;
  TextBuf out;
  textbuf_init(&out);
  put(&out, "{\n  \"title\":");
  put_string_or_null(&out, doc ? doc->title : nullptr);
  put(&out, ",\n  \"description\":");
  put_string_or_null(&out, doc ? doc->description : nullptr);
  put(&out, ",\n  \"redirect\":");
  put_string_or_null(&out, doc ? doc->redirect : nullptr);
  put(&out, ",\n  \"redirect_status\":");
  if (doc && doc->redirect_status)
    put_number(&out, doc->redirect_status);
  else
    put(&out, "null");
  put(&out, ",\n  \"blocks\":");
  tree_write_block_list(&out, doc ? doc->blocks : nullptr, 2);
  put(&out, "\n}\n");
  return textbuf_take(&out);
}

}  // namespace tovelmark
