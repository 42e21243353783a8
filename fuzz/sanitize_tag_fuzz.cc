// The tag reader at every "<" of arbitrary bytes, with and without a memo:
// both must agree, stay within the text, and write only one sound tag.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sanitize/sanitize.h"
#include "sanitize_check.h"

namespace {

// Runs read_inline_tag twice at each "<" of the input, once without a memo and once with a memo
// shared by all positions, and compares the two results. Each call's result is copied into an
// Answer, so it outlives the output buffer. The plain answer is then held to the rules for its
// outcome, and a written tag also goes through check_html.
struct Answer {
  tovelmark::TagOutcome outcome;
  size_t consumed;
  tovelmark::TagShape shape;
  bool self_closing;
  std::string name;
  std::string written;
};

Answer read(const char* text, size_t n, size_t name_size, tovelmark::TagScanMemo* memo) {
  using namespace tovelmark;
  TextBuf out;
  textbuf_init(&out);
  // 64 is the largest name_size the caller makes (1 + 63), so the size passed on never exceeds
  // this array.
  char name[64];
  Answer a{};
  a.outcome = read_inline_tag(text, n, &out, &a.consumed, &a.shape, name, name_size, &a.self_closing, memo);
  a.name = name;
  // data may be null when nothing was written; written then stays empty.
  if (out.data) a.written.assign(out.data, out.length);
  textbuf_free(&out);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovelmark;
  // data[0] is read next, so there must be at least one byte.
  if (size == 0) return 0;
  // The first byte picks the name buffer's size, so short buffers are read too.
  const size_t name_size = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Lives across the whole loop, so what an earlier "<" left in it is put to the test at the later
  // ones.
  TagScanMemo memo{};
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '<') continue;
    const char* text = input.data() + i;
    const size_t n = input.size() - i;
    Answer plain = read(text, n, name_size, nullptr);
    Answer memoised = read(text, n, name_size, &memo);
    if (plain.outcome != memoised.outcome || plain.consumed != memoised.consumed || plain.written != memoised.written ||
        plain.shape != memoised.shape || plain.name != memoised.name) {
      sanitize_check::fail("the memo changed an answer", input.substr(i), memoised.written);
    }
    if (plain.outcome == TAG_NOT_A_TAG) {
      if (plain.consumed != 0 || !plain.written.empty())
        sanitize_check::fail("not a tag, yet output", input.substr(i), plain.written);
      continue;
    }
    // The shortest tag, such as "<b>", has three characters.
    if (plain.consumed < 3 || plain.consumed > n)
      sanitize_check::fail("consumed out of range", input.substr(i), plain.written);
    if (plain.outcome != TAG_WRITTEN) {
      if (!plain.written.empty()) sanitize_check::fail("dropped tag wrote output", input.substr(i), plain.written);
      continue;
    }
    // The name must leave room for its NUL. With name_size 1 no length fits, so a written tag is
    // then a fault in itself.
    if (plain.name.empty() || plain.name.size() >= name_size)
      sanitize_check::fail("bad name", input.substr(i), plain.written);
    // A standalone answer that holds an end tag is a complete pair and must balance; a lone start
    // or end tag can't.
    const bool pair = plain.shape == TAG_STANDALONE && plain.written.find("</") != std::string::npos;
    if (const char* fault = sanitize_check::check_html(plain.written, pair)) {
      sanitize_check::fail(fault, input.substr(i), plain.written);
    }
    const bool closing = plain.written.compare(0, 2, "</") == 0;
    if (closing != (plain.shape == TAG_CLOSING))
      sanitize_check::fail("shape does not match", input.substr(i), plain.written);
    if (plain.written.compare(closing ? 2 : 1, plain.name.size(), plain.name) != 0) {
      sanitize_check::fail("name does not match", input.substr(i), plain.written);
    }
  }
  return 0;
}
