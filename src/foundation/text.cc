/*
 * Compares and trims C strings, rewrites paths into one normal form, and converts text to and from
 * UTF-8, HTML and URL notation. The comparisons fold ASCII letters at most, so other bytes must
 * match exactly. Path results are built in a temporary TextBuf and copied into the caller's arena,
 * with path_dirname and path_join both relying on path_normalize. The encoders append to a buffer
 * the caller owns, copying unchanged stretches in bulk where they can. Addresses are read through
 * a small reader that drops the bytes browsers ignore.
 */
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/foundation.h"

namespace tovelmark {

bool text_equal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool text_equal_nocase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned ca = ascii_to_lower(static_cast<unsigned char>(*a));
    unsigned cb = ascii_to_lower(static_cast<unsigned char>(*b));
    if (ca != cb) return false;
    // Reached only when both bytes agree, so a zero here means both strings ended together; a
    // shorter string has already failed the test above.
    if (ca == 0) return true;
  }
}

bool text_starts_with(const char* s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return std::strncmp(s, prefix, n) == 0;
}

bool text_starts_with_nocase(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix) {
    // When s is shorter than the prefix, its NUL differs from the prefix byte and the loop stops
    // there, so s is not read past its end.
    if (ascii_to_lower(static_cast<unsigned char>(*s)) != ascii_to_lower(static_cast<unsigned char>(*prefix)))
      return false;
  }
  return true;
}

bool text_ends_with(const char* s, const char* suffix) {
  size_t ns = std::strlen(s), nx = std::strlen(suffix);
  // The length test comes first because `s + ns - nx` would point before the string for a longer
  // suffix.
  return nx <= ns && std::memcmp(s + ns - nx, suffix, nx) == 0;
}

bool text_ends_with_nocase(const char* s, const char* suffix) {
  size_t ns = std::strlen(s), nx = std::strlen(suffix);
  return nx <= ns && text_starts_with_nocase(s + ns - nx, suffix);
}

int text_ncompare_nocase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ascii_to_lower(ca) != ascii_to_lower(cb)) return static_cast<int>(ca) - static_cast<int>(cb);
    // Equal bytes that are both NUL end the comparison early, so n may be larger than either
    // string.
    if (ca == 0) return 0;
  }
  return 0;
}

// Trims in place and returns the same pointer it was given, so a heap string can still be freed
// through the result. Text made only of spaces becomes empty: start runs to n and end stays there.
char* text_trim(char* s) {
  size_t n = std::strlen(s);
  size_t start = 0;
  while (start < n && ascii_is_space(static_cast<unsigned char>(s[start]))) ++start;
  size_t end = n;
  while (end > start && ascii_is_space(static_cast<unsigned char>(s[end - 1]))) --end;
  // The two ranges can overlap, hence memmove rather than memcpy.
  if (start > 0) std::memmove(s, s + start, end - start);
  s[end - start] = '\0';
  return s;
}

// ---------------------------------------------------------------------------
// Paths

