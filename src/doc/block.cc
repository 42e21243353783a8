// Block parser: one pass over the lines, each tested by a fixed sequence of
// prefix tests.
#include <cstring>
#include <string_view>
#include <vector>

#include "doc/doc.h"
#include "doc/doc_internal.h"
#include "sanitize/sanitize.h"

namespace tovelmark {

namespace {

// Index of the first byte at or after i that is not blank, or n when only blanks are left, so the
// result must be compared with n before that byte is read. i may equal n but should not exceed it:
// a larger i comes back unchanged, and only_blanks would then answer false.
size_t skip_blanks(const char* s, size_t n, size_t i = 0) {
  while (i < n && is_blank(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool only_blanks(const char* s, size_t i, size_t n) { return skip_blanks(s, n, i) == n; }

// k must be the length of lit. The length test comes first so that memcmp never reads past the n
// bytes of the line.
bool starts_with(const char* s, size_t n, const char* lit, size_t k) { return n >= k && std::memcmp(s, lit, k) == 0; }

// The tests below take the line after its leading blanks.

bool is_rule(const char* s, size_t n) {
  // Needs at least three dashes and nothing but blanks after them: "::---" stops at i = 5, and 5 -
  // 2 = 3 passes, while "::--" gives 2 and fails.
  if (!starts_with(s, n, "::", 2)) return false;
  size_t i = 2;
  while (i < n && s[i] == '-') ++i;
  return i - 2 >= 3 && only_blanks(s, i, n);
}

// Unlike an item or a heading, a quote needs no blank after its marker: "::>text" is one too.
bool is_quote(const char* s, size_t n) { return starts_with(s, n, "::>", 3); }

// "::table", "::html", "::end" alone on the line.
bool is_word_line(const char* s, size_t n, const char* word, size_t k) {
  return starts_with(s, n, word, k) && only_blanks(s, k, n);
}

struct ItemLine {
  // The number of markers after "::", so at least 1: "::** a" has depth 2.
  size_t depth;
  // Decided by the first marker alone: "::#* a" is ordered, "::*# a" is not.
  bool ordered;
  size_t text;  // offset of the item's text
};

bool is_item(const char* s, size_t n, ItemLine* out) {
  if (!starts_with(s, n, "::", 2)) return false;
  size_t i = 2;
  while (i < n && (s[i] == '*' || s[i] == '#')) ++i;
  if (i == 2) return false;
  size_t j = skip_blanks(s, n, i);
  // At least one blank must follow the markers and some text must follow the blank; "::*a" and
  // "::* " are both refused. For "::** a" the markers end at i = 4 and the text begins at j = 5.
  if (j == i || j == n) return false;
  if (out) *out = ItemLine{i - 2, s[2] == '#', j};
  return true;
}

// The level is the count of leading colons, 2 to 6. "::: Title" gives level 3 with its text at
// offset 4; one colon, seven colons, or colons without a blank and text after them are no heading.
// Either output may be null when only the answer is wanted.
bool is_heading(const char* s, size_t n, uint32_t* level, size_t* text) {
  size_t i = 0;
  while (i < n && s[i] == ':') ++i;
  if (i < 2 || i > 6) return false;
  size_t j = skip_blanks(s, n, i);
  if (j == i || j == n) return false;
  if (level) *level = static_cast<uint32_t>(i);
  if (text) *text = j;
  return true;
}

// Accepts "::code" with at most one word after it. [lang_a, lang_b) is that word's range in s, and
// it is empty when no language is given: "::code cpp" gives 7 and 10. A second word makes the
// whole test fail, so the line is not a code block.
bool is_code(const char* s, size_t n, size_t* lang_a, size_t* lang_b) {
  if (!starts_with(s, n, "::code", 6)) return false;
  // Keeps a longer word such as "::codex" from passing as "::code".
  if (n > 6 && !is_blank(static_cast<unsigned char>(s[6]))) return false;
  size_t a = skip_blanks(s, n, 6);
  size_t b = a;
  while (b < n && !is_blank(static_cast<unsigned char>(s[b]))) ++b;
  if (!only_blanks(s, b, n)) return false;
  if (lang_a) *lang_a = a;
  if (lang_b) *lang_b = b;
  return true;
}

bool is_end(const Line& l) {
  size_t b = skip_blanks(l.p, l.n);
  return is_word_line(l.p + b, l.n - b, "::end", 5);
}

// html_block_start gets the whole line with its leading blanks, not the trimmed text. The tag name
// it writes is dropped here; only the kind matters, since it decides how parse_blocks looks for
// the end of the block.
bool raw_html_start(const Line& l, HtmlBlockKind* kind) {
  size_t b = skip_blanks(l.p, l.n);
  if (b == l.n || l.p[b] != '<') return false;
  char name[64];
  HtmlBlockKind k = HTML_BLOCK_OTHER;
  if (!html_block_start(l.p, l.n, name, sizeof name, &k)) return false;
  if (kind) *kind = k;
  return true;
}

const ModuleSpec* line_module(const DocParser& p, const char* s, size_t n) {
  // The first match in list order wins, so when one prefix is the beginning of another, their
  // order in line_modules decides which module gets the line.
  for (const ModuleSpec* m : p.line_modules) {
    if (starts_with(s, n, m->prefix, std::strlen(m->prefix))) return m;
  }
  return nullptr;
}

// Tells whether a line would end the paragraph before it. It has to agree with the branches of
// parse_blocks: a form known there but not here is swallowed by a paragraph above it. "::end" is
// not among the tests, so inside a paragraph it is ordinary text.
bool starts_block(const DocParser& p, const Line& l, int quote_depth) {
  size_t b = skip_blanks(l.p, l.n);
  // block_first is a filter on the first byte that spares most text lines the tests below.
  // parse_blocks asks the same table, so the first byte of a module prefix must be set in it or
  // the module is never tried.
  if (b == l.n || !p.block_first[static_cast<unsigned char>(l.p[b])]) return false;
  const char* s = l.p + b;
  size_t n = l.n - b;
  if (s[0] == ':') {
    // At the depth limit "::>" no longer starts a quote. parse_blocks applies the same bound, and
    // there the line is read as paragraph text.
    if (is_rule(s, n) || (quote_depth < kMaxQuoteDepth && is_quote(s, n)) || is_item(s, n, nullptr) ||
        is_heading(s, n, nullptr, nullptr) || is_code(s, n, nullptr, nullptr) || is_word_line(s, n, "::table", 7) ||
        is_word_line(s, n, "::html", 6))
      return true;
  }
  if (s[0] == '<' && raw_html_start(l, nullptr)) return true;
  if (s[0] == '@' && n > 1 && ascii_is_alpha(static_cast<unsigned char>(s[1]))) return true;
  return line_module(p, s, n) != nullptr;
}

Block* new_block(DocParser& p, int32_t kind, uint32_t line) {
  Block* b = arena_new<Block>(*p.ctx->arena);
  b->kind = kind;
  b->line = line;
  return b;
}

// Text of lines [from, to) with `cut(line)` bytes removed from the front of
// each, joined by line feeds. A view into the source when the pieces already
// stand that way there, else built in `buf`.
template <class Cut>
std::string_view join_lines(TextBuf* buf, const Line* lines, size_t from, size_t to, Cut&& cut) {
  // An empty range gives a view whose data pointer is null, not an empty string in buf.
  if (from >= to) return {};
  const char* start = lines[from].p + cut(lines[from]);
  bool contiguous = true;
  // The first line may have a cut, since that only moves the start of the view. Each later line
  // must have none and must begin exactly one byte after the end of the line before: a line of 3
  // bytes at offset 0 needs the next at offset 4. Lines taken out of a quote fail this, because
  // their prefixes lie between them.
  for (size_t k = from + 1; k < to && contiguous; ++k)
    contiguous = cut(lines[k]) == 0 && lines[k].p == lines[k - 1].p + lines[k - 1].n + 1;
  if (contiguous) {
    const Line& last = lines[to - 1];
    return std::string_view(start, static_cast<size_t>(last.p + last.n - start));
  }
  // From here the result lives in buf and lasts only until buf is written again. Callers pass
  // p.join, which lists and HTML blocks also use, so the view must be consumed before the next
  // construct.
  buf->length = 0;
  for (size_t k = from; k < to; ++k) {
    if (k > from) textbuf_putc(buf, '\n');
    size_t c = cut(lines[k]);
    textbuf_append(buf, lines[k].p + c, lines[k].n - c);
  }
  return std::string_view(buf->data ? buf->data : "", buf->length);
}

size_t no_cut(const Line&) { return 0; }

char* arena_copy(DocParser& p, std::string_view t) { return arena_strndup(*p.ctx->arena, t.data(), t.size()); }

// --- lists -----------------------------------------------------------------

struct Item {
  size_t depth;
  bool ordered;
  uint32_t line;
  // Null until finish in parse_list has the item's whole text, continuation lines included.
  Inline* inlines;
};

// A line that goes on with the text of the item before it: two or more
// spaces, then anything but "::". `text` is where that text begins.
bool is_continuation(const Line& l, size_t* text) {
  // Only spaces count here, not other blanks. A line of nothing but two or more spaces passes and
  // adds an empty line to the item, while a line of length zero ends the list.
  if (l.n < 2 || l.p[0] != ' ' || l.p[1] != ' ') return false;
  size_t k = 2;
  while (k < l.n && l.p[k] == ' ') ++k;
  // "  ::* x" is an indented item and must not be swallowed as text of the item before it.
  if (starts_with(l.p + k, l.n - k, "::", 2)) return false;
  *text = k;
  return true;
}

// Where a list beginning at lines[i] ends, as parse_list reads it.
size_t list_end(const Line* lines, size_t count, size_t i) {
  // Must accept the same lines as the first loop of parse_list. The caller uses the answer to see
  // whether the list reaches the last line before anything is built, and parse_list uses it to
  // size its items.
  size_t j = i;
  for (; j < count; ++j) {
    const Line& l = lines[j];
    size_t b = skip_blanks(l.p, l.n);
    size_t text;
    if (!is_item(l.p + b, l.n - b, nullptr) && !is_continuation(l, &text)) break;
  }
  return j;
}

// The first "::end" line at or after `from`, or `count`.
size_t end_line(const Line* lines, size_t count, size_t from) {
  size_t j = from;
  for (; j < count; ++j) {
    size_t b = skip_blanks(lines[j].p, lines[j].n);
    if (is_word_line(lines[j].p + b, lines[j].n - b, "::end", 5)) break;
  }
  return j;
}

// `end`: list_end of the list, found by the caller.
size_t parse_list(DocParser& p, BlockList& out, const Line* lines, size_t count, size_t i, size_t end,
                  uint32_t first_line) {
  // Works in two passes: the lines first become a flat row of items with their depths, then the
  // row is turned into nested lists. The caller has already checked that lines[i] is an item, so a
  // continuation line always has an item to join.
  std::vector<Item> items;
  // At most one item a line: made once, however long the list.
  items.reserve(end - i);
  // The text of the item being collected: a view of its line until a
  // continuation line makes it a joined copy.
  const char* text = nullptr;
  size_t text_n = 0;
  bool joined = false;
  // Parses the text gathered for the last item. It must run before the next item is pushed, as it
  // writes to items.back(), and once more after the loop for the final item. The first call finds
  // no items and does nothing.
  auto finish = [&]() {
    if (items.empty()) return;
    const char* t = joined ? (p.join.data ? p.join.data : "") : text;
    size_t n = joined ? p.join.length : text_n;
    items.back().inlines = parse_inlines(p, items.back().line, t, n, 0);
  };

  size_t j = i;
  while (j < count) {
    const Line& l = lines[j];
    size_t b = skip_blanks(l.p, l.n);
    ItemLine il;
    if (is_item(l.p + b, l.n - b, &il)) {
      finish();
      items.push_back(Item{il.depth, il.ordered, first_line + static_cast<uint32_t>(j), nullptr});
      text = l.p + b + il.text;
      text_n = l.n - b - il.text;
      joined = false;
      ++j;
      continue;
    }
    size_t k;
    if (is_continuation(l, &k)) {
      // The first continuation line copies the item's own text into p.join; later ones only
      // append. An item of a single line is never copied here.
      if (!joined) {
        p.join.length = 0;
        textbuf_append(&p.join, text, text_n);
        joined = true;
      }
      textbuf_putc(&p.join, '\n');
      textbuf_append(&p.join, l.p + k, l.n - k);
      ++j;
      continue;
    }
    break;
  }
  finish();

  // Equal depth and flag continue a list; a deeper item after an item
  // becomes that item's nested list; anything else ends the list.
  Arena& arena = *p.ctx->arena;
  struct Frame {
    Block* list;
    ListItem* tail;
    size_t depth;
    bool ordered;
  };
  // The chain of open lists from the top-level one down to the innermost. For depths 1, 2, 2, 1
  // the second item opens a child list, the third joins it, and the fourth pops it and goes on
  // with the outer list.
  std::vector<Frame> stack;
  size_t q = 0;
  while (q < items.size()) {
    Block* top = new_block(p, BLOCK_LIST, items[q].line);
    top->ordered = items[q].ordered;
    // The frame takes its depth and flag from items[q], so it accepts at least that item and the
    // outer loop always moves on.
    stack.push_back(Frame{top, nullptr, items[q].depth, items[q].ordered});
    while (!stack.empty()) {
      Frame& f = stack.back();
      // A list is closed as soon as the next item does not match it, and its parent is then tested
      // in turn. With depths 1, 3, 2 the item of depth 2 matches neither open list, so both are
      // popped and it begins a new top-level list. A change from "*" to "#" at the same depth does
      // the same.
      if (q >= items.size() || items[q].depth != f.depth || items[q].ordered != f.ordered) {
        stack.pop_back();
        continue;
      }
      ListItem* li = arena_new<ListItem>(arena);
      li->inlines = items[q].inlines;
      li->line = items[q].line;
      if (f.tail)
        f.tail->next = li;
      else
        f.list->items = li;
      f.tail = li;
      ++f.list->item_count;
      size_t depth = f.depth;
      ++q;
      // Depth may jump by more than one; the child list simply takes the depth of its first item.
      // f refers into stack, so it must not be used after the push_back below.
      if (q < items.size() && items[q].depth > depth) {
        Block* child = new_block(p, BLOCK_LIST, items[q].line);
        child->ordered = items[q].ordered;
        li->children = child;
        stack.push_back(Frame{child, nullptr, items[q].depth, items[q].ordered});
      }
    }
    out.append(top);
  }
  return j;
}

// --- tables ----------------------------------------------------------------

struct CellSpan {
  // An offset into p.cell, not a pointer, so it stays right if the buffer moves while later cells
  // are added.
  size_t off;
  size_t len;
};

// Accepts an optional colon, three or more dashes and an optional colon, with nothing else:
// ":---:" is centred, "---:" is right, "---" has no alignment, and "--" is no alignment cell.
bool is_align_cell(const char* s, size_t n, int32_t* align) {
  size_t i = 0;
  bool left = i < n && s[i] == ':';
  if (left) ++i;
  size_t dashes = i;
  while (i < n && s[i] == '-') ++i;
  if (i - dashes < 3) return false;
  bool right = i < n && s[i] == ':';
  if (right) ++i;
  if (i != n) return false;
  *align = left && right ? ALIGN_CENTER : left ? ALIGN_LEFT : right ? ALIGN_RIGHT : ALIGN_NONE;
  return true;
}

void table_row(DocParser& p, Block* table, TableRow** tail, const char* s, size_t n, uint32_t line) {
  // s[0] is the row's first "|".
  size_t a = 1;
  // The closing "|" is optional. It is dropped so that it does not open an empty last cell: "| a |
  // b |" and "| a | b" both give two cells.
  size_t e = n;
  while (e > a && is_blank(static_cast<unsigned char>(s[e - 1]))) --e;
  if (e > a && s[e - 1] == '|') --e;

  TextBuf* buf = &p.cell;
  buf->length = 0;
  std::vector<CellSpan> cells;
  // Forward searches of this row; the walk only moves on, so each is
  // remembered until the walk passes its answer.
  NextMemo brace_memo, code_memo;
  auto next_of = [&](NextMemo& memo, size_t from, std::string_view needle) {
    return memo_find(memo, from, [&](size_t at) { return find_text(s, e, at, needle); });
  };
  size_t cell_start = 0;
  // Records the cell gathered since cell_start without its outer white space. The bytes stay in
  // the buffer; only the span is narrowed.
  auto end_cell = [&]() {
    size_t x = cell_start, y = buf->length;
    while (x < y && ascii_is_space(static_cast<unsigned char>(buf->data[x]))) ++x;
    while (y > x && ascii_is_space(static_cast<unsigned char>(buf->data[y - 1]))) --y;
    cells.push_back(CellSpan{x, y - x});
    cell_start = buf->length;
  };
  textbuf_reserve(buf, e - a);
  size_t k = a;
  while (k < e) {
    // Bytes other than these three are copied as they stand, a run at once.
    size_t run = k;
    while (run < e && s[run] != '\\' && s[run] != '{' && s[run] != '|') ++run;
    if (run > k) {
      textbuf_append(buf, s + k, run - k);
      k = run;
      continue;
    }
    char c = s[k];
    // Only "\|" is resolved here, since it would otherwise split the cell. A backslash before any
    // other byte is copied and reaches parse_inlines unchanged.
    if (c == '\\' && k + 1 < e && s[k + 1] == '|') {
      textbuf_putc(buf, '|');
      k += 2;
    } else if (c == '{') {
      // A "|" inside braces does not split the row: "{a|b}" is copied whole into one cell. A
      // "{code}" span runs through its "{/code}"; without that, or for any other "{", the copy
      // goes through the next "}". If there is none either, just the "{" is copied and later pipes
      // split as usual.
      size_t through = kNoPos;
      if (e - k >= 6 && std::memcmp(s + k, "{code}", 6) == 0) {
        size_t r = next_of(code_memo, k + 6, "{/code}");
        if (r != kNoPos) through = r + 7;
      }
      if (through == kNoPos) {
        size_t r = next_of(brace_memo, k + 1, "}");
        if (r != kNoPos) through = r + 1;
      }
      if (through == kNoPos) through = k + 1;
      textbuf_append(buf, s + k, through - k);
      k = through;
    } else if (c == '|') {
      end_cell();
      ++k;
    } else {
      textbuf_putc(buf, c);
      ++k;
    }
  }
  // The last cell has no "|" after it in [a, e), so it is closed here. This also means that a row
  // has at least one cell, even when it is empty.
  end_cell();

  std::vector<int32_t> align(cells.size());
  bool alignment_row = true;
  for (size_t c = 0; c < cells.size() && alignment_row; ++c)
    alignment_row = is_align_cell(buf->data + cells[c].off, cells[c].len, &align[c]);
  Arena& arena = *p.ctx->arena;
  // A row counts as alignment only if all its cells do, wherever it stands in the table. The first
  // one sets the alignments and column_count; later ones are dropped and produce no row.
  if (alignment_row) {
    if (!table->align) {
      table->align = arena_array<int32_t>(arena, cells.size());
      std::memcpy(table->align, align.data(), cells.size() * sizeof(int32_t));
      table->column_count = static_cast<int32_t>(cells.size());
    }
    return;
  }
  TableRow* row = arena_new<TableRow>(arena);
  TableCell* last = nullptr;
  for (const CellSpan& span : cells) {
    TableCell* cell = arena_new<TableCell>(arena);
    cell->inlines = parse_inlines(p, line, buf->data + span.off, span.len, 0);
    if (last)
      last->next = cell;
    else
      row->cells = cell;
    last = cell;
    ++row->cell_count;
  }
  if (*tail)
    (*tail)->next = row;
  else
    table->rows = row;
  *tail = row;
  ++table->row_count;
}

// --- raw HTML blocks ---------------------------------------------------------

bool has_pre_end(const Line& l) {
  for (size_t i = 0; i + 1 < l.n; ++i) {
    if (l.p[i] != '<' || l.p[i + 1] != '/') continue;
    if (l.n - i - 2 < 3 || text_ncompare_nocase(l.p + i + 2, "pre", 3) != 0) continue;
    // Blanks may stand before the ">", and case is ignored, so "</PRE >" ends the block while
    // "</prefix>" does not.
    size_t k = skip_blanks(l.p, l.n, i + 5);
    if (k < l.n && l.p[k] == '>') return true;
  }
  return false;
}

bool has_comment_end(const Line& l) { return std::string_view(l.p, l.n).find("-->") != std::string_view::npos; }

bool white_only(const Line& l) {
  for (size_t i = 0; i < l.n; ++i)
    if (!ascii_is_space(static_cast<unsigned char>(l.p[i]))) return false;
  return true;
}

}  // namespace

// One pass over the lines that dispatches on each block's first line; its
// branches share the cursor and the paragraph being gathered, which is why it
// stays one function.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
BlockList parse_blocks(DocParser& p, const Line* lines, size_t count, uint32_t first_line, int quote_depth) {
  BlockList out;
  DocContext* ctx = p.ctx;
  Arena& arena = *ctx->arena;
  size_t i = 0;
  // In pieces, each top-level construct is handed over once the next one
  // begins (or the text ends).
  const bool pieces = p.sink && quote_depth == 0;
  ParseMark mark{};
  size_t mark_line = 0;
  // A construct found to reach the end of lines that do not end the text
  // (its end j is the end of the lines) stops the loop before it is built.
  bool cut_short = false;
  // True only for top-level lines with more text to come. Then a construct that touches the last
  // line cannot be trusted to be complete.
  const bool cutting = pieces && p.more;
  auto cut = [&](size_t j) { return cut_short = cutting && j >= count; };
  while (i < count) {
    // Runs before the mark is taken, so the mark lies after all finished blocks, and taking back
    // to it affects only the construct begun at line i.
    if (pieces && out.head) p.hand_over(out);
    if (cutting) {
      mark = parse_mark(ctx, p.doc);
      mark_line = i;
    }
    const Line& l = lines[i];
    uint32_t ln = first_line + static_cast<uint32_t>(i);
    if (l.n == 0) {
      ++i;
      continue;
    }
    size_t blanks = skip_blanks(l.p, l.n);
    const char* s = l.p + blanks;
    size_t n = l.n - blanks;

    if (n > 0 && p.block_first[static_cast<unsigned char>(s[0])]) {
      // Directive.
      if (s[0] == '@' && n > 1 && ascii_is_alpha(static_cast<unsigned char>(s[1]))) {
        size_t k = 2;
        while (k < n && (ascii_is_alnum(static_cast<unsigned char>(s[k])) || s[k] == '_' || s[k] == '-')) ++k;
        // The name is passed without its "@", the rest of the line separately. The line is used up
        // whatever parse_directive makes of it.
        parse_directive(p, out, s + 1, k - 1, s + k, n - k, ln);
        ++i;
        continue;
      }
      // Line-triggered module.
      if (const ModuleSpec* m = line_module(p, s, n)) {
        size_t plen = std::strlen(m->prefix);
        Block* b = new_block(p, BLOCK_MODULE, ln);
        b->name = arena_strdup(arena, m->name ? m->name : "");
        b->text = arena_strndup(arena, s + plen, n - plen);
        b->match = "";
        ++ctx->module_count;
        out.append(b);
        ++i;
        continue;
      }
      if (s[0] == ':') {
        if (is_rule(s, n)) {
          out.append(new_block(p, BLOCK_HR, ln));
          ++i;
          continue;
        }
        if (quote_depth < kMaxQuoteDepth && is_quote(s, n)) {
          size_t j = i;
          std::vector<Line> inner;
          while (j < count) {
            size_t b = skip_blanks(lines[j].p, lines[j].n);
            if (!is_quote(lines[j].p + b, lines[j].n - b)) break;
            // Removes the marker and at most one space: "::>   more" leaves "  more", so the
            // indent of a continuation line survives inside the quote. A bare "::>" leaves an
            // empty line, which separates paragraphs there.
            size_t k = b + 3;
            if (k < lines[j].n && lines[j].p[k] == ' ') ++k;
            inner.push_back(Line{lines[j].p + k, lines[j].n - k});
            ++j;
          }
          if (cut(j)) break;
          Block* q = new_block(p, BLOCK_QUOTE, ln);
          // Quoted lines follow one another without gaps, so counting from ln keeps the inner line
          // numbers right. The greater depth turns off handing over in pieces, so the call returns
          // all its blocks, and it bounds the recursion.
          q->children = parse_blocks(p, inner.data(), inner.size(), ln, quote_depth + 1).head;
          out.append(q);
          i = j;
          continue;
        }
        if (is_item(s, n, nullptr)) {
          const size_t end = list_end(lines, count, i);
          if (cut(end)) break;
          i = parse_list(p, out, lines, count, i, end, first_line);
          continue;
        }
        uint32_t level;
        size_t text;
        if (is_heading(s, n, &level, &text)) {
          Block* h = new_block(p, BLOCK_HEADING, ln);
          h->level = level;
          h->inlines = parse_inlines(p, ln, s + text, n - text, 0);
          out.append(h);
          ++i;
          continue;
        }
        if (is_word_line(s, n, "::table", 7)) {
          // Asked before any row is parsed, so a table whose "::end" may still come is neither
          // built nor reported as unterminated. The search is skipped when not cutting, as the
          // loop below finds the end itself.
          if (cutting && cut(end_line(lines, count, i + 1))) break;
          Block* t = new_block(p, BLOCK_TABLE, ln);
          TableRow* tail = nullptr;
          size_t j = i + 1;
          bool ended = false;
          for (; j < count; ++j) {
            const Line& r = lines[j];
            size_t b = skip_blanks(r.p, r.n);
            if (is_word_line(r.p + b, r.n - b, "::end", 5)) {
              ++j;
              ended = true;
              break;
            }
            uint32_t row_line = first_line + static_cast<uint32_t>(j);
            // Blank lines within a table are passed over without a report.
            if (b < r.n && r.p[b] == '|') {
              table_row(p, t, &tail, r.p + b, r.n - b, row_line);
            } else if (b < r.n) {
              // Left out of the table: say so, or its text is lost unseen.
              doc_report_fixed(ctx, SEVERITY_WARNING, row_line, static_cast<int32_t>(b) + 1,
                               "line in a table is not a row (rows begin with |)");
            }
          }
          // Without its end the table takes the rest of the page.
          if (!ended) doc_report_fixed(ctx, SEVERITY_WARNING, ln, 1, "unterminated table (missing ::end)");
          out.append(t);
          i = j;
          continue;
        }
        if (is_word_line(s, n, "::html", 6)) {
          size_t j = i + 1;
          while (j < count && !is_end(lines[j])) ++j;
          if (cut(j)) break;
          if (j == count) doc_report_fixed(ctx, SEVERITY_WARNING, ln, 1, "unterminated HTML block (missing ::end)");
          std::string_view html = join_lines(&p.join, lines, i + 1, j, no_cut);
          Block* h = new_block(p, BLOCK_HTML, ln);
          // allow_html applies to "::html" blocks alone: their text is then copied as written and
          // filtered stays unset. Raw HTML that begins with "<" goes through the sanitizer below
          // whatever this setting is.
          if (p.config && p.config->allow_html) {
            h->html = arena_copy(p, html);
          } else {
            h->html = p.blocks_only ? "" : sanitize_html_block(arena, html.data(), html.size());
            h->filtered = 1;
          }
          out.append(h);
          i = j < count ? j + 1 : j;
          continue;
        }
      }
      HtmlBlockKind kind;
      if (s[0] == '<' && raw_html_start(l, &kind)) {
        size_t j = i;
        if (kind == HTML_BLOCK_SINGLE_LINE) {
          j = i + 1;
        } else if (kind == HTML_BLOCK_PRE || kind == HTML_BLOCK_COMMENT) {
          // The opening line is tested too, so "<!-- x -->" ends on the line it began. Empty lines
          // do not end these two kinds; without an end mark the block takes all remaining lines.
          while (j < count) {
            bool last = kind == HTML_BLOCK_PRE ? has_pre_end(lines[j]) : has_comment_end(lines[j]);
            ++j;
            if (last) break;
          }
        } else {
          while (j < count && !white_only(lines[j])) ++j;
        }
        if (cut(j)) break;
        TextBuf* buf = &p.join;
        buf->length = 0;
        for (size_t k = i; k < j; ++k) {
          textbuf_append(buf, lines[k].p, lines[k].n);
          if (kind != HTML_BLOCK_SINGLE_LINE) textbuf_putc(buf, '\n');
        }
        Block* h = new_block(p, BLOCK_HTML, ln);
        h->html = p.blocks_only ? "" : sanitize_html_block(arena, buf->data ? buf->data : "", buf->length);
        h->filtered = 1;
        out.append(h);
        i = j;
        continue;
      }
      if (s[0] == ':') {
        size_t lang_a, lang_b;
        if (is_code(s, n, &lang_a, &lang_b)) {
          size_t j = i + 1;
          while (j < count && !is_end(lines[j])) ++j;
          if (cut(j)) break;
          Block* c = new_block(p, BLOCK_CODE, ln);
          if (lang_b > lang_a) c->lang = arena_strndup(arena, s + lang_a, lang_b - lang_a);
          c->code = arena_copy(p, join_lines(&p.join, lines, i + 1, j, no_cut));
          if (j == count) doc_report_fixed(ctx, SEVERITY_ERROR, ln, 1, "unterminated code block (missing ::end)");
          out.append(c);
          i = j < count ? j + 1 : j;
          continue;
        }
        if (is_word_line(s, n, "::end", 5)) {
          // Reported, then read as the first line of a paragraph.
          doc_report_fixed(ctx, SEVERITY_WARNING, ln, 1, "unexpected ::end");
        }
      }
    }

    // Paragraph: this line and the following ones up to an empty line or a
    // line that starts a block.
    size_t j = i + 1;
    while (j < count && lines[j].n != 0 && !starts_block(p, lines[j], quote_depth)) ++j;
    if (cut(j)) break;
    std::string_view text = join_lines(&p.join, lines, i, j, [](const Line& x) { return skip_blanks(x.p, x.n); });
    Block* para = new_block(p, BLOCK_PARAGRAPH, ln);
    para->inlines = parse_inlines(p, ln, text.data(), text.size(), 0);
    out.append(para);
    i = j;
  }
  if (cutting) {
    // The last construct may go on past these lines: it is read again.
    p.resume = count;
    // A finished last block is taken back as well: a paragraph or list may gain lines from the
    // text that follows. resume then names the line where that construct began, and the caller
    // must supply the lines from there again. If nothing is pending, resume stays at count.
    if (out.head || cut_short) {
      p.take_back(mark);
      out = BlockList{};
      p.resume = mark_line;
    }
    return out;
  }
  // No further lines will come, so the last construct is complete and is handed over too.
  if (pieces && out.head) p.hand_over(out);
  return out;
}

}  // namespace tovelmark
