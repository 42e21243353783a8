// Inline parser: braces, escapes, protected regions, raw HTML tags, symbols
// and pattern modules inside the text of one block.
//
// Every search for a closing construct is answered from tables built once per
// block text (brace matches, "{{" matches, tag matches) or from a memo of the
// last forward search, so hostile text full of openers that never close still
// parses in time proportional to its size.
#include <algorithm>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "doc/doc.h"
#include "doc/doc_internal.h"
#include "sanitize/sanitize.h"

namespace tovelmark {

namespace {

constexpr size_t kOpenTagMax = 64;
constexpr size_t kOpenTagName = 32;  // 31 bytes and the NUL
constexpr size_t kMaxTagName = 32;

inline bool is_lower(unsigned char c) { return static_cast<unsigned>(c - 'a') < 26u; }
// Lower-case letters, digits and "-": one load instead of three tests.
constexpr struct TagChars {
  bool yes[256] = {};
  constexpr TagChars() {
    for (int c = 'a'; c <= 'z'; ++c) yes[c] = true;
    for (int c = '0'; c <= '9'; ++c) yes[c] = true;
    yes[static_cast<unsigned char>('-')] = true;
  }
} kTagChars;
inline bool is_tag_char(unsigned char c) { return kTagChars.yes[c]; }

bool escapable(unsigned char c) {
  switch (c) {
    case '!':
    case '#':
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '.':
    case '[':
    case '\\':
    case ']':
    case '_':
    case '{':
    case '|':
    case '}':
    case '~':
    case '`':
      return true;
    default:
      return false;
  }
}

size_t find_byte(const char* base, size_t n, size_t from, char c) {
  if (from >= n) return kNoPos;
  const void* r = std::memchr(base + from, c, n - from);
  return r ? static_cast<size_t>(static_cast<const char*>(r) - base) : kNoPos;
}

size_t find_space(const char* base, size_t n, size_t from) {
  for (size_t i = from; i < n; ++i)
    if (ascii_is_space(static_cast<unsigned char>(base[i]))) return i;
  return kNoPos;
}

size_t find_offtovel_end(const char* base, size_t n, size_t from) {
  static const char kEnd[] = "</offtovel>";
  for (size_t i = find_byte(base, n, from, '<'); i != kNoPos; i = find_byte(base, n, i + 1, '<')) {
    if (n - i >= 11 && text_ncompare_nocase(base + i, kEnd, 11) == 0) return i;
  }
  return kNoPos;
}

bool trim_span(const char* base, size_t& a, size_t& b) {
  while (a < b && ascii_is_space(static_cast<unsigned char>(base[a]))) ++a;
  while (b > a && ascii_is_space(static_cast<unsigned char>(base[b - 1]))) --b;
  return a < b;
}

// The first position in [i, e) holding one of the bytes of `set` (up to
// four; a shorter set repeats a byte), or e. Whole blocks of sixteen are
// compared at once wherever the text holds sixteen bytes to read (up to
// `readable`), the short last block of a span included, its lanes past `e`
// masked off: the spans searched are mostly short.
size_t find_any(const char* base, size_t i, size_t e, size_t readable, const char (&set)[5]) {
#if defined(__SSE2__)
  const __m128i c0 = _mm_set1_epi8(set[0]), c1 = _mm_set1_epi8(set[1]), c2 = _mm_set1_epi8(set[2]),
                c3 = _mm_set1_epi8(set[3]);
  while (i < e && readable - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, c0), _mm_cmpeq_epi8(v, c1)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_cmpeq_epi8(v, c3)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (e - i < 16) mask &= (1u << (e - i)) - 1;
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#else
  (void)readable;
#endif
  for (; i < e; ++i) {
    char c = base[i];
    if (c == set[0] || c == set[1] || c == set[2] || c == set[3]) return i;
  }
  return e;
}

// Calls f(a, b) for every non-empty trimmed piece of text[from, to) cut at
// "|" outside braces; a backslash keeps the byte after it in the piece.
// Bytes up to `readable` may be read.
template <class F>
void for_each_piece(const char* text, size_t from, size_t to, size_t readable, F&& f) {
  size_t level = 0;
  size_t start = from;
  size_t i = from;
  while (i < to) {
    i = find_any(text, i, to, readable, "\\{}|");
    if (i >= to) break;
    char c = text[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '{') {
      ++level;
    } else if (c == '}') {
      if (level > 0) --level;
    } else if (level == 0) {
      size_t a = start, b = i;
      if (trim_span(text, a, b)) f(a, b);
      start = i + 1;
    }
    ++i;
  }
  size_t a = start, b = to;
  if (trim_span(text, a, b)) f(a, b);
}

bool is_arg_name_char(unsigned char c) { return ascii_is_alnum(c) || c == '_' || c == '-' || c == '.'; }

void append_arg(ArgList* list, Arg* arg) {
  if (list->tail)
    list->tail->next = arg;
  else
    list->head = arg;
  list->tail = arg;
  ++list->count;
}

void add_piece(Arena& arena, ArgList* list, const char* piece, size_t n, bool named_allowed) {
  Arg* arg = arena_new<Arg>(arena);
  if (named_allowed) {
    const char* eq = static_cast<const char*>(std::memchr(piece, '=', n));
    if (eq) {
      size_t a = 0, b = static_cast<size_t>(eq - piece);
      bool ok = trim_span(piece, a, b);
      for (size_t k = a; ok && k < b; ++k) ok = is_arg_name_char(static_cast<unsigned char>(piece[k]));
      if (ok) {
        size_t va = static_cast<size_t>(eq - piece) + 1, vb = n;
        trim_span(piece, va, vb);
        arg->name = arena_strndup(arena, piece + a, b - a);
        arg->value = arena_strndup(arena, piece + va, vb - va);
        append_arg(list, arg);
        return;
      }
    }
  }
  arg->value = arena_strndup(arena, piece, n);
  append_arg(list, arg);
}

bool valid_url(const char* t, size_t n) {
  if (n == 0) return false;
  // "//host" and "/\\host" lead to another host.
  if (t[0] == '/') return !address_is_protocol_relative(t, n);
  if (t[0] == '#' || t[0] == '?') return true;
  const char* colon = static_cast<const char*>(std::memchr(t, ':', n));
  if (!colon) return false;
  size_t k = static_cast<size_t>(colon - t);
  return (k == 4 && text_ncompare_nocase(t, "http", 4) == 0) || (k == 5 && text_ncompare_nocase(t, "https", 5) == 0) ||
         (k == 6 && text_ncompare_nocase(t, "mailto", 6) == 0);
}

// The first of "{", "<" and "\\" in base[i, e), or e: where the inline loop
// has to look when no symbols or pattern modules are configured.
size_t find_markup(const char* base, size_t i, size_t e) {
#if defined(__SSE2__)
  const __m128i brace = _mm_set1_epi8('{'), angle = _mm_set1_epi8('<'), slash = _mm_set1_epi8('\\');
  for (; i + 16 <= e; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, brace), _mm_cmpeq_epi8(v, angle)), _mm_cmpeq_epi8(v, slash));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < e; ++i) {
    char c = base[i];
    if (c == '{' || c == '<' || c == '\\') break;
  }
  return i;
}

