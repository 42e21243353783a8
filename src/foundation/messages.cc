// Printing messages with their control characters shown, not obeyed.
#include <cstdio>
#include <cstdlib>

#include "foundation/foundation.h"

namespace tovelmark {

namespace {

// Takes an unsigned char so that bytes of 0x80 and above, the parts of UTF-8 characters, compare
// as large values and pass through unescaped.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

// Copies stretches of ordinary bytes in one append; `plain` marks where the pending stretch
// starts, just after the last control byte.
void escape_controls(TextBuf* out, const char* s, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  size_t plain = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!is_control(c)) continue;
    textbuf_append(out, s + plain, i - plain);
    plain = i + 1;
    if (c == '\n') {
      textbuf_append(out, "\\n", 2);
    } else if (c == '\r') {
      textbuf_append(out, "\\r", 2);
    } else {
      // One hex digit per half byte: 0x1b gives kHex[1] and kHex[11], so "1" and "b".
      const char code[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      textbuf_append(out, code, sizeof code);
    }
  }
  textbuf_append(out, s + plain, n - plain);
}

int print_message(FILE* stream, const char* format, ...) {
  ScopedTextBuf text;
  va_list args;
  va_start(args, format);
  char* formatted = nullptr;
  // Formatted once into a heap string of the right size.
  va_list measure;
  // Measuring uses up its argument list, so it gets a copy and `args` stays fresh for the pass
  // that writes.
  va_copy(measure, args);
  int count = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (count < 0) {
    va_end(args);
    return -1;
  }
  formatted = static_cast<char*>(heap_alloc(static_cast<size_t>(count) + 1));
  std::vsnprintf(formatted, static_cast<size_t>(count) + 1, format, args);
  va_end(args);
  size_t n = static_cast<size_t>(count);
  // A closing line feed is held back from the escaping and added again afterwards; one inside the
  // text is still shown as "\n".
  const bool line_end = n > 0 && formatted[n - 1] == '\n';
  escape_controls(&text.buf, formatted, line_end ? n - 1 : n);
  if (line_end) textbuf_putc(&text.buf, '\n');
  std::free(formatted);
  if (text.buf.length && std::fwrite(text.buf.data, 1, text.buf.length, stream) != text.buf.length) return -1;
  // Counts the bytes after escaping, which can be more than the format produced.
  return static_cast<int>(text.buf.length);
}

}  // namespace tovelmark
