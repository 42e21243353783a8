// The tag reader: outcomes, consumed bytes, shapes, attribute cleaning, and
// the memo of failed searches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sanitize/sanitize.h"

namespace tovelmark {
namespace {

using namespace std::string_literals;

// Checks the inline tag reader by feeding it tag texts and comparing what it reports with what it
// writes. The read_tag helper wraps one call of read_inline_tag, giving it a fresh output buffer
// and outputs with known starting contents, and returns the results as a Read. Two table tests
// compare that value with expected rows, one for tag syntax and one for attribute values. The
// others cover the name limit, null outputs, and a memo passed from read to read, the only state
// that outlives a single call here.
struct Read {
  TagOutcome outcome;
  size_t consumed;
  TagShape shape;
  std::string name;
  bool self_closing;
  std::string written;
};

// The name_size argument is handed on as the size of the local 64-byte name array, so a caller may
// pass less than 64 but not more.
Read read_tag(std::string_view text, size_t name_size = 64, TagScanMemo* memo = nullptr) {
  TextBuf out;
  textbuf_init(&out);
  // Seven bytes go in before the read, so a reader that overwrites the buffer or truncates it,
  // instead of appending, shows up in the comparison below.
  textbuf_puts(&out, "prefix|");
  // Zeroed so that a field the reader leaves alone still has a fixed value; the memo test compares
  // consumed even for texts that are not tags.
  Read r{};
  // Starts as a non-empty string, so a test that expects an empty name proves that the reader
  // cleared it.
  char name[64] = "junk";
  r.outcome =
      read_inline_tag(text.data(), text.size(), &out, &r.consumed, &r.shape, name, name_size, &r.self_closing, memo);
  // The bytes are copied by length before the buffer is freed, as everything below works on the
  // copy.
  std::string all(out.data, out.length);
  textbuf_free(&out);
  EXPECT_EQ(all.substr(0, 7), "prefix|") << "the buffer's earlier bytes were changed for " << text;
  // Drops the seven marker bytes, leaving only what this read appended.
  r.written = all.substr(7);
  r.name = name;
  return r;
}

// Joins n copies of s; zero copies give an empty string. It builds values that sit exactly on a
// length limit and one byte past it.
std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(ReadInlineTag, OutcomesAndShapes) {
  struct Row {
    std::string text;
    TagOutcome outcome;
    // Bytes from "<" through the closing ">", counted in the input and not in the cleaned output:
    // "<STRONG\n>" is 9 bytes although "<strong>" has 8, and in "<b>rest" the count stops at 3.
    size_t consumed;
    // An unquoted value runs up to ">", slash included, and this decides the shape. In "<embed
    // src=x/>" the value is "x/" and the tag is an opening one, while in "<embed src='x'/>" the
    // quote ends the value, so the slash makes it standalone.
    TagShape shape;
    const char* name;
    // True only when the source has the slash. "<br>" and "<br/>" are both standalone, but only
    // the second sets this.
    bool self_closing;
    // Empty for dropped and skipped input. A self-closed element that isn't void is written as a
    // pair, so "<span/>" gives "<span></span>", whereas "<br/>" gives just "<br>".
    const char* written;
  } rows[] = {
      {"<b>rest", TAG_WRITTEN, 3, TAG_OPENING, "b", false, "<b>"},
      {"<STRONG\n>", TAG_WRITTEN, 9, TAG_OPENING, "strong", false, "<strong>"},
      {"</b>", TAG_WRITTEN, 4, TAG_CLOSING, "b", false, "</b>"},
      {"</B \t>x", TAG_WRITTEN, 6, TAG_CLOSING, "b", false, "</b>"},
      {"</br>", TAG_DROPPED, 5, TAG_CLOSING, "br", false, ""},
      {"</font>", TAG_DROPPED, 7, TAG_CLOSING, "font", false, ""},
      {"<br>", TAG_WRITTEN, 4, TAG_STANDALONE, "br", false, "<br>"},
      {"<br/>", TAG_WRITTEN, 5, TAG_STANDALONE, "br", true, "<br>"},
      {"<span/>", TAG_WRITTEN, 7, TAG_STANDALONE, "span", true, "<span></span>"},
      {"<img src=a.png>", TAG_WRITTEN, 15, TAG_STANDALONE, "img", false, "<img src=\"a.png\" loading=\"lazy\">"},
      {"<a href='/x' onclick='y'>", TAG_WRITTEN, 25, TAG_OPENING, "a", false,
       "<a href=\"/x\" rel=\"noopener nofollow\">"},
      {"<a title=x>", TAG_WRITTEN, 11, TAG_OPENING, "a", false, "<a title=\"x\">"},
      {"<font color=red>x", TAG_DROPPED, 16, TAG_OPENING, "font", false, ""},
      {"<embed src=x/>", TAG_DROPPED, 14, TAG_OPENING, "embed", false, ""},
      {"<embed src='x'/>", TAG_DROPPED, 16, TAG_STANDALONE, "embed", true, ""},
      {"<script>", TAG_DROPPED, 8, TAG_OPENING, "script", false, ""},
      {"<!-- x -->y", TAG_SKIPPED, 10, TAG_STANDALONE, "", false, ""},
      {"<!---->", TAG_SKIPPED, 7, TAG_STANDALONE, "", false, ""},
      {"<![CDATA[x]]>", TAG_SKIPPED, 13, TAG_STANDALONE, "", false, ""},
      {"<![cdata[]]>", TAG_SKIPPED, 12, TAG_STANDALONE, "", false, ""},
      {"<!DOCTYPE html>x", TAG_SKIPPED, 15, TAG_STANDALONE, "", false, ""},
      {"<?xml v?>x", TAG_SKIPPED, 9, TAG_STANDALONE, "", false, ""},
      // Not a tag: the caller keeps the "<" as text.
      {"<!-- x", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<!-->", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<![CDATA[x]>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<![CDATA", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<!DOCTYPE", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<!1>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<?x", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<b", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"x<b>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"< b>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<1>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<b ", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<b title='x' ", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<div/x>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<br / >", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<p =x>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<p _x>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<p title=", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<p title=  ", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<p title='x>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<p title=a<b>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"<p\vclass=x>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"</b x>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"</b", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      {"</1>", TAG_NOT_A_TAG, 0, TAG_STANDALONE, "", false, ""},
      // Attribute syntax: spaces around "=", ":" names, values that run up to ">".
      {"<p title = 'x' >", TAG_WRITTEN, 16, TAG_OPENING, "p", false, "<p title=\"x\">"},
      {"<p x:y.z_w-v=1 :q title=\"t\">", TAG_WRITTEN, 28, TAG_OPENING, "p", false, "<p title=\"t\">"},
      {"<p title=>", TAG_WRITTEN, 10, TAG_OPENING, "p", false, "<p>"},
      {"<p title=a/>", TAG_WRITTEN, 12, TAG_OPENING, "p", false, "<p title=\"a/\">"},
      {"<p title=\"a\"class=b>", TAG_WRITTEN, 20, TAG_OPENING, "p", false, "<p title=\"a\" class=\"b\">"},
      {"<p title='<&amp;>&quot;\"'>", TAG_WRITTEN, 26, TAG_OPENING, "p", false,
       "<p title=\"&lt;&amp;&gt;&quot;&quot;\">"},
  };
  for (const Row& r : rows) {
    Read got = read_tag(r.text);
    EXPECT_EQ(got.outcome, r.outcome) << r.text;
    EXPECT_EQ(got.written, r.written) << r.text;
    // For text that is not a tag only the outcome and the empty output are checked; the remaining
    // columns of those rows are filler.
    if (r.outcome == TAG_NOT_A_TAG) continue;
    EXPECT_EQ(got.consumed, r.consumed) << r.text;
    // Comments, CDATA, declarations and processing instructions have no tag name, so their shape,
    // name and self_closing columns are not compared.
    if (r.outcome == TAG_SKIPPED) continue;
    EXPECT_EQ(got.shape, r.shape) << r.text;
    EXPECT_EQ(got.name, r.name) << r.text;
    EXPECT_EQ(got.self_closing, r.self_closing) << r.text;
  }
}

// The size counts the terminating NUL: with 8 bytes a 7-letter name fits and an 8-letter one does
// not. The limit holds for opening and closing tags alike, and a name that is too long makes the
// text no tag at all instead of being cut.
TEST(ReadInlineTag, NameMustBeShorterThanBuffer) {
  // Dropped, not refused: the name was read in full, but the element is not one that gets written.
  EXPECT_EQ(read_tag("<abcdefg>", 8).outcome, TAG_DROPPED);
  EXPECT_EQ(read_tag("<abcdefgh>", 8).outcome, TAG_NOT_A_TAG);
  EXPECT_EQ(read_tag("</abcdefgh>", 8).outcome, TAG_NOT_A_TAG);
  EXPECT_EQ(read_tag("<strong>", 7).outcome, TAG_WRITTEN);
  Read too_long = read_tag("<strong>", 6);
  EXPECT_EQ(too_long.outcome, TAG_NOT_A_TAG);
  // The name array held "junk" before the call, so an empty string here means the reader resets it
  // even when it gives up.
  EXPECT_EQ(too_long.name, "");
}

TEST(ReadInlineTag, AttributeValues) {
  struct Row {
    // Spaces at the ends of a class value go, but inner ones stay as they are. Limits are
    // inclusive: an id of 64 characters and a title of 512 are kept, one more loses the attribute.
    // A colspan of 999 passes while 1000, 0 and 00 do not, and "01" is written back unchanged.
    std::string tag;
    // A title's character references are decoded before control characters become spaces and the
    // ends are trimmed: "a&#1;b\tc" gives "a b c", and "&#9;" ends up empty, so the attribute
    // disappears. An img gets loading="lazy" even if all its own attributes are lost, and open is
    // written without its value.
    std::string written;
  } rows[] = {
      {"<p class=\" a  b_-1 \">", "<p class=\"a  b_-1\">"},
      {"<p class=\"a;b\">", "<p>"},
      {"<p class=\"  \">", "<p>"},
      {"<p id=\" x-1_y \">", "<p id=\"x-1_y\">"},
      {"<p id=\"a b\">", "<p>"},
      {"<p id=\"" + repeat("i", 64) + "\">", "<p id=\"" + repeat("i", 64) + "\">"},
      {"<p id=\"" + repeat("i", 65) + "\">", "<p>"},
      {"<img width=\"100%\" height=\" 20 \">", "<img width=\"100%\" height=\"20\" loading=\"lazy\">"},
      {"<img width=\"123456\" height=\"%\">", "<img loading=\"lazy\">"},
      {"<img width=\"12px\" height=\"1%%\">", "<img loading=\"lazy\">"},
      {"<td colspan='0'>", "<td>"},
      {"<td colspan=' 2 '>", "<td colspan=\"2\">"},
      {"<td rowspan=\"999\" colspan=\"1000\">", "<td rowspan=\"999\">"},
      {"<th colspan=\"01\" rowspan=\"00\">", "<th colspan=\"01\">"},
      {"<col span=\"2\">", "<col span=\"2\">"},
      {"<th scope=\"row\">", "<th scope=\"row\">"},
      {"<th scope=\"Row\">", "<th>"},
      {"<td scope=\" col\">", "<td>"},
      {"<td align=\"justify\">", "<td align=\"justify\">"},
      {"<td align=\"middle\">", "<td>"},
      {"<p dir=\"rtl\">", "<p dir=\"rtl\">"},
      {"<p dir=\"RTL\">", "<p>"},
      {"<ol start=\"-5\" type=\"I\">", "<ol start=\"-5\" type=\"I\">"},
      {"<ol start=\" 12 \" type=\"b\">", "<ol start=\"12\">"},
      {"<ol start=\"1234567\">", "<ol>"},
      {"<ol start=\"-\">", "<ol>"},
      {"<ol start=\"+1\">", "<ol>"},
      {"<p lang='en-US'>", "<p lang=\"en-US\">"},
      {"<p lang='x1-a'>", "<p lang=\"x1-a\">"},
      {"<p lang='es-419'>", "<p>"},
      {"<p lang='en-'>", "<p>"},
      {"<p lang='en--us'>", "<p>"},
      {"<p lang='abcdefghi'>", "<p>"},
      {"<p lang=' en'>", "<p>"},
      {"<time datetime=\" 2024-01-02T03:04:05.6+01:00Z \">", "<time datetime=\"2024-01-02T03:04:05.6+01:00Z\">"},
      {"<time datetime=\"2024/01\">", "<time>"},
      {"<div role=\"tab list\">", "<div role=\"tab list\">"},
      {"<div role=\"1x\">", "<div>"},
      {"<div role=\"a_b\">", "<div>"},
      {"<div role=\"" + repeat("r", 65) + "\">", "<div>"},
      {"<p title=\"a&#1;b\tc\">", "<p title=\"a b c\">"},
      {"<p title=\"  x  \">", "<p title=\"x\">"},
      {"<p title=\"&#9;\">", "<p>"},
      {"<p title=\"" + repeat("t", 512) + "\">", "<p title=\"" + repeat("t", 512) + "\">"},
      {"<p title=\"" + repeat("t", 513) + "\">", "<p>"},
      {"<p aria-label=\"Close\" aria-x=\"y\">", "<p aria-label=\"Close\">"},
      {"<data value=\"7\">", "<data value=\"7\">"},
      {"<p value=\"7\" href=\"/x\" src=\"/y\" open>", "<p>"},
      {"<img alt=\"\">", "<img loading=\"lazy\">"},
      {"<div open>", "<div>"},
      {"<details OPEN=no>", "<details open>"},
  };
  for (const Row& r : rows) {
    Read got = read_tag(r.tag);
    // Holds for every row: a rejected value costs the tag that one attribute, not its place in the
    // output.
    EXPECT_EQ(got.outcome, TAG_WRITTEN) << r.tag;
    EXPECT_EQ(got.written, r.written) << r.tag;
  }
}

// Every "<" of the text read with and without a memo must give the same
// answers; the memo only saves work.
TEST(ReadInlineTag, MemoNeverChangesAnAnswer) {
  // The texts mix searches that succeed with searches that fail. In the third, ten "<!--" openers
  // precede the only "-->" and five follow it, so the first ten find an end and the last five must
  // not reuse that answer.
  const std::string texts[] = {
      "<!-- a <!-- b --> <? x <![CDATA[ y <a title='q> <a title='w'> <!x z> <? w ?> ]]> \" ' >",
      "<p title=\"a <p title=\"b\"> <p title='c <p title='d'> <!-- <!-- --> <!-- end",
      repeat("<!--", 10) + "-->" + repeat("<!--", 5),
      repeat("<a x=\"", 8) + "\"" + repeat("<a x='", 4),
  };
  for (const std::string& text : texts) {
    // Declared outside the inner loop so that what one read records is there for the later reads
    // of the same text.
    TagScanMemo memo{};
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '<') continue;
      // Each tail starts further right but ends at the same address, which is what lets one memo
      // serve them all.
      std::string_view tail(text.data() + i, text.size() - i);
      // The default null memo makes this the reference answer, searched from scratch.
      Read plain = read_tag(tail);
      Read memoised = read_tag(tail, 64, &memo);
      EXPECT_EQ(memoised.outcome, plain.outcome) << "at " << i << " of " << text;
      EXPECT_EQ(memoised.consumed, plain.consumed) << "at " << i << " of " << text;
      EXPECT_EQ(memoised.written, plain.written) << "at " << i << " of " << text;
    }
  }
  // A memo filled for one text starts afresh for a text with another end.
  TagScanMemo memo{};
  // Both strings are alive at the same time, so their ends are different addresses and the second
  // cannot pass for a tail of the first.
  std::string first = "<!-- never closed";
  EXPECT_EQ(read_tag(first, 64, &memo).outcome, TAG_NOT_A_TAG);
  std::string second = "<!-- closed -->";
  // If the failed search for "-->" were carried over from the first text, this closed comment
  // would be reported as not a tag.
  EXPECT_EQ(read_tag(second, 64, &memo).outcome, TAG_SKIPPED);
}

TEST(ReadInlineTag, OptionalOutputs) {
  const char* text = "<b title=x>";
  // A null name with size 0 switches the length limit off: even the one-letter "b" would otherwise
  // be too long for a buffer of no bytes.
  EXPECT_EQ(read_inline_tag(text, std::strlen(text), nullptr, nullptr, nullptr, nullptr, 0, nullptr), TAG_WRITTEN);
  // Null text is accepted together with length 0 and counts as no tag.
  EXPECT_EQ(read_inline_tag(nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), TAG_NOT_A_TAG);
}

}  // namespace
}  // namespace tovelmark