// Line and column of byte offsets that are asked for in increasing order.
// Columns count characters: every byte but UTF-8 continuation bytes.
struct Tracker {
  const char* base;
  const char* limit;  // end of the text: bytes up to here may be read
  size_t off;
  uint32_t line;
  uint32_t col;

  void to(size_t target) {
    if (target <= off) return;
    const char* p = base + off;
    const char* end = base + target;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i last_continuation = _mm_set1_epi8(static_cast<char>(0xBF));
    const __m128i one = _mm_set1_epi8(1);
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Number of lanes set to 0xFF.
    auto count = [one](__m128i set) {
      __m128i sums = _mm_sad_epu8(_mm_and_si128(set, one), _mm_setzero_si128());
      return static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    };
    // Steps between nodes are mostly shorter than a block, so a last, short
    // step is counted the same way, with the lanes past `end` masked off,
    // wherever the text has sixteen bytes to read.
    for (; p < end; p += 16) {
      size_t left = static_cast<size_t>(end - p);
      if (left < 16 && limit - p < 16) break;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i in = left >= 16 ? _mm_set1_epi8(-1) : _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(left)), lane);
      __m128i feeds = _mm_and_si128(_mm_cmpeq_epi8(v, lf), in);
      // As signed bytes, continuation bytes 0x80..0xBF are exactly those
      // not above 0xBF (-65).
      __m128i chars = _mm_and_si128(_mm_cmpgt_epi8(v, last_continuation), in);
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(feeds));
      if (mask) {
        int last = 31 - __builtin_clz(mask);
        line += count(feeds);
        col = 1;
        chars = _mm_and_si128(chars, _mm_cmpgt_epi8(lane, _mm_set1_epi8(static_cast<char>(last))));
      }
      col += count(chars);
    }
#endif
    for (; p < end; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '\n') {
        ++line;
        col = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++col;
      }
    }
    off = target;
  }
};

// --- one-pass tables ------------------------------------------------------

// Index of the first element of `v` (sorted by position) whose position is
// not below `at`. The inline loop asks in increasing order, nested parts
// included, so the search starts at the previous answer and gallops forward;
// an ask behind it starts again from the front. Either way it is correct,
// and a pass over the text costs linear time instead of a binary search of
// a table far larger than the cache for every ask.
template <class Vec, class Pos>
size_t seek(const Vec& v, size_t& hint, size_t at, Pos pos) {
  size_t n = v.size();
  size_t lo = hint < n ? hint : n;
  if (lo > 0 && pos(v[lo - 1]) >= at) lo = 0;
  // Every element before `lo` lies below `at`.
  size_t hi = lo;
  size_t step = 1;
  while (hi < n && pos(v[hi]) < at) {
    lo = hi + 1;
    hi = lo + step;
    step *= 2;
  }
  if (hi > n) hi = n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (pos(v[mid]) < at)
      lo = mid + 1;
    else
      hi = mid;
  }
  hint = lo;
  return lo;
}

