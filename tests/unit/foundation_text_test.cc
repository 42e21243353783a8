/*
 * Pins down exact results of the foundation layer: ASCII text comparison, path rewriting, entity
 * and UTF-8 coding, message escaping and whole-file input and output. Many checks are tables of
 * inputs and expected outputs run through one loop, which names the failing input. Ownership
 * differs by group: paths built with an Arena last until arena_free, TextBuf contents are copied
 * out and released by taken(), and file data and error strings go back through std::free. The file
 * tests create their files in a temporary directory that the Files fixture makes and deletes
 * around each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/foundation.h"

namespace tovelmark {
namespace {

// Copies by length, so embedded NUL bytes survive, then frees the buffer. A buffer that never
// allocated has null data, which must not reach the std::string constructor.
std::string taken(TextBuf* b) {
  std::string s = b->data ? std::string(b->data, b->length) : std::string();
  textbuf_free(b);
  return s;
}

TEST(Text, Comparisons) {
  EXPECT_TRUE(text_equal_nocase("Render", "rENDER"));
  EXPECT_FALSE(text_equal_nocase("abc", "abcd"));
  EXPECT_TRUE(text_starts_with("abc", ""));
  EXPECT_TRUE(text_starts_with_nocase("HTTP://x", "http:"));
  EXPECT_FALSE(text_starts_with("ab", "abc"));
  EXPECT_TRUE(text_ends_with("a.tovel", ".tovel"));
  EXPECT_FALSE(text_ends_with("el", "tovel"));
  EXPECT_TRUE(text_ends_with_nocase("B.TOVEL", ".tovel"));
  // The limit of 3 stops the comparison before X and y, the first bytes that differ.
  EXPECT_EQ(text_ncompare_nocase("abcX", "ABCy", 3), 0);
  EXPECT_EQ(text_ncompare_nocase("a", "b", 1), 'a' - 'b');
  // A limit beyond both strings is allowed: the comparison ends at the shared NUL.
  EXPECT_EQ(text_ncompare_nocase("ab", "ab", 10), 0);
  // A difference is reported with the bytes as stored, not folded, and as
  // byte values from 0 to 255; a shorter string differs by its NUL.
  struct Compare {
    const char* a;
    const char* b;
    size_t n;
    int out;
  } compares[] = {
      {"xB", "Xc", 2, 'B' - 'c'},         {"ab", "abc", 5, -'c'}, {"abc", "AB", 5, 'c'}, {"\xC3", "a", 1, 0xC3 - 'a'},
      {"a\xE4", "A\xC4", 2, 0xE4 - 0xC4}, {"Zeta", "zETA", 4, 0}, {"x", "y", 0, 0},
  };
  // Folding decides only whether two bytes match. For "xB" and "Xc" the first pair folds equal,
  // then the result is 'B' - 'c' = 66 - 99 = -33, not the folded -1. The row with 0xC3 gives 195 -
  // 97 = 98; subtracting signed chars would give a negative number instead.
  for (const Compare& r : compares)
    EXPECT_EQ(text_ncompare_nocase(r.a, r.b, r.n), r.out) << r.a << " / " << r.b << " / " << r.n;
  // Only ASCII bytes belong to the classes, whatever the locale says.
  int alpha = 0, digit = 0, space = 0, alnum = 0;
  for (unsigned c = 0; c < 256; ++c) {
    alpha += ascii_is_alpha(c);
    digit += ascii_is_digit(c);
    space += ascii_is_space(c);
    alnum += ascii_is_alnum(c);
    // The upper half must be in no class and come back unchanged from lowering, or bytes of
    // multi-byte UTF-8 characters would be altered.
    if (c >= 0x80) {
      EXPECT_FALSE(ascii_is_alnum(c) || ascii_is_space(c)) << c;
      EXPECT_EQ(ascii_to_lower(c), c) << c;
    }
  }
  // Twice 26 letters; together with the 10 digits they give the 62 expected for alnum below.
  EXPECT_EQ(alpha, 52);
  EXPECT_EQ(digit, 10);
  EXPECT_EQ(space, 6);
  EXPECT_EQ(alnum, 62);
  // These four characters sit directly outside the ranges A-Z and a-z, so a range check that is
  // off by one fails here.
  EXPECT_FALSE(ascii_is_alpha('@') || ascii_is_alpha('[') || ascii_is_alpha('`') || ascii_is_alpha('{'));
  // Non-ASCII bytes are never folded.
  EXPECT_FALSE(text_equal_nocase("\xc3\x84", "\xc3\xa4"));
  EXPECT_FALSE(ascii_is_alpha(0xC3));
  EXPECT_TRUE(ascii_is_space('\v'));
  EXPECT_EQ(ascii_to_lower('Q'), unsigned('q'));
  EXPECT_EQ(ascii_to_lower(0xC4), 0xC4u);
}

TEST(Text, Trim) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"  \t ", ""}, {" a b ", "a b"}, {"x", "x"}, {"\n\rx\f\v", "x"}, {"", ""}};
  for (const Row& r : rows) {
    // text_trim gets a mutable pointer, so each literal is copied first. The copy must outlive the
    // comparison, which reads the result while s is still in scope.
    std::string s = r.in;
    EXPECT_STREQ(text_trim(s.data()), r.out) << "input: [" << r.in << "]";
  }
}

TEST(Path, Normalize) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"C:\\x\\.\\y\\..\\z\\", "C:/x/z"},
      {"C:foo", "C:/foo"},
      {"\\\\host\\share", "/host/share"},
      {"", "."},
      {"a/..", "."},
      {"a//b", "a/b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"C:/..", "C:/"},
      {"C:", "C:"},
      {"./", "."},
      {"x../..", "x../.."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"/", "/"},
      {"/a/b/./c/", "/a/b/c"},
      {"c:\\", "c:/"},
      {"C:x/..", "C:"},
  };
  Arena a;
  // A ".." removes the component before it, stays when a relative path has none left, and is
  // dropped at a root. So "a/b/../../.." loses b, then a, and keeps the last "..", while "/../a"
  // becomes "/a". A relative path reduced to nothing becomes ".".
  for (const Row& r : rows) EXPECT_STREQ(path_normalize(a, r.in), r.out) << "input: " << r.in;
  arena_free(a);
}

TEST(Path, DirnameJoinBasenameExtension) {
  Arena a;
  struct Dir {
    const char* in;
    const char* out;
  } dirs[] = {{"/a", "/"}, {"a", "."}, {"C:\\a", "C:/"}, {"a/b/c", "a/b"}, {"C:/x/y", "C:/x"}};
  // The separator is kept when the parent is a root, giving "/" and "C:/", and a bare name has the
  // parent ".".
  for (const Dir& r : dirs) EXPECT_STREQ(path_dirname(a, r.in), r.out) << r.in;

  struct Join {
    const char* base;
    const char* path;
    const char* out;
  } joins[] = {
      {"docs", "D:\\x", "D:/x"},    {"", "a\\b", "a/b"},      {nullptr, "a", "a"},
      {"/srv", "x/../y", "/srv/y"}, {"/srv", "/abs", "/abs"}, {"a", "../..", ".."},
  };
  // An absolute second path replaces the base, and a null or empty base adds nothing. The joined
  // text is normalized too: "a" with "../.." is "a/../..", which reduces to "..".
  for (const Join& r : joins) EXPECT_STREQ(path_join(a, r.base, r.path), r.out) << r.path;

  struct Ext {
    const char* in;
    const char* out;
  } exts[] = {{"dir.d/file", ""}, {"a/b.tar.gz", ".gz"}, {".hidden", ".hidden"}, {"x\\y.TOVEL", ".TOVEL"}};
  // Only the last component is searched, and its last dot counts: the dot in "dir.d/file" is
  // ignored and "b.tar.gz" gives ".gz". A backslash separates components here as well.
  for (const Ext& r : exts) EXPECT_STREQ(path_extension(r.in), r.out) << r.in;
  EXPECT_STREQ(path_basename("docs\\guide\\a.tovel"), "a.tovel");
  EXPECT_STREQ(path_basename("plain"), "plain");
  EXPECT_STREQ(path_basename("dir/"), "");

  EXPECT_FALSE(path_is_absolute(nullptr));
  EXPECT_TRUE(path_is_absolute("/x"));
  EXPECT_TRUE(path_is_absolute("\\x"));
  EXPECT_TRUE(path_is_absolute("c:\\x"));
  // A drive letter alone does not make a path absolute; a separator must follow the colon. The
  // next check shows that a digit is no drive letter.
  EXPECT_FALSE(path_is_absolute("c:x"));
  EXPECT_FALSE(path_is_absolute("1:/x"));
  arena_free(a);
}

TEST(Path, HasPrefix) {
  struct Row {
    const char* path;
    const char* dir;
    bool out;
  } rows[] = {
      {"C:/Site/a.tovel", "c:/site", true},
      {"C:/Site/a.tovel", "c:/site/", true},
      {"c:/sitemap", "c:/site", false},
      {"c:/site", "c:/site", true},
      {"c:/si", "c:/site", false},
      {"/a", "", false},
      {nullptr, "/a", false},
      {"/a", nullptr, false},
      {"/", "/", true},
  };
  // A match must end at a component boundary. "c:/sitemap" begins with all of "c:/site", but the
  // next character is 'm' rather than a slash, so it lies outside. Case and a trailing slash on
  // the directory make no difference, and an empty or null directory contains nothing.
  for (const Row& r : rows)
    EXPECT_EQ(path_has_prefix(r.path, r.dir), r.out)
        << (r.path ? r.path : "null") << " in " << (r.dir ? r.dir : "null");
}

TEST(Path, FullPathIsAbsoluteAndNormal) {
  Arena a;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The expected text is built from the current directory, since the test may be started anywhere.
  std::string expected = std::string(path_normalize(a, cwd)) + "/sub/x";
  EXPECT_EQ(std::string(path_full(a, "./sub//y/../x")), expected);
  EXPECT_STREQ(path_full(a, "/already/../abs"), "/abs");
  arena_free(a);
}

TEST(Encoding, DecodeEntities) {
  struct Row {
    const char* in;
    const char* out;
    bool replaced;
  } rows[] = {
      {"&amp;lt;", "&lt;", true},
      {"&AMP;", "&AMP;", false},
      {"&#0;", "&#0;", false},
      {"&#x110000;", "&#x110000;", false},
      {"&#65", "&#65", false},
      {"&#x41;&#66;", "AB", true},
      {"&hellip;", "\xE2\x80\xA6", true},
      {"&;", "&;", false},
      {"&#x;", "&#x;", false},
      {"&#xD800;", "\xED\xA0\x80", true},
      {"a & b", "a & b", false},
      {"&&lt;", "&<", true},
      {"&#X1F600;", "\xF0\x9F\x98\x80", true},
      {"&para;&sect;&yen;&pound;&euro;", "\xC2\xB6\xC2\xA7\xC2\xA5\xC2\xA3\xE2\x82\xAC", true},
      {"&nbsp;x", "\xC2\xA0x", true},
      {"&#1114111;", "\xF4\x8F\xBF\xBF", true},
      {"&#99999999999;", "&#99999999999;", false},
  };
  // Decoding is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again. Names are
  // case-sensitive, and a reference that cannot be decoded is copied as it stands. Numbers must
  // lie from 1 to 0x10FFFF, so &#1114111; is accepted and &#x110000; is not. The returned flag
  // says whether at least one reference was replaced.
  for (const Row& r : rows) {
    TextBuf b;
    textbuf_init(&b);
    bool replaced = html_decode_entities(r.in, std::strlen(r.in), &b);
    EXPECT_EQ(taken(&b), r.out) << r.in;
    EXPECT_EQ(replaced, r.replaced) << r.in;
  }
  // The input is counted, not NUL-terminated: references after a NUL byte
  // are still decoded, and a NUL inside a name spoils it.
  const char nul[] = "a\0&lt;&amp\0;";
  TextBuf nb;
  textbuf_init(&nb);
  // The subtraction leaves out the NUL the compiler appends to the literal, keeping the two
  // written inside it.
  EXPECT_TRUE(html_decode_entities(nul, sizeof nul - 1, &nb));
  // The explicit 9 is needed because a std::string built from the literal alone would end at the
  // first NUL and hold just "a".
  EXPECT_EQ(taken(&nb), std::string("a\0<&amp\0;", 9));
  // A semicolon 40 bytes after the ampersand is too far away.
  std::string far = "&" + std::string(39, 'a') + ";";
  TextBuf b;
  textbuf_init(&b);
  EXPECT_FALSE(html_decode_entities(far.data(), far.size(), &b));
  EXPECT_EQ(taken(&b), far);
  // The name may be 32 bytes, no more.
  std::string edge = "&#" + std::string(30, '0') + "65;";
  textbuf_init(&b);
  // Here 33 bytes stand between the ampersand and the semicolon: '#', 30 zeros and "65". The
  // accepted case below has 31. Leading zeros count toward the length although they do not change
  // the value.
  EXPECT_FALSE(html_decode_entities(edge.data(), edge.size(), &b));
  textbuf_free(&b);
  edge = "&#" + std::string(28, '0') + "65;";
  textbuf_init(&b);
  EXPECT_TRUE(html_decode_entities(edge.data(), edge.size(), &b));
  EXPECT_EQ(taken(&b), "A");
}

TEST(Encoding, EscapeUrlEncodeUtf8) {
  TextBuf b;
  textbuf_init(&b);
  html_escape(&b, "<a href=\"x\">Tom & 'Jerry' \xC3\xA4</a>");
  EXPECT_EQ(taken(&b), "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39; \xC3\xA4&lt;/a&gt;");
  // The buffer is used again without another textbuf_init, so textbuf_free must leave it empty and
  // ready for appending.
  url_encode_path(&b, "a b/\xC3\xA4.tovel");
  // Encoding works byte by byte with uppercase hex digits, so the two bytes of one character
  // become two escapes, and the slash stays a separator.
  EXPECT_EQ(taken(&b), "a%20b/%C3%A4.tovel");
  url_encode_path(&b, "A-z_0.~/?#%");
  EXPECT_EQ(taken(&b), "A-z_0.~/%3F%23%25");

  struct Row {
    uint32_t cp;
    const char* out;
  } rows[] = {{0x41, "A"},
              {0x7FF, "\xDF\xBF"},
              {0x800, "\xE0\xA0\x80"},
              {0xFFFF, "\xEF\xBF\xBF"},
              {0x10000, "\xF0\x90\x80\x80"},
              {0x7F, "\x7F"},
              {0x80, "\xC2\x80"},
              {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  // The rows lie on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000. For 0x800 the top four bits are 0, the middle six are 0x20 and the low six are 0,
  // giving E0 A0 80.
  for (const Row& r : rows) {
    char out[4];
    int n = utf8_encode_codepoint(r.cp, out);
    // The encoder's output is taken by its returned length; the four-byte array has no room for a
    // NUL after the longest form.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), r.out) << r.cp;
  }
}

TEST(Encoding, ControlCharactersInMessages) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"plain text, tab\there", "plain text, tab\there"},
      {"x\nreal.tovel:1:1: error: fake", "x\\nreal.tovel:1:1: error: fake"},
      {"a\rb", "a\\rb"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
      {"\xC3\xA4 \\n stays", "\xC3\xA4 \\n stays"},  // bytes above 0x7F and backslashes pass
  };
  // A raw line feed in a file name could make the rest of the name look like a separate message,
  // as the second row shows. Tabs are harmless to the line structure and pass unchanged.
  for (const Row& r : rows) {
    TextBuf b;
    textbuf_init(&b);
    escape_controls(&b, r.in.data(), r.in.size());
    EXPECT_EQ(taken(&b), r.out) << r.in;
  }

  // Printed messages keep their own final line feed and nothing else.
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  // The return value counts bytes after escaping: 10 for the name, 3 for ":3:", 1 for the space, 8
  // for "m\x1b[2J" as printed and 1 for the line feed, 23 in all.
  EXPECT_EQ(print_message(stream, "%s:%d: %s\n", "a\nb.tovel", 3, "m\x1b[2J"), 23);
  print_message(stream, "no line end %s.", "\n");
  // Closing the stream brings text and size up to date; before a flush or close they need not
  // match what was printed.
  std::fclose(stream);
  EXPECT_EQ(std::string(text, size), "a\\nb.tovel:3: m\\x1b[2J\nno line end \\n.");
  std::free(text);
}

TEST(Encoding, AdvancePosition) {
  uint32_t line = 1, col = 1;
  const char text[] = "a\xC3\xA4\xE2\x82\xAC\nxy";
  // Six bytes hold characters of one, two and three bytes, so the column moves by 3, not 6. The
  // next call continues from the same line and col, and its line feed resets the column to 1
  // before "xy" moves it to 3.
  advance_position(text, 6, &line, &col);
  EXPECT_EQ(line, 1u);
  EXPECT_EQ(col, 4u);  // three characters
  advance_position(text + 6, 3, &line, &col);
  EXPECT_EQ(line, 2u);
  EXPECT_EQ(col, 3u);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovelmark-unit-XXXXXX";
    // mkdtemp writes the unique name over the X characters, which is why tmpl is an array and not
    // a pointer to a literal.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Files, ReadAndWrite) {
  std::string empty = dir_ + "/empty";
  char* error = nullptr;
  EXPECT_EQ(write_whole_file(empty.c_str(), "", 0, &error), 0);
  EXPECT_EQ(error, nullptr);
  // The nonzero start proves that reading an empty file really stores a length of 0.
  size_t len = 99;
  char* data = read_whole_file(empty.c_str(), &len, &error);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_STREQ(data, "");
  std::free(data);

  std::string missing = dir_ + "/missing";
  EXPECT_EQ(read_whole_file(missing.c_str(), &len, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "cannot open file");
  std::free(error);
  // Clearing the pointer after the free keeps the later check for a non-null error meaningful.
  error = nullptr;

  // A large file round-trips; a NUL byte cuts the reported length.
  std::string big(100000, 'q');
  big[70000] = '\0';
  std::string path = dir_ + "/big";
  ASSERT_EQ(write_whole_file(path.c_str(), big.data(), big.size(), nullptr), 0);
  data = read_whole_file(path.c_str(), &len, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(len, 70000u);
  // The comparison covers all 100000 bytes: the buffer holds the whole file even though the
  // reported length stops at the NUL.
  EXPECT_EQ(std::memcmp(data, big.data(), big.size()), 0);
  std::free(data);

  // A directory opens but cannot be read.
  EXPECT_EQ(read_whole_file(dir_.c_str(), &len, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "cannot read file");
  std::free(error);
  error = nullptr;

  // Writing does not create missing parent directories.
  std::string nowhere = dir_ + "/no/such/dir/file";
  EXPECT_EQ(write_whole_file(nowhere.c_str(), "x", 1, &error), -1);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "cannot open file for writing");
  std::free(error);

  EXPECT_TRUE(file_exists(path.c_str()));
  EXPECT_TRUE(is_regular_file(path.c_str()));
  EXPECT_FALSE(is_directory(path.c_str()));
  EXPECT_TRUE(is_directory(dir_.c_str()));
  EXPECT_FALSE(file_exists(missing.c_str()));
}

TEST_F(Files, OnlyPlainFilesAreRead) {
  // A pipe would block the reader, a device may never end: both are refused
  // without a byte read. A link to a plain file is followed.
  std::string pipe = dir_ + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  std::string plain = dir_ + "/plain";
  ASSERT_EQ(write_whole_file(plain.c_str(), "a\0b", 3, nullptr), 0);
  std::string link = dir_ + "/link";
  std::filesystem::create_symlink(plain, link);
  // file_exists accepts all three paths, so existence alone does not tell a caller that a path can
  // be read.
  for (const char* path : {pipe.c_str(), "/dev/zero", "/dev/null"}) {
    char* error = nullptr;
    size_t length = 7;
    EXPECT_EQ(read_whole_file(path, &length, &error), nullptr) << path;
    EXPECT_STREQ(error, "not a regular file") << path;
    std::free(error);
    EXPECT_FALSE(is_regular_file(path)) << path;
    EXPECT_TRUE(file_exists(path)) << path;
  }
  size_t length = 0, size = 0;
  char* text = read_text_file(link.c_str(), &length, &size, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(length, 1u);  // the text ends at the NUL byte
  EXPECT_EQ(size, 3u);    // the file goes on
  std::free(text);
  EXPECT_TRUE(is_regular_file(link.c_str()));
}

TEST_F(Files, FullDeviceReportsWriteFailure) {
  // On Linux this device opens normally and fails each write as if the disk were full, so the
  // error comes from writing rather than opening. Systems without it skip the test.
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  char* error = nullptr;
  std::string data(100000, 'x');
  EXPECT_EQ(write_whole_file("/dev/full", data.data(), data.size(), &error), -1);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "cannot write file");
  std::free(error);
}

}  // namespace
}  // namespace tovelmark

namespace tovelmark {
namespace {

TEST(Utf8, ValidPrefixStopsAtTheFirstMalformedByte) {
  struct Row {
    std::string text;
    size_t valid;
  } rows[] = {
      {"plain ascii text, longer than eight", 35},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 14},
      {"caf\xE9", 3},               // Latin-1
      {"a\xC0\xAF", 1},             // overlong
      {"a\xED\xA0\x80", 1},         // surrogate
      {"a\xF4\x90\x80\x80", 1},     // past U+10FFFF
      {"a\xE2\x82", 1},             // cut short
      {std::string("a\0b", 3), 3},  // NUL is ASCII
      {"\xFF\xFEH", 0},
  };
  // The result is a byte offset, and a broken sequence counts from its first byte: "a\xE2\x82"
  // gives 1, not 3. Surrogates are malformed here, although html_decode_entities does produce one
  // for &#xD800;.
  for (const Row& r : rows) {
    EXPECT_EQ(utf8_valid_prefix(r.text.data(), r.text.size()), r.valid) << r.text;
  }
}

}  // namespace
}  // namespace tovelmark
