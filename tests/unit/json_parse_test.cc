/*
 * Checks the JSON parser against tables of valid and invalid texts, then the accessors that read
 * the resulting tree. Each text goes through Parsed, which runs the parser in its own arena and
 * keeps the value and the error message until it is destroyed. For accepted texts, dump() turns
 * the tree back into one compact string, so a row can compare structure, order and values at once.
 * For rejected texts the complete message is compared, including line and column. The accessor
 * tests rely on lookups accepting null, which lets calls be chained without checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "json/json.h"

namespace tovelmark {
namespace {

// A compact rendering of a parsed value, so each row can state the whole
// tree it expects: strings in JSON form, numbers with %.17g.
void dump(const JsonValue* v, std::string& out) {
  switch (v->kind) {
    case JSON_NULL:
      out += "null";
      break;
    case JSON_BOOL:
      out += v->boolean ? "true" : "false";
      break;
    case JSON_NUMBER: {
      char buf[40];
      // Seventeen significant digits are enough to tell any two doubles apart, which is why
      // -1.25E-2 is expected as -0.012500000000000001. The longest finite result has 24 characters
      // and fits the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", v->number);
      out += buf;
      break;
    }
    case JSON_STRING: {
      TextBuf b;
      textbuf_init(&b);
      // Strings are escaped again on the way out, so the expected trees hold JSON escapes rather
      // than raw control characters.
      json_write_string(&b, v->string);
      out.append(b.data, b.length);
      textbuf_free(&b);
      break;
    }
    case JSON_ARRAY:
      out += '[';
      for (int32_t i = 0; i < v->count; ++i) {
        if (i) out += ',';
        dump(v->items[i], out);
      }
      out += ']';
      break;
    case JSON_OBJECT:
      out += '{';
      for (const JsonMember* m = v->members; m; m = m->next) {
        // Comparing with the head of the list puts a comma before each member but the first.
        // Members appear in list order, duplicates included.
        if (m != v->members) out += ',';
        out += '"';
        // Names are appended raw, unlike string values, so the row whose name contains \n expects
        // a real line feed in its tree.
        out += m->name;
        out += "\":";
        dump(m->value, out);
      }
      out += '}';
      break;
  }
}

// Ties the tree to its arena: the value is valid only while this object lives. Exactly one of
// value and error is expected to be set after construction. Callers may pass a temporary string
// that is gone once the constructor returns, so strings in the tree must not point into the input
// text.
struct Parsed {
  Arena arena;
  JsonValue* value = nullptr;
  const char* error = nullptr;
  explicit Parsed(const std::string& text) { value = json_parse(arena, text.data(), text.size(), &error); }
  ~Parsed() { arena_free(arena); }
  std::string tree() const {
    std::string s;
    // A failed parse renders as an empty string, which no valid text produces.
    if (value) dump(value, s);
    return s;
  }
};

// Texts that RFC 8259's grammar accepts, one or more per production.
TEST(JsonParse, AcceptsEveryKindOfValidText) {
  struct Row {
    std::string in;
    const char* tree;
  } rows[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"42", "42"},
      {"-17", "-17"},
      {"0.5", "0.5"},
      {"1E2", "100"},
      {"1e+2", "100"},
      {"25e-1", "2.5"},
      {"-1.25E-2", "-0.012500000000000001"},
      {"\"\"", "\"\""},
      {"\"abc\"", "\"abc\""},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u00E9")", "\"A\xC3\xA9\xC3\xA9\""},
      {R"("\u20AC")", "\"\xE2\x82\xAC\""},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\uDBFF\uDFFF")", "\"\xF4\x8F\xBF\xBF\""},
      // A lone low surrogate is encoded as it stands.
      {R"("\uDC00")", "\"\xED\xB0\x80\""},
      // Bytes from 0x20 up pass through unchecked, invalid UTF-8 included.
      {"\"\x7F\xC3\xA4\xFF /\"", "\"\x7F\xC3\xA4\xFF /\""},
      // U+0000 ends the string as its readers see it.
      {R"("ab\u0000cd")", "\"ab\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{\t}", "{}"},
      {"[1,[2,[3,[]]],{}]", "[1,[2,[3,[]]],{}]"},
      {R"({"a":{"b":[true,null]},"c":"d"})", R"({"a":{"b":[true,null]},"c":"d"})"},
      {" \t\r\n[ 1 , \"x\" ]\r\n ", "[1,\"x\"]"},
      {"{ \"k\" : 1 , \"l\"\n:\n2 }", "{\"k\":1,\"l\":2}"},
      {R"({"":0})", R"({"":0})"},
      {R"({"a\nb":1})", "{\"a\nb\":1}"},
      {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
      {"\xEF\xBB\xBF 7", "7"},
  };
  // Escaped surrogate pairs must be joined into one character: D83D and DE00 give 0x10000 + (0x3D
  // << 10) + 0x200 = 0x1F600, four bytes in UTF-8. Numbers are compared by value, so 1E2 and 1e+2
  // both render as 100.
  for (const Row& r : rows) {
    Parsed p(r.in);
    // The assertion ends the test at the first rejected row and prints the parser's own message.
    ASSERT_NE(p.value, nullptr) << "input: " << r.in << "\nerror: " << (p.error ? p.error : "");
    EXPECT_EQ(p.tree(), r.tree) << "input: " << r.in;
  }
}

// Each row: the text, then the whole message with its position.
TEST(JsonParse, RejectsInvalidTextsWithLocatedMessages) {
  struct Row {
    std::string in;
    const char* message;
  } rows[] = {
      {"", "unexpected end of input at line 1, column 1"},
      {"\n\n", "unexpected end of input at line 3, column 1"},
      {"[", "unexpected end of input at line 1, column 2"},
      {"{\"a\":", "unexpected end of input at line 1, column 6"},
      // Trailing commas.
      {"{\"a\":1,}", "expected string at line 1, column 8"},
      {"[1,]", "invalid value at line 1, column 4"},
      {"[,1]", "invalid value at line 1, column 2"},
      // Separators.
      {"[1 2]", "expected ',' or ']' at line 1, column 4"},
      {"[1", "expected ',' or ']' at line 1, column 3"},
      {"{\"a\" 1}", "expected ':' at line 1, column 6"},
      {"{\"a\"", "expected ':' at line 1, column 5"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1, column 8"},
      {"{\"a\":1", "expected ',' or '}' at line 1, column 7"},
      {"{", "expected string at line 1, column 2"},
      {"{1:2}", "expected string at line 1, column 2"},
      {"{'a':2}", "expected string at line 1, column 2"},
      // Values.
      {"tru", "invalid value at line 1, column 1"},
      {"True", "invalid value at line 1, column 1"},
      {"nul", "invalid value at line 1, column 1"},
      {"NaN", "invalid value at line 1, column 1"},
      {"'a'", "invalid value at line 1, column 1"},
      {"/*c*/1", "invalid value at line 1, column 1"},
      {"[1,+1]", "invalid value at line 1, column 4"},
      {".5", "invalid value at line 1, column 1"},
      {"truex", "trailing data at line 1, column 5"},
      {"[truex]", "expected ',' or ']' at line 1, column 6"},
      // Numbers.
      {"-", "invalid number at line 1, column 1"},
      {"[-a]", "invalid number at line 1, column 2"},
      {"-.5", "invalid number at line 1, column 1"},
      {"1.", "invalid fraction at line 1, column 3"},
      {"1.e5", "invalid fraction at line 1, column 3"},
      {"1e", "invalid exponent at line 1, column 3"},
      {"1e+", "invalid exponent at line 1, column 4"},
      {"1E-x", "invalid exponent at line 1, column 4"},
      {"01", "trailing data at line 1, column 2"},
      {"-012", "trailing data at line 1, column 3"},
      {"0x10", "trailing data at line 1, column 2"},
      // Strings.
      {"\"abc", "unterminated string at line 1, column 5"},
      {"\"abc\\", "unterminated string at line 1, column 6"},
      {"\"a\\q\"", "invalid escape at line 1, column 4"},
      {"\"\\x41\"", "invalid escape at line 1, column 3"},
      {"\"\\'\"", "invalid escape at line 1, column 3"},
      {"\"a\tb\"", "control character in string at line 1, column 3"},
      {"\"a\nb\"", "control character in string at line 1, column 3"},
      {std::string("\"a\0b\"", 5), "control character in string at line 1, column 3"},
      {"\"\\u12\"", "invalid unicode escape at line 1, column 4"},
      {"\"\\u12G4\"", "invalid unicode escape at line 1, column 4"},
      {"\"\\u", "invalid unicode escape at line 1, column 4"},
      // Surrogates.
      {"\"\\uD800\"", "unpaired surrogate at line 1, column 8"},
      {"\"\\uD800", "unpaired surrogate at line 1, column 8"},
      {"\"\\uDBFFx\"", "unpaired surrogate at line 1, column 8"},
      {"\"\\uD800\\n\"", "unpaired surrogate at line 1, column 8"},
      {"\"\\uD800\\u0041\"", "invalid surrogate pair at line 1, column 14"},
      {"\"\\uD800\\uD800\"", "invalid surrogate pair at line 1, column 14"},
      {"\"\\uD800\\u00G1\"", "invalid surrogate pair at line 1, column 10"},
      {"\"\\uD800\\u", "invalid surrogate pair at line 1, column 10"},
      {"{\"a\\q\":1}", "invalid escape at line 1, column 5"},
      // Trailing data.
      {"{\"a\":1}}", "trailing data at line 1, column 8"},
      {"[1,2] x", "trailing data at line 1, column 7"},
      {"1 2", "trailing data at line 1, column 3"},
      {"\"a\"\"b\"", "trailing data at line 1, column 4"},
      // Positions count bytes: lines at each LF, a CR is one more column, and
      // so is each byte of a multi-byte character.
      {"{\n  \"a\": [1,\n  2,]\n}", "invalid value at line 3, column 5"},
      {"[1,\r\n\r]", "invalid value at line 2, column 2"},
      {"[\"\xC3\xA4\", x]", "invalid value at line 1, column 8"},
      // The byte order mark is skipped but still counts for the column.
      {"\xEF\xBB\xBF", "unexpected end of input at line 1, column 4"},
      {"\xEF\xBB\xBFx", "invalid value at line 1, column 4"},
      {"\xEF\xBB", "invalid value at line 1, column 1"},
  };
  for (const Row& r : rows) {
    Parsed p(r.in);
    EXPECT_EQ(p.value, nullptr) << "input: " << r.in;
    ASSERT_NE(p.error, nullptr) << "input: " << r.in;
    // A leading zero is a complete number by itself, which is why "01" fails as trailing data at
    // column 2 and not as an invalid number.
    EXPECT_STREQ(p.error, r.message) << "input: " << r.in;
  }
}