void build_braces(InlineScan& s, size_t from) {
  s.open_pos.clear();
  s.open_match.clear();
  s.events.clear();
  s.calls_ready = false;
  s.tags_ready = false;
  s.brace_from = from;
  s.open_hint = 0;
  std::vector<size_t>& stack = s.brace_stack;
  stack.clear();
  const char* base = s.base;
  size_t n = s.n;
  // Sized once: growing tables this large by doubling costs more than
  // filling them.
  size_t opens = static_cast<size_t>(std::count(base + from, base + n, '{'));
  s.open_pos.reserve(opens);
  s.open_match.reserve(opens);
  stack.reserve(opens);
  size_t i = from;
  while (i < n) {
    char c = base[i];
    if (c == '{') {
      size_t j = i;
      while (j < n && base[j] == '{') {
        stack.push_back(s.open_pos.size());
        s.open_pos.push_back(j);
        s.open_match.push_back(kNoPos);
        ++j;
      }
      for (size_t t = i; t + 1 < j; t += 2) s.events.push_back({t, +1, 0});
      if (j - i >= 2) s.events.push_back({j, 0, 0});
      i = j;
    } else if (c == '}') {
      size_t j = i;
      while (j < n && base[j] == '}') {
        if (!stack.empty()) {
          s.open_match[stack.back()] = j;
          stack.pop_back();
        }
        ++j;
      }
      for (size_t t = i; t + 1 < j; t += 2) s.events.push_back({t, -1, 0});
      i = j;
    } else {
      ++i;
    }
  }
  stack.clear();
  s.braces_ready = true;
}

// For every place where a "{{" call's search starts, the "}}" where the count
// of nested "{{"/"}}" pairs first drops below zero.
void build_calls(InlineScan& s) {
  int32_t level = 0, lowest = 0, highest = 0;
  for (InlineScan::BraceEvent& ev : s.events) {
    ev.level = level;
    level += ev.kind;
    lowest = std::min(lowest, level);
    highest = std::max(highest, level);
  }
  size_t offset = static_cast<size_t>(-static_cast<int64_t>(lowest)) + 1;
  s.level_first.assign(offset + static_cast<size_t>(highest) + 2, kNoPos);
  s.call_from.clear();
  s.call_match.clear();
  for (size_t k = s.events.size(); k-- > 0;) {
    const InlineScan::BraceEvent& ev = s.events[k];
    size_t slot = static_cast<size_t>(static_cast<int64_t>(ev.level) - 1 + static_cast<int64_t>(offset));
    if (ev.kind < 0) {
      s.level_first[slot] = ev.pos;
    } else if (ev.kind == 0) {
      s.call_from.push_back(ev.pos);
      s.call_match.push_back(s.level_first[slot]);
    }
  }
  std::reverse(s.call_from.begin(), s.call_from.end());
  std::reverse(s.call_match.begin(), s.call_match.end());
  s.call_hint = 0;
  s.calls_ready = true;
}

uint32_t hash_name(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
  return h;
}

// Every "{name}" and "{/name}" with a tag-shaped name, matched per name like
// parentheses: the match of an opening tag is where the nested count of its
// own name first closes.
void build_tags(InlineScan& s) {
  s.tags.clear();
  s.tags.reserve(s.open_pos.size());
  const char* base = s.base;
  size_t n = s.n;
  for (size_t q : s.open_pos) {
    size_t a = q + 1;
    bool closing = a < n && base[a] == '/';
    if (closing) ++a;
    if (a >= n || !is_lower(static_cast<unsigned char>(base[a]))) continue;
    size_t b = a + 1;
    while (b < n && b - a <= kMaxTagName && is_tag_char(static_cast<unsigned char>(base[b]))) ++b;
    if (b >= n || base[b] != '}' || b - a > kMaxTagName) continue;
    s.tags.push_back(TagToken{q, kNoPos, -1, static_cast<uint16_t>(b - a), static_cast<uint8_t>(a - q), closing});
  }
  size_t cap = 16;
  while (cap < s.tags.size() * 2) cap *= 2;
  s.tag_hash.assign(cap, -1);
  int32_t ids = 0;
  for (size_t t = 0; t < s.tags.size(); ++t) {
    TagToken& tok = s.tags[t];
    const char* name = base + tok.pos + tok.name_off;
    size_t slot = hash_name(name, tok.name_len) & (cap - 1);
    for (;;) {
      int32_t other = s.tag_hash[slot];
      if (other < 0) {
        s.tag_hash[slot] = static_cast<int32_t>(t);
        tok.id = ids++;
        break;
      }
      const TagToken& o = s.tags[static_cast<size_t>(other)];
      if (o.name_len == tok.name_len && std::memcmp(base + o.pos + o.name_off, name, tok.name_len) == 0) {
        tok.id = o.id;
        break;
      }
      slot = (slot + 1) & (cap - 1);
    }
  }
  s.tag_top.assign(static_cast<size_t>(ids), -1);
  s.tag_below.assign(s.tags.size(), -1);
  for (size_t t = 0; t < s.tags.size(); ++t) {
    TagToken& tok = s.tags[t];
    int32_t& top = s.tag_top[static_cast<size_t>(tok.id)];
    if (!tok.closing) {
      s.tag_below[t] = top;
      top = static_cast<int32_t>(t);
    } else if (top >= 0) {
      s.tags[static_cast<size_t>(top)].match = tok.pos;
      top = s.tag_below[static_cast<size_t>(top)];
    }
  }
  s.tag_hint = 0;
  s.tags_ready = true;
}

