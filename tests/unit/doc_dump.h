// Compact one-line forms of parsed documents for table-driven tests.
//
// Blocks:  P(...) paragraph, H2(...) heading, L[...] / OL[...] lists whose
//          items are item(...){nested}, Q{...} quote, HR, CODE<lang>"code",
//          TABLE[row|row][align], HTML"html"f0/f1, DIR:name[args],
//          MOD:name"text"; blocks are separated by " ; ".
// Inlines: t"text", b(...) strong, i(...) em, u(...), s(...) del, sub(...),
//          sup(...), mark(...), small(...), code"x", link"target"(...),
//          url"href"(...), img"src""alt", br, raw"tag", tpl:name[args],
//          mod:name[args] (with m"match"x"text" for pattern matches);
//          separated by spaces. Positions as @line:col when asked for.
// Arguments: key=value or value (quoted when it holds "="), separated by "|".
#pragma once

#include <cstring>
#include <string>

#include "config/config.h"
#include "doc/doc.h"
#include "foundation/foundation.h"

namespace tovelmark {
namespace testing_dump {

// A null pointer gives a bare null, which differs from "" for an empty string. Backslashes are
// copied unchanged, so expected strings show them exactly as stored.
inline std::string quoted(const char* s) {
  if (!s) return "null";
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    if (*p == '\n')
      out += "\\n";
    else if (*p == '\t')
      out += "\\t";
    else if (*p == '"')
      out += "\\\"";
    else
      out += *p;
  }
  return out + "\"";
}

// A positional value that contains "=" is quoted: a named a with value b prints a=b, while the
// positional text prints "a=b". A missing value prints (null), not an empty string.
inline std::string args(const ArgList& list) {
  std::string out = "[";
  for (const Arg* a = list.head; a; a = a->next) {
    if (a != list.head) out += "|";
    if (a->name)
      out += std::string(a->name) + "=" + (a->value ? a->value : "(null)");
    else if (a->value && std::strchr(a->value, '='))
      out += quoted(a->value);  // tells "k=v" written as a positional argument from a named one
    else
      out += a->value ? a->value : "(null)";
  }
  return out + "]";
}

// Declared ahead because one_inline and inlines call each other. The default for pos has to stay
// on this declaration, since the later definition may not repeat it.
std::string inlines(const Inline* in, bool pos = false);

// The kind is used as an index into kTag, so its entries must follow the order of the enum; a new
// kind needs an entry here and, if it carries more than children, a case below. A kind out of
// range prints "?" followed by its children.
inline std::string one_inline(const Inline* in, bool pos) {
  static const char* const kTag[] = {"t",    "b",    "i",   "u",   "s",  "sub", "sup", "mark", "small",
                                     "code", "link", "url", "img", "br", "raw", "tpl", "mod"};
  std::string out = in->kind >= 0 && in->kind <= INLINE_MODULE ? kTag[in->kind] : "?";
  if (pos) out += "@" + std::to_string(in->line) + ":" + std::to_string(in->col);
  switch (in->kind) {
    case INLINE_TEXT:
    case INLINE_CODE:
    case INLINE_RAW:
      return out + quoted(in->value);
    case INLINE_LINK:
    case INLINE_URL:
      return out + quoted(in->value) + "(" + inlines(in->children, pos) + ")";
    case INLINE_IMAGE:
      return out + quoted(in->value) + quoted(inline_extra(in).alt);
    case INLINE_BR:
      // A line break should have no children; "(?)" makes the comparison fail if one does.
      return in->children ? out + "(?)" : out;
    case INLINE_TEMPLATE:
      return out + ":" + in->value + args(inline_extra(in).args);
    case INLINE_MODULE: {
      const InlineExtra& x = inline_extra(in);
      out += std::string(":") + in->value;
      // Match and text are printed when either is set, which marks modules found by a pattern;
      // modules called by name show just their arguments.
      if (x.match || x.text) out += "m" + quoted(x.match) + "x" + quoted(x.text);
      return out + args(x.args);
    }
    default:
      return out + "(" + inlines(in->children, pos) + ")";
  }
}

inline std::string inlines(const Inline* in, bool pos) {
  std::string out;
  for (; in; in = in->next) {
    if (!out.empty()) out += " ";
    out += one_inline(in, pos);
  }
  return out;
}

std::string blocks(const Block* b, bool pos = false);

// List items, quotes and inline content are printed recursively through blocks and inlines. The
// same pos flag is passed down, so positions appear at each level or at none.
inline std::string one_block(const Block* b, bool pos) {
  std::string at = pos ? "@" + std::to_string(b->line) : "";
  switch (b->kind) {
    case BLOCK_PARAGRAPH:
      return "P" + at + "(" + inlines(b->inlines, pos) + ")";
    case BLOCK_HEADING:
      return "H" + std::to_string(b->level) + at + "(" + inlines(b->inlines, pos) + ")";
    case BLOCK_LIST: {
      std::string out = (b->ordered ? "OL" : "L") + at + "[";
      int count = 0;
      for (const ListItem* item = b->items; item; item = item->next, ++count) {
        if (item != b->items) out += " ";
        out += "item";
        if (pos) out += "@" + std::to_string(item->line);
        out += "(" + inlines(item->inlines, pos) + ")";
        if (item->children) out += "{" + blocks(item->children, pos) + "}";
      }
      // The stored count is compared with the number of nodes walked. A mismatch adds a marker
      // that no expected string contains, so each test that prints a list also checks its count.
      // Rows and cells of tables are treated the same way.
      if (count != b->item_count) out += "!count";
      return out + "]";
    }
    case BLOCK_QUOTE:
      return "Q" + at + "{" + blocks(b->children, pos) + "}";
    case BLOCK_HR:
      return "HR" + at;
    case BLOCK_CODE:
      return "CODE" + at + "<" + (b->lang ? b->lang : "") + ">" + quoted(b->code);
    case BLOCK_TABLE: {
      std::string out = "TABLE" + at + "[";
      int rows = 0;
      for (const TableRow* row = b->rows; row; row = row->next, ++rows) {
        if (row != b->rows) out += "|";
        int cells = 0;
        for (const TableCell* cell = row->cells; cell; cell = cell->next, ++cells) {
          if (cell != row->cells) out += ",";
          out += "(" + inlines(cell->inlines, pos) + ")";
        }
        if (cells != row->cell_count) out += "!cells";
      }
      if (rows != b->row_count) out += "!rows";
      out += "][";
      // Alignments are printed as their stored numbers, one per column and not per cell, so a
      // short row does not change this part.
      for (int32_t k = 0; k < b->column_count; ++k) out += (k ? "," : "") + std::to_string(b->align[k]);
      return out + "]";
    }
    case BLOCK_HTML:
      return "HTML" + at + quoted(b->html) + "f" + std::to_string(b->filtered);
    case BLOCK_DIRECTIVE:
      return "DIR" + at + ":" + b->name + args(b->args);
    case BLOCK_MODULE:
      // A module block is expected to hold a match that is an empty string; a null or non-empty
      // one adds "!match".
      return "MOD" + at + ":" + b->name + quoted(b->text) + (b->match && !b->match[0] ? "" : "!match");
    default:
      return "?";
  }
}

inline std::string blocks(const Block* b, bool pos) {
  std::string out;
  for (; b; b = b->next) {
    if (!out.empty()) out += " ; ";
    out += one_block(b, pos);
  }
  return out;
}

// "line:col: error: message" lines, each ended by "\n".
inline std::string diagnostics(const DocContext* ctx) {
  std::string out;
  for (const Diagnostic* d = ctx->diagnostics; d; d = d->next) {
    // Severity 0 is the error level; a non-zero one prints as a warning.
    out += std::to_string(d->line) + ":" + std::to_string(d->col) + (d->severity ? ": warning: " : ": error: ") +
           d->message + "\n";
  }
  return out;
}

// One parse in its own arena.
struct Parsed {
  Arena arena;
  DocContext* ctx = nullptr;
  Document* doc = nullptr;

  // The flags are set before the parse because they steer it: template_mode decides whether
  // parameters are accepted, strict how warnings are counted. Tests often pass a temporary string
  // that is gone once the constructor returns, so the tree must not point into text.
  explicit Parsed(const std::string& text, const Config* config = nullptr, bool template_mode = false,
                  bool strict = false) {
    arena_init(arena);
    ctx = doc_context_new(arena, config, "t.tovel");
    ctx->template_mode = template_mode;
    ctx->strict = strict;
    doc = doc_parse_text(ctx, text.data(), text.size());
  }
  ~Parsed() { arena_free(arena); }
  // Copying is disabled because two objects would otherwise free the same arena.
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  std::string tree(bool pos = false) const { return blocks(doc->blocks, pos); }
  std::string diags() const { return diagnostics(ctx); }
};

}  // namespace testing_dump
}  // namespace tovelmark