TEST(JsonParse, FirstErrorWinsAndSuccessLeavesErrorUntouched) {
  Arena a;
  const char* error = "untouched";
  // The message pointer is written on failure only, so callers must test the returned value, not
  // the pointer, unless they set it to null first.
  ASSERT_NE(json_parse(a, "[1]", 3, &error), nullptr);
  EXPECT_STREQ(error, "untouched");
  // No place for the message is fine too.
  EXPECT_EQ(json_parse(a, "[", 1, nullptr), nullptr);
  // Only the given length is read: the rest of the buffer is not part of it.
  EXPECT_NE(json_parse(a, "[1]garbage", 3, nullptr), nullptr);
  // A literal cut off by the given length is invalid.
  EXPECT_EQ(json_parse(a, "tr", 2, nullptr), nullptr);
  arena_free(a);
}

TEST(JsonParse, NumbersConvertToTheNearestDouble) {
  struct Row {
    const char* in;
    double expected;
  } rows[] = {
      {"0.1", 0.1},
      {"-2.5e-3", -2.5e-3},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"1e999", HUGE_VAL},
      {"-1e999", -HUGE_VAL},
  };
  // Results are compared exactly, without a tolerance. Magnitudes outside the range of double are
  // no parse error: 1e-400 becomes 0 and 1e999 becomes infinity, so a caller that needs a finite
  // number has to test for it.
  for (const Row& r : rows) {
    Parsed p(r.in);
    ASSERT_NE(p.value, nullptr) << r.in;
    ASSERT_EQ(p.value->kind, JSON_NUMBER) << r.in;
    EXPECT_EQ(p.value->number, r.expected) << r.in;
  }
  Parsed minus_zero("-0");
  // Comparing with == cannot show this, since -0.0 equals 0.0; only the sign bit tells them apart.
  EXPECT_TRUE(std::signbit(minus_zero.value->number));
}

