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
#include "sanitize/sanitize.h"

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

// A label as references are matched: ASCII case ignored, and a run of
// white space (a label may wrap onto the next line) read as one space.
std::string lower_key(std::string_view s) {
  std::string key;
  key.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\x01') {
      space = !key.empty();
      continue;
    }
    if (space) key.push_back(' ');
    space = false;
    key.push_back(static_cast<char>(ascii_to_lower(static_cast<unsigned char>(c))));
  }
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
// The address may stand on the next line (`next`, or null when there is
// none); *used_next then says so.
bool reference_definition(Line line, const Line* next, MdReference* ref, bool* used_next) {
  *used_next = false;
  size_t i = leading_spaces(line);
  if (i > 4 || i >= line.size() || line[i] != '[') return false;
  size_t close = line.find(']', i + 1);
  if (close == Line::npos || close + 1 >= line.size() || line[close + 1] != ':') return false;
  Line label = trim_blanks(line.substr(i + 1, close - i - 1));
  Line url = trim_blanks(line.substr(close + 2));
  if (url.empty() && next && !label.empty() && label[0] != '^') {
    url = trim_blanks(*next);
    *used_next = !url.empty();
  }
  // "[^1]: text" is a footnote, kept as text.
  if (label.empty() || url.empty() || label[0] == '^') return false;
  // The address is the first word ("<...>" when it holds spaces); a title
  // after it is not shown.
  if (url[0] == '<' && url.find('>') != Line::npos) {
    url = url.substr(1, url.find('>') - 1);
  } else {
    size_t end = 0;
    while (end < url.size() && !is_blank(url[end])) ++end;
    url = url.substr(0, end);
  }
  ref->label = label;
  ref->url = url;
  return true;
}

// "[^label]: text" after small indent: a footnote definition. `text` is
// where its text begins.
bool footnote_definition(Line line, Line* label, size_t* text) {
  size_t i = leading_spaces(line);
  if (i > 3 || line.size() < i + 4 || line[i] != '[' || line[i + 1] != '^') return false;
  size_t close = line.find(']', i + 2);
  if (close == Line::npos || close == i + 2 || close + 1 >= line.size() || line[close + 1] != ':') return false;
  *label = line.substr(i + 2, close - i - 2);
  *text = skip_blanks(line, close + 2);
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
  std::unordered_set<std::string> footnotes;  // lower-cased labels
  InlineScratch scratch[kMaxInlineDepth + 1];
  TextBuf decoded;
  TextBuf tag;  // a raw tag as the sanitizer writes it
  // A paragraph's joined text and its conversion, reused from paragraph to
  // paragraph (a paragraph inside a list item's text is converted while no
  // other is).
  std::string para_text;
  ConvOut para_out;
};