// The inline kind of a tag name, or -1. Decided on the length and the
// first byte, so most names take one comparison.
int32_t tag_kind(std::string_view name) {
  switch (name.size()) {
    case 1:
      switch (name[0]) {
        case 'b':
          return INLINE_STRONG;
        case 'i':
          return INLINE_EM;
        case 'u':
          return INLINE_U;
        case 's':
          return INLINE_DEL;
        default:
          return -1;
      }
    case 2:
      return name == "em" ? INLINE_EM : -1;
    case 3:
      if (name == "del") return INLINE_DEL;
      if (name == "sub") return INLINE_SUB;
      if (name == "sup") return INLINE_SUP;
      return -1;
    case 4:
      if (name == "mark") return INLINE_MARK;
      if (name == "code") return INLINE_CODE;
      return -1;
    case 5:
      return name == "small" ? INLINE_SMALL : -1;
    case 6:
      return name == "strong" ? INLINE_STRONG : -1;
    default:
      return -1;
  }
}

// --- one call of the inline loop ----------------------------------------------

struct Call {
  DocParser& p;
  InlineScan& s;
  DocContext* ctx;
  Arena& arena;
  const char* base;
  size_t e;
  int depth;
  Tracker tr;
  uint32_t line0;  // the line of the text's first byte

  Inline* head = nullptr;
  Inline* tail = nullptr;

  bool pend = false;
  bool pend_buffered = false;
  size_t pend_a = 0, pend_b = 0;
  uint32_t pend_line = 0, pend_col = 0;

  size_t open_count = 0;
  char open[kOpenTagMax][kOpenTagName];
  // Opening tags left out because the stack was full; the closing tags that
  // follow belong to them first, since they are the innermost.
  size_t unremembered = 0;
  TagScanMemo memo = {};

  Call(DocParser& parser, uint32_t line, size_t a, size_t end, int d)
      : p(parser),
        s(parser.scan),
        ctx(parser.ctx),
        arena(*parser.ctx->arena),
        base(parser.scan.base),
        e(end),
        depth(d),
        tr{parser.scan.base, parser.scan.base + parser.scan.n, a, line, 1},
        line0(line) {}

  void start_pending(size_t at) {
    tr.to(at);
    pend = true;
    pend_line = tr.line;
    pend_col = tr.col;
  }

  // Literal source bytes [x, y) seen at position `at`.
  void literal(size_t x, size_t y, size_t at) {
    if (x >= y) return;
    if (!pend) {
      start_pending(at);
      pend_buffered = false;
      pend_a = x;
      pend_b = y;
      return;
    }
    if (!pend_buffered && pend_b == x) {
      pend_b = y;
      return;
    }
    literal_bytes(base + x, y - x, at);
  }

  // Literal bytes that are not (or not contiguously) in the source.
  void literal_bytes(const char* bytes, size_t n, size_t at) {
    if (n == 0) return;
    TextBuf* buf = &p.pending;
    if (!pend) {
      start_pending(at);
      pend_buffered = true;
      buf->length = 0;
    } else if (!pend_buffered) {
      buf->length = 0;
      textbuf_append(buf, base + pend_a, pend_b - pend_a);
      pend_buffered = true;
    }
    textbuf_append(buf, bytes, n);
  }

  void link(Inline* node) {
    if (tail)
      tail->next = node;
    else
      head = node;
    tail = node;
  }

  void flush() {
    if (!pend) return;
    Inline* t = p.new_inline();
    t->kind = INLINE_TEXT;
    t->line = pend_line;
    t->col = pend_col;
    t->value = pend_buffered ? p.copy(p.pending.data, p.pending.length) : p.copy(base + pend_a, pend_b - pend_a);
    pend = false;
    link(t);
  }

  // A node at source position `at`; the pending text goes first.
  Inline* node(int32_t kind, size_t at) {
    flush();
    tr.to(at);
    Inline* n = p.new_inline();
    n->kind = kind;
    n->line = tr.line;
    n->col = tr.col;
    return n;
  }

  void warn(size_t at, const char* message) {
    tr.to(at);
    doc_report_fixed(ctx, SEVERITY_WARNING, tr.line, static_cast<int32_t>(tr.col), message);
  }
  void error(size_t at, const char* message) {
    tr.to(at);
    doc_report_fixed(ctx, SEVERITY_ERROR, tr.line, static_cast<int32_t>(tr.col), message);
  }
  // A warning naming source bytes [x, y): `before`, the bytes, a closing
  // quote. Put together directly: hostile text can ask for one per byte.
  void warn_text(size_t at, const char* before, size_t x, size_t y) {
    tr.to(at);
    size_t k = std::strlen(before);
    size_t n = y - x;
    // As a "%.*s" would, the bytes end at a NUL.
    if (const void* nul = std::memchr(base + x, '\0', n))
      n = static_cast<size_t>(static_cast<const char*>(nul) - (base + x));
    char* message = static_cast<char*>(arena_alloc(doc_lasting_arena(ctx), k + n + 2));
    std::memcpy(message, before, k);
    std::memcpy(message + k, base + x, n);
    message[k + n] = '\'';
    message[k + n + 1] = '\0';
    doc_report_fixed(ctx, SEVERITY_WARNING, tr.line, static_cast<int32_t>(tr.col), message);
  }