TEST(JsonParse, ArraysGrowAndKeepOrder) {
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) text += (i ? "," : "") + std::to_string(i);
  text += "]";
  Parsed p(text);
  ASSERT_NE(p.value, nullptr);
  ASSERT_EQ(json_array_len(p.value), 1000);
  // The fallback of -1 equals none of the expected numbers, so a missing or wrong element cannot
  // pass unnoticed.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(json_int(json_array_at(p.value, i), -1), i);
}

TEST(JsonParse, DeepNestingFailsWithAMessage) {
  // 512 levels are fine; the 513th opening bracket is refused where it stands.
  std::string ok = std::string(512, '[') + std::string(512, ']');
  // The depth limit also bounds the recursion of functions that walk a tree, such as dump() above.
  Parsed fine(ok);
  EXPECT_NE(fine.value, nullptr) << (fine.error ? fine.error : "");

  Parsed deep(std::string(513, '[') + std::string(513, ']'));
  EXPECT_EQ(deep.value, nullptr);
  EXPECT_STREQ(deep.error, "nesting too deep at line 1, column 513");

  std::string mixed;
  // Objects and arrays share one depth count. Each round adds two levels in 6 bytes, so 256 rounds
  // reach level 512 after 1536 bytes and the next brace, at column 1537, is refused. The remaining
  // text is never needed for the answer.
  for (int i = 0; i < 100000; ++i) mixed += "{\"a\":[";
  Parsed hostile(mixed);
  EXPECT_EQ(hostile.value, nullptr);
  EXPECT_STREQ(hostile.error, "nesting too deep at line 1, column 1537");
}

