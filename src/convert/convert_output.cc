/*
 * Builds the output of a conversion in one growing buffer and makes source text inert on the way
 * in. Markup enters unescaped and text through an escaping pass, and both first settle a "<" left
 * pending by the write before. Blocks begin by trimming and separating, which drops that pending
 * state, so they can then append to the buffer directly. Links, images and code spans pick a
 * function of the language when its syntax can hold the content, else a raw HTML tag. A conversion
 * starts with conv_init and ends with conv_finish, which hands over an arena copy and frees the
 * buffer.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "convert/convert_internal.h"

namespace tovelmark {

namespace {

// The parser's protected region: its content is taken as plain text.
constexpr char kGuardOpen[] = "<offtovel>";
constexpr char kGuardClose[] = "</offtovel>";

// A blank, a digit or another "<" after "<" opens nothing, so "1 < 2" and "a<<" need no guard.
bool opens_tag(unsigned char c) { return ascii_is_alpha(c) || c == '/' || c == '!' || c == '?'; }

// Replaces the "<" at the end of the buffer by its protected form.
void guard_last_lt(TextBuf* b) {
  // The caller must know that the last byte is "<", since it is dropped here without a test and
  // written again between the guards.
  b->length -= 1;
  textbuf_append(b, kGuardOpen, sizeof kGuardOpen - 1);
  textbuf_putc(b, '<');
  textbuf_append(b, kGuardClose, sizeof kGuardClose - 1);
}

// Settles a pending "<" before `next` is written after it.
inline void settle_lt(ConvOut* out, unsigned char next) {
  // The pending state ends with the next byte, whatever it is; only the guard depends on which
  // byte that is.
  if (out->lt_open) {
    out->lt_open = false;
    if (opens_tag(next)) guard_last_lt(&out->buf);
  }
}

// Bytes that conv_text must look at: the four escaped ones and "<".
// Built by the compiler: nothing to do at start-up.
struct TextTable {
  // "<" is in the table only so that conv_text stops at it. It never gets a backslash there but
  // takes a branch of its own.
  bool escaped[256] = {};
  constexpr TextTable() {
    escaped[static_cast<unsigned char>('\\')] = true;
    escaped[static_cast<unsigned char>('{')] = true;
    escaped[static_cast<unsigned char>('|')] = true;
    escaped[static_cast<unsigned char>('}')] = true;
    escaped[static_cast<unsigned char>('<')] = true;
  }
};
constexpr TextTable kText;

}  // namespace

void conv_init(ConvOut* out) {
  textbuf_init(&out->buf);
  out->lt_open = false;
  out->in_label = 0;
}

void conv_free(ConvOut* out) {
  textbuf_free(&out->buf);
  out->lt_open = false;
}

void conv_raw(ConvOut* out, const char* bytes, size_t n) {
  // An empty write leaves a pending "<" pending, because the byte that decides about it has not
  // come yet.
  if (n == 0) return;
  settle_lt(out, static_cast<unsigned char>(bytes[0]));
  textbuf_append(&out->buf, bytes, n);
}

// Nothing is escaped here, and a "<" written this way is taken as markup: it does not set lt_open.
void conv_char(ConvOut* out, char c) {
  settle_lt(out, static_cast<unsigned char>(c));
  textbuf_putc(&out->buf, c);
}

void conv_text(ConvOut* out, const char* bytes, size_t n, bool guard_lt) {
  if (n == 0) return;
  settle_lt(out, static_cast<unsigned char>(bytes[0]));
  TextBuf* b = &out->buf;
  // Bytes from `run` up to `i` need no change and are not copied yet. They go out in one append
  // when a special byte turns up, so "a{b" is written as "a", "\{" and then "b".
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (!kText.escaped[c]) continue;
    if (c == '<') {
      // Without the guard the "<" stays in the run and is copied like any other byte, and lt_open
      // is not set.
      if (!guard_lt) continue;
      textbuf_append(b, bytes + run, i - run);
      run = i + 1;
      // The deciding byte lies in a later write. The "<" goes out bare and lt_open is set, so that
      // settle_lt can still wrap it: "<" followed by a separate "b" ends up guarded just as "<b"
      // does.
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
  // strchr also finds the terminator of `set`, so a NUL byte in the buffer would count as a
  // member; the last test keeps it.
  while (b->length > 0 && std::strchr(set, b->data[b->length - 1]) && b->data[b->length - 1] != '\0') {
    b->length -= 1;
  }
  if (b->data) b->data[b->length] = '\0';
  out->lt_open = out->lt_open && b->length > 0 && b->data[b->length - 1] == '<';
}

void conv_block_separate(ConvOut* out) {
  conv_trim_end(out, " \n");
  // A line feed or the start of the output comes next, and neither makes a tag of an earlier "<".
  out->lt_open = false;
  if (out->buf.length > 0) textbuf_append(&out->buf, "\n\n", 2);
}

void conv_protect_line_start(ConvOut* out, size_t start, bool at_sign) {
  TextBuf* b = &out->buf;
  size_t p = start;
  while (p < b->length && (b->data[p] == ' ' || b->data[p] == '\t')) ++p;
  // Both a marker and a directive need two bytes, so a shorter rest can be left alone.
  if (p + 1 >= b->length) return;
  char c = b->data[p];
  bool marker = c == ':' && b->data[p + 1] == ':';
  bool directive = at_sign && c == '@' && ascii_is_alpha(static_cast<unsigned char>(b->data[p + 1]));
  if (!marker && !directive) return;
  // sizeof counts the terminating NUL, which must not end up in the output.
  const size_t open = sizeof kGuardOpen - 1;
  const size_t close = sizeof kGuardClose - 1;
  textbuf_reserve(b, open + close);
  // Read after the reserve, which may move the buffer.
  char* d = b->data;
  // The tail moves first, then the single character, and the guards are written last; another
  // order would overwrite bytes still needed. "::x" becomes "<offtovel>:</offtovel>:x". The last
  // byte of the buffer stays the same, so lt_open remains right.
  std::memmove(d + p + 1 + open + close, d + p + 1, b->length - p - 1);
  std::memmove(d + p + open, d + p, 1);
  std::memcpy(d + p, kGuardOpen, open);
  std::memcpy(d + p + open + 1, kGuardClose, close);
  b->length += open + close;
  d[b->length] = '\0';
}

char* conv_finish(Arena& arena, ConvOut* out) {
  conv_trim_end(out, " \n");
  // Even empty output gets this line feed, so the result is never an empty string.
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

namespace {

// "::end" after blanks and then only blanks: the line that ends a code block.
bool ends_code(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
  // Only the first five bytes are compared here; the loop below then rejects lines such as
  // "::ending".
  if (n - i < 5 || std::memcmp(p + i, "::end", 5) != 0) return false;
  for (i += 5; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\t') return false;
  }
  return true;
}

bool has_end_line(const char* code, size_t n) {
  size_t start = 0;
  // `start` may equal `n`: after a final line feed, or with empty input, one empty line is still
  // looked at.
  while (start <= n) {
    const void* lf = std::memchr(code + start, '\n', n - start);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - code) : n;
    if (ends_code(code + start, end - start)) return true;
    if (!lf) break;
    start = end + 1;
  }
  return false;
}

// An address written into a function or an attribute: bytes that would end
// or split the construct, or break its line, are percent-encoded, which
// leaves the address the same to a browser.
void write_address(ConvOut* out, const char* p, size_t n, bool attribute) {
  // Writes to the buffer without settling a "<", so a conv_raw must come just before, as in the
  // callers here. "%" is not encoded, which keeps existing escapes: "a b%20c" becomes "a%20b%20c",
  // and "|" (0x7C) becomes "%7C".
  static const char hex[] = "0123456789ABCDEF";
  TextBuf* b = &out->buf;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    bool encode = c <= ' ' || c == '|' || c == '{' || c == '}' || c == '\\' || c == 0x7F;
    if (attribute && (c == '"' || c == '<' || c == '>')) encode = true;
    if (encode) {
      char e[3] = {'%', hex[c >> 4], hex[c & 15]};
      textbuf_append(b, e, 3);
    } else if (attribute && c == '&') {
      textbuf_puts(b, "&amp;");
    } else {
      textbuf_putc(b, static_cast<char>(c));
    }
  }
}

bool is_site_address(const char* p, size_t n) {
  if (n == 0) return false;
  // A browser reads "//host" and "/\host" as addresses on another host, so they do not count as
  // within the site.
  if (p[0] == '/') return !(n >= 2 && (p[1] == '/' || p[1] == '\\'));
  return p[0] == '#' || p[0] == '?';
}

}  // namespace

void conv_code_block(ConvOut* out, const char* lang, size_t lang_n, const char* code, size_t n) {
  conv_block_separate(out);
  out->lt_open = false;
  TextBuf* b = &out->buf;
  // The plain form cannot hold a line like "  ::end  ", as the block would stop there and the rest
  // of the code would be read as markup.
  if (!has_end_line(code, n)) {
    textbuf_puts(b, "::code");
    if (lang_n > 0) {
      textbuf_putc(b, ' ');
      textbuf_append(b, lang, lang_n);
    }
    textbuf_putc(b, '\n');
    textbuf_append(b, code, n);
    // The line feed is added even when the code ends with one, so "a\n" leaves an empty line
    // before "::end".
    textbuf_puts(b, "\n::end\n");
    return;
  }
  textbuf_puts(b, "<pre><code");
  if (lang_n > 0) {
    textbuf_puts(b, " class=\"language-");
    for (size_t i = 0; i < lang_n; ++i) {
      // A class holds letters, digits, "-" and "_" only.
      unsigned char c = static_cast<unsigned char>(lang[i]);
      // Other bytes are replaced one for one, so "c++" gives "language-c--".
      textbuf_putc(b, ascii_is_alnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '-');
    }
    textbuf_putc(b, '"');
  }
  textbuf_putc(b, '>');
  html_escape(b, code, n);
  textbuf_puts(b, "</code></pre>\n");
}

void conv_html_block(ConvOut* out, const char* html, size_t n) {
  conv_block_separate(out);
  out->lt_open = false;
  TextBuf* b = &out->buf;
  textbuf_puts(b, "::html\n");
  size_t start = 0;
  while (start <= n) {
    const void* lf = std::memchr(html + start, '\n', n - start);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - html) : n;
    if (ends_code(html + start, end - start)) {
      // ends_code has matched, so a colon is sure to follow the blanks and the scan needs no
      // bound. " ::end" is written as " &#58;:end".
      size_t at = start;
      while (html[at] == ' ' || html[at] == '\t') ++at;
      textbuf_append(b, html + start, at - start);
      textbuf_puts(b, "&#58;");
      textbuf_append(b, html + at + 1, end - at - 1);
    } else {
      textbuf_append(b, html + start, end - start);
    }
    textbuf_putc(b, '\n');
    if (!lf) break;
    start = end + 1;
  }
  textbuf_puts(b, "::end\n");
}

void conv_code_span(ConvOut* out, const char* code, size_t n) {
  // Line breaks become spaces first.
  std::string_view text(code, n);
  // `text` may point into this string, so it has to live until the end of the function.
  std::string flat;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    flat.assign(code, n);
    for (char& c : flat) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    text = flat;
  }
  // Here the content passes through conv_text, whose backslashes keep a brace or bar from ending
  // the label around it.
  if (out->in_label > 0 && text.find_first_of("{}|\\") != std::string_view::npos) {
    conv_raw(out, "<code>");
    conv_text(out, text.data(), text.size(), true);
    conv_raw(out, "</code>");
    return;
  }
  conv_raw(out, "{code}");
  // "{/code}" inside the code would close it: the span is closed after
  // "{/", and a new one continues with "code}".
  size_t from = 0;
  // "a{/code}b" is written as "{code}a{/{/code}{code}code}b{/code}". The search resumes after the
  // "{/" already written, so each closing mark is split once.
  for (size_t at = text.find("{/code}"); at != std::string_view::npos; at = text.find("{/code}", from)) {
    conv_raw(out, text.data() + from, at + 2 - from);
    conv_raw(out, "{/code}{code}");
    from = at + 2;
  }
  conv_raw(out, text.data() + from, text.size() - from);
  conv_raw(out, "{/code}");
}

LinkForm conv_link_open(ConvOut* out, const char* href, size_t n) {
  while (n > 0 && ascii_is_space(static_cast<unsigned char>(*href))) ++href, --n;
  while (n > 0 && ascii_is_space(static_cast<unsigned char>(href[n - 1]))) --n;
  // Addresses such as "page.html" or "//host/x", and an empty one, fail both tests and become a
  // raw <a> tag.
  if (conv_is_url_address(href, n) || is_site_address(href, n)) {
    bool url = conv_is_url_address(href, n);
    conv_raw(out, url ? "{url:" : "{link:");
    write_address(out, href, n, false);
    conv_raw(out, "|");
    // A count rather than a flag, so that closing an inner label leaves the outer one in force.
    // The raw form does not touch it.
    out->in_label += 1;
    return url ? LINK_URL : LINK_INTERNAL;
  }
  conv_raw(out, "<a href=\"");
  write_address(out, href, n, true);
  conv_raw(out, "\">");
  return LINK_RAW;
}

// `form` must be the value conv_link_open returned for this link; with another one the count of
// open labels goes wrong and the closing mark does not fit.
void conv_link_close(ConvOut* out, LinkForm form) {
  if (form == LINK_RAW) {
    conv_raw(out, "</a>");
    return;
  }
  out->in_label -= 1;
  conv_raw(out, "}");
}

void conv_image(ConvOut* out, const char* src, size_t n, const char* alt, size_t alt_n) {
  while (n > 0 && ascii_is_space(static_cast<unsigned char>(*src))) ++src, --n;
  while (n > 0 && ascii_is_space(static_cast<unsigned char>(src[n - 1]))) --n;
  std::string_view a(alt, alt_n);
  bool plain_alt = a.find_first_of("{}|\\\n\r") == std::string_view::npos;
  // Narrower than the test for links: a "mailto:" address is no image source and goes to the raw
  // tag.
  bool web = n >= 7 && (text_ncompare_nocase(src, "http://", 7) == 0 ||
                        (n >= 8 && text_ncompare_nocase(src, "https://", 8) == 0));
  // Both conditions must hold. A web image with the alternative text "a|b" is written as a raw
  // tag, where the bar can stand as "&#124;".
  if ((web || is_site_address(src, n)) && plain_alt) {
    conv_raw(out, "{img:");
    write_address(out, src, n, false);
    conv_raw(out, "|");
    conv_text(out, alt, alt_n, false);
    conv_raw(out, "}");
    return;
  }
  conv_raw(out, "<img src=\"");
  write_address(out, src, n, true);
  conv_raw(out, "\" alt=\"");
  // The alternative text, escaped for the attribute, on one line.
  TextBuf* b = &out->buf;
  for (size_t i = 0; i < alt_n; ++i) {
    char c = alt[i];
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '|' || c == '{' || c == '}' || c == '\\') {
      // Read as markup in a table row or a label; as a reference it is not.
      char ref[8];
      // The largest code here is 125 for "}", so "&#125;" and its NUL take seven of the eight
      // bytes.
      std::snprintf(ref, sizeof ref, "&#%d;", c);
      textbuf_puts(b, ref);
    } else {
      html_escape(b, &c, 1);
    }
  }
  conv_raw(out, "\">");
}

}  // namespace tovelmark
