// The strict JSON parser, its accessors and the two shared writer helpers.
#include "json/json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tovelmark {

namespace {

// Arrays and objects recurse once per level; deeper input is refused so a
// hostile text cannot exhaust the stack.
constexpr int kMaxDepth = 512;

// Bytes that end the plain run of a string: the quote, the backslash and the
// control characters.
constexpr struct StringStops {
  // Bytes from 0x80 up stay false, so UTF-8 sequences run through unchanged. Lookups cast to
  // unsigned char first, because a plain char may be negative and would index before the table.
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
} kStringStops;

// The state one json_parse call hands to every parse function. `pos` is the next unread byte,
// `depth` counts the arrays and objects still open, and a set `error` marks the parse as failed.
// The text need not end in a zero byte, so reads are bounded by `length`.
struct JsonParser {
  Arena* arena;
  const char* text;
  size_t length;
  size_t pos;
  const char* error;
  size_t error_pos;
  int depth;
  // Scratch for strings that hold escapes; plain strings are copied directly.
  TextBuf scratch;
};

// Keeps the first message and its offset; later calls change nothing. It returns null so that a
// parse function can report and give up in one statement.
JsonValue* fail(JsonParser& p, const char* message, size_t at) {
  if (!p.error) {
    p.error = message;
    p.error_pos = at;
  }
  return nullptr;
}

inline void skip_space(JsonParser& p) {
  const char* t = p.text;
  size_t i = p.pos, n = p.length;
  while (i < n && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  p.pos = i;
}

// Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61) and gives 10.
// Digits are tested before the fold.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<unsigned char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Four hex digits at `at`, or -1 when fewer remain or one is not a digit.
int read_hex4(const JsonParser& p, size_t at) {
  // Callers pass an `at` no greater than the length, so the unsigned subtraction cannot wrap.
  if (p.length - at < 4) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hex_value(static_cast<unsigned char>(p.text[at + k]));
    if (d < 0) return -1;
    // "00e9" builds up as 0, 0, 14, then 14 * 16 + 9 = 233.
    v = v * 16 + d;
  }
  return v;
}

// Parses the string at p.pos (which must be a quote) and returns its decoded
// bytes in the arena, or null after recording an error.
const char* parse_string(JsonParser& p) {
  const char* t = p.text;
  const size_t n = p.length;
  if (p.pos >= n || t[p.pos] != '"') {
    fail(p, "expected string", p.pos);
    return nullptr;
  }
  size_t i = p.pos + 1;
  // `run` marks the first byte not copied yet; it moves forward each time an escape has been dealt
  // with.
  size_t run = i;
  while (i < n && !kStringStops.stop[static_cast<unsigned char>(t[i])]) ++i;
  // No escape before the closing quote: the bytes are copied straight from the text and the
  // scratch buffer is not touched.
  if (i < n && t[i] == '"') {
    p.pos = i + 1;
    return arena_strndup(*p.arena, t + run, i - run);
  }

  TextBuf& b = p.scratch;
  // Only the length is reset, so one buffer serves all strings with escapes in the document.
  b.length = 0;
  // Each round copies a plain run and then handles the byte that stopped it. In the first round
  // `i` already stands on that byte, so the scan ends at once and the run found above is copied.
  for (;;) {
    while (i < n && !kStringStops.stop[static_cast<unsigned char>(t[i])]) ++i;
    textbuf_append(&b, t + run, i - run);
    if (i >= n) {
      fail(p, "unterminated string", n);
      return nullptr;
    }
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"') break;
    // The table stops only on quotes, backslashes and control bytes, so whatever passes this test
    // is a backslash.
    if (c < 0x20) {
      fail(p, "control character in string", i);
      return nullptr;
    }
    // A backslash.
    ++i;
    if (i >= n) {
      fail(p, "unterminated string", n);
      return nullptr;
    }
    char e = t[i];
    char out;
    switch (e) {
      case '"':
        out = '"';
        break;
      case '\\':
        out = '\\';
        break;
      case '/':
        out = '/';
        break;
      case 'b':
        out = '\b';
        break;
      case 'f':
        out = '\f';
        break;
      case 'n':
        out = '\n';
        break;
      case 'r':
        out = '\r';
        break;
      case 't':
        out = '\t';
        break;
      case 'u': {
        size_t digits = i + 1;
        int unit = read_hex4(p, digits);
        if (unit < 0) {
          fail(p, "invalid unicode escape", digits);
          return nullptr;
        }
        // read_hex4 found four digits, so `i` is at most `n` here and the `n - i` below cannot
        // wrap.
        i = digits + 4;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (n - i < 2 || t[i] != '\\' || t[i + 1] != 'u') {
            fail(p, "unpaired surrogate", i);
            return nullptr;
          }
          size_t low_at = i + 2;
          int low = read_hex4(p, low_at);
          if (low < 0) {
            fail(p, "invalid surrogate pair", low_at);
            return nullptr;
          }
          if (low < 0xDC00 || low > 0xDFFF) {
            fail(p, "invalid surrogate pair", low_at + 4);
            return nullptr;
          }
          i = low_at + 4;
          cp = 0x10000 + (static_cast<uint32_t>(unit) - 0xD800) * 0x400 + (static_cast<uint32_t>(low) - 0xDC00);
        }
        char enc[4];
        textbuf_append(&b, enc, static_cast<size_t>(utf8_encode_codepoint(cp, enc)));
        run = i;
        // `i` already stands past the digits; the shared tail below would append `out`, which is
        // unset here, and skip one more byte.
        continue;
      }
      default:
        fail(p, "invalid escape", i);
        return nullptr;
    }
    textbuf_putc(&b, out);
    ++i;
    run = i;
  }
  // The result is copied to the arena because the next string with an escape overwrites the
  // scratch buffer.
  p.pos = i + 1;
  return arena_strndup(*p.arena, b.length ? b.data : "", b.length);
}