TEST(JsonAccessors, ReadWithFallbacks) {
  Parsed p(R"({"a":1,"a":2,"s":"","t":"x","b":true,"f":false,"n":null,"arr":[10,"y"],"o":{"k":3.9}})");
  ASSERT_NE(p.value, nullptr);
  const JsonValue* root = p.value;

  // Duplicate names are kept; lookups find the first.
  int members = 0;
  for (const JsonMember* m = root->members; m; m = m->next) members++;
  EXPECT_EQ(members, 9);
  EXPECT_EQ(json_int(json_get(root, "a"), 0), 1);

  // Lookups are exact and case-sensitive, and chains through none need no test.
  EXPECT_EQ(json_get(root, "A"), nullptr);
  EXPECT_EQ(json_get(nullptr, "a"), nullptr);
  // Looking up a name in an array gives null, just like a missing name.
  EXPECT_EQ(json_get(json_get(root, "arr"), "a"), nullptr);
  // The fraction is cut off, so 3.9 reads as 3.
  EXPECT_EQ(json_int(json_get(json_get(root, "o"), "k"), 0), 3);
  EXPECT_STREQ(json_string(json_get(json_get(root, "missing"), "host"), "dflt"), "dflt");

  // An empty string is a value in its own right and does not trigger the fallback.
  EXPECT_STREQ(json_string(json_get(root, "s"), "dflt"), "");
  EXPECT_STREQ(json_string(json_get(root, "t"), "dflt"), "x");
  // Accessors do not convert between kinds: a number asked for as a string yields the fallback,
  // and so does a number or a string asked for as a boolean.
  EXPECT_STREQ(json_string(json_get(root, "a"), "dflt"), "dflt");

  // The fallback 7 is neither 0 nor 1, so these checks can tell a real boolean from the fallback.
  EXPECT_EQ(json_bool(json_get(root, "b"), 7), 1);
  EXPECT_EQ(json_bool(json_get(root, "f"), 7), 0);
  EXPECT_EQ(json_bool(json_get(root, "a"), 7), 7);
  EXPECT_EQ(json_bool(json_get(root, "t"), 7), 7);

  EXPECT_TRUE(json_is_null(json_get(root, "n")));
  // A missing member counts as null, so code that must distinguish an absent name from an explicit
  // null has to look at the pointer from json_get.
  EXPECT_TRUE(json_is_null(json_get(root, "missing")));
  EXPECT_FALSE(json_is_null(json_get(root, "f")));
  EXPECT_FALSE(json_is_null(json_get(root, "s")));

  const JsonValue* arr = json_get(root, "arr");
  EXPECT_EQ(json_array_len(arr), 2);
  // Anything that is not an array, null included, has length 0, so a loop over it simply does not
  // run.
  EXPECT_EQ(json_array_len(root), 0);
  EXPECT_EQ(json_array_len(nullptr), 0);
  EXPECT_STREQ(json_string(json_array_at(arr, 1), nullptr), "y");
  // Both ends of the index range are checked: the array has two elements, so 2 and -1 give null.
  EXPECT_EQ(json_array_at(arr, 2), nullptr);
  EXPECT_EQ(json_array_at(arr, -1), nullptr);
  EXPECT_EQ(json_array_at(root, 0), nullptr);
  EXPECT_EQ(json_int(json_get(root, "t"), -5), -5);
}

TEST(JsonAccessors, IntTruncatesTowardZeroWithinInt32) {
  struct Row {
    const char* in;
    int32_t expected;
  } rows[] = {
      {"3.9", 3},
      {"-3.9", -3},
      {"-0.5", 0},
      {"2147483647", 2147483647},
      {"2147483647.9", 2147483647},
      {"-2147483648", INT32_MIN},
      {"-2147483648.9", INT32_MIN},
      {"2147483648", INT32_MIN},
      {"1e10", INT32_MIN},
      {"1e999", INT32_MIN},
      {"-1e999", INT32_MIN},
  };
  // The fallback 99 is for values that are not numbers. A number that does not fit gives INT32_MIN
  // instead, the same result as a genuine -2147483648. The range applies after truncation, so
  // 2147483647.9 still fits. Converting an unfitting double directly would be undefined behaviour
  // in C++.
  for (const Row& r : rows) {
    Parsed p(r.in);
    EXPECT_EQ(json_int(p.value, 99), r.expected) << r.in;
  }
}

}  // namespace
}  // namespace tovelmark
