// The raw-HTML block: which lines open one, and the filter that turns its
// text into balanced, cleaned HTML.
#include <cstring>
#include <string_view>

#include "sanitize/sanitize_internal.h"

namespace tovelmark {

namespace {

// Open elements remembered at one time. An opening tag beyond this depth is taken out again,
// because only remembered elements can be closed at the end.
constexpr size_t kStackDepth = 64;
constexpr size_t kStackName = 32;  // names are kept cut to 31 bytes

// Escapes text, leaving out NUL bytes: the result is a C string and must
// not end before the end tags that close it.
void escape_text(TextBuf* out, const char* p, size_t n) {
  // In "ab", NUL, "cd" the first round escapes two bytes and steps over three, leaving n = 2 for
  // "cd". A NUL as the last byte leaves n = 0 and ends the loop.
  while (n > 0) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', n));
    size_t run = nul ? static_cast<size_t>(nul - p) : n;
    html_escape(out, p, run);
    if (!nul) return;
    p += run + 1;
    n -= run + 1;
  }
}

// Appends a run of text: references decoded once, then escaped, so every
// entity comes out in one form.
void append_text(TextBuf* out, TextBuf* scratch, const char* p, size_t n) {
  if (!std::memchr(p, '&', n)) {
    escape_text(out, p, n);
    return;
  }
  // Resets the length but keeps the buffer for the next run. Escaping has to come after decoding,
  // since a reference can decode to "<", which must not reach the page as markup.
  scratch->length = 0;
  html_decode_entities(p, n, scratch);
  escape_text(out, scratch->data, scratch->length);
}

// Expects p[0] to be "<" and is asked only after read_inline_tag found no complete construct. An
// unclosed comment, processing instruction or CDATA section then takes the rest of the text with
// it.
bool begins_unterminated_swallower(const char* p, size_t n) {
  return (n >= 4 && std::memcmp(p, "<!--", 4) == 0) || (n >= 2 && p[1] == '?') ||
         (n >= 9 && std::memcmp(p, "<![", 3) == 0 && text_ncompare_nocase(p + 3, "CDATA[", 6) == 0);
}

void truncate(TextBuf* b, uint64_t length) {
  // Returns before touching `data`, which may still be null when nothing has been written.
  if (b->length == length) return;
  b->length = length;
  b->data[length] = '\0';
}

}  // namespace

// A return of 0 leaves `name` empty and *kind at HTML_BLOCK_OTHER, so half-read values never reach
// the caller.
int html_block_start(const char* line, size_t length, char* name, size_t name_size, HtmlBlockKind* kind) {
  char name_sink[64];
  HtmlBlockKind kind_sink;
  if (!name) {
    name = name_sink;
    name_size = sizeof name_sink;
  }
  if (!kind) kind = &kind_sink;
  *kind = HTML_BLOCK_OTHER;
  if (name_size > 0) name[0] = '\0';
  if (!line) return 0;

  size_t i = 0;
  while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i > 3 || i >= length || line[i] != '<') return 0;
  if (length - i >= 4 && std::memcmp(line + i, "<!--", 4) == 0) {
    *kind = HTML_BLOCK_COMMENT;
    if (name_size > 0) {
      size_t len = name_size - 1 < 3 ? name_size - 1 : 3;
      std::memcpy(name, "!--", len);
      name[len] = '\0';
    }
    return 1;
  }
  size_t p = i + 1;
  // An end tag can open a block too, so "</div>" counts like "<div>".
  if (p < length && line[p] == '/') ++p;
  if (p >= length || !ascii_is_alpha(static_cast<unsigned char>(line[p]))) return 0;
  size_t len = 0;
  while (p + len < length && html_is_name_char(static_cast<unsigned char>(line[p + len]))) {
    if (len + 1 >= name_size) {
      name[0] = '\0';
      return 0;
    }
    name[len] = static_cast<char>(ascii_to_lower(static_cast<unsigned char>(line[p + len])));
    ++len;
  }
  name[len] = '\0';
  // One more byte must follow the name to show that it is complete: "<div" at the very end of the
  // bytes gives 0, while "<div" and a newline gives 1.
  const size_t after = p + len;
  if (after >= length) {
    name[0] = '\0';
    return 0;
  }
  const unsigned char next = static_cast<unsigned char>(line[after]);
  std::string_view element(name, len);
  if (!(html_is_space(next) || next == '/' || next == '>') || !is_block_element(element)) {
    name[0] = '\0';
    return 0;
  }
  if (element == "pre") {
    *kind = HTML_BLOCK_PRE;
  } else if (is_void_element(element)) {
    *kind = HTML_BLOCK_SINGLE_LINE;
  }
  return 1;
}