  // --- look-aheads -------------------------------------------------------------
  //
  // Each first tries a direct search within this text's budget; a search that
  // would overrun it switches the text to the tables. Both give the same
  // answers; a table answer may lie beyond the end of this part of the text,
  // which the callers check.

  static constexpr size_t kOutOfBudget = kNoPos - 1;

  // Limit of a direct search from `from`, or 0 when the tables are in use.
  size_t search_limit(size_t from) {
    if (s.tables) return 0;
    size_t room = s.budget < e - from ? s.budget : e - from;
    return from + room;
  }
  size_t spent(size_t from, size_t stop, size_t limit, size_t found) {
    size_t used = stop - from;
    s.budget -= used < s.budget ? used : s.budget;
    if (found == kNoPos && limit < e) {
      s.tables = true;
      return kOutOfBudget;
    }
    return found;
  }

  size_t direct_brace(size_t at) {
    size_t limit = search_limit(at);
    if (!limit) return kOutOfBudget;
    size_t nesting = 0;
    for (size_t j = at; (j = find_any(base, j, limit, s.n, "{{}}")) < limit; ++j) {
      if (base[j] == '{') {
        ++nesting;
      } else if (--nesting == 0) {
        return spent(at, j + 1, limit, j);
      }
    }
    return spent(at, limit, limit, kNoPos);
  }

  // The "{/name}" that closes "{name}" at `at`, counting nested "{name}".
  size_t direct_tag(size_t at, size_t name_len) {
    size_t from = at + name_len + 2;
    size_t limit = search_limit(from);
    if (!limit) return kOutOfBudget;
    const char* name = base + at + 1;
    size_t count = 1;
    size_t j = from;
    while (j < limit) {
      j = find_any(base, j, limit, s.n, "{{{{");
      if (j >= limit) break;
      bool closing = j + 1 < e && base[j + 1] == '/';
      size_t a = j + 1 + (closing ? 1 : 0);
      if (a + name_len < e && base[a + name_len] == '}' && base[a] == name[0] &&
          std::memcmp(base + a, name, name_len) == 0) {
        if (!closing)
          ++count;
        else if (count == 1)
          return spent(from, j + 1, limit, j);
        else
          --count;
      }
      ++j;
    }
    return spent(from, limit, limit, kNoPos);
  }

  // The "}}" of a call whose search starts at `from`, counting nested pairs.
  size_t direct_call(size_t from) {
    size_t limit = search_limit(from);
    if (!limit) return kOutOfBudget;
    int64_t nesting = 0;
    size_t j = from;
    while (j < limit) {
      char c = base[j];
      if (c == '{' && j + 1 < e && base[j + 1] == '{') {
        ++nesting;
        j += 2;
      } else if (c == '}' && j + 1 < e && base[j + 1] == '}') {
        if (nesting == 0) return spent(from, j + 1, limit, j);
        --nesting;
        j += 2;
      } else {
        ++j;
      }
    }
    return spent(from, limit < j ? j : limit, limit, kNoPos);
  }

  void need_braces(size_t at) {
    if (!s.braces_ready || at < s.brace_from) build_braces(s, at);
  }

  size_t brace_match(size_t at) {
    size_t r = direct_brace(at);
    if (r != kOutOfBudget) return r;
    need_braces(at);
    size_t k = seek(s.open_pos, s.open_hint, at, [](size_t pos) { return pos; });
    if (k == s.open_pos.size() || s.open_pos[k] != at) return kNoPos;
    return s.open_match[k];
  }

  size_t call_match(size_t from) {
    size_t r = direct_call(from);
    if (r != kOutOfBudget) return r;
    need_braces(from - 2);
    if (!s.calls_ready) build_calls(s);
    size_t k = seek(s.call_from, s.call_hint, from, [](size_t pos) { return pos; });
    if (k == s.call_from.size() || s.call_from[k] != from) return kNoPos;
    return s.call_match[k];
  }

  size_t tag_match(size_t at, size_t name_len) {
    size_t r = direct_tag(at, name_len);
    if (r != kOutOfBudget) return r;
    need_braces(at);
    if (!s.tags_ready) build_tags(s);
    size_t k = seek(s.tags, s.tag_hint, at, [](const TagToken& t) { return t.pos; });
    if (k == s.tags.size() || s.tags[k].pos != at || s.tags[k].closing) return kNoPos;
    return s.tags[k].match;
  }

  // --- the constructs -------------------------------------------------------