// False at the end of the text, so the number scanner can ask without a bounds test of its own.
inline bool is_digit(const JsonParser& p, size_t at) {
  return at < p.length && ascii_is_digit(static_cast<unsigned char>(p.text[at]));
}

// Checks the grammar first and converts afterwards, because strtod alone also takes forms JSON
// forbids, such as ".5", "0x10" or "inf". parse_value has already seen a '-' or a digit at
// `p.pos`.
JsonValue* parse_number(JsonParser& p) {
  const char* t = p.text;
  const size_t start = p.pos;
  size_t i = start;
  if (t[i] == '-') ++i;
  if (!is_digit(p, i)) return fail(p, "invalid number", start);
  // A leading zero stands alone. Of "012" only the 0 is read; the caller then finds "12" where a
  // separator or the end must be, and refuses it.
  if (t[i] == '0') {
    ++i;
  } else {
    while (is_digit(p, i)) ++i;
  }
  if (i < p.length && t[i] == '.') {
    ++i;
    if (!is_digit(p, i)) return fail(p, "invalid fraction", i);
    while (is_digit(p, i)) ++i;
  }
  if (i < p.length && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < p.length && (t[i] == '+' || t[i] == '-')) ++i;
    if (!is_digit(p, i)) return fail(p, "invalid exponent", i);
    while (is_digit(p, i)) ++i;
  }
  // Nothing after this point can reject the number, so the position moves on before the
  // conversion.
  p.pos = i;

  // strtod on a copy that ends where the number ends (the text need not
  // end there): it rounds correctly, and out of range it gives the infinity
  // or the zero that the conversion rounds to. The program never changes the
  // C locale, so the decimal point is always ".".
  const size_t n = i - start;
  char small[64];
  std::string large;
  char* copy = small;
  // Up to 63 characters fit in `small` beside the terminator; longer numbers go to the string,
  // which brings its own terminator.
  if (n >= sizeof small) {
    large.assign(t + start, n);
    copy = large.data();
  } else {
    std::memcpy(small, t + start, n);
    small[n] = '\0';
  }
  double number = std::strtod(copy, nullptr);
  JsonValue* v = arena_new<JsonValue>(*p.arena);
  v->kind = JSON_NUMBER;
  v->number = number;
  return v;
}