const char* path_basename(const char* path) {
  // Moves past each separator, so "a/b.txt" gives "b.txt" and "a/b/" gives an empty string. The
  // result points into the path and lives as long as it does.
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

const char* path_extension(const char* path) {
  // Searching from the base name keeps a dot in a directory out of it: "a.d/file" has no
  // extension. The result includes the dot, and without one it is the empty end of the path, not
  // null.
  const char* base = path_basename(path);
  const char* dot = std::strrchr(base, '.');
  return dot ? dot : base + std::strlen(base);
}

bool path_is_absolute(const char* path) {
  if (!path) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  // The tests run left to right, so path[2] is read only once path[1] is known to be a colon. "C:"
  // and "C:x" do not count as absolute.
  return ascii_is_alpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

char* path_normalize(Arena& arena, const char* path) {
  size_t n = std::strlen(path);
  TextBuf out;
  textbuf_init(&out);
  // Reserves room for the whole result up front, since the output is hardly longer than the input.
  textbuf_reserve(&out, n + 4);

  size_t i = 0;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  if (n > 0 && is_sep(path[0])) {
    textbuf_putc(&out, '/');
    i = 1;
  } else if (n >= 2 && ascii_is_alpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    textbuf_putc(&out, path[0]);
    textbuf_putc(&out, ':');
    i = 2;
    if (n >= 3 && is_sep(path[2])) {
      textbuf_putc(&out, '/');
      i = 3;
    }
  }
  // Length of the root already written: 1 for "/", 3 for "C:/", 2 for "C:" and 0 for a relative
  // path. The removal of segments below must not cut into it.
  const size_t root = out.length;

  while (i < n) {
    while (i < n && is_sep(path[i])) ++i;
    if (i >= n) break;
    size_t start = i;
    while (i < n && !is_sep(path[i])) ++i;
    size_t len = i - start;
    const char* seg = path + start;
    if (len == 1 && seg[0] == '.') continue;
    if (len == 2 && seg[0] == '.' && seg[1] == '.') {
      // Output ending in ".." keeps a leading run of ".." segments.
      bool ends_dotdot = out.length - root >= 2 && out.data[out.length - 1] == '.' && out.data[out.length - 2] == '.';
      if (out.length > root && !ends_dotdot) {
        // Backs up to the last slash and drops it as well: for "a/b/../c" the output "a/b" is cut
        // to "a", and the next segment makes it "a/c".
        size_t cut = out.length;
        while (cut > root && out.data[cut - 1] != '/') --cut;
        // Remove the segment and the slash before it, but never into the root.
        if (cut > root) --cut;
        out.length = cut;
        out.data[cut] = '\0';
        continue;
      }
      // A ".." directly at a root has nowhere to go and is dropped, so "/../a" becomes "/a".
      // Without a root it is kept, as in "../a".
      if (root > 0 && out.length == root) continue;
      // Relative path with nothing to remove, or output ending in "..".
    }
    // The separator goes in before a segment, not after it, so the result has no trailing slash
    // beyond that of the root.
    if (out.length > 0 && out.data[out.length - 1] != '/') textbuf_putc(&out, '/');
    textbuf_append(&out, seg, len);
  }
  // Both an empty path and one that cancels out, such as "a/..", become ".", so the result is not
  // empty.
  char* result = out.length == 0 ? arena_strdup(arena, ".") : arena_strndup(arena, out.data, out.length);
  textbuf_free(&out);
  return result;
}

char* path_dirname(Arena& arena, const char* path) {
  char* p = path_normalize(arena, path);
  char* slash = std::strrchr(p, '/');
  if (!slash) return arena_strdup(arena, ".");
  size_t at = static_cast<size_t>(slash - p);
  // A slash that belongs to the root must stay: "/x" gives "/", and "C:/x", with its slash at 2,
  // gives the three bytes "C:/". Elsewhere the slash is cut off, so "a/b" gives "a".
  if (at == 0) return arena_strdup(arena, "/");
  if (at == 2 && p[1] == ':') return arena_strndup(arena, p, 3);
  return arena_strndup(arena, p, at);
}

char* path_join(Arena& arena, const char* base, const char* path) {
  // An absolute path replaces the base altogether; an empty or null base leaves the path alone.
  if (!base || !*base || path_is_absolute(path)) return path_normalize(arena, path);
  TextBuf b;
  textbuf_init(&b);
  textbuf_puts(&b, base);
  // Added even when base already ends in a slash, because path_normalize collapses repeated
  // separators.
  textbuf_putc(&b, '/');
  textbuf_puts(&b, path);
  char* result = path_normalize(arena, b.data);
  textbuf_free(&b);
  return result;
}

// Ignores ASCII case and compares the text as it stands, without resolving ".." or treating a
// backslash as a slash, so both sides should already be normalised.
bool path_has_prefix(const char* path, const char* dir) {
  if (!path || !dir || !*dir) return false;
  size_t n = std::strlen(dir);
  for (size_t i = 0; i < n; ++i) {
    if (path[i] == '\0') return false;
    if (ascii_to_lower(static_cast<unsigned char>(path[i])) != ascii_to_lower(static_cast<unsigned char>(dir[i])))
      return false;
  }
  // The match must end at a segment border: "docs" is a prefix of "docs/a" but not of "docs2". A
  // dir ending in "/" has its border inside the match.
  return path[n] == '\0' || dir[n - 1] == '/' || path[n] == '/';
}

// ---------------------------------------------------------------------------
// Encodings

size_t utf8_valid_prefix(const char* text, size_t n) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < n) {
    // ASCII sixteen bytes at a time.
    if (i + 16 <= n) {
      uint64_t w[2];
      std::memcpy(w, s + i, 16);
      // The top bit is clear in ASCII bytes, so one test over both words clears all sixteen.
      // Otherwise the loop advances by one sequence and tries again from there.
      if (((w[0] | w[1]) & 0x8080808080808080ull) == 0) {
        i += 16;
        continue;
      }
    }
    // Passing the bytes that remain makes a sequence cut off at the end count as malformed, and
    // its first byte is the offset returned.
    size_t len = utf8_sequence_length(s + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// Writes 1 to 4 bytes without a NUL and returns their count, so `out` needs room for four. U+20AC
// takes the three-byte form: 0xE2, 0x82, 0xAC. Values are not checked here; the caller keeps them
// within U+10FFFF.
int utf8_encode_codepoint(uint32_t cp, char* out) {
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<unsigned char>(0xF0 | ((cp >> 18) & 0x07));
  o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

namespace {
// Which bytes html_escape replaces; a table keeps the common case (nothing to
// replace) to one lookup per byte.
struct EscapeTable {
  bool special[256] = {};
  constexpr EscapeTable() {
    special[static_cast<unsigned char>('&')] = true;
    special[static_cast<unsigned char>('<')] = true;
    special[static_cast<unsigned char>('>')] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\'')] = true;
  }
};
constexpr EscapeTable kEscape;
}  // namespace

void html_escape(TextBuf* out, const char* bytes, size_t n) {
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (!kEscape.special[c]) continue;
    // Flushes the unchanged bytes since the last replacement; textbuf_append ignores an empty run,
    // so neighbouring special bytes need no extra test.
    textbuf_append(out, bytes + run, i - run);
    run = i + 1;
    switch (c) {
      case '&':
        textbuf_append(out, "&amp;", 5);
        break;
      case '<':
        textbuf_append(out, "&lt;", 4);
        break;
      case '>':
        textbuf_append(out, "&gt;", 4);
        break;
      case '"':
        textbuf_append(out, "&quot;", 6);
        break;
      // Only the apostrophe is left here, since the table lets through just these five bytes. A
      // byte added to the table needs its own case.
      default:
        textbuf_append(out, "&#39;", 5);
        break;
    }
  }
  textbuf_append(out, bytes + run, n - run);
}

void html_escape(TextBuf* out, const char* s) { html_escape(out, s, std::strlen(s)); }

namespace {
struct NamedEntity {
  const char* name;
  uint32_t cp;
};
constexpr NamedEntity kEntities[] = {
    {"amp", 0x26},     {"lt", 0x3C},      {"gt", 0x3E},      {"quot", 0x22},     {"apos", 0x27},    {"nbsp", 0xA0},
    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},  {"laquo", 0xAB},   {"raquo", 0xBB},
    {"times", 0xD7},   {"divide", 0xF7},  {"deg", 0xB0},     {"middot", 0xB7},   {"bull", 0x2022},  {"euro", 0x20AC},
    {"pound", 0xA3},   {"yen", 0xA5},     {"sect", 0xA7},    {"para", 0xB6},
};

// Decodes the reference whose name lies between "&" and ";"; 0 when unknown.
uint32_t decode_reference(const char* name, size_t len) {
  if (len == 0) return 0;
  if (name[0] != '#') {
    for (const NamedEntity& e : kEntities) {
      // The name is a slice of the text without a NUL, so its length is compared before its bytes.
      // Case matters: "AMP" is unknown.
      if (std::strlen(e.name) == len && std::memcmp(e.name, name, len) == 0) return e.cp;
    }
    return 0;
  }
  size_t i = 1;
  bool hex = false;
  if (i < len && (name[i] == 'x' || name[i] == 'X')) {
    hex = true;
    ++i;
  }
  if (i >= len) return 0;
  uint32_t value = 0;
  for (; i < len; ++i) {
    unsigned c = static_cast<unsigned char>(name[i]);
    unsigned digit;
    if (ascii_is_digit(c)) {
      digit = c - '0';
    } else if (hex && (c | 0x20) - 'a' < 6u) {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return 0;
    }
    value = value * (hex ? 16 : 10) + digit;
    // Checking after each digit also prevents overflow: the largest value carried on, 0x10FFFF,
    // times 16 plus 15 still fits in 32 bits.
    if (value > 0x10FFFF) return 0;
  }
  return value;
}
}  // namespace

