// Markdown to source: one pass over the lines for blocks, a recursive pass
// over each line's text for inline markup.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "convert/convert.h"
#include "convert/convert_internal.h"

namespace tovelmark {

namespace {

using Line = std::string_view;
constexpr size_t kNone = static_cast<size_t>(-1);

// Inline text nested deeper than this is copied with escapes only.
constexpr int kMaxInlineDepth = 12;
// Quotes nested deeper than this are read as text, so that a line of many
// ">" cannot exhaust the stack.
constexpr int kMaxQuoteDepth = 32;
// Parentheses nest at most this deep inside a link destination; deeper
// nesting is no destination. This bounds the scan of each "](" opener.
constexpr int kMaxDestinationParens = 32;

struct MdReference {
  std::string_view label;
  std::string_view url;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t leading_spaces(Line line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return i;
}

size_t skip_blanks(Line line, size_t i) {
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

Line trim_blanks(Line s) {
  size_t a = 0, b = s.size();
  while (a < b && is_blank(s[a])) ++a;
  while (b > a && is_blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string lower_key(std::string_view s) {
  std::string key(s);
  for (char& c : key) c = static_cast<char>(ascii_to_lower(static_cast<unsigned char>(c)));
  return key;
}

// ---------------------------------------------------------------------------
// Line tests

// Small indent, then a run of at least three backticks or tildes.
bool fence_start(Line line, char* fence_char, size_t* run_len, size_t* run_end) {
  size_t i = leading_spaces(line);
  if (i > 3 || i >= line.size()) return false;
  char c = line[i];
  if (c != '`' && c != '~') return false;
  size_t j = i;
  while (j < line.size() && line[j] == c) ++j;
  if (j - i < 3) return false;
  if (fence_char) *fence_char = c;
  if (run_len) *run_len = j - i;
  if (run_end) *run_end = j;
  return true;
}

// Small indent, one to six "#", then a space or tab.
bool atx_start(Line line, size_t* level, size_t* text_start) {
  size_t i = leading_spaces(line);
  if (i > 3) return false;
  size_t j = i;
  while (j < line.size() && line[j] == '#') ++j;
  size_t n = j - i;
  if (n < 1 || n > 6 || j >= line.size() || !is_blank(line[j])) return false;
  if (level) *level = n;
  if (text_start) *text_start = j;
  return true;
}

bool thematic_break(Line line) {
  size_t i = leading_spaces(line);
  if (i >= line.size()) return false;
  char c = line[i];
  if (c != '*' && c != '-' && c != '_') return false;
  size_t count = 0;
  for (; i < line.size(); ++i) {
    if (line[i] == c) {
      ++count;
    } else if (!is_blank(line[i])) {
      return false;
    }
  }
  return count >= 3;
}

bool quote_line(Line line) {
  size_t i = leading_spaces(line);
  return i < line.size() && line[i] == '>';
}

struct ListMarker {
  size_t indent;  // spaces count 1, tabs 4
  bool ordered;
  size_t text;  // offset of the item text
};

// After spaces and tabs, a bullet or digits with "." or ")", a blank, then
// text that is not only blanks.
bool list_item(Line line, ListMarker* m) {
  size_t i = 0, indent = 0;
  while (i < line.size() && is_blank(line[i])) {
    indent += line[i] == '\t' ? 4 : 1;
    ++i;
  }
  if (i >= line.size()) return false;
  bool ordered = false;
  char c = line[i];
  if (c == '*' || c == '+' || c == '-') {
    ++i;
  } else if (ascii_is_digit(static_cast<unsigned char>(c))) {
    while (i < line.size() && ascii_is_digit(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size() || (line[i] != '.' && line[i] != ')')) return false;
    ++i;
    ordered = true;
  } else {
    return false;
  }
  if (i >= line.size() || !is_blank(line[i])) return false;
  size_t text = skip_blanks(line, i);
  if (text >= line.size()) return false;
  if (m) *m = {indent, ordered, text};
  return true;
}

// Optional leading "|" as the very first byte, cells split at "|" (an empty
// last cell ignored), each an optional ":", three or more "-", an optional
// ":". Blanks before the "|" make an empty first cell, so no delimiter row.
bool delimiter_row(Line line) {
  size_t i = 0;
  if (i < line.size() && line[i] == '|') ++i;
  size_t cells = 0;
  while (i <= line.size()) {
    size_t end = line.find('|', i);
    bool last = end == Line::npos;
    if (last) end = line.size();
    Line cell = trim_blanks(line.substr(i, end - i));
    if (last && cell.empty() && cells > 0) break;
    size_t a = 0, b = cell.size();
    if (a < b && cell[a] == ':') ++a;
    if (b > a && cell[b - 1] == ':') --b;
    if (b - a < 3) return false;
    for (size_t k = a; k < b; ++k) {
      if (cell[k] != '-') return false;
    }
    ++cells;
    if (last) break;
    i = end + 1;
  }
  return cells > 0;
}

bool has_bar(Line line) { return line.find('|') != Line::npos; }

// After small indent, "[label]:" followed by something other than blanks.
bool reference_definition(Line line, MdReference* ref) {
  size_t i = leading_spaces(line);
  if (i > 4 || i >= line.size() || line[i] != '[') return false;
  size_t close = line.find(']', i + 1);
  if (close == Line::npos || close + 1 >= line.size() || line[close + 1] != ':') return false;
  Line label = trim_blanks(line.substr(i + 1, close - i - 1));
  Line url = trim_blanks(line.substr(close + 2));
  if (label.empty() || url.empty()) return false;
  ref->label = label;
  ref->url = url;
  return true;
}

// ---------------------------------------------------------------------------
// Converter state

// Indexes built lazily over one inline text; one set per nesting depth so a
// nested call does not disturb its caller's.
struct InlineScratch {
  std::vector<uint32_t> bracket_match;  // for every "[": its "]", or kNoMatch
  std::vector<uint32_t> stack;
  std::vector<std::pair<uint32_t, uint32_t>> tick_runs;  // (length, start), sorted
};
constexpr uint32_t kNoMatch = 0xFFFFFFFFu;

struct MdConverter {
  std::vector<MdReference> refs;
  std::unordered_map<std::string, size_t> ref_by_label;  // lower-cased label
  std::unordered_set<size_t> label_lengths;
  InlineScratch scratch[kMaxInlineDepth + 1];
  TextBuf decoded;
};

const MdReference* find_reference(MdConverter& md, std::string_view label) {
  label = trim_blanks(label);
  if (md.refs.empty() || !md.label_lengths.count(label.size())) return nullptr;
  auto it = md.ref_by_label.find(lower_key(label));
  return it == md.ref_by_label.end() ? nullptr : &md.refs[it->second];
}

// ---------------------------------------------------------------------------
// Inline conversion

// First position at or after a query where `test` holds, remembered so that
// repeated queries from openers that fail do not rescan the same text. The
// tests skip backslash pairs; every query starts right after a byte that is
// not a backslash, so the answer does not depend on where a scan began.
struct ForwardMemo {
  size_t from = kNone;
  size_t found = kNone;
};

struct InlineText {
  const char* s;
  size_t n;
  ForwardMemo star, underscore, star_pair, underscore_pair, tilde_pair, gt, rbracket;
  size_t tick_run_start = kNone, tick_run_end = kNone;
  bool brackets_ready = false, ticks_ready = false;
};

template <class Test>
size_t memo_find(ForwardMemo& memo, const InlineText& t, size_t q, bool skip_escapes, Test test) {
  if (memo.from != kNone && memo.from <= q && (memo.found == kNone || q <= memo.found)) return memo.found;
  size_t j = q;
  size_t found = kNone;
  while (j < t.n) {
    if (skip_escapes && t.s[j] == '\\') {
      j += 2;
      continue;
    }
    if (test(j)) {
      found = j;
      break;
    }
    ++j;
  }
  memo.from = q;
  memo.found = found;
  return found;
}

size_t find_single(InlineText& t, char c, size_t q) {
  ForwardMemo& memo = c == '*' ? t.star : t.underscore;
  return memo_find(memo, t, q, true, [&](size_t j) { return t.s[j] == c; });
}

// "**" and "__" pairs pass over backslash escapes; a "~~" closer does not:
// the first "~~" ends the strike-through, whatever stands before it.
size_t find_pair(InlineText& t, char c, size_t q) {
  ForwardMemo& memo = c == '*' ? t.star_pair : c == '_' ? t.underscore_pair : t.tilde_pair;
  return memo_find(memo, t, q, c != '~', [&](size_t j) { return t.s[j] == c && j + 1 < t.n && t.s[j + 1] == c; });
}

size_t find_byte(ForwardMemo& memo, InlineText& t, char c, size_t q) {
  return memo_find(memo, t, q, false, [&](size_t j) { return t.s[j] == c; });
}

void build_brackets(InlineText& t, InlineScratch& sc) {
  sc.bracket_match.assign(t.n, kNoMatch);
  sc.stack.clear();
  for (size_t j = 0; j < t.n; ++j) {
    char c = t.s[j];
    if (c == '\\') {
      ++j;
    } else if (c == '[') {
      sc.stack.push_back(static_cast<uint32_t>(j));
    } else if (c == ']' && !sc.stack.empty()) {
      sc.bracket_match[sc.stack.back()] = static_cast<uint32_t>(j);
      sc.stack.pop_back();
    }
  }
  t.brackets_ready = true;
}

void build_tick_runs(InlineText& t, InlineScratch& sc) {
  sc.tick_runs.clear();
  for (size_t j = 0; j < t.n;) {
    if (t.s[j] != '`') {
      ++j;
      continue;
    }
    size_t k = j;
    while (k < t.n && t.s[k] == '`') ++k;
    sc.tick_runs.emplace_back(static_cast<uint32_t>(k - j), static_cast<uint32_t>(j));
    j = k;
  }
  std::sort(sc.tick_runs.begin(), sc.tick_runs.end());
  t.ticks_ready = true;
}

// Start of the first whole run of exactly `len` backticks at or after `from`.
size_t find_tick_run(const InlineScratch& sc, size_t len, size_t from) {
  auto key = std::make_pair(static_cast<uint32_t>(len), static_cast<uint32_t>(from));
  auto it = std::lower_bound(sc.tick_runs.begin(), sc.tick_runs.end(), key);
  if (it == sc.tick_runs.end() || it->first != len) return kNone;
  return it->second;
}

// Bytes that start something in inline text.
struct InlineTable {
  bool special[256];
  InlineTable() {
    std::memset(special, 0, sizeof special);
    for (const char* p = "\\`*_~[!<&{|}"; *p; ++p) special[static_cast<unsigned char>(*p)] = true;
  }
};
const InlineTable kInline;

void md_inline(MdConverter& md, ConvOut* out, const char* s, size_t n, int depth);

// One escaped character written as text; a "<" that came from an escape or
// a character reference is guarded.
void write_text_char(ConvOut* out, char c) { conv_text(out, &c, 1, true); }

// The text of an image: markup characters dropped, escapes resolved.
void write_image_text(ConvOut* out, const char* s, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    char c = s[j];
    if (c == '\\') {
      if (j + 1 < n) ++j;
      conv_text(out, s + j, 1, false);
    } else if (c == '*' || c == '_' || c == '`' || c == '~' || c == '[' || c == ']' ||
               (c == '!' && j + 1 < n && s[j + 1] == '[')) {
      continue;
    } else {
      conv_text(out, &c, 1, false);
    }
  }
}

// Reads "(" destination ")" starting at the "(" at `p`. On success `dest`
// holds the destination with escapes resolved and `end` the position after
// ")".
bool read_destination(InlineText& t, size_t p, std::string* dest, size_t* end) {
  const char* s = t.s;
  size_t n = t.n;
  size_t i = p + 1;
  while (i < n && is_blank(s[i])) ++i;
  dest->clear();
  if (i < n && s[i] == '<') {
    size_t gt = find_byte(t.gt, t, '>', i + 1);
    if (gt == kNone) return false;
    dest->assign(s + i + 1, gt - i - 1);
    i = gt + 1;
  } else {
    // Find the end first; the destination is built only for a link.
    size_t start = i;
    int parens = 0;
    while (i < n) {
      char c = s[i];
      if (is_blank(c)) break;
      if (c == '\\' && i + 1 < n) {
        i += 2;
        continue;
      }
      if (c == '(') {
        if (++parens > kMaxDestinationParens) return false;
      } else if (c == ')') {
        if (parens == 0) break;
        --parens;
      }
      ++i;
    }
    if (i >= n || s[i] != ')') return false;
    for (size_t k = start; k < i; ++k) {
      if (s[k] == '\\' && k + 1 < i) ++k;
      dest->push_back(s[k]);
    }
  }
  if (i >= n || s[i] != ')') return false;
  *end = i + 1;
  return true;
}

// A link or image whose "[" is at `b`. Returns the position after it, or
// kNone when there is none here.
size_t convert_link(MdConverter& md, ConvOut* out, InlineText& t, size_t b, bool image, int depth) {
  InlineScratch& sc = md.scratch[depth];
  if (!t.brackets_ready) build_brackets(t, sc);
  uint32_t m = sc.bracket_match[b];
  if (m == kNoMatch) return kNone;
  const char* s = t.s;
  size_t after = m + 1;
  std::string_view inner(s + b + 1, m - b - 1);
  std::string dest;
  size_t end;
  if (after < t.n && s[after] == '(') {
    if (!read_destination(t, after, &dest, &end)) return kNone;
  } else {
    std::string_view label = inner;
    end = after;
    if (after < t.n && s[after] == '[') {
      size_t close = find_byte(t.rbracket, t, ']', after + 1);
      if (close == kNone) return kNone;
      if (close > after + 1) label = std::string_view(s + after + 1, close - after - 1);
      end = close + 1;
    }
    const MdReference* ref = find_reference(md, label);
    if (!ref) return kNone;
    dest.assign(ref->url);
  }
  if (image) {
    conv_raw(out, "{img:");
    conv_raw(out, dest.data(), dest.size());
    conv_raw(out, "|");
    write_image_text(out, inner.data(), inner.size());
    conv_raw(out, "}");
  } else {
    conv_raw(out, conv_is_url_address(dest.data(), dest.size()) ? "{url:" : "{link:");
    conv_raw(out, dest.data(), dest.size());
    conv_raw(out, "|");
    md_inline(md, out, inner.data(), inner.size(), depth + 1);
    conv_raw(out, "}");
  }
  return end;
}

void md_inline(MdConverter& md, ConvOut* out, const char* s, size_t n, int depth) {
  if (n == 0) return;
  if (depth > kMaxInlineDepth) {
    conv_text(out, s, n, false);
    return;
  }
  InlineText t;
  t.s = s;
  t.n = n;
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kInline.special[c]) {
      ++i;
      continue;
    }
    conv_raw(out, s + run, i - run);
    size_t next = i + 1;
    switch (c) {
      case '\\':
        if (i + 1 < n) {
          write_text_char(out, s[i + 1]);
          next = i + 2;
        } else {
          conv_raw(out, "\\\\");
        }
        break;
      case '`': {
        if (!(t.tick_run_start != kNone && i >= t.tick_run_start && i < t.tick_run_end)) {
          size_t k = i;
          while (k < n && s[k] == '`') ++k;
          t.tick_run_start = i;
          t.tick_run_end = k;
        }
        size_t len = t.tick_run_end - i;
        if (!t.ticks_ready) build_tick_runs(t, md.scratch[depth]);
        size_t close = find_tick_run(md.scratch[depth], len, t.tick_run_end);
        if (close == kNone) {
          conv_char(out, '`');
          break;
        }
        const char* content = s + t.tick_run_end;
        size_t clen = close - t.tick_run_end;
        if (clen > 1 && content[0] == ' ' && content[clen - 1] == ' ') {
          ++content;
          clen -= 2;
        }
        conv_raw(out, "{code}");
        conv_raw(out, content, clen);
        conv_raw(out, "{/code}");
        next = close + len;
        break;
      }
      case '*':
      case '_': {
        char ch = static_cast<char>(c);
        if (i + 1 < n && s[i + 1] == ch) {
          size_t close = find_pair(t, ch, i + 2);
          if (close != kNone && close > i + 2) {
            conv_raw(out, "{b}");
            md_inline(md, out, s + i + 2, close - i - 2, depth + 1);
            conv_raw(out, "{/b}");
            next = close + 2;
          } else {
            conv_char(out, ch);
          }
          break;
        }
        bool can_open = ch == '*' || i == 0 || !ascii_is_alnum(static_cast<unsigned char>(s[i - 1]));
        size_t close = can_open ? find_single(t, ch, i + 1) : kNone;
        if (close != kNone && ch == '_' && close + 1 < n && ascii_is_alnum(static_cast<unsigned char>(s[close + 1]))) {
          close = kNone;
        }
        if (close == kNone) {
          conv_char(out, ch);
          break;
        }
        conv_raw(out, "{i}");
        md_inline(md, out, s + i + 1, close - i - 1, depth + 1);
        conv_raw(out, "{/i}");
        next = close + 1;
        break;
      }
      case '~': {
        size_t close = kNone;
        if (i + 1 < n && s[i + 1] == '~') {
          close = find_pair(t, '~', i + 2);
          if (close == i + 2) close = find_pair(t, '~', i + 3);
        }
        if (close == kNone) {
          conv_char(out, '~');
          break;
        }
        conv_raw(out, "{s}");
        md_inline(md, out, s + i + 2, close - i - 2, depth + 1);
        conv_raw(out, "{/s}");
        next = close + 2;
        break;
      }
      case '[': {
        size_t end = convert_link(md, out, t, i, false, depth);
        if (end == kNone) {
          conv_char(out, '[');
        } else {
          next = end;
        }
        break;
      }
      case '!': {
        size_t end = i + 1 < n && s[i + 1] == '[' ? convert_link(md, out, t, i + 1, true, depth) : kNone;
        if (end == kNone) {
          conv_char(out, '!');
        } else {
          next = end;
        }
        break;
      }
      case '<': {
        size_t gt = kNone;
        if (conv_is_url_address(s + i + 1, n - i - 1)) gt = find_byte(t.gt, t, '>', i + 1);
        if (gt == kNone) {
          conv_char(out, '<');
          break;
        }
        Line address = trim_blanks(Line(s + i + 1, gt - i - 1));
        conv_raw(out, "{url:");
        conv_raw(out, address.data(), address.size());
        conv_raw(out, "|");
        conv_text(out, address.data(), address.size(), false);
        conv_raw(out, "}");
        next = gt + 1;
        break;
      }
      case '&': {
        size_t limit = std::min<size_t>(kEntityWindow, n - i - 1);
        const void* semi = std::memchr(s + i + 1, ';', limit);
        bool decoded = false;
        if (semi) {
          size_t end = static_cast<size_t>(static_cast<const char*>(semi) - s) + 1;
          md.decoded.length = 0;
          if (html_decode_entities(s + i, end - i, &md.decoded)) {
            conv_text(out, md.decoded.data, md.decoded.length, true);
            decoded = true;
            next = end;
          }
        }
        if (!decoded) conv_char(out, '&');
        break;
      }
      default: {  // "{", "|", "}"
        char pair[2] = {'\\', static_cast<char>(c)};
        conv_raw(out, pair, 2);
        break;
      }
    }
    i = next;
    run = next;
  }
  conv_raw(out, s + run, n - run);
}

// ---------------------------------------------------------------------------
// Blocks

void md_blocks(MdConverter& md, ConvOut* out, const Line* lines, size_t count, int quote_depth);

// Converts one line of paragraph-like text and keeps it from being read as a
// block marker or a directive.
void write_text_line(MdConverter& md, ConvOut* out, Line text, bool at_sign) {
  size_t start = out->buf.length;
  md_inline(md, out, text.data(), text.size(), 0);
  conv_protect_line_start(out, start, at_sign);
}

void write_code(ConvOut* out, Line word, const Line* lines, size_t count) {
  conv_block_separate(out);
  conv_raw(out, "::code");
  if (!word.empty()) {
    conv_raw(out, " ");
    conv_raw(out, word.data(), word.size());
  }
  conv_raw(out, "\n");
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) conv_raw(out, "\n");
    conv_raw(out, lines[k].data(), lines[k].size());
  }
  conv_raw(out, "\n::end\n");
}

// A heading's text: the line after the "#" run, without the closing runs of
// "#" that stand alone or follow a blank ("# C#" keeps its "#", "# T ## ##"
// loses both runs).
Line atx_text(Line line, size_t text_start) {
  Line text = trim_blanks(line.substr(text_start));
  for (;;) {
    size_t k = text.size();
    while (k > 0 && text[k - 1] == '#') --k;
    if (k == text.size() || (k > 0 && !is_blank(text[k - 1]))) return text;
    text = trim_blanks(text.substr(0, k));
  }
}

void write_heading(MdConverter& md, ConvOut* out, size_t level, Line text) {
  conv_block_separate(out);
  if (level < 2) level = 2;
  static const char colons[] = "::::::";
  conv_raw(out, colons, level);
  conv_raw(out, " ");
  md_inline(md, out, text.data(), text.size(), 0);
  conv_raw(out, "\n");
}

// Cells of a table row: outer blanks and one "|" at each end dropped, split
// at "|" outside code spans, "\|" kept as a "|" in the cell.
void split_row(Line line, std::vector<std::string>* cells) {
  cells->clear();
  Line s = trim_blanks(line);
  if (!s.empty() && s.front() == '|') s.remove_prefix(1);
  // A final "\|" is an escaped bar, not the row's closing one.
  if (!s.empty() && s.back() == '|' && !(s.size() >= 2 && s[s.size() - 2] == '\\')) s.remove_suffix(1);
  s = trim_blanks(s);
  std::string cell;
  bool in_code = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      cell.push_back('|');
      ++i;
    } else if (c == '`') {
      in_code = !in_code;
      cell.push_back(c);
    } else if (c == '|' && !in_code) {
      cells->emplace_back(trim_blanks(cell));
      cell.clear();
    } else {
      cell.push_back(c);
    }
  }
  cells->emplace_back(trim_blanks(cell));
}

