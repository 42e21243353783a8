#include <cstring>

#include "convert/convert_internal.h"

namespace tovelmark {

namespace {

// The parser's protected region: its content is taken as plain text.
constexpr char kGuardOpen[] = "<offtovel>";
constexpr char kGuardClose[] = "</offtovel>";

bool opens_tag(unsigned char c) { return ascii_is_alpha(c) || c == '/' || c == '!' || c == '?'; }

// Replaces the "<" at the end of the buffer by its protected form.
void guard_last_lt(TextBuf* b) {
  b->length -= 1;
  textbuf_append(b, kGuardOpen, sizeof kGuardOpen - 1);
  textbuf_putc(b, '<');
  textbuf_append(b, kGuardClose, sizeof kGuardClose - 1);
}

// Settles a pending "<" before `next` is written after it.
inline void settle_lt(ConvOut* out, unsigned char next) {
  if (out->lt_open) {
    out->lt_open = false;
    if (opens_tag(next)) guard_last_lt(&out->buf);
  }
}

// Bytes that conv_text must look at: the four escaped ones and "<".
struct TextTable {
  bool escaped[256];
  TextTable() {
    std::memset(escaped, 0, sizeof escaped);
    escaped[static_cast<unsigned char>('\\')] = true;
    escaped[static_cast<unsigned char>('{')] = true;
    escaped[static_cast<unsigned char>('|')] = true;
    escaped[static_cast<unsigned char>('}')] = true;
    escaped[static_cast<unsigned char>('<')] = true;
  }
};
const TextTable kText;

}  // namespace

void conv_init(ConvOut* out) {
  textbuf_init(&out->buf);
  out->lt_open = false;
}

void conv_free(ConvOut* out) {
  textbuf_free(&out->buf);
  out->lt_open = false;
}

void conv_raw(ConvOut* out, const char* bytes, size_t n) {
  if (n == 0) return;
  settle_lt(out, static_cast<unsigned char>(bytes[0]));
  textbuf_append(&out->buf, bytes, n);
}

void conv_char(ConvOut* out, char c) {
  settle_lt(out, static_cast<unsigned char>(c));
  textbuf_putc(&out->buf, c);
}

void conv_text(ConvOut* out, const char* bytes, size_t n, bool guard_lt) {
  if (n == 0) return;
  settle_lt(out, static_cast<unsigned char>(bytes[0]));
  TextBuf* b = &out->buf;
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (!kText.escaped[c]) continue;
    if (c == '<') {
      if (!guard_lt) continue;
      textbuf_append(b, bytes + run, i - run);
      run = i + 1;
      if (i + 1 == n) {
        textbuf_putc(b, '<');
        out->lt_open = true;
      } else if (opens_tag(static_cast<unsigned char>(bytes[i + 1]))) {
        textbuf_append(b, kGuardOpen, sizeof kGuardOpen - 1);
        textbuf_putc(b, '<');
        textbuf_append(b, kGuardClose, sizeof kGuardClose - 1);
      } else {
        textbuf_putc(b, '<');
      }
      continue;
    }
    textbuf_append(b, bytes + run, i - run);
    textbuf_putc(b, '\\');
    textbuf_putc(b, static_cast<char>(c));
    run = i + 1;
  }
  textbuf_append(b, bytes + run, n - run);
}

void conv_trim_end(ConvOut* out, const char* set) {
  TextBuf* b = &out->buf;
  while (b->length > 0 && std::strchr(set, b->data[b->length - 1]) && b->data[b->length - 1] != '\0') {
    b->length -= 1;
  }
  if (b->data) b->data[b->length] = '\0';
  out->lt_open = out->lt_open && b->length > 0 && b->data[b->length - 1] == '<';
}

void conv_block_separate(ConvOut* out) {
  conv_trim_end(out, " \n");
  out->lt_open = false;
  if (out->buf.length > 0) textbuf_append(&out->buf, "\n\n", 2);
}

void conv_protect_line_start(ConvOut* out, size_t start, bool at_sign) {
  TextBuf* b = &out->buf;
  size_t p = start;
  while (p < b->length && (b->data[p] == ' ' || b->data[p] == '\t')) ++p;
  if (p + 1 >= b->length) return;
  char c = b->data[p];
  bool marker = c == ':' && b->data[p + 1] == ':';
  bool directive = at_sign && c == '@' && ascii_is_alpha(static_cast<unsigned char>(b->data[p + 1]));
  if (!marker && !directive) return;
  const size_t open = sizeof kGuardOpen - 1;
  const size_t close = sizeof kGuardClose - 1;
  textbuf_reserve(b, open + close);
  char* d = b->data;
  std::memmove(d + p + 1 + open + close, d + p + 1, b->length - p - 1);
  std::memmove(d + p + open, d + p, 1);
  std::memcpy(d + p, kGuardOpen, open);
  std::memcpy(d + p + open + 1, kGuardClose, close);
  b->length += open + close;
  d[b->length] = '\0';
}

char* conv_finish(Arena& arena, ConvOut* out) {
  conv_trim_end(out, " \n");
  textbuf_putc(&out->buf, '\n');
  char* result = arena_strndup(arena, out->buf.data, out->buf.length);
  conv_free(out);
  return result;
}

bool conv_is_url_address(const char* p, size_t n) {
  static const char* const prefixes[] = {"http://", "https://", "mailto:"};
  for (const char* prefix : prefixes) {
    size_t k = std::strlen(prefix);
    if (n >= k && text_ncompare_nocase(p, prefix, k) == 0) return true;
  }
  return false;
}

}  // namespace tovelmark