const MdReference* find_reference(MdConverter& md, std::string_view label) {
  if (md.refs.empty()) return nullptr;
  std::string key = lower_key(label);
  if (!md.label_lengths.count(key.size())) return nullptr;
  auto it = md.ref_by_label.find(key);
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
  size_t delim_run_start = kNone, delim_run_end = kNone;
  bool brackets_ready = false, ticks_ready = false;
  TagScanMemo tags{};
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

// White space as emphasis sees it: the line break and the hard-break mark
// of a paragraph count.
bool md_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\x01' || c == '\r'; }
bool md_punct(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x80 && !ascii_is_alnum(u) && !md_space(c) && u > ' ';
}

// Whether the run of `len` delimiters at `i` may open (left-flanking) or
// close (right-flanking) emphasis: "a * b" does neither.
bool left_flanking(const InlineText& t, size_t i, size_t len) {
  char next = i + len < t.n ? t.s[i + len] : ' ';
  char prev = i > 0 ? t.s[i - 1] : ' ';
  return !md_space(next) && (!md_punct(next) || md_space(prev) || md_punct(prev));
}
bool right_flanking(const InlineText& t, size_t i, size_t len) {
  char next = i + len < t.n ? t.s[i + len] : ' ';
  char prev = i > 0 ? t.s[i - 1] : ' ';
  return !md_space(prev) && (!md_punct(prev) || md_space(next) || md_punct(next));
}

// A closing single delimiter: right-flanking and not part of a pair, which
// closes strong emphasis of its own.
size_t find_single(InlineText& t, char c, size_t q) {
  ForwardMemo& memo = c == '*' ? t.star : t.underscore;
  return memo_find(memo, t, q, true, [&](size_t j) {
    return t.s[j] == c && !(j + 1 < t.n && t.s[j + 1] == c) && !(j > 0 && t.s[j - 1] == c) && right_flanking(t, j, 1);
  });
}

// "**" and "__" pairs pass over backslash escapes and must be able to close;
// a "~~" closer does not: the first "~~" ends the strike-through, whatever
// stands before it.
size_t find_pair(InlineText& t, char c, size_t q) {
  ForwardMemo& memo = c == '*' ? t.star_pair : c == '_' ? t.underscore_pair : t.tilde_pair;
  return memo_find(memo, t, q, c != '~', [&](size_t j) {
    return t.s[j] == c && j + 1 < t.n && t.s[j + 1] == c && (c == '~' || right_flanking(t, j, 2));
  });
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
// Built by the compiler: nothing to do at start-up.
struct InlineTable {
  bool special[256] = {};
  constexpr InlineTable() {
    for (const char* p = "\\`*_~[!<&{|}\x01"; *p; ++p) special[static_cast<unsigned char>(*p)] = true;
  }
};
constexpr InlineTable kInline;

void md_inline(MdConverter& md, ConvOut* out, const char* s, size_t n, int depth);

// One escaped character written as text; a "<" that came from an escape or
// a character reference is guarded.
void write_text_char(ConvOut* out, char c) { conv_text(out, &c, 1, true); }

// The text of an image: markup characters dropped, escapes resolved, line
// breaks as spaces.
std::string image_text(const char* s, size_t n) {
  std::string alt;
  for (size_t j = 0; j < n; ++j) {
    char c = s[j];
    if (c == '\\') {
      if (j + 1 < n) ++j;
      alt.push_back(s[j]);
    } else if (c == '*' || c == '_' || c == '`' || c == '~' || c == '[' || c == ']' ||
               (c == '!' && j + 1 < n && s[j + 1] == '[')) {
      continue;
    } else {
      alt.push_back(c == '\n' || c == '\x01' ? ' ' : c);
    }
  }
  return alt;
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
    if (i >= n) return false;
    for (size_t k = start; k < i; ++k) {
      if (s[k] == '\\' && k + 1 < i) ++k;
      dest->push_back(s[k]);
    }
  }
  // An optional title in quotes or parentheses; it is not shown.
  size_t k = i;
  while (k < n && md_space(s[k])) ++k;
  if (k < n && k > i && (s[k] == '"' || s[k] == '\'' || s[k] == '(')) {
    char close = s[k] == '(' ? ')' : s[k];
    size_t j = k + 1;
    while (j < n && s[j] != close) j += s[j] == '\\' ? 2 : 1;
    if (j >= n) return false;
    i = j + 1;
    while (i < n && md_space(s[i])) ++i;
  } else {
    i = k;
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
    // "[^1]": a footnote reference, written as its raised label.
    if (!image && end == after && inner.size() > 1 && inner[0] == '^' &&
        md.footnotes.count(lower_key(trim_blanks(inner.substr(1))))) {
      conv_raw(out, "{sup}");
      conv_text(out, inner.data() + 1, inner.size() - 1, true);
      conv_raw(out, "{/sup}");
      return end;
    }
    const MdReference* ref = find_reference(md, label);
    if (!ref) return kNone;
    dest.assign(ref->url);
  }
  if (image) {
    std::string alt = image_text(inner.data(), inner.size());
    conv_image(out, dest.data(), dest.size(), alt.data(), alt.size());
  } else {
    LinkForm form = conv_link_open(out, dest.data(), dest.size());
    md_inline(md, out, inner.data(), inner.size(), depth + 1);
    conv_link_close(out, form);
  }
  return end;
}

// An autolink ("<https://x>", "<jane@example.org>") or a raw HTML tag at
// the "<" at `i`; the position after it, or kNone. Tags go through as the
// sanitizer writes them; comments and tags it would drop leave nothing.
size_t convert_angle(MdConverter& md, ConvOut* out, InlineText& t, size_t i) {
  const char* s = t.s;
  size_t n = t.n;
  size_t j = i + 1;
  // A scheme of two to 32 characters, ":", no blanks or "<".
  if (j < n && ascii_is_alpha(static_cast<unsigned char>(s[j]))) {
    size_t k = j + 1;
    while (k < n && k - j < 33 &&
           (ascii_is_alnum(static_cast<unsigned char>(s[k])) || s[k] == '+' || s[k] == '.' || s[k] == '-'))
      ++k;
    if (k < n && s[k] == ':' && k - j >= 2) {
      size_t e = k + 1;
      while (e < n && s[e] != '>' && s[e] != '<' && static_cast<unsigned char>(s[e]) > ' ') ++e;
      if (e < n && s[e] == '>') {
        LinkForm form = conv_link_open(out, s + j, e - j);
        conv_text(out, s + j, e - j, true);
        conv_link_close(out, form);
        return e + 1;
      }
    }
    // An e-mail address.
    size_t e = j;
    size_t at = kNone;
    while (e < n && s[e] != '>' && static_cast<unsigned char>(s[e]) > ' ' && s[e] != '<') {
      if (s[e] == '@') at = at == kNone ? e : kNone - 1;
      ++e;
    }
    if (e < n && s[e] == '>' && at != kNone && at != kNone - 1 && at > j && e > at + 1 &&
        std::memchr(s + at, '.', e - at)) {
      std::string mailto = "mailto:" + std::string(s + j, e - j);
      LinkForm form = conv_link_open(out, mailto.data(), mailto.size());
      conv_text(out, s + j, e - j, true);
      conv_link_close(out, form);
      return e + 1;
    }
  }
  size_t consumed = 0;
  TagShape shape;
  char name[64];
  bool self_closing;
  md.tag.length = 0;
  TagOutcome outcome =
      read_inline_tag(s + i, n - i, &md.tag, &consumed, &shape, name, sizeof name, &self_closing, &t.tags);
  if (outcome == TAG_NOT_A_TAG || consumed == 0) return kNone;
  if (outcome == TAG_WRITTEN) {
    // On one line: a tag must not carry a line start into the paragraph.
    for (size_t k = 0; k < md.tag.length; ++k) {
      if (md.tag.data[k] == '\n' || md.tag.data[k] == '\r') md.tag.data[k] = ' ';
    }
    conv_raw(out, md.tag.data, md.tag.length);
  }
  return i + consumed;
}

// A code span at the backtick at `i`; the position after what was written.
size_t convert_code_span(MdConverter& md, ConvOut* out, InlineText& t, size_t i, int depth) {
  const char* s = t.s;
  size_t n = t.n;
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
    return i + 1;
  }
  std::string code(s + t.tick_run_end, close - t.tick_run_end);
  for (char& ch : code) {
    if (ch == '\n' || ch == '\x01') ch = ' ';
  }
  if (code.size() > 1 && code.front() == ' ' && code.back() == ' ' &&
      code.find_first_not_of(' ') != std::string::npos) {
    code = code.substr(1, code.size() - 2);
  }
  conv_code_span(out, code.data(), code.size());
  return close + len;
}

