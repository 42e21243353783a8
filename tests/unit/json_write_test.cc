/*
 * Checks how JSON strings and indentation are written into a TextBuf, including a round trip
 * through the parser that must return the same bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace tovelmark {
namespace {

std::string taken(TextBuf* b) {
  std::string s = b->data ? std::string(b->data, b->length) : std::string();
  textbuf_free(b);
  return s;
}

TEST(JsonWrite, StringEscapes) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {nullptr, "\"\""},
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
      {"\x01", R"("\u0001")"},
      {"a\x1b[0m", R"("a\u001b[0m")"},
      {"\x1f\x0b", R"("\u001f\u000b")"},
      // The slash, DEL and every byte from 0x80 stay as they are.
      {"</a>\x7f\xC3\xA4\xFF", "\"</a>\x7f\xC3\xA4\xFF\""},
  };
  for (const Row& r : rows) {
    TextBuf b;
    textbuf_init(&b);
    json_write_string(&b, r.in);
    EXPECT_EQ(taken(&b), r.out) << "input: " << (r.in ? r.in : "(null)");
  }
}

TEST(JsonWrite, WrittenStringsParseBack) {
  // Every byte from 1 to 255 survives a write and a parse unchanged.
  std::string all;
  // Zero is left out because the writer takes a NUL-terminated string and would stop there.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  TextBuf b;
  textbuf_init(&b);
  json_write_string(&b, all.c_str());
  Arena a;
  const char* error = nullptr;
  JsonValue* v = json_parse(a, b.data, b.length, &error);
  ASSERT_NE(v, nullptr) << error;
  EXPECT_EQ(std::string(json_string(v, "")), all);
  arena_free(a);
  textbuf_free(&b);
}

TEST(JsonWrite, Indent) {
  struct Row {
    int level;
    size_t spaces;
  } rows[] = {{-3, 0}, {0, 0}, {1, 2}, {3, 6}, {40, 80}};
  // Two spaces per level, negative levels counting as zero; the leading x shows that existing
  // content is kept.
  for (const Row& r : rows) {
    TextBuf b;
    textbuf_init(&b);
    textbuf_putc(&b, 'x');
    json_write_indent(&b, r.level);
    EXPECT_EQ(taken(&b), "x" + std::string(r.spaces, ' ')) << "level " << r.level;
  }
}

}  // namespace
}  // namespace tovelmark