  size_t symbol(size_t i) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    for (uint32_t k = p.symbol_start[c]; k < p.symbol_start[c + 1]; ++k) {
      const StringPair* sym = p.symbols[k];
      size_t n = std::strlen(sym->name);
      if (n <= e - i && std::memcmp(base + i, sym->name, n) == 0) {
        if (sym->value) literal_bytes(sym->value, std::strlen(sym->value), i);
        return n;
      }
    }
    return 0;
  }

  size_t pattern(size_t i) {
    for (size_t k = 0; k < p.pattern_modules.size(); ++k) {
      const ModuleSpec* m = p.pattern_modules[k];
      size_t plen = std::strlen(m->pattern_prefix);
      if (plen > e - i || std::memcmp(base + i, m->pattern_prefix, plen) != 0) continue;
      size_t cs = i + plen, ce, end;
      NextMemo& suffix_memo = s.pattern_memo[k];
      if (m->pattern_suffix && m->pattern_suffix[0]) {
        std::string_view suffix(m->pattern_suffix);
        size_t r = memo_find(suffix_memo, cs, [&](size_t from) { return find_text(base, s.n, from, suffix); });
        if (r == kNoPos || r + suffix.size() > e) continue;
        ce = r;
        end = r + suffix.size();
      } else {
        size_t r = memo_find(suffix_memo, cs, [&](size_t from) { return find_space(base, s.n, from); });
        ce = r == kNoPos || r > e ? e : r;
        end = ce;
      }
      if (ce == cs || !config_module_accepts(m, base + cs, ce - cs)) continue;
      Inline* n = node(INLINE_MODULE, i);
      n->value = arena_strdup(arena, m->name ? m->name : "");
      InlineExtra* x = p.extra_of(n);
      x->match = p.copy(base + cs, ce - cs);
      x->text = p.copy(base + i, end - i);
      link(n);
      ++ctx->module_count;
      return end - i;
    }
    return 0;
  }

  size_t backslash(size_t i) {
    if (i + 1 < e) {
      unsigned char next = static_cast<unsigned char>(base[i + 1]);
      if (next != '\n' && escapable(next)) {
        literal(i + 1, i + 2, i);
        return i + 2;
      }
    }
    literal(i, i + 1, i);
    return i + 1;
  }

  size_t angle(size_t i) {
    if (e - i >= 10 && text_ncompare_nocase(base + i, "<offtovel", 9) == 0) {
      size_t gt = memo_find(s.gt, i + 9, [&](size_t from) { return find_byte(base, s.n, from, '>'); });
      if (gt != kNoPos && gt < e) {
        size_t end = memo_find(s.offtovel_end, gt + 1, [&](size_t from) { return find_offtovel_end(base, s.n, from); });
        if (end != kNoPos && end + 11 <= e) {
          if (end > gt + 1) literal(gt + 1, end, i);
          return end + 11;
        }
      }
    }

    TextBuf* out = &p.tag_out;
    out->length = 0;
    if (out->data) out->data[0] = '\0';
    size_t consumed = 0;
    TagShape shape = TAG_OPENING;
    char name[64] = {};
    bool self_closing = false;
    TagOutcome outcome =
        read_inline_tag(base + i, e - i, out, &consumed, &shape, name, sizeof name, &self_closing, &memo);
    if (outcome != TAG_NOT_A_TAG && outcome != TAG_DROPPED) {
      // A reader that claims nothing (or more than there is) still moves on.
      if (consumed == 0) consumed = 1;
      if (consumed > e - i) consumed = e - i;
    }
    switch (outcome) {
      case TAG_WRITTEN: {
        if (shape == TAG_CLOSING) {
          if (unremembered > 0) {
            --unremembered;
            return i + consumed;
          }
          if (open_count == 0 || std::strcmp(open[open_count - 1], name) != 0) {
            literal(i, i + consumed, i);
            return i + consumed;
          }
          --open_count;
        } else if (shape == TAG_OPENING) {
          // A tag that cannot be remembered could not be closed at the end
          // of the text and would leave its element open in the page; it is
          // left out, and its content stays.
          if (open_count == kOpenTagMax) {
            ++unremembered;
            return i + consumed;
          }
          size_t n = std::strlen(name);
          if (n >= kOpenTagName) n = kOpenTagName - 1;
          std::memcpy(open[open_count], name, n);
          open[open_count][n] = '\0';
          ++open_count;
        }
        Inline* raw = node(INLINE_RAW, i);
        raw->value = p.copy(out->data ? out->data : "", out->length);
        link(raw);
        return i + consumed;
      }
      case TAG_SKIPPED:
        return i + consumed;
      default:
        literal(i, i + 1, i);
        return i + 1;
    }
  }

  size_t brace(size_t i) {
    size_t left = e - i;
    if (left >= 3 && base[i + 1] == '{' && base[i + 2] == '{') return parameter(i);
    if (left >= 2 && base[i + 1] == '{') return call(i);
    if (left >= 2 && is_lower(static_cast<unsigned char>(base[i + 1]))) return construct(i);
    if (left >= 2 && base[i + 1] == '/') {
      size_t m = brace_match(i);
      if (m != kNoPos && m < e && m > i + 2) {
        warn(i, "stray closing tag");
        literal(i, m + 1, i);
        return m + 1;
      }
    }
    literal(i, i + 1, i);
    return i + 1;
  }

  size_t parameter(size_t i) {
    size_t r = memo_find(s.param_close, i + 3, [&](size_t from) { return find_text(base, s.n, from, "}}}"); });
    if (r != kNoPos && r + 3 <= e) {
      if (!ctx->template_mode) warn(i, "template parameter outside a template");
      literal(i, r + 3, i);
      return r + 3;
    }
    error(i, "unterminated template parameter");
    literal(i, i + 1, i);
    return i + 1;
  }

  size_t call(size_t i) {
    size_t x = i + 2;
    size_t c = x < e ? call_match(x) : kNoPos;
    if (c == kNoPos || c + 2 > e) {
      error(i, "unterminated template invocation");
      literal(i, i + 1, i);
      return i + 1;
    }
    // The empty names are told apart from a few bytes, so a bad call costs
    // nothing beyond its start and its inside is read again as text.
    size_t k = x;
    while (k < c && ascii_is_space(static_cast<unsigned char>(base[k]))) ++k;
    if (k == c || base[k] == '|') {
      error(i, "empty template name");
      literal(i, i + 1, i);
      return i + 1;
    }
    bool module = base[k] == '#';
    if (module) {
      size_t m = k + 1;
      while (m < c && ascii_is_space(static_cast<unsigned char>(base[m]))) ++m;
      if (m == c || base[m] == '|' || base[m] == ':') {
        error(i, "empty module name");
        literal(i, i + 1, i);
        return i + 1;
      }
    }

    // The name part ends at the first "|" outside nested calls and not
    // after a backslash.
    size_t j = x;
    int nested = 0;
    while (j < c) {
      char ch = base[j];
      if (ch == '\\') {
        j += 2;
      } else if (ch == '{' && j + 1 < c && base[j + 1] == '{') {
        ++nested;
        j += 2;
      } else if (ch == '}' && nested > 0 && j + 1 < c && base[j + 1] == '}') {
        --nested;
        j += 2;
      } else if (ch == '|' && nested == 0) {
        break;
      } else {
        ++j;
      }
    }
    if (j > c) j = c;
    size_t na = x, nb = j;
    trim_span(base, na, nb);
    size_t args_from = j < c ? j + 1 : c;

    Inline* n = node(module ? INLINE_MODULE : INLINE_TEMPLATE, i);
    if (module) {
      size_t ra = na + 1, rb = nb;
      trim_span(base, ra, rb);
      const char* colon = static_cast<const char*>(std::memchr(base + ra, ':', rb - ra));
      size_t ma = ra, mb = colon ? static_cast<size_t>(colon - base) : rb;
      trim_span(base, ma, mb);
      n->value = arena_strndup(arena, base + ma, mb - ma);
      for_each_piece(base, args_from, c, s.n,
                     [&](size_t a, size_t b) { add_piece(arena, &p.extra_of(n)->args, base + a, b - a, false); });
      if (colon) {
        size_t ta = static_cast<size_t>(colon - base) + 1, tb = rb;
        if (trim_span(base, ta, tb)) {
          ArgList& args = p.extra_of(n)->args;
          Arg* first = arena_new<Arg>(arena);
          first->value = arena_strndup(arena, base + ta, tb - ta);
          first->next = args.head;
          args.head = first;
          if (!args.tail) args.tail = first;
          ++args.count;
        }
      }
      ++ctx->module_count;
    } else {
      n->value = arena_strndup(arena, base + na, nb - na);
      for_each_piece(base, args_from, c, s.n,
                     [&](size_t a, size_t b) { add_piece(arena, &p.extra_of(n)->args, base + a, b - a, true); });
      ++ctx->template_count;
    }
    link(n);
    return c + 2;
  }

  // "{" followed by a lower-case letter: br, a function or a tag. The content
  // up to the matching "}" decides; a name directly followed by "}" is that
  // match, so only functions need the nested brace search.
  size_t construct(size_t i) {
    size_t k = i + 1;
    while (k < e && is_tag_char(static_cast<unsigned char>(base[k]))) ++k;
    if (k < e && base[k] == ':') {
      size_t m = brace_match(i);
      if (m != kNoPos && m < e) return function(i, k, m);
    } else if (k < e && base[k] == '}') {
      size_t len = k - i - 1;
      if (len == 2 && base[i + 1] == 'b' && base[i + 2] == 'r') {
        link(node(INLINE_BR, i));
        return k + 1;
      }
      if (len <= kMaxTagName) return tag(i, k);
    }
    literal(i, i + 1, i);
    return i + 1;
  }

  Inline* nested(uint32_t line, size_t a, size_t b);

  size_t function(size_t i, size_t colon, size_t m) {
    size_t r = colon + 1;
    while (r < m && is_blank(static_cast<unsigned char>(base[r]))) ++r;
    size_t ta = 0, tb = 0, la = 0, lb = 0;
    int pieces = 0;
    for_each_piece(base, r, m, s.n, [&](size_t a, size_t b) {
      if (pieces == 0) {
        ta = a;
        tb = b;
      } else if (pieces == 1) {
        la = a;
        lb = b;
      }
      ++pieces;
    });
    bool has_label = pieces >= 2;
    std::string_view name(base + i + 1, colon - i - 1);
    int32_t kind;
    if (name == "link") {
      kind = INLINE_LINK;
      if (tb == ta) {
        warn(i, "link target is empty");
        literal(i, m + 1, i);
        return m + 1;
      }
    } else if (name == "url" || name == "img") {
      kind = name == "url" ? INLINE_URL : INLINE_IMAGE;
      if (!valid_url(base + ta, tb - ta)) {
        warn_text(i, kind == INLINE_URL ? "invalid URL '" : "invalid image URL '", ta, tb);
        literal(i, m + 1, i);
        return m + 1;
      }
    } else {
      warn_text(i, "unknown function '", i + 1, colon);
      literal(i, m + 1, i);
      return m + 1;
    }

    Inline* n = node(kind, i);
    n->value = p.copy(base + ta, tb - ta);
    if (kind == INLINE_IMAGE) {
      p.extra_of(n)->alt = has_label ? p.copy(base + la, lb - la) : "";
    } else if (has_label) {
      n->children = nested(n->line, la, lb);
    } else {
      Inline* t = p.new_inline();
      t->kind = INLINE_TEXT;
      t->line = n->line;
      t->col = n->col;
      t->value = n->value;
      n->children = t;
    }
    link(n);
    return m + 1;
  }

  size_t tag(size_t i, size_t m) {
    std::string_view name(base + i + 1, m - i - 1);
    int32_t kind = tag_kind(name);

    if (kind == INLINE_CODE) {
      size_t r = memo_find(s.code_close, m + 1, [&](size_t from) { return find_text(base, s.n, from, "{/code}"); });
      if (r != kNoPos && r + 7 <= e) {
        Inline* n = node(INLINE_CODE, i);
        n->value = p.copy(base + m + 1, r - m - 1);
        link(n);
        return r + 7;
      }
      warn_text(i, "unclosed tag '", i + 1, m);
      literal(i, m + 1, i);
      return m + 1;
    }

    size_t close = tag_match(i, name.size());
    size_t close_end = close == kNoPos ? kNoPos : close + name.size() + 3;
    bool closed = close != kNoPos && close_end <= e;
    if (kind < 0) {
      warn_text(i, "unknown tag '", i + 1, m);
      size_t end = closed ? close_end : m + 1;
      literal(i, end, i);
      return end;
    }
    if (!closed) {
      warn_text(i, "unclosed tag '", i + 1, m);
      literal(i, m + 1, i);
      return m + 1;
    }
    Inline* n = node(kind, i);
    n->children = nested(n->line, m + 1, close);
    link(n);
    return close_end;
  }

  Inline* run() {
    size_t i = tr.off;
    const bool* special = p.inline_special;
    const bool plain = p.symbols.empty() && p.pattern_modules.empty();
    while (i < e) {
      unsigned char c = static_cast<unsigned char>(base[i]);
      if (!special[c]) {
        size_t j = i + 1;
        if (plain) {
          j = find_markup(base, j, e);
        } else {
          while (j < e && !special[static_cast<unsigned char>(base[j])]) ++j;
        }
        literal(i, j, i);
        i = j;
        continue;
      }
      if (p.symbol_start[c + 1] > p.symbol_start[c]) {
        size_t used = symbol(i);
        if (used) {
          i += used;
          continue;
        }
      }
      if (p.pattern_first[c]) {
        size_t used = pattern(i);
        if (used) {
          i += used;
          continue;
        }
      }
      switch (c) {
        case '\\':
          i = backslash(i);
          break;
        case '<':
          i = angle(i);
          break;
        case '{':
          i = brace(i);
          break;
        default:
          literal(i, i + 1, i);
          ++i;
      }
    }
    flush();
    if (open_count > 0) {
      // Raw tags opened in this text are closed at its end, innermost first.
      TextBuf* out = &p.tag_out;
      out->length = 0;
      for (size_t k = open_count; k-- > 0;) {
        textbuf_puts(out, "</");
        textbuf_puts(out, open[k]);
        textbuf_putc(out, '>');
      }
      Inline* raw = p.new_inline();
      raw->kind = INLINE_RAW;
      raw->line = line0;
      raw->col = 1;
      raw->value = p.copy(out->data, out->length);
      link(raw);
    }
    return head;
  }
};