// Returns whether a reference was replaced; the text is appended to `out` either way. Unknown
// references, and "&#0;", whose value 0 reads as unknown, stay as written.
bool html_decode_entities(const char* bytes, size_t n, TextBuf* out) {
  bool replaced = false;
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    const void* amp = std::memchr(bytes + i, '&', n - i);
    if (!amp) break;
    i = static_cast<size_t>(static_cast<const char*>(amp) - bytes);
    size_t limit = n - (i + 1) < kEntityWindow ? n - (i + 1) : kEntityWindow;
    const void* semi = std::memchr(bytes + i + 1, ';', limit);
    if (semi) {
      size_t end = static_cast<size_t>(static_cast<const char*>(semi) - bytes);
      // For "&copy;" at offset 0, end is 5 and the name is the 4 bytes between; the code point
      // 0xA9 is then written as 0xC2 0xA9.
      uint32_t cp = decode_reference(bytes + i + 1, end - i - 1);
      if (cp != 0) {
        textbuf_append(out, bytes + run, i - run);
        char enc[4];
        textbuf_append(out, enc, static_cast<size_t>(utf8_encode_codepoint(cp, enc)));
        replaced = true;
        // Scanning resumes after the ";", so decoded output is not decoded again: "&amp;lt;"
        // becomes "&lt;", not "<".
        i = end + 1;
        run = i;
        continue;
      }
    }
    ++i;  // a literal "&"; the rest is copied as it stands
  }
  textbuf_append(out, bytes + run, n - run);
  return replaced;
}