// Copies text runs escaped, lets read_inline_tag append cleaned tags, and keeps a stack of open
// elements so that the result is balanced. "<b><i></b></i>" becomes "<b><i></i></b>": the early
// "</b>" does not match the innermost "i" and is removed, and "b" is closed at the end.
char* sanitize_html_block(Arena& arena, const char* text, size_t length) {
  TextBuf out;
  TextBuf scratch;
  textbuf_init(&out);
  textbuf_init(&scratch);
  TagScanMemo memo{};
  char stack[kStackDepth][kStackName];
  size_t depth = 0;

  size_t i = 0;
  while (i < length) {
    const char* lt = static_cast<const char*>(std::memchr(text + i, '<', length - i));
    const size_t run_end = lt ? static_cast<size_t>(lt - text) : length;
    if (run_end > i) append_text(&out, &scratch, text + i, run_end - i);
    if (!lt) break;
    i = run_end;

    char name[64];
    size_t consumed = 0;
    TagShape shape = TAG_STANDALONE;
    bool self_closing = false;
    // The tag is appended before its place in the nesting is known, so this length is what
    // truncate goes back to when it does not fit.
    const uint64_t mark = out.length;
    TagOutcome outcome =
        read_inline_tag(text + i, length - i, &out, &consumed, &shape, name, sizeof name, &self_closing, &memo);
    switch (outcome) {
      case TAG_WRITTEN:
        if (shape == TAG_OPENING) {
          if (depth < kStackDepth) {
            size_t len = std::strlen(name);
            if (len >= kStackName) len = kStackName - 1;
            std::memcpy(stack[depth], name, len);
            stack[depth][len] = '\0';
            ++depth;
          } else {
            // An element that cannot be remembered could not be closed at
            // the end and would stay open in the page after this block.
            truncate(&out, mark);
          }
        } else if (shape == TAG_CLOSING) {
          // Compares 31 characters, because the stack holds names cut to that length.
          if (depth > 0 && std::strncmp(stack[depth - 1], name, kStackName - 1) == 0) {
            --depth;
          } else {
            truncate(&out, mark);
          }
        }
        i += consumed;
        break;
      case TAG_DROPPED:
        i += consumed;
        // Only an opening tag has content to skip; a self-closing one is reported as
        // TAG_STANDALONE. `name` is still filled in for a dropped tag, which this test needs.
        if (shape == TAG_OPENING && removes_content(name)) i += skip_element_content(text + i, length - i, name);
        break;
      case TAG_SKIPPED:
        i += consumed;
        break;
      case TAG_NOT_A_TAG:
        if (begins_unterminated_swallower(text + i, length - i)) {
          i = length;
        } else {
          // Only the "<" is written as text and stepped over. What follows is read again as
          // ordinary text, and the loop still moves forward.
          textbuf_append(&out, "&lt;", 4);
          ++i;
        }
        break;
    }
  }
  // Closes the innermost element first, to keep the nesting right.
  while (depth > 0) {
    --depth;
    textbuf_append(&out, "</", 2);
    textbuf_puts(&out, stack[depth]);
    textbuf_putc(&out, '>');
  }

  std::string_view result = out.data ? html_trim(std::string_view(out.data, out.length)) : std::string_view();
  // `result` points into `out`, so the copy must be made before the buffer is freed.
  char* cleaned = arena_strndup(arena, result.data() ? result.data() : "", result.size());
  textbuf_free(&out);
  textbuf_free(&scratch);
  return cleaned;
}

}  // namespace tovelmark