Inline* parse_range(DocParser& p, uint32_t line, size_t a, size_t e, int depth) {
  if (depth > kMaxInlineDepth) {
    doc_report_fixed(p.ctx, SEVERITY_ERROR, line, 1, "inline nesting is too deep");
    Inline* t = p.new_inline();
    t->kind = INLINE_TEXT;
    t->line = line;
    t->col = 1;
    t->value = p.copy(p.scan.base + a, e - a);
    return t;
  }
  if (a >= e) return nullptr;
  Call call(p, line, a, e, depth);
  return call.run();
}

Inline* Call::nested(uint32_t line, size_t a, size_t b) { return parse_range(p, line, a, b, depth + 1); }

}  // namespace

bool doc_lookahead_tables_only = false;

void InlineScan::reset(const char* text, size_t length, size_t pattern_count) {
  base = text;
  n = length;
  budget = 2 * length + 256;
  tables = doc_lookahead_tables_only;
  braces_ready = false;
  calls_ready = false;
  tags_ready = false;
  param_close = NextMemo{};
  gt = NextMemo{};
  offtovel_end = NextMemo{};
  code_close = NextMemo{};
  pattern_memo.assign(pattern_count, NextMemo{});
}

Inline* parse_inlines(DocParser& p, uint32_t line, const char* text, size_t length, int depth) {
  if (p.blocks_only) return nullptr;
  p.scan.reset(text, length, p.pattern_modules.size());
  return parse_range(p, line, 0, length, depth);
}

void split_args(DocContext* ctx, const char* text, size_t length, ArgList* list, bool named_allowed) {
  if (!ctx || !text || !list) return;
  Arena& arena = *ctx->arena;
  for_each_piece(text, 0, length, length,
                 [&](size_t a, size_t b) { add_piece(arena, list, text + a, b - a, named_allowed); });
}

int is_valid_url(const char* text) { return text && valid_url(text, std::strlen(text)) ? 1 : 0; }

}  // namespace tovelmark