size_t convert_table(MdConverter& md, ConvOut* out, const Line* lines, size_t count) {
  conv_block_separate(out);
  conv_raw(out, "::table\n");
  std::vector<std::string> cells;
  size_t i = 0;
  for (; i < count && !lines[i].empty() && has_bar(lines[i]); ++i) {
    split_row(lines[i], &cells);
    bool delimiter = delimiter_row(lines[i]);
    conv_raw(out, "|");
    for (const std::string& cell : cells) {
      conv_raw(out, " ");
      if (delimiter) {
        conv_raw(out, cell.data(), cell.size());
      } else {
        md_inline(md, out, cell.data(), cell.size(), 0);
      }
      conv_raw(out, " |");
    }
    conv_raw(out, "\n");
  }
  conv_raw(out, "::end\n");
  return i;
}

size_t convert_quote(MdConverter& md, ConvOut* out, const Line* lines, size_t count, int quote_depth) {
  std::vector<Line> inner;
  size_t i = 0;
  for (; i < count && quote_line(lines[i]); ++i) {
    Line l = lines[i].substr(leading_spaces(lines[i]) + 1);
    if (!l.empty() && l[0] == ' ') l.remove_prefix(1);
    inner.push_back(l);
  }
  ConvOut sub;
  conv_init(&sub);
  md_blocks(md, &sub, inner.data(), inner.size(), quote_depth + 1);
  conv_trim_end(&sub, " \n");
  conv_block_separate(out);
  if (sub.buf.length == 0) {
    conv_raw(out, "::>\n");
  } else {
    Line rest(sub.buf.data, sub.buf.length);
    while (true) {
      size_t lf = rest.find('\n');
      Line l = rest.substr(0, lf);
      conv_raw(out, "::> ");
      conv_raw(out, l.data(), l.size());
      conv_raw(out, "\n");
      if (lf == Line::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  conv_free(&sub);
  return i;
}

size_t convert_list(MdConverter& md, ConvOut* out, const Line* lines, size_t count) {
  conv_block_separate(out);
  size_t i = 0;
  for (; i < count; ++i) {
    Line line = lines[i];
    ListMarker m;
    if (list_item(line, &m)) {
      size_t level = std::min<size_t>(m.indent / 2 + 1, 6);
      conv_raw(out, "::");
      for (size_t k = 0; k < level; ++k) conv_raw(out, m.ordered ? "#" : "*");
      conv_raw(out, " ");
      md_inline(md, out, line.data() + m.text, line.size() - m.text, 0);
      conv_raw(out, "\n");
      continue;
    }
    size_t text = leading_spaces(line);
    if (text < 2 || skip_blanks(line, text) >= line.size()) break;
    conv_raw(out, "  ");
    // Only the leading spaces are the indent. A continuation that began
    // with "::" would end the list when read back.
    write_text_line(md, out, line.substr(text), false);
    conv_raw(out, "\n");
  }
  return i;
}

bool setext_underline(Line line) {
  size_t i = leading_spaces(line);
  if (i >= line.size() || (line[i] != '=' && line[i] != '-')) return false;
  char c = line[i];
  while (i < line.size() && line[i] == c) ++i;
  return skip_blanks(line, i) == line.size();
}

bool ends_paragraph(Line line, int quote_depth) {
  if (line.empty()) return true;
  if (fence_start(line, nullptr, nullptr, nullptr)) return true;
  if (atx_start(line, nullptr, nullptr)) return true;
  if (thematic_break(line)) return true;
  if (quote_depth < kMaxQuoteDepth && quote_line(line)) return true;
  return list_item(line, nullptr);
}

size_t convert_paragraph(MdConverter& md, ConvOut* out, const Line* lines, size_t count, int quote_depth) {
  size_t taken = 1;
  while (taken < count && !ends_paragraph(lines[taken], quote_depth)) ++taken;
  conv_block_separate(out);
  for (size_t k = 0; k < taken; ++k) {
    Line line = lines[k];
    bool hard = line.size() >= 2 && line.substr(line.size() - 2) == "  ";
    if (hard) line.remove_suffix(2);
    write_text_line(md, out, line, true);
    if (hard && k + 1 < taken) conv_raw(out, "{br}");
    conv_raw(out, "\n");
  }
  return taken;
}

void md_blocks(MdConverter& md, ConvOut* out, const Line* lines, size_t count, int quote_depth) {
  size_t i = 0;
  while (i < count) {
    Line line = lines[i];
    if (line.empty()) {
      ++i;
      continue;
    }
    char fence_char;
    size_t run_len, run_end;
    if (fence_start(line, &fence_char, &run_len, &run_end)) {
      size_t w = skip_blanks(line, run_end);
      size_t we = w;
      while (we < line.size() && !is_blank(line[we])) ++we;
      Line word = line.substr(w, we - w);
      size_t k = i + 1;
      while (k < count) {
        char c2;
        size_t len2;
        if (fence_start(lines[k], &c2, &len2, nullptr) && c2 == fence_char && len2 >= run_len) break;
        ++k;
      }
      write_code(out, word, lines + i + 1, k - i - 1);
      i = k < count ? k + 1 : k;
      continue;
    }
    size_t level, text_start;
    if (atx_start(line, &level, &text_start)) {
      write_heading(md, out, level, atx_text(line, text_start));
      ++i;
      continue;
    }
    if (has_bar(line) && i + 1 < count && has_bar(lines[i + 1]) && delimiter_row(lines[i + 1])) {
      i += convert_table(md, out, lines + i, count - i);
      continue;
    }
    if (thematic_break(line)) {
      conv_block_separate(out);
      conv_raw(out, "::---\n");
      ++i;
      continue;
    }
    if (quote_depth < kMaxQuoteDepth && quote_line(line)) {
      i += convert_quote(md, out, lines + i, count - i, quote_depth);
      continue;
    }
    if (list_item(line, nullptr)) {
      i += convert_list(md, out, lines + i, count - i);
      continue;
    }
    if (line.size() >= 4 && line.substr(0, 4) == "    ") {
      std::vector<Line> code;
      size_t k = i;
      while (k < count && (lines[k].empty() || lines[k].substr(0, 4) == "    ")) {
        if (!lines[k].empty()) code.push_back(lines[k]);
        ++k;
      }
      conv_block_separate(out);
      conv_raw(out, "::code\n");
      for (Line l : code) {
        conv_raw(out, l.data() + 4, l.size() - 4);
        conv_raw(out, "\n");
      }
      conv_raw(out, "::end\n");
      i = k;
      continue;
    }
    if (i + 1 < count && setext_underline(lines[i + 1])) {
      write_heading(md, out, 2, line);
      i += 2;
      continue;
    }
    i += convert_paragraph(md, out, lines + i, count - i, quote_depth);
  }
}

}  // namespace

char* md_to_source(Arena& arena, const char* text, size_t length) {
  while (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    length -= 3;
  }
  char* copy = static_cast<char*>(arena_alloc(arena, length + 1));
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '\r') {
      copy[n++] = '\n';
      if (i + 1 < length && text[i + 1] == '\n') ++i;
    } else if (c != '\0') {
      copy[n++] = c;
    }
  }

  MdConverter md;
  md.refs.reserve(16);
  textbuf_init(&md.decoded);
  std::vector<Line> lines;
  size_t start = 0;
  while (true) {
    const void* lf = std::memchr(copy + start, '\n', n - start);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - copy) : n;
    Line line(copy + start, end - start);
    MdReference ref;
    if (reference_definition(line, &ref)) {
      std::string key = lower_key(ref.label);
      md.ref_by_label.emplace(std::move(key), md.refs.size());
      md.label_lengths.insert(ref.label.size());
      md.refs.push_back(ref);
    } else {
      lines.push_back(line);
    }
    if (!lf) break;
    start = end + 1;
  }

  ConvOut out;
  conv_init(&out);
  md_blocks(md, &out, lines.data(), lines.size(), 0);
  textbuf_free(&md.decoded);
  return conv_finish(arena, &out);
}

}  // namespace tovelmark
