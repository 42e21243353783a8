#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "foundation/foundation.h"

namespace tovelmark {
namespace {

bool all_zero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

TEST(Arena, RoundsSizesAndZeroes) {
  Arena a;
  arena_init(a);
  void* p0 = arena_alloc(a, 0);
  ASSERT_NE(p0, nullptr);
  EXPECT_TRUE(all_zero(p0, 16));
  EXPECT_EQ(a.newest->used, 16u);
  arena_alloc(a, 17);
  EXPECT_EQ(a.newest->used, 48u);  // 17 rounds up to 32
  arena_free(a);
  EXPECT_EQ(a.newest, nullptr);
}

TEST(Arena, ChunkSizes) {
  Arena a;
  // Two 5000-byte requests need two 8192-byte chunks.
  char* x = static_cast<char*>(arena_alloc(a, 5000));
  ArenaChunk* first = a.newest;
  char* y = static_cast<char*>(arena_alloc(a, 5000));
  EXPECT_NE(a.newest, first);
  EXPECT_EQ(a.newest->prev, first);
  EXPECT_EQ(first->capacity, 8192u);
  std::memset(x, 'x', 5000);
  std::memset(y, 'y', 5000);
  EXPECT_EQ(x[4999], 'x');
  // A large request gets a chunk of exactly its size; the next one a new chunk.
  arena_alloc(a, 10000);
  EXPECT_EQ(a.newest->capacity, 10000u);
  EXPECT_EQ(a.newest->used, 10000u);
  ArenaChunk* big = a.newest;
  arena_alloc(a, 16);
  EXPECT_EQ(a.newest->prev, big);
  arena_free(a);
  arena_free(a);  // freeing an empty arena is allowed
  EXPECT_STREQ(arena_strdup(a, "again"), "again");
  arena_free(a);
}

TEST(Arena, StringsAndPrintf) {
  Arena a;
  const char bytes[] = {'a', '\0', 'b'};
  char* s = arena_strndup(a, bytes, 3);
  EXPECT_EQ(std::memcmp(s, bytes, 3), 0);
  EXPECT_EQ(s[3], '\0');
  EXPECT_STREQ(arena_printf(a, "%s-%d", "x", 42), "x-42");
  EXPECT_STREQ(arena_printf(a, "%s", ""), "");
  arena_free(a);
}

TEST(TextBuf, GrowthAndTake) {
  TextBuf b;
  textbuf_init(&b);
  textbuf_puts(&b, "");
  EXPECT_EQ(b.data, nullptr);
  char* empty = textbuf_take(&b);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(b.data, nullptr);
  std::free(empty);

  textbuf_reserve(&b, 10);
  ASSERT_NE(b.data, nullptr);
  EXPECT_STREQ(b.data, "");  // reserved storage is already a valid empty string
  textbuf_free(&b);

  textbuf_putc(&b, 'x');
  EXPECT_EQ(b.capacity, 256u);
  textbuf_free(&b);
  std::string big(300, 'a');
  textbuf_append(&b, big.data(), big.size());
  EXPECT_EQ(b.capacity, 512u);
  EXPECT_EQ(b.length, 300u);
  char* taken = textbuf_take(&b);
  EXPECT_EQ(std::string(taken), big);
  std::free(taken);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.capacity, 0u);
  textbuf_putc(&b, 'y');
  EXPECT_EQ(b.capacity, 256u);
  textbuf_free(&b);
}

TEST(TextBuf, NulBytesAndPrintf) {
  TextBuf b;
  textbuf_init(&b);
  textbuf_append(&b, "a\0b", 3);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(b.data[1], '\0');
  EXPECT_EQ(b.data[3], '\0');
  EXPECT_EQ(textbuf_printf(&b, "[%d]", 7), 3);
  EXPECT_EQ(std::string(b.data, b.length), std::string("a\0b[7]", 6));
  // One large append jumps to the first power-of-two multiple of 256 that holds it.
  std::string big(5000, 'z');
  textbuf_append(&b, big.data(), big.size());
  EXPECT_EQ(b.capacity, 8192u);
  textbuf_free(&b);
}

TEST(TextBuf, BytesFromItsOwnStorage) {
  // Appending a buffer to itself: the source moves when the buffer grows.
  TextBuf b;
  textbuf_init(&b);
  std::string expect(3000, 'q');
  for (size_t i = 0; i < expect.size(); ++i) expect[i] = static_cast<char>('a' + i % 26);
  textbuf_append(&b, expect.data(), expect.size());
  ASSERT_EQ(b.capacity, 4096u);
  textbuf_append(&b, b.data, b.length);  // needs 6001 bytes: grows
  expect += expect;
  EXPECT_EQ(std::string(b.data, b.length), expect);
  textbuf_puts(&b, b.data + 5990);  // without growth, from the end of the contents
  expect += expect.substr(5990);
  EXPECT_EQ(std::string(b.data, b.length), expect);

  // The same through the formatter, with and without growth, short and long.
  TextBuf f;
  textbuf_init(&f);
  textbuf_puts(&f, "abc");
  textbuf_printf(&f, "[%s]", f.data);  // fits: no growth
  EXPECT_STREQ(f.data, "abc[abc]");
  std::string long_text(300, 'x');
  textbuf_free(&f);
  textbuf_puts(&f, long_text.c_str());
  ASSERT_EQ(f.capacity, 512u);
  EXPECT_EQ(textbuf_printf(&f, "<%s|%s>", f.data, f.data), 603);  // grows
  EXPECT_EQ(std::string(f.data, f.length), long_text + "<" + long_text + "|" + long_text + ">");
  textbuf_free(&f);
  textbuf_free(&b);
}

TEST(TextBuf, UnrenderableFormatLeavesBufferAlone) {
  // A lone surrogate cannot be turned into a multibyte character in any
  // locale, so the formatter rejects the whole format.
  const wint_t surrogate = 0xD800;
  TextBuf b;
  textbuf_init(&b);
  EXPECT_EQ(textbuf_printf(&b, "%lc", surrogate), -1);
  EXPECT_EQ(b.data, nullptr);  // nothing reserved either
  EXPECT_EQ(b.capacity, 0u);
  textbuf_puts(&b, "ab");
  EXPECT_EQ(textbuf_printf(&b, "x%lcy", surrogate), -1);
  EXPECT_EQ(std::string(b.data, b.length), "ab");
  EXPECT_EQ(b.data[b.length], '\0');
  textbuf_free(&b);

  // The arena formatter yields an empty string instead.
  Arena a;
  char* s = arena_printf(a, "x%lcy", surrogate);
  EXPECT_STREQ(s, "");
  EXPECT_EQ(a.newest->used, 16u);
  arena_free(a);
}

TEST(Heap, WrappersNeverReturnNull) {
  void* p = heap_alloc(0);
  ASSERT_NE(p, nullptr);
  p = heap_realloc(p, 0);
  ASSERT_NE(p, nullptr);
  std::free(p);
  char* z = static_cast<char*>(heap_alloc_zeroed(32));
  EXPECT_TRUE(all_zero(z, 32));
  std::free(z);
  char* d = heap_strdup("copy");
  EXPECT_STREQ(d, "copy");
  std::free(d);
}

// Each holder frees exactly what it holds, once; the sanitizer build reports
// a leak or a double free if one does not.
TEST(Holders, OwnOneThingEach) {
  HeapString a(heap_strdup("one"));
  char** slot = a.out();  // frees "one" before lending its slot
  EXPECT_EQ(*slot, nullptr);
  *slot = heap_strdup("two");
  HeapString b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_STREQ(b.get(), "two");
  HeapString c(heap_strdup("three"));
  c = std::move(b);  // frees "three"
  EXPECT_FALSE(b);
  char* taken = c.release();
  EXPECT_FALSE(c);
  EXPECT_STREQ(taken, "two");
  std::free(taken);
  c.reset(heap_strdup("four"));

  ScopedTextBuf text;
  textbuf_puts(&text.buf, "kept until the scope ends");
  EXPECT_EQ(text.buf.length, 25u);
}

#if defined(__SANITIZE_ADDRESS__)
#define TOVELMARK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVELMARK_ASAN 1
#endif
#endif

TEST(OutOfMemory, StopsWithMessage) {
  EXPECT_EXIT(out_of_memory(), ::testing::ExitedWithCode(1), "^tovelmark: out of memory\n$");
  // (Under AddressSanitizer this needs allocator_may_return_null=1, as CI sets.)
  EXPECT_EXIT(
      {
        volatile size_t huge = SIZE_MAX / 2;
        heap_alloc(huge);
      },
      ::testing::ExitedWithCode(1), "tovelmark: out of memory");
#ifndef TOVELMARK_ASAN
  // AddressSanitizer's operator new aborts before any new handler runs.
  EXPECT_EXIT(
      {
        install_out_of_memory_handler();
        // A request no system can grant goes through the new handler.
        volatile size_t huge = SIZE_MAX / 2;
        char* p = new char[huge];
        p[0] = 1;
      },
      ::testing::ExitedWithCode(1), "tovelmark: out of memory");
#endif
}

}  // namespace
}  // namespace tovelmark