JsonValue* parse_value(JsonParser& p);

// Called with `p.pos` on the '['. On success the position is just past the matching ']' and
// `depth` is back to its old value; on failure `depth` stays raised, which does no harm as the
// whole parse ends.
JsonValue* parse_array(JsonParser& p) {
  size_t open = p.pos;
  if (++p.depth > kMaxDepth) return fail(p, "nesting too deep", open);
  ++p.pos;
  skip_space(p);
  JsonValue* array = arena_new<JsonValue>(*p.arena);
  array->kind = JSON_ARRAY;
  // The empty array is settled here because the loop expects a value after the bracket and after
  // each comma. That is also why "[1,]" fails: parse_value meets the ']' and reports an invalid
  // value.
  if (p.pos < p.length && p.text[p.pos] == ']') {
    ++p.pos;
    --p.depth;
    return array;
  }
  int32_t capacity = 4;
  int32_t count = 0;
  JsonValue** items = arena_array<JsonValue*>(*p.arena, static_cast<size_t>(capacity));
  for (;;) {
    JsonValue* item = parse_value(p);
    if (!item) return nullptr;
    // Room for 4 items at first; the fifth moves them to a block of 8, the ninth to one of 16.
    if (count == capacity) {
      // The old block stays behind in the arena; doubling keeps that waste
      // below the size of the final array.
      if (capacity > INT32_MAX / 2) out_of_memory();
      JsonValue** grown = arena_array<JsonValue*>(*p.arena, static_cast<size_t>(capacity) * 2);
      // An array of pointers: sizeof of the pointer is meant.
      std::memcpy(grown, items, sizeof(JsonValue*) * static_cast<size_t>(count));  // NOLINT(bugprone-sizeof-expression)
      items = grown;
      capacity *= 2;
    }
    items[count++] = item;
    skip_space(p);
    if (p.pos >= p.length) return fail(p, "expected ',' or ']'", p.length);
    char c = p.text[p.pos];
    if (c == ',') {
      ++p.pos;
      skip_space(p);
      continue;
    }
    if (c == ']') {
      ++p.pos;
      break;
    }
    return fail(p, "expected ',' or ']'", p.pos);
  }
  // Stored only now, since growing replaces `items` while the loop runs.
  array->items = items;
  array->count = count;
  --p.depth;
  return array;
}

// Members form a linked list in source order, and repeated names are all kept. The depth count is
// shared with parse_array, so mixed nesting counts towards the same limit.
JsonValue* parse_object(JsonParser& p) {
  size_t open = p.pos;
  if (++p.depth > kMaxDepth) return fail(p, "nesting too deep", open);
  ++p.pos;
  skip_space(p);
  JsonValue* object = arena_new<JsonValue>(*p.arena);
  object->kind = JSON_OBJECT;
  if (p.pos < p.length && p.text[p.pos] == '}') {
    ++p.pos;
    --p.depth;
    return object;
  }
  JsonMember* tail = nullptr;
  for (;;) {
    // After a comma a name must follow, so a '}' there is refused by parse_string with "expected
    // string".
    skip_space(p);
    const char* name = parse_string(p);
    if (!name) return nullptr;
    skip_space(p);
    if (p.pos >= p.length || p.text[p.pos] != ':') return fail(p, "expected ':'", p.pos);
    ++p.pos;
    JsonValue* value = parse_value(p);
    if (!value) return nullptr;
    // The `next` of the last member is left as arena_new made it; json_get stops on a null there,
    // so the arena has to hand out zeroed records.
    JsonMember* m = arena_new<JsonMember>(*p.arena);
    m->name = name;
    m->value = value;
    if (tail)
      tail->next = m;
    else
      object->members = m;
    tail = m;
    skip_space(p);
    if (p.pos >= p.length) return fail(p, "expected ',' or '}'", p.length);
    char c = p.text[p.pos];
    if (c == ',') {
      ++p.pos;
      continue;
    }
    if (c == '}') {
      ++p.pos;
      break;
    }
    return fail(p, "expected ',' or '}'", p.pos);
  }
  --p.depth;
  return object;
}

