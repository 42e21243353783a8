// Character references as HTML and Markdown read them: every named reference
// of HTML (the generated table), decimal and hexadecimal numbers.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "convert/convert_internal.h"

namespace tovelmark {

namespace {

// The longest name of the table is 31 bytes: the ";" closes it within the
// shared look-ahead window after the "&".
constexpr size_t kNameWindow = kEntityWindow;
// Legacy names (read without ";") are at most this long.
constexpr size_t kLegacyMax = 6;

const NamedReference* find_name(std::string_view name) {
  const NamedReference* end = kNamedReferences + kNamedReferenceCount;
  const NamedReference* it = std::lower_bound(
      kNamedReferences, end, name,
      [](const NamedReference& r, std::string_view k) { return std::string_view(kNamedReferenceNames + r.name) < k; });
  if (it == end || std::string_view(kNamedReferenceNames + it->name) != name) return nullptr;
  return it;
}

// What a browser shows for the code points that cannot stand in text: the
// C1 controls are read as Windows-1252, the rest become U+FFFD.
uint32_t html_number(uint32_t cp) {
  static const uint16_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (cp >= 0x80 && cp <= 0x9F) return kC1[cp - 0x80];
  return cp;
}

void append_codepoint(TextBuf* out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  char enc[4];
  textbuf_append(out, enc, static_cast<size_t>(utf8_encode_codepoint(cp, enc)));
}

size_t numeric(const char* p, size_t n, ReferenceContext where, TextBuf* out) {
  size_t i = 2;  // after "&#"
  bool hex = i < n && (p[i] == 'x' || p[i] == 'X');
  if (hex) ++i;
  size_t start = i;
  uint32_t value = 0;
  bool overflow = false;
  for (; i < n; ++i) {
    unsigned c = static_cast<unsigned char>(p[i]);
    unsigned digit;
    if (ascii_is_digit(c)) {
      digit = c - '0';
    } else if (hex && (c | 0x20) - 'a' < 6u) {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      break;
    }
    if (!overflow) value = value * (hex ? 16 : 10) + digit;
    if (value > 0x10FFFF) overflow = true;
  }
  size_t digits = i - start;
  if (digits == 0) return 0;
  bool closed = i < n && p[i] == ';';
  if (where == REF_MARKDOWN) {
    // The ";" within the window, and a character that can be written.
    if (!closed || i > kNameWindow || overflow || value == 0) return 0;
  } else {
    value = html_number(value);
  }
  append_codepoint(out, overflow ? 0xFFFD : value);
  return closed ? i + 1 : i;
}

}  // namespace

size_t conv_decode_reference(const char* p, size_t n, ReferenceContext where, TextBuf* out) {
  if (n < 2 || p[0] != '&') return 0;
  if (p[1] == '#') return numeric(p, n, where, out);
  size_t k = 1;
  size_t limit = std::min(n, kNameWindow + 1);
  while (k < limit && ascii_is_alnum(static_cast<unsigned char>(p[k]))) ++k;
  if (k == 1) return 0;
  if (k < n && p[k] == ';') {
    if (const NamedReference* r = find_name(std::string_view(p + 1, k - 1))) {
      textbuf_puts(out, r->value);
      return k + 1;
    }
  }
  if (where == REF_MARKDOWN) return 0;
  // Without ";": the longest legacy name that the text begins with.
  for (size_t len = std::min(k - 1, kLegacyMax); len >= 2; --len) {
    const NamedReference* r = find_name(std::string_view(p + 1, len));
    if (!r || !r->legacy) continue;
    if (where == REF_HTML_ATTRIBUTE && 1 + len < n) {
      unsigned char next = static_cast<unsigned char>(p[1 + len]);
      if (ascii_is_alnum(next) || next == '=') return 0;
    }
    textbuf_puts(out, r->value);
    return 1 + len;
  }
  return 0;
}

const char* conv_utf8(Arena& arena, const char* text, size_t* length) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t n = *length;
  size_t i = utf8_valid_prefix(text, n);
  if (i == n) return text;
  TextBuf b;
  textbuf_init(&b);
  textbuf_append(&b, text, i);
  while (i < n) {
    size_t k = utf8_sequence_length(s + i, n - i);
    if (k > 0) {
      textbuf_append(&b, text + i, k);
      i += k;
      continue;
    }
    append_codepoint(&b, html_number(s[i]));
    ++i;
  }
  *length = b.length;
  const char* copy = arena_strndup(arena, b.data, b.length);
  textbuf_free(&b);
  return copy;
}

bool conv_decode_references(const char* p, size_t n, ReferenceContext where, TextBuf* out) {
  bool replaced = false;
  size_t run = 0, i = 0;
  while (i < n) {
    const void* amp = std::memchr(p + i, '&', n - i);
    if (!amp) break;
    i = static_cast<size_t>(static_cast<const char*>(amp) - p);
    textbuf_append(out, p + run, i - run);
    size_t used = conv_decode_reference(p + i, n - i, where, out);
    if (used == 0) {
      textbuf_putc(out, '&');
      used = 1;
    } else {
      replaced = true;
    }
    i += used;
    run = i;
  }
  textbuf_append(out, p + run, n - run);
  return replaced;
}

}  // namespace tovelmark
