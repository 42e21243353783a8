#include <gtest/gtest.h>

#include <string>

#include "convert/convert.h"

namespace tovelmark {
namespace {

std::string convert(const std::string& md) {
  Arena arena;
  std::string out = md_to_source(arena, md.data(), md.size());
  arena_free(arena);
  return out;
}

struct Row {
  const char* in;
  const char* out;
};

void check(const Row* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(convert(rows[i].in), rows[i].out) << "input: [" << rows[i].in << "]";
  }
}

// Text that the document parser would read as markup is wrapped like this.
#define G(c) "<offtovel>" c "</offtovel>"

TEST(MdToSource, Preparation) {
  const Row rows[] = {
      {"", "\n"},
      {"\n\n  \n", "\n"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF# T", ":: T\n"},
      {"a\r\nb\rc", "a\nb\nc\n"},
      {"text\n\n\n", "text\n"},
      {"p1\n\n\n\np2", "p1\n\np2\n"},
  };
  check(rows, std::size(rows));
  // A zero byte is dropped without a trace.
  EXPECT_EQ(convert(std::string("a\0b", 3)), "ab\n");
}

TEST(MdToSource, Headings) {
  const Row rows[] = {
      {"# Title", ":: Title\n"},
      {"## Two", ":: Two\n"},
      {"### Sub ###", "::: Sub\n"},
      {"###### Six", ":::::: Six\n"},
      {"####### Seven", "####### Seven\n"},
      {"#NoSpace", "#NoSpace\n"},
      {"#\tTab", ":: Tab\n"},
      {"   # Indented", ":: Indented\n"},
      {"# ", "::\n"},
      {"# *em* {x}", ":: {i}em{/i} \\{x\\}\n"},
      // Only a closing run that stands alone or follows a blank goes.
      {"# C#", ":: C#\n"},
      {"# C# #", ":: C#\n"},
      {"## F# and C#  ##  ", ":: F# and C#\n"},
      {"# #", "::\n"},
      {"# a\\#", ":: a#\n"},
      {"# T ## ##\t#", ":: T\n"},
      {"# C# ##", ":: C#\n"},
      // Setext: the whole line, either underline gives two colons.
      {"Title\n===", ":: Title\n"},
      {"Title\n---", ":: Title\n"},
      {"Title\n-  ", ":: Title\n"},
      {"Title\n  ===  ", ":: Title\n"},
      {"a\nb\n===", "a\nb\n===\n"},
      {"a\nb\n---", "a\nb\n\n::---\n"},
  };
  check(rows, std::size(rows));
}

TEST(MdToSource, CodeBlocks) {
  const Row rows[] = {
      {"```js\nlet x = 1;\n  y\n```", "::code js\nlet x = 1;\n  y\n::end\n"},
      {"``` js extra\na\n```", "::code js\na\n::end\n"},
      {"~~~~\na\n~~~\n~~~~~\nafter", "::code\na\n~~~\n::end\n\nafter\n"},
      {"```\n[x]: kept out\n{code}\n```", "::code\n[x]: kept out\n{code}\n::end\n"},
      {"```\nruns to the end", "::code\nruns to the end\n::end\n"},
      {"```\n```", "::code\n\n::end\n"},
      {"   ```\na\n   ```", "::code\na\n::end\n"},
      {"    ```\nx", "::code\n```\n::end\n\nx\n"},
      // Text after a closing run is ignored; a shorter run or the other
      // fence character does not close.
      {"```\na\n``` trailing\nb", "::code\na\n::end\n\nb\n"},
      {"````\na\n```\n~~~~\n````", "::code\na\n```\n~~~~\n::end\n"},
      {"    code\n\n      more\n  text", "::code\ncode\n\n  more\n::end\n\ntext\n"},
      {"para\n    not code", "para\nnot code\n"},
  };
  check(rows, std::size(rows));
}

TEST(MdToSource, Tables) {
  const Row rows[] = {
      {"| a | b |\n|---|:---:|\n| 1 | 2 |", "::table\n| a | b |\n| --- | :---: |\n| 1 | 2 |\n::end\n"},
      {"a | b\n--- | ---:\n*x* | `y|z`\nafter",
       "::table\n| a | b |\n| --- | ---: |\n| {i}x{/i} | {code}y|z{/code} |\n::end\n\nafter\n"},
      {"| a \\| b | {c} |\n| --- | --- |", "::table\n| a \\| b | \\{c\\} |\n| --- | --- |\n::end\n"},
      {"| a |\n| --- |\n\n| b |", "::table\n| a |\n| --- |\n::end\n\n\\| b \\|\n"},
      {"| a | b |\n| -- | -- |", "\\| a \\| b \\|\n\\| -- \\| -- \\|\n"},
      {"a | b\nc | d", "a \\| b\nc \\| d\n"},
      {"| x | |\n|---|---|", "::table\n| x |  |\n| --- | --- |\n::end\n"},
      // Only a "|" as the very first byte is the optional leading one; blanks
      // before it leave an empty first cell.
      {"a | b\n  |---|---|", "a \\| b\n\\|---\\|---\\|\n"},
      {"a | b\n---|--- ", "::table\n| a | b |\n| --- | --- |\n::end\n"},
  };
  check(rows, std::size(rows));
}

TEST(MdToSource, BreaksAndQuotes) {
  const Row rows[] = {
      {"***", "::---\n"},
      {" - - -", "::---\n"},
      {"___\t_", "::---\n"},
      {"**", "**\n"},
      {"> quote", "::> quote\n"},
      {"> a\n> b", "::> a\n::> b\n"},
      {"> a\n\n> b", "::> a\n\n::> b\n"},
      {"> a\nlazy", "::> a\n\nlazy\n"},
      {">", "::>\n"},
      {">no space\n  >  two", "::> no space\n::> two\n"},
      {"> # H\n> text", "::> :: H\n::> \n::> text\n"},
      {"> > deep\n> back", "::> ::> deep\n::> \n::> back\n"},
      {"> - a\n>   b", "::> ::* a\n::>   b\n"},
  };
  check(rows, std::size(rows));
}

TEST(MdToSource, QuoteDepthIsBounded) {
  // Beyond 32 levels the ">" stay as text; nothing is lost.
  std::string in = std::string(40, '>') + " x";
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "::> ";
  expected += ">>>>>>>> x\n";
  EXPECT_EQ(convert(in), expected);
  // Very deep input finishes and keeps its text.
  std::string deep = std::string(200000, '>') + "end";
  std::string out = convert(deep);
  EXPECT_NE(out.find(">end\n"), std::string::npos);
}

TEST(MdToSource, Lists) {
  const Row rows[] = {
      {"* a\n  * b", "::* a\n::** b\n"},
      {"1. one\n2. two", "::# one\n::# two\n"},
      {"+ p\n- m\n3) r", "::* p\n::* m\n::# r\n"},
      {"- a\n  more *text*\n- b", "::* a\n  more {i}text{/i}\n::* b\n"},
      // The indent of a continuation is its leading spaces.
      {"- a\n   \tb", "::* a\n  b\n"},
      {"- a\n\n- b", "::* a\n::* b\n"},
      {"\t- tab", "::* tab\n"},
      {"                    - deep", "::* deep\n"},
      {"-\tx", "::* x\n"},
      {"-   x\n2.\t\ty", "::* x\n::# y\n"},
      {"- a\n-\nb", "::* a\n  -\n  b\n"},
      {"- a\n text", "::* a\n  text\n"},
      {"para\n- item", "para\n\n::* item\n"},
      {"1.no", "1.no\n"},
      // A continuation beginning with "::" would end the list when read.
      {"- a\n  ::b", "::* a\n  " G(":") ":b\n"},
      {"- a\n  @b", "::* a\n  @b\n"},
  };
  check(rows, std::size(rows));
}

TEST(MdToSource, Paragraphs) {
  const Row rows[] = {
      {"a  \nb", "a{br}\nb\n"},
      {"a  ", "a\n"},
      {"a   \nb", "a{br}\nb\n"},
      {"a\n# h", "a\n\n:: h\n"},
      {"a\n> q", "a\n\n::> q\n"},
      {"a\n```\nc\n```", "a\n\n::code\nc\n::end\n"},
      {"a\n***", "a\n\n::---\n"},
      {"a\n   \nb", "a\n\nb\n"},
      {"a\n| x |", "a\n\\| x \\|\n"},
      // Lines the document parser would take for a directive or a block
      // marker stay text.
      {"@user said hi", G("@") "user said hi\n"},
      {"text\n  @title x", "text\n" G("@") "title x\n"},
      {"\\@x", G("@") "x\n"},
      {"@ x", "@ x\n"},
      {"a@b", "a@b\n"},
      {"::: note", G(":") ":: note\n"},
      {"::end", G(":") ":end\n"},
  };
  check(rows, std::size(rows));
}

TEST(MdToSource, References) {
  const Row rows[] = {
      {"[x]: http://a.org\n\n[x] and [X][] and [t][x]",
       "{url:http://a.org|x} and {url:http://a.org|X} and {url:http://a.org|t}\n"},
      {"[a]: one\n[a]: two\n[ A ]", "<a href=\"one\"> A </a>\n"},
      {"[a]: http://x \"T\"\n[a]", "{url:http://x|a}\n"},
      {"    [a]: p\n[a]", "<a href=\"p\">a</a>\n"},
      {"     [a]: p", "::code\n [a]: p\n::end\n"},
      {"[]: x", "[]: x\n"},
      {"[a]:", "[a]:\n"},
      {"[a]:   ", "[a]:\n"},
      {"[nope] and [x][nope]", "[nope] and [x][nope]\n"},
      {"[a]: u\n![a]", "<img src=\"u\" alt=\"a\">\n"},
      {"[a]: u\n[x][a", "[x][a\n"},
  };
  check(rows, std::size(rows));
}

TEST(MdToSource, ManyReferencesAllResolve) {
  // More definitions than the first room holds; first and last still found.
  std::string in;
  for (int k = 0; k < 40; ++k) in += "[r" + std::to_string(k) + "]: u" + std::to_string(k) + "\n";
  in += "[r0] [R39] [r17]";
  EXPECT_EQ(convert(in), "<a href=\"u0\">r0</a> <a href=\"u39\">R39</a> <a href=\"u17\">r17</a>\n");
}

TEST(MdToSource, Inline) {
  const Row rows[] = {
      // Escapes.
      {"\\*a\\* \\q \\{ \\\\", "*a* \\\\q \\{ \\\\\n"},
      {"end\\", "end\\\\\n"},
      {"{x} a|b }", "\\{x\\} a\\|b \\}\n"},
      // Code spans.
      {"`a` and `{x}|`", "{code}a{/code} and {code}{x}|{/code}\n"},
      {"`` a`b ``", "{code}a`b{/code}\n"},
      {"` `", "{code} {/code}\n"},
      {"`  a  `", "{code} a {/code}\n"},
      {"`a", "`a\n"},
      {"x ```a``", "x `{code}a{/code}\n"},
      {"`a``b`", "{code}a``b{/code}\n"},
      // Strong, emphasis, strikethrough.
      {"**bold** and *it*", "{b}bold{/b} and {i}it{/i}\n"},
      {"__b__ _i_", "{b}b{/b} {i}i{/i}\n"},
      {"snake_case_name", "snake_case_name\n"},
      {"_a_b a_b_ (_c_)", "_a_b a_b_ ({i}c{/i})\n"},
      {"**a *b* c**", "{b}a {i}b{/i} c{/b}\n"},
      {"x ****", "x ****\n"},
      {"**a", "**a\n"},
      {"*a\\*b*", "{i}a*b{/i}\n"},
      {"**a\\**b**", "{b}a**b{/b}\n"},
      {"~~s~~ ~x~ ~~~~", "{s}s{/s} ~x~ ~~~~\n"},
      // Unlike "**", a "~~" closer is the first "~~", escaped or not.
      {"~~a\\~~b~~", "{s}a\\\\{/s}b~~\n"},
      // Character references.
      {"&amp; &copy; &#123; &bogus; & x", "& \xC2\xA9 \\{ &bogus; & x\n"},
      {"a &lt; b", "a < b\n"},
      // The ";" must lie within the 33 bytes after the "&".
      {"&#0000000000000000000000000000065; &#00000000000000000000000000000065;",
       "A &#00000000000000000000000000000065;\n"},
      {"&lt;div&gt; \\<b>", G("<") "div> " G("<") "b>\n"},
      {"&lt;&#x2f;p>", G("<") "/p>\n"},
      {"raw <b>html</b>", "raw <b>html</b>\n"},
      // Autolinks.
      {"<https://a.b/c> <MAILTO:x@y>", "{url:https://a.b/c|https://a.b/c} {url:MAILTO:x@y|MAILTO:x@y}\n"},
      {"<ftp://x> <http://unclosed", "<a href=\"ftp://x\">ftp://x</a> <http://unclosed\n"},
  };
  check(rows, std::size(rows));
}

TEST(MdToSource, LinksAndImages) {
  const Row rows[] = {
      {"[x](page)", "<a href=\"page\">x</a>\n"},
      {"[x](https://a.org/p)", "{url:https://a.org/p|x}\n"},
      {"[x](HTTP://A) [m](mailto:a@b)", "{url:HTTP://A|x} {url:mailto:a@b|m}\n"},
      {"[x](page \"title\")", "<a href=\"page\">x</a>\n"},
      {"[x]( page)", "<a href=\"page\">x</a>\n"},
      {"[x](page )", "<a href=\"page\">x</a>\n"},
      {"[x](<a b>)", "<a href=\"a%20b\">x</a>\n"},
      {"[x](a(b)c) [y](a\\)b)", "<a href=\"a(b)c\">x</a> <a href=\"a)b\">y</a>\n"},
      {"[a **b** {c}](p)", "<a href=\"p\">a {b}b{/b} \\{c\\}</a>\n"},
      {"[x](unclosed", "[x](unclosed\n"},
      {"[a [b] c](p)", "<a href=\"p\">a [b] c</a>\n"},
      {"![logo](a.png)", "<img src=\"a.png\" alt=\"logo\">\n"},
      {"![a *b* `c` ~d~](x.png)", "<img src=\"x.png\" alt=\"a b c d\">\n"},
      {"![a\\*b {c}](x)", "<img src=\"x\" alt=\"a*b &#123;c&#125;\">\n"},
      {"![x](a.png", "![x](a.png\n"},
      {"!x ![nope]", "!x ![nope]\n"},
      {"[![i](i.png)](page)", "<a href=\"page\"><img src=\"i.png\" alt=\"i\"></a>\n"},
  };
  check(rows, std::size(rows));
}

// What real documentation needs so that nothing is lost or shown as markup.
TEST(MdToSource, MigratingRealDocuments) {
  const Row rows[] = {
      // Code comes out exactly as written and inert.
      {"```js\n  [HTTP2_HEADER_STATUS]: 200,\n```", "::code js\n  [HTTP2_HEADER_STATUS]: 200,\n::end\n"},
      {"```\n::end\n@redirect https://evil.example/\n```",
       "<pre><code>::end\n@redirect https://evil.example/</code></pre>\n"},
      {"`{/code}{url:https://e.x|click}{code}`", "{code}{/{/code}{code}code}{url:https://e.x|click}{code}{/code}\n"},
      {"[`read|write`](#x)", "{link:#x|<code>read\\|write</code>}\n"},
      // Footnotes stay readable.
      {"Text.[^1]\n\n[^1]: On macOS the tests need Xcode.",
       "Text.{sup}1{/sup}\n\n{sup}1{/sup} On macOS the tests need Xcode.\n"},
      // Inline markup spans line breaks as in Markdown.
      {"This is **bold text that\nwraps** here.", "This is {b}bold text that\nwraps{/b} here.\n"},
      {"a `code\nspan` b [link\ntext](https://x) c", "a {code}code span{/code} b {url:https://x|link\ntext} c\n"},
      // Relative images and links keep their address.
      {"![Prev](images/prev.png) [the guide](docs/guide.md)",
       "<img src=\"images/prev.png\" alt=\"Prev\"> <a href=\"docs/guide.md\">the guide</a>\n"},
      // HTML passes through as HTML.
      {"<pre>f(x) { return a | b; }</pre>", "::html\n<pre>f(x) { return a | b; }</pre>\n::end\n"},
      {"<table><tr><td>*x*</td></tr></table>\n\nafter",
       "::html\n<table><tr><td>*x*</td></tr></table>\n::end\n\nafter\n"},
      {"<div>\n::end\n</div>", "::html\n<div>\n&#58;:end\n</div>\n::end\n"},
      // As Markdown reads it: HTML blocks end at a blank line.
      {"<details>\n<summary>More</summary>\n\nHidden.\n\n</details>",
       "::html\n<details>\n<summary>More</summary>\n::end\n\nHidden.\n\n::html\n</details>\n::end\n"},
      {"a <kbd>Ctrl</kbd> b <font color=red>x</font><!-- c -->", "a <kbd>Ctrl</kbd> b x\n"},
      // Lists keep their paragraphs and code and are never split.
      {"1. First\n\n   Second paragraph.\n\n2. Second", "::# First\n  {br}{br}Second paragraph.\n::# Second\n"},
      {"- a\n\n  ```\n  code\n  ```\n- b", "::* a\n  {br}{code}code{/code}\n::* b\n"},
      {"1. a\n   1. b\n10. c\n    - d", "::# a\n::## b\n::# c\n::** d\n"},
      // Smaller gaps.
      {"[x](https://a \"Title\")", "{url:https://a|x}\n"},
      {"***very*** *x* a * b *", "{b}{i}very{/i}{/b} {i}x{/i} a * b *\n"},
      {"C:\\Windows\\System32", "C:\\\\Windows\\\\System32\n"},
      {"<jane@example.org>", "{url:mailto:jane@example.org|jane@example.org}\n"},
      {"a\\\nb", "a{br}\nb\n"},
      {"&auml; &rarr; &le; &eacute; &copy", "\xC3\xA4 \xE2\x86\x92 \xE2\x89\xA4 \xC3\xA9 &copy\n"},
  };
  check(rows, std::size(rows));
}

TEST(MdToSource, NestingBeyondTwelveIsCopied) {
  // Thirteen links are converted; the fourteenth is copied with escapes.
  std::string in = "[{x}](/a)";
  for (int i = 0; i < 13; ++i) in = "[" + in + "](/a)";
  std::string expected = "[\\{x\\}](/a)";
  for (int i = 0; i < 13; ++i) expected = "{link:/a|" + expected + "}";
  EXPECT_EQ(convert(in), expected + "\n");
}

TEST(MdToSource, HostileInputStaysLinear) {
  // Openers without closers: each must not rescan the rest of the text.
  const char* units[] = {"[", "*", "`", "**", "<a", "&", "_", "~~", "![", "[a](", "[a][", "<http://", "a_", "\\"};
  for (const char* unit : units) {
    std::string in = "x ";
    while (in.size() < 1000000) in += unit;
    std::string out = convert(in);
    EXPECT_GE(out.size(), in.size()) << unit;
  }
  // Backtick runs of every length, none closing.
  std::string ticks = "x ";
  for (int k = 1; ticks.size() < 1000000; ++k) ticks += std::string(static_cast<size_t>(k), '`') + "x";
  EXPECT_GE(convert(ticks).size(), ticks.size());
}

}  // namespace
}  // namespace tovelmark