namespace {

// Reads an address byte by byte as a browser does.
struct AddressReader {
  const unsigned char* p;
  const unsigned char* end;
  // `end` is computed from `p`, which works because members are initialised in the order they are
  // declared; keep `p` first.
  AddressReader(const char* address, size_t n) : p(reinterpret_cast<const unsigned char*>(address)), end(p + n) {
    while (p < end && *p <= ' ') ++p;
  }
  // The next byte that counts, or 0 at the end.
  unsigned char peek() {
    while (p < end && (*p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p < end ? *p : 0;
  }
};

}  // namespace

bool address_is_protocol_relative(const char* address, size_t n) {
  AddressReader r(address, n);
  unsigned char c = r.peek();
  if (c != '/' && c != '\\') return false;
  ++r.p;
  // Peeking again skips tabs and line breaks between the two slashes, so a tab there does not hide
  // a second one.
  c = r.peek();
  return c == '/' || c == '\\';
}

bool address_has_unsafe_scheme(const char* address, size_t n) {
  AddressReader r(address, n);
  // Long enough for "mailto", the longest name compared below. Further letters are counted in
  // `length` but not stored.
  char scheme[8];
  size_t length = 0;
  for (;;) {
    unsigned c = r.peek();
    // A scheme starts with a letter and may go on with digits, "+", "-" or ".". In "docs/a:b" the
    // slash ends the run before the colon, so it has no scheme.
    bool part = length == 0 ? ascii_is_alpha(c) : ascii_is_alnum(c) || c == '+' || c == '-' || c == '.';
    if (!part) break;
    if (length < sizeof scheme) scheme[length] = static_cast<char>(ascii_to_lower(c));
    ++length;
    ++r.p;
  }
  // Without a scheme the address stays on this site.
  if (length == 0 || r.peek() != ':') return false;
  // Eight or more characters cannot be one of the accepted names, and the string_view below must
  // not run past the array. "javascript", with 10, ends here.
  if (length >= sizeof scheme) return true;
  std::string_view name(scheme, length);
  return name != "http" && name != "https" && name != "mailto";
}

void url_encode_path(TextBuf* out, const char* s) {
  static const char hex[] = "0123456789ABCDEF";
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    // The slash is kept so that the path keeps its segments. Other bytes are encoded singly: a
    // space becomes "%20", and a "%" becomes "%25", so text already encoded is encoded a second
    // time.
    if (ascii_is_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
      textbuf_putc(out, static_cast<char>(c));
    } else {
      char enc[3] = {'%', hex[c >> 4], hex[c & 15]};
      textbuf_append(out, enc, 3);
    }
  }
}

// Moves on from the position passed in, so the caller must set line and column first and can feed
// the text in pieces. UTF-8 continuation bytes add no column, which makes a multi-byte character
// count once.
void advance_position(const char* bytes, size_t n, uint32_t* line, uint32_t* column) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      ++*line;
      *column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++*column;
    }
  }
}

void text_end_position(const char* text, size_t n, uint32_t* line, uint32_t* column) {
  while (n >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    n -= 3;
  }
  *line = 1;
  *column = 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      ++*line;
      *column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++*column;
    }
  }
}

}  // namespace tovelmark