// The length is compared first, so memcmp stays inside the text. What follows the word is not
// looked at: in "truex" the word matches and the caller refuses the 'x'.
bool literal_at(const JsonParser& p, const char* word, size_t n) {
  return p.length - p.pos >= n && std::memcmp(p.text + p.pos, word, n) == 0;
}

// Picks the parser by the first byte that is not white space. Arrays and objects come back here
// for their elements, which is the recursion that `depth` limits. On success `p.pos` is just past
// the value; white space after it is left to the caller.
JsonValue* parse_value(JsonParser& p) {
  skip_space(p);
  if (p.pos >= p.length) return fail(p, "unexpected end of input", p.length);
  char c = p.text[p.pos];
  switch (c) {
    case '{':
      return parse_object(p);
    case '[':
      return parse_array(p);
    case '"': {
      const char* s = parse_string(p);
      if (!s) return nullptr;
      JsonValue* v = arena_new<JsonValue>(*p.arena);
      v->kind = JSON_STRING;
      v->string = s;
      return v;
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) return parse_number(p);
  JsonValue* v = nullptr;
  if (literal_at(p, "true", 4)) {
    v = arena_new<JsonValue>(*p.arena);
    v->kind = JSON_BOOL;
    v->boolean = 1;
    p.pos += 4;
  } else if (literal_at(p, "false", 5)) {
    v = arena_new<JsonValue>(*p.arena);
    // `boolean` is not set here, so false depends on arena_new returning zeroed memory.
    v->kind = JSON_BOOL;
    p.pos += 5;
  } else if (literal_at(p, "null", 4)) {
    v = arena_new<JsonValue>(*p.arena);
    v->kind = JSON_NULL;
    p.pos += 4;
  } else {
    return fail(p, "invalid value", p.pos);
  }
  return v;
}

// Line and column of a byte offset: both count bytes, from 1.
void locate(const char* text, size_t pos, unsigned long* line, unsigned long* column) {
  unsigned long l = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++l;
      line_start = i + 1;
    }
  }
  *line = l;
  *column = static_cast<unsigned long>(pos - line_start) + 1;
}

}  // namespace

// Parses one value and then allows nothing but white space after it. A null `text` counts as empty
// input and fails with "unexpected end of input".
JsonValue* json_parse(Arena& arena, const char* text, size_t length, const char** error) {
  JsonParser p{};
  p.arena = &arena;
  p.text = text ? text : "";
  p.length = text ? length : 0;
  textbuf_init(&p.scratch);
  // A UTF-8 byte order mark is stepped over but still counted in offsets, so an error at the first
  // byte after it is reported as column 4.
  if (p.length >= 3 && std::memcmp(p.text, "\xEF\xBB\xBF", 3) == 0) p.pos = 3;

  JsonValue* root = parse_value(p);
  // Freed on success and failure alike; the strings in the tree are copies in the arena and do not
  // point here.
  textbuf_free(&p.scratch);
  const char* message = nullptr;
  size_t at = 0;
  if (!root) {
    message = p.error ? p.error : "invalid JSON";
    at = p.error ? p.error_pos : p.pos;
  } else {
    skip_space(p);
    if (p.pos < p.length) {
      message = "trailing data";
      at = p.pos;
      // The finished tree is withheld from the caller; its memory stays in the arena.
      root = nullptr;
    }
  }
  if (!root && error) {
    unsigned long line = 0, column = 0;
    locate(p.text, at, &line, &column);
    *error = arena_printf(arena, "%s at line %lu, column %lu", message, line, column);
  }
  return root;
}