// Strong or emphasis (or both) at the "*" or "_" at `i`; the position after
// what was written.
size_t convert_emphasis(MdConverter& md, ConvOut* out, InlineText& t, size_t i, int depth) {
  const char* s = t.s;
  size_t n = t.n;
  char ch = s[i];
  // The end of the delimiter run is remembered, so a long run is measured
  // once and not again from each of its characters.
  if (!(t.delim_run_start != kNone && i >= t.delim_run_start && i < t.delim_run_end && s[t.delim_run_start] == ch)) {
    size_t k = i;
    while (k < n && s[k] == ch) ++k;
    t.delim_run_start = i;
    t.delim_run_end = k;
  }
  size_t delims = t.delim_run_end - i;
  if (delims >= 3 && left_flanking(t, i, delims)) {
    // "***x***": strong and emphasis together.
    size_t close = find_pair(t, ch, i + 3);
    if (close != kNone && close > i + 3 && close + 2 < n && s[close + 2] == ch) {
      conv_raw(out, "{b}{i}");
      md_inline(md, out, s + i + 3, close - i - 3, depth + 1);
      conv_raw(out, "{/i}{/b}");
      return close + 3;
    }
  }
  if (i + 1 < n && s[i + 1] == ch) {
    size_t close = left_flanking(t, i, 2) ? find_pair(t, ch, i + 2) : kNone;
    if (close == kNone || close <= i + 2) {
      conv_char(out, ch);
      return i + 1;
    }
    conv_raw(out, "{b}");
    md_inline(md, out, s + i + 2, close - i - 2, depth + 1);
    conv_raw(out, "{/b}");
    return close + 2;
  }
  bool can_open =
      left_flanking(t, i, 1) && (ch == '*' || i == 0 || !ascii_is_alnum(static_cast<unsigned char>(s[i - 1])));
  size_t close = can_open ? find_single(t, ch, i + 1) : kNone;
  if (close != kNone && ch == '_' && close + 1 < n && ascii_is_alnum(static_cast<unsigned char>(s[close + 1]))) {
    close = kNone;
  }
  if (close == kNone) {
    conv_char(out, ch);
    return i + 1;
  }
  conv_raw(out, "{i}");
  md_inline(md, out, s + i + 1, close - i - 1, depth + 1);
  conv_raw(out, "{/i}");
  return close + 1;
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
        // Only ASCII punctuation can be escaped; "C:\Windows" keeps its
        // backslash.
        if (i + 1 < n && md_punct(s[i + 1])) {
          write_text_char(out, s[i + 1]);
          next = i + 2;
        } else {
          conv_raw(out, "\\\\");
        }
        break;
      case '\x01':  // a hard line break of the paragraph
        conv_raw(out, "{br}");
        break;
      case '`':
        next = convert_code_span(md, out, t, i, depth);
        break;
      case '*':
      case '_':
        next = convert_emphasis(md, out, t, i, depth);
        break;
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
        size_t end = convert_angle(md, out, t, i);
        if (end == kNone) {
          conv_char(out, '<');
        } else {
          next = end;
        }
        break;
      }
      case '&': {
        md.decoded.length = 0;
        size_t used = conv_decode_reference(s + i, n - i, REF_MARKDOWN, &md.decoded);
        if (used == 0) {
          conv_char(out, '&');
        } else {
          conv_text(out, md.decoded.data, md.decoded.length, true);
          next = i + used;
        }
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

bool setext_underline(Line line) {
  size_t i = leading_spaces(line);
  if (i >= line.size() || (line[i] != '=' && line[i] != '-')) return false;
  char c = line[i];
  while (i < line.size() && line[i] == c) ++i;
  return skip_blanks(line, i) == line.size();
}

// Block-level elements that start an HTML block in Markdown.
bool html_block_name(std::string_view name) {
  static const char* const names[] = {
      "address",  "article",    "aside",  "base",    "basefont", "blockquote", "body",     "caption",  "center",
      "col",      "colgroup",   "dd",     "details", "dialog",   "dir",        "div",      "dl",       "dt",
      "fieldset", "figcaption", "figure", "footer",  "form",     "frame",      "frameset", "h1",       "h2",
      "h3",       "h4",         "h5",     "h6",      "head",     "header",     "hr",       "html",     "iframe",
      "legend",   "li",         "link",   "main",    "menu",     "menuitem",   "nav",      "noframes", "ol",
      "optgroup", "option",     "p",      "param",   "search",   "section",    "summary",  "table",    "tbody",
      "td",       "tfoot",      "th",     "thead",   "title",    "tr",         "track",    "ul"};
  for (const char* n : names) {
    if (std::strlen(n) == name.size() && text_ncompare_nocase(n, name.data(), name.size()) == 0) return true;
  }
  return false;
}

// The kind of HTML block a line starts, as Markdown reads it: 1 raw text
// (script, pre, style, textarea: to their end tag), 2 comment, 3 processing
// instruction, 4 declaration, 5 CDATA, 6 block element (to a blank line),
// 7 any other tag alone on its line (to a blank line; it cannot interrupt a
// paragraph); 0 none.
int html_block_kind(Line line) {
  size_t i = leading_spaces(line);
  if (i > 3 || i + 1 >= line.size() || line[i] != '<') return 0;
  Line rest = line.substr(i + 1);
  auto starts = [&](const char* w) {
    size_t k = std::strlen(w);
    return rest.size() >= k && text_ncompare_nocase(rest.data(), w, k) == 0;
  };
  for (const char* w : {"script", "pre", "style", "textarea"}) {
    size_t k = std::strlen(w);
    if (starts(w) && (rest.size() == k || rest[k] == '>' || is_blank(rest[k]))) return 1;
  }
  if (starts("!--")) return 2;
  if (starts("?")) return 3;
  if (starts("![CDATA[")) return 5;
  if (rest[0] == '!' && rest.size() > 1 && ascii_is_alpha(static_cast<unsigned char>(rest[1]))) return 4;
  size_t j = rest[0] == '/' ? 1 : 0;
  size_t k = j;
  while (k < rest.size() && (ascii_is_alnum(static_cast<unsigned char>(rest[k])) || rest[k] == '-')) ++k;
  if (k == j || !ascii_is_alpha(static_cast<unsigned char>(rest[j]))) return 0;
  bool ends_name = k == rest.size() || rest[k] == '>' || is_blank(rest[k]) ||
                   (rest[k] == '/' && k + 1 < rest.size() && rest[k + 1] == '>');
  if (!ends_name) return 0;
  if (html_block_name(rest.substr(j, k - j))) return 6;
  // A whole tag and nothing after it.
  Line t = trim_blanks(rest);
  return !t.empty() && t.back() == '>' && t.find('<') == Line::npos ? 7 : 0;
}

bool contains_nocase(Line line, const char* what) {
  size_t k = std::strlen(what);
  for (size_t i = 0; i + k <= line.size(); ++i) {
    if (text_ncompare_nocase(line.data() + i, what, k) == 0) return true;
  }
  return false;
}

// An HTML block passes through as HTML in an "::html" block, which the
// sanitizer judges when the page is rendered.
size_t convert_html_block(ConvOut* out, const Line* lines, size_t count, int kind) {
  size_t k = 1;
  const char* end_mark = nullptr;
  if (kind == 1) {
    for (const char* w : {"</script>", "</pre>", "</style>", "</textarea>"}) {
      if (contains_nocase(lines[0], w)) end_mark = "";
    }
    Line l = trim_blanks(lines[0]);
    if (!end_mark) {
      if (text_ncompare_nocase(l.data() + 1, "script", 6) == 0)
        end_mark = "</script>";
      else if (text_ncompare_nocase(l.data() + 1, "pre", 3) == 0)
        end_mark = "</pre>";
      else if (text_ncompare_nocase(l.data() + 1, "style", 5) == 0)
        end_mark = "</style>";
      else
        end_mark = "</textarea>";
    }
  } else if (kind == 2) {
    end_mark = "-->";
  } else if (kind == 3) {
    end_mark = "?>";
  } else if (kind == 4) {
    end_mark = ">";
  } else if (kind == 5) {
    end_mark = "]]>";
  }
  if (end_mark) {
    if (*end_mark && !(kind != 6 && contains_nocase(lines[0].substr(leading_spaces(lines[0]) + 2), end_mark))) {
      while (k < count && !contains_nocase(lines[k], end_mark)) ++k;
      if (k < count) ++k;
    }
  } else {
    while (k < count && !trim_blanks(lines[k]).empty()) ++k;
  }
  // The lines are joined anew: inside a quote they are not contiguous.
  std::string html;
  for (size_t i = 0; i < k; ++i) {
    if (i > 0) html.push_back('\n');
    html.append(lines[i].data(), lines[i].size());
  }
  conv_html_block(out, html.data(), html.size());
  return k;
}

bool ends_paragraph(Line line, int quote_depth) {
  if (trim_blanks(line).empty()) return true;
  if (fence_start(line, nullptr, nullptr, nullptr)) return true;
  if (atx_start(line, nullptr, nullptr)) return true;
  if (thematic_break(line)) return true;
  if (quote_depth < kMaxQuoteDepth && quote_line(line)) return true;
  int html = html_block_kind(line);
  if (html >= 1 && html <= 6) return true;
  return list_item(line, nullptr);
}

// Converts lines of one paragraph as one text, so that markup spanning a
// line break is read as Markdown reads it, and writes the result line by
// line: `first` before the first line, `rest` before the others. A line
// whose prefix is blank is kept from being read as a block marker or a
// directive; an empty line, which would end the paragraph, is left out.
void write_paragraph_lines(MdConverter& md, ConvOut* out, const Line* lines, size_t count, const char* first,
                           const char* rest) {
  std::string& text = md.para_text;
  text.clear();
  for (size_t k = 0; k < count; ++k) {
    Line l = lines[k];
    l.remove_prefix(skip_blanks(l, 0));
    size_t e = l.size();
    while (e > 0 && is_blank(l[e - 1])) --e;
    bool last = k + 1 == count;
    bool hard = !last && l.size() - e >= 2;
    size_t slashes = 0;
    while (slashes < e && l[e - 1 - slashes] == '\\') ++slashes;
    if (!last && slashes % 2 == 1) {
      hard = true;
      --e;
    }
    text.append(l.data(), e);
    if (hard) text.push_back('\x01');
    if (!last) text.push_back('\n');
  }
  if (*first == '\0' && *rest == '\0') {
    // A plain paragraph is converted in place; then only its line starts
    // are looked at (protecting one, or dropping an empty line, is rare).
    size_t start = out->buf.length;
    md_inline(md, out, text.data(), text.size(), 0);
    conv_raw(out, "\n");
    size_t at = start;
    while (at < out->buf.length) {
      const char* d = out->buf.data;
      const void* lf = std::memchr(d + at, '\n', out->buf.length - at);
      size_t end = static_cast<size_t>(static_cast<const char*>(lf) - d);
      if (trim_blanks(Line(d + at, end - at)).empty()) {
        std::memmove(out->buf.data + at, out->buf.data + end + 1, out->buf.length - end - 1);
        out->buf.length -= end + 1 - at;
        out->buf.data[out->buf.length] = '\0';
        continue;
      }
      size_t before = out->buf.length;
      conv_protect_line_start(out, at, true);
      at = end + 1 + (out->buf.length - before);
    }
    return;
  }
  ConvOut& sub = md.para_out;
  sub.buf.length = 0;
  sub.lt_open = false;
  sub.in_label = 0;
  md_inline(md, &sub, text.data(), text.size(), 0);
  Line result(sub.buf.data ? sub.buf.data : "", sub.buf.length);
  bool first_line = true;
  while (!result.empty()) {
    size_t lf = result.find('\n');
    Line l = result.substr(0, lf);
    result.remove_prefix(lf == Line::npos ? result.size() : lf + 1);
    if (trim_blanks(l).empty()) continue;
    const char* prefix = first_line ? first : rest;
    first_line = false;
    size_t start = out->buf.length;
    conv_raw(out, prefix);
    conv_raw(out, l.data(), l.size());
    // A paragraph line could read as a directive too; a continuation line
    // of a list item only as a block marker.
    if (prefix[std::strspn(prefix, " ")] == '\0') conv_protect_line_start(out, start, *prefix == '\0');
    conv_raw(out, "\n");
  }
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

// Lists. Markdown nests items by the column where the parent item's text
// begins; an item's later paragraphs and its code stay with it (paragraphs
// after "{br}{br}", code lines as inline code on lines of their own), and
// blank lines between items do not end the list, so it is never split and
// its numbering never starts again.
struct ListLevel {
  size_t content;  // column where the item's text begins
};

size_t columns(Line line, size_t* offset) {
  size_t i = 0, col = 0;
  while (i < line.size() && is_blank(line[i])) {
    col = line[i] == '\t' ? col + 4 - col % 4 : col + 1;
    ++i;
  }
  if (offset) *offset = i;
  return col;
}

// Removes up to `n` columns of indentation.
Line strip_columns(Line line, size_t n) {
  size_t i = 0, col = 0;
  while (i < line.size() && is_blank(line[i]) && col < n) {
    col = line[i] == '\t' ? col + 4 - col % 4 : col + 1;
    ++i;
  }
  return line.substr(i);
}

size_t convert_list(MdConverter& md, ConvOut* out, const Line* lines, size_t count) {
  conv_block_separate(out);
  std::vector<ListLevel> stack;
  std::vector<Line> para;
  std::string marker;
  bool para_is_item = false, blank = false;
  auto flush = [&]() {
    if (para.empty()) return;
    if (para_is_item) {
      write_paragraph_lines(md, out, para.data(), para.size(), marker.c_str(), "  ");
    } else {
      write_paragraph_lines(md, out, para.data(), para.size(), "  {br}{br}", "  ");
    }
    para.clear();
    para_is_item = false;
  };
  auto code_line = [&](Line l) {
    conv_raw(out, "  {br}");
    conv_code_span(out, l.data(), l.size());
    conv_raw(out, "\n");
  };
  size_t i = 0, consumed = 0;
  while (i < count) {
    Line line = lines[i];
    if (trim_blanks(line).empty()) {
      blank = true;
      ++i;
      continue;
    }
    size_t offset;
    size_t col = columns(line, &offset);
    ListMarker m;
    bool item = list_item(line, &m) && (stack.empty() || col < stack.back().content + 4);
    if (item) {
      while (!stack.empty() && stack.back().content > col) stack.pop_back();
      if (stack.empty() && i > 0 && col > 3) item = false;
    }
    if (item) {
      flush();
      size_t marker_end = m.text;
      size_t content = col + (marker_end - offset);
      stack.push_back({content});
      size_t level = std::min<size_t>(stack.size(), 6);
      marker = "::" + std::string(level, m.ordered ? '#' : '*') + " ";
      para.push_back(line.substr(m.text));
      para_is_item = true;
      blank = false;
      consumed = ++i;
      continue;
    }
    if (stack.empty()) break;
    // Which open item the line belongs to.
    if (blank) {
      while (!stack.empty() && stack.back().content > col) stack.pop_back();
      if (stack.empty()) break;
    } else if (col < stack.back().content) {
      // A lazy continuation of the paragraph, unless it starts a block.
      if (para.empty() || ends_paragraph(line, 0)) break;
      para.push_back(line);
      consumed = ++i;
      continue;
    }
    Line inner = strip_columns(line, stack.back().content);
    char fence_char;
    size_t run_len;
    if (fence_start(inner, &fence_char, &run_len, nullptr)) {
      flush();
      size_t k = i + 1;
      for (; k < count; ++k) {
        Line c = strip_columns(lines[k], stack.back().content);
        char c2;
        size_t len2;
        if (fence_start(c, &c2, &len2, nullptr) && c2 == fence_char && len2 >= run_len) break;
        code_line(c);
      }
      i = k < count ? k + 1 : k;
      consumed = i;
      blank = false;
      continue;
    }
    if (blank && inner.size() >= 4 && inner.substr(0, 4) == "    ") {
      flush();
      size_t k = i;
      size_t last = i;
      for (; k < count; ++k) {
        Line c = lines[k];
        if (trim_blanks(c).empty()) continue;
        if (columns(c, nullptr) < stack.back().content + 4) break;
        last = k + 1;
      }
      for (size_t j = i; j < last; ++j) code_line(strip_columns(lines[j], stack.back().content + 4));
      i = consumed = last;
      blank = false;
      continue;
    }
    if (blank || para.empty()) {
      flush();
      para_is_item = false;
    }
    // Quote markers and heading marks inside an item are not shown.
    if (quote_line(inner)) {
      inner.remove_prefix(leading_spaces(inner) + 1);
      if (!inner.empty() && inner[0] == ' ') inner.remove_prefix(1);
    }
    size_t level, text_start;
    if (atx_start(inner, &level, &text_start)) inner = atx_text(inner, text_start);
    para.push_back(inner);
    blank = false;
    consumed = ++i;
  }
  flush();
  return consumed;
}

size_t convert_paragraph(MdConverter& md, ConvOut* out, const Line* lines, size_t count, int quote_depth) {
  size_t taken = 1;
  while (taken < count && !ends_paragraph(lines[taken], quote_depth)) ++taken;
  conv_block_separate(out);
  Line label;
  size_t text;
  if (footnote_definition(lines[0], &label, &text)) {
    // A footnote: its label raised, then its text.
    std::vector<Line> rest(lines, lines + taken);
    rest[0] = rest[0].substr(text);
    ConvOut mark;
    conv_init(&mark);
    conv_raw(&mark, "{sup}");
    conv_text(&mark, label.data(), label.size(), true);
    conv_raw(&mark, "{/sup} ");
    std::string first(mark.buf.data, mark.buf.length);
    conv_free(&mark);
    if (trim_blanks(rest[0]).empty()) {
      conv_raw(out, first.c_str());
      conv_raw(out, "\n");
      if (taken > 1) write_paragraph_lines(md, out, rest.data() + 1, taken - 1, "", "");
    } else {
      write_paragraph_lines(md, out, rest.data(), taken, first.c_str(), "");
    }
    return taken;
  }
  write_paragraph_lines(md, out, lines, taken, "", "");
  return taken;
}

void md_blocks(MdConverter& md, ConvOut* out, const Line* lines, size_t count, int quote_depth) {
  size_t i = 0;
  while (i < count) {
    Line line = lines[i];
    if (trim_blanks(line).empty()) {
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
      size_t indent = leading_spaces(line);
      std::string code;
      size_t k = i + 1;
      while (k < count) {
        char c2;
        size_t len2;
        if (fence_start(lines[k], &c2, &len2, nullptr) && c2 == fence_char && len2 >= run_len) break;
        // The fence's own indentation is not part of the code.
        Line c = lines[k];
        c.remove_prefix(std::min(indent, leading_spaces(c)));
        if (k > i + 1) code.push_back('\n');
        code.append(c.data(), c.size());
        ++k;
      }
      conv_code_block(out, word.data(), word.size(), code.data(), code.size());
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
    if (int kind = html_block_kind(line)) {
      i += convert_html_block(out, lines + i, count - i, kind);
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
    if (columns(line, nullptr) >= 4) {
      // Indented code (a tab counts to the next multiple of four columns):
      // blank lines inside it are kept, those at its end not.
      std::string code;
      size_t k = i, last = i;
      while (k < count && (trim_blanks(lines[k]).empty() || columns(lines[k], nullptr) >= 4)) {
        if (!trim_blanks(lines[k]).empty()) last = k + 1;
        ++k;
      }
      for (size_t j = i; j < last; ++j) {
        if (j > i) code.push_back('\n');
        Line c = strip_columns(lines[j], 4);
        code.append(c.data(), c.size());
      }
      conv_code_block(out, "", 0, code.data(), code.size());
      i = last;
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
  text = conv_utf8(arena, text, &length);
  char* copy = static_cast<char*>(arena_alloc(arena, length + 1));
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '\r') {
      copy[n++] = '\n';
      if (i + 1 < length && text[i + 1] == '\n') ++i;
    } else if (c != '\0' && c != '\x01') {
      // (The converter marks hard line breaks with 0x01.)
      copy[n++] = c;
    }
  }

  MdConverter md;
  md.refs.reserve(16);
  textbuf_init(&md.decoded);
  textbuf_init(&md.tag);
  conv_init(&md.para_out);
  // Every line, counted first so that the list is made once; the lines
  // kept (all but the definitions) are then gathered in the same list.
  std::vector<Line> all;
  size_t line_count = 1;
  for (size_t at = 0; at < n; ++at) {
    const void* lf = std::memchr(copy + at, '\n', n - at);
    if (!lf) break;
    at = static_cast<size_t>(static_cast<const char*>(lf) - copy);
    ++line_count;
  }
  all.reserve(line_count);
  for (size_t start = 0;;) {
    const void* lf = std::memchr(copy + start, '\n', n - start);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - copy) : n;
    all.emplace_back(copy + start, end - start);
    if (!lf) break;
    start = end + 1;
  }
  size_t kept = 0;
  auto keep = [&all, &kept](Line line) { all[kept++] = line; };
  // Inside fenced code nothing is a definition (quote markers and the
  // indentation of list items are looked through).
  char fence_char = 0;
  size_t fence_len = 0;
  for (size_t li = 0; li < all.size(); ++li) {
    Line line = all[li];
    Line bare = line;
    while (!bare.empty() && (is_blank(bare[0]) || bare[0] == '>')) bare.remove_prefix(1);
    char c;
    size_t run;
    bool fence = fence_start(bare, &c, &run, nullptr);
    MdReference ref;
    Line note;
    size_t note_text;
    bool used_next;
    if (fence_char) {
      if (fence && c == fence_char && run >= fence_len) fence_char = 0;
      keep(line);
    } else if (fence) {
      fence_char = c;
      fence_len = run;
      keep(line);
    } else if (footnote_definition(line, &note, &note_text)) {
      md.footnotes.insert(lower_key(trim_blanks(note)));
      keep(line);
    } else if (reference_definition(line, li + 1 < all.size() ? &all[li + 1] : nullptr, &ref, &used_next)) {
      std::string key = lower_key(ref.label);
      md.label_lengths.insert(key.size());
      md.ref_by_label.emplace(std::move(key), md.refs.size());
      md.refs.push_back(ref);
      if (used_next) ++li;
    } else {
      keep(line);
    }
  }

  ConvOut out;
  conv_init(&out);
  // A definition's lines are read before the place they are kept in.
  all.resize(kept);
  md_blocks(md, &out, all.data(), all.size(), 0);
  textbuf_free(&md.decoded);
  textbuf_free(&md.tag);
  conv_free(&md.para_out);
  return conv_finish(arena, &out);
}

}  // namespace tovelmark