// Walks the list from the front, so the first of several equal names wins: {"a":1,"a":2} gives 1.
// A missing name gives null, which the other accessors accept, so lookups can be chained without
// tests in between.
JsonValue* json_get(const JsonValue* value, const char* name) {
  if (!value || value->kind != JSON_OBJECT || !name) return nullptr;
  for (const JsonMember* m = value->members; m; m = m->next) {
    if (std::strcmp(m->name, name) == 0) return m->value;
  }
  return nullptr;
}

int32_t json_array_len(const JsonValue* value) { return value && value->kind == JSON_ARRAY ? value->count : 0; }

JsonValue* json_array_at(const JsonValue* value, int32_t index) {
  if (!value || value->kind != JSON_ARRAY || index < 0 || index >= value->count) return nullptr;
  return value->items[index];
}

int json_bool(const JsonValue* value, int fallback) {
  if (!value || value->kind != JSON_BOOL) return fallback;
  return value->boolean ? 1 : 0;
}

// The fallback covers a missing value or another kind only. Fractions are cut towards zero, 2.9 to
// 2 and -2.9 to -2, and a number outside the range, such as 3e9, gives INT32_MIN and not the
// fallback.
int32_t json_int(const JsonValue* value, int32_t fallback) {
  if (!value || value->kind != JSON_NUMBER) return fallback;
  double t = std::trunc(value->number);
  // Also false for NaN and the infinities.
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return INT32_MIN;
  return static_cast<int32_t>(t);
}

const char* json_string(const JsonValue* value, const char* fallback) {
  if (!value || value->kind != JSON_STRING) return fallback;
  return value->string ? value->string : "";
}

// A missing value and an explicit null are alike here; a caller that must tell them apart has to
// test the pointer.
bool json_is_null(const JsonValue* value) { return !value || value->kind == JSON_NULL; }

// Copies plain runs whole and replaces only the bytes that need an escape. Slashes and bytes from
// 0x80 up are written as they are.
void json_write_string(TextBuf* out, const char* text) {
  textbuf_putc(out, '"');
  if (text) {
    const char* run = text;
    const char* s = text;
    for (;;) {
      // The bytes a string literal must escape are the ones that stop the
      // parser's plain runs.
      while (*s && !kStringStops.stop[static_cast<unsigned char>(*s)]) ++s;
      textbuf_append(out, run, static_cast<size_t>(s - run));
      // Tested after the append, so the run behind the last escape is still written.
      if (!*s) break;
      unsigned char c = static_cast<unsigned char>(*s++);
      run = s;
      switch (c) {
        case '\b':
          textbuf_append(out, "\\b", 2);
          break;
        case '\t':
          textbuf_append(out, "\\t", 2);
          break;
        case '\n':
          textbuf_append(out, "\\n", 2);
          break;
        case '\f':
          textbuf_append(out, "\\f", 2);
          break;
        case '\r':
          textbuf_append(out, "\\r", 2);
          break;
        case '"':
          textbuf_append(out, "\\\"", 2);
          break;
        case '\\':
          textbuf_append(out, "\\\\", 2);
          break;
        default: {
          static const char hex[] = "0123456789abcdef";
          char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          textbuf_append(out, esc, 6);
        }
      }
    }
  }
  textbuf_putc(out, '"');
}

void json_write_indent(TextBuf* out, int level) {
  // Also keeps a negative level from turning into a huge count in the cast below.
  if (level <= 0) return;
  static const char spaces[] = "                                ";
  size_t remaining = static_cast<size_t>(level) * 2;
  while (remaining > 0) {
    // Deep levels are written in several pieces; the - 1 leaves out the terminator of `spaces`.
    size_t piece = remaining < sizeof spaces - 1 ? remaining : sizeof spaces - 1;
    textbuf_append(out, spaces, piece);
    remaining -= piece;
  }
}

}  // namespace tovelmark
