/*
 * Checks how the block parser splits a document into headings, rules, paragraphs, code, quotes,
 * lists, tables, HTML blocks, module lines and directives. Most cases are table rows: each input
 * is parsed into a Parsed, whose tree and diagnostics are rendered as text and compared whole with
 * the expected strings. Cases that need line numbers, document metadata or a changed config build
 * a Parsed directly. A config made for a test lives in that test's arena, so the arena is freed
 * only after the last parse that uses it.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "doc/doc.h"
#include "doc_dump.h"

namespace tovelmark {
namespace {

using testing_dump::Parsed;

struct Row {
  const char* input;
  // Compact dump in which " ; " separates sibling blocks, so "P(t\"a\") ; HR" is a paragraph
  // followed by a rule. An empty string means the parse left no blocks.
  const char* tree;
  // Complete diagnostic output, one "line:column: severity: message" per line. An empty string
  // asserts that nothing was reported, so an extra warning fails the row.
  const char* diags;
};

// Each row gets its own Parsed, so no metadata or module count carries over between rows. The
// checks are EXPECTs, so one bad row does not hide later ones, and the input is printed to
// identify it.
void check_rows(const Row* rows, size_t n, const Config* config = nullptr) {
  for (size_t k = 0; k < n; ++k) {
    Parsed p(rows[k].input, config);
    EXPECT_EQ(p.tree(), rows[k].tree) << "input: " << rows[k].input;
    EXPECT_EQ(p.diags(), rows[k].diags) << "input: " << rows[k].input;
  }
}

TEST(DocBlocks, HeadingsRulesParagraphs) {
  // A heading takes two to six colons, a blank and some text; anything else falls back to a
  // paragraph that keeps its colons. The "a\n..." rows fix which lines interrupt an open
  // paragraph: "::end" does not, while "@title T" does, even though it leaves no block of its own.
  const Row rows[] = {
      {"", "", ""},
      {":: Intro", "H2(t\"Intro\")", ""},
      {"  ::::::  six  ", "H6(t\"six  \")", ""},
      {": one", "P(t\": one\")", ""},
      {"::::::: seven", "P(t\"::::::: seven\")", ""},
      {"::\tTab", "H2(t\"Tab\")", ""},
      {"::x", "P(t\"::x\")", ""},
      {"::   ", "P(t\"::   \")", ""},
      {"::--", "P(t\"::--\")", ""},
      {"::---", "HR", ""},
      {" ::-----  \t", "HR", ""},
      {"::--- x", "P(t\"::--- x\")", ""},
      // Blank-only lines continue a paragraph; empty lines end it.
      {"a\n   \nb", "P(t\"a\\n\\nb\")", ""},
      {"a\n\nb", "P(t\"a\") ; P(t\"b\")", ""},
      {"a\n  b  \n\tc", "P(t\"a\\nb  \\nc\")", ""},
      {"a\n  ", "P(t\"a\\n\")", ""},
      {"  ", "P()", ""},
      {"a\n:: h\nb", "P(t\"a\") ; H2(t\"h\") ; P(t\"b\")", ""},
      {"a\n::end\nb", "P(t\"a\\n::end\\nb\")", ""},
      {"a\n@title T\nb", "P(t\"a\") ; P(t\"b\")", ""},
      {"a\n@ x", "P(t\"a\\n@ x\")", ""},
      {"a\n::---\nb", "P(t\"a\") ; HR ; P(t\"b\")", ""},
      {"a\n::> q", "P(t\"a\") ; Q{P(t\"q\")}", ""},
      {"a\n::code\nx\n::end", "P(t\"a\") ; CODE<>\"x\"", ""},
      {"a\n::table\n::end", "P(t\"a\") ; TABLE[][]", ""},
      {"a\n::html\n::end", "P(t\"a\") ; HTML\"\"f1", ""},
      {"a\n::* i", "P(t\"a\") ; L[item(t\"i\")]", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);
}

TEST(DocBlocks, CodeBlocks) {
  // The language is a single word; a second word turns the opener into plain text. An unterminated
  // block still keeps its content and is reported at its opening line. A stray "::end" is warned
  // about only where it starts a block: in "::end\n::end" the second one merely continues the
  // paragraph, hence one warning.
  const Row rows[] = {
      {"::code py\n  x = 1\n\n{b}\n::end", "CODE<py>\"  x = 1\\n\\n{b}\"", ""},
      {"::code\t py \t\nx\n  ::end  ", "CODE<py>\"x\"", ""},
      {"::code py extra\nx", "P(t\"::code py extra\\nx\")", ""},
      {"::codex\nx", "P(t\"::codex\\nx\")", ""},
      {"::code", "CODE<>\"\"", "1:1: error: unterminated code block (missing ::end)\n"},
      {"a\n::code c\nx\ny", "P(t\"a\") ; CODE<c>\"x\\ny\"", "2:1: error: unterminated code block (missing ::end)\n"},
      {"::code\nx\n::end\n::end\nnext", "CODE<>\"x\" ; P(t\"::end\\nnext\")", "4:1: warning: unexpected ::end\n"},
      {"::end\n::end", "P(t\"::end\\n::end\")", "1:1: warning: unexpected ::end\n"},
      {"::end x", "P(t\"::end x\")", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);
}

TEST(DocBlocks, Quotes) {
  // The content after "::>" and one optional blank is parsed as blocks again, so quotes nest and
  // can hold lists or code. Diagnostics from inside still carry the document's line, as the 2:1
  // row shows.
  const Row rows[] = {
      {"::> a\n::>b", "Q{P(t\"a\\nb\")}", ""},
      {"::>\ta", "Q{P(t\"a\")}", ""},
      {"::> a\n\n::> b", "Q{P(t\"a\")} ; Q{P(t\"b\")}", ""},
      {"::> ::> a\n::> b", "Q{Q{P(t\"a\")} ; P(t\"b\")}", ""},
      {"::> :: Head\n::> ::* i\n::>\n::> ::code\n::> x\n::> ::end", "Q{H2(t\"Head\") ; L[item(t\"i\")] ; CODE<>\"x\"}",
       ""},
      {"  ::> a\nb", "Q{P(t\"a\")} ; P(t\"b\")", ""},
      {"::> ::end", "Q{P(t\"::end\")}", "1:1: warning: unexpected ::end\n"},
      {"x\n::> ::code", "P(t\"x\") ; Q{CODE<>\"\"}", "2:1: error: unterminated code block (missing ::end)\n"},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);

  // Directives inside quotes set the document's metadata.
  Parsed p("::> @title Inner");
  EXPECT_STREQ(p.doc->title, "Inner");
  // The quote block remains, though its only line was consumed as metadata.
  EXPECT_EQ(p.tree(true), "Q@1{}");

  // An unknown directive inside a quote stays in the quote, on its line.
  Parsed d("::> a\n::> @note | k=v\n::> b");
  EXPECT_EQ(d.tree(true), "Q@1{P@1(t@1:1\"a\") ; DIR@2:note[k=v] ; P@3(t@3:1\"b\")}");
  EXPECT_EQ(d.diags(), "2:1: warning: unknown directive '@note'\n");
}

TEST(DocBlocks, Lists) {
  // The number of markers gives the depth and the first marker gives the kind, so "::#*" is an
  // ordered item at level two. A change of kind ends the whole list, as does a return to a level
  // that was never opened: after levels 1 and 3, a level 2 item starts a new list. A continuation
  // needs two leading spaces; a tab does not count.
  const Row rows[] = {
      {"::* a\n::** b\n::## c\n::* d", "L[item(t\"a\"){L[item(t\"b\")]}] ; OL[item(t\"c\")] ; L[item(t\"d\")]", ""},
      {"::# a\n::#* b", "OL[item(t\"a\"){OL[item(t\"b\")]}]", ""},
      {"::* a\n::*** deep\n::* b", "L[item(t\"a\"){L[item(t\"deep\")]} item(t\"b\")]", ""},
      {"::* a\n::** b\n::*** c\n::* d", "L[item(t\"a\"){L[item(t\"b\"){L[item(t\"c\")]}]} item(t\"d\")]", ""},
      {"::* a\n::*** b\n::** c", "L[item(t\"a\"){L[item(t\"b\")]}] ; L[item(t\"c\")]", ""},
      {"::* a\n::** b\n::#* c\n::* d", "L[item(t\"a\"){L[item(t\"b\")]}] ; OL[item(t\"c\")] ; L[item(t\"d\")]", ""},
      {"::* a\n::# b", "L[item(t\"a\")] ; OL[item(t\"b\")]", ""},
      {"::** deep first\n::* a", "L[item(t\"deep first\")] ; L[item(t\"a\")]", ""},
      {"::* a\n  more  \n\n  ::x", "L[item(t\"a\\nmore  \")] ; P(t\"::x\")", ""},
      {"::* a\n  \n  b", "L[item(t\"a\\n\\nb\")]", ""},
      {"::* a\n \tb", "L[item(t\"a\")] ; P(t\"b\")", ""},
      {"::* a\n\tb", "L[item(t\"a\")] ; P(t\"b\")", ""},
      {"::* a\n::*\n::* b", "L[item(t\"a\")] ; P(t\"::*\") ; L[item(t\"b\")]", ""},
      {"::*   \n", "P(t\"::*   \")", ""},
      {"::*x", "P(t\"::*x\")", ""},
      {"  ::*\ta  \n::* b", "L[item(t\"a  \") item(t\"b\")]", ""},
      {"::* a\n  @title x", "L[item(t\"a\\n@title x\")]", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);

  Parsed p("::* a\n::** b\n  c\n::* d");
  EXPECT_EQ(p.tree(true), "L@1[item@1(t@1:1\"a\"){L@2[item@2(t@2:1\"b\\nc\")]} item@4(t@4:1\"d\")]");
}

TEST(DocBlocks, Tables) {
  // Alignments come out as 1 left, 2 centre, 3 right and 0 for plain dashes, and each cell needs
  // at least three dashes. Only the first alignment row counts; a second is dropped. Cells are
  // split before their tags are parsed, so a bar between {b} and {/b} leaves one half unclosed and
  // the other stray.
  const Row rows[] = {
      {"::table\n| a | b |\n|:---|:---:|---:|---|\n| c |\n::end", "TABLE[(t\"a\"),(t\"b\")|(t\"c\")][1,2,3,0]", ""},
      // Escaped bar, bars inside braces, empty cells, trimming.
      {"::table\n| a \\| b | {link:x|y} | {code}p|q{/code} |\n||\n|\n| \\x |\n::end",
       "TABLE[(t\"a | b\"),(link\"x\"(t\"y\")),(code\"p|q\")|()|()|(t\"\\x\")][]", ""},
      {"::table\n| { | x |\n::end", "TABLE[(t\"{\"),(t\"x\")][]", ""},
      {"::table\n|{b}x|y{/b}|\n::end", "TABLE[(t\"{b}x\"),(t\"y{/b}\")][]",
       "2:1: warning: unclosed tag 'b'\n2:2: warning: stray closing tag\n"},
      // Skipped lines, a second alignment row, no ::end.
      // A line that is no row, and a table without its end, are reported.
      {"::table\ntext\n\n| a |\n| --- |\n|:---:|\n| b |", "TABLE[(t\"a\")|(t\"b\")][0]",
       "2:1: warning: line in a table is not a row (rows begin with |)\n"
       "1:1: warning: unterminated table (missing ::end)\n"},
      {"::table\n|--|\n::end", "TABLE[(t\"--\")][]", ""},
      {"::table\n| --- | x |\n::end", "TABLE[(t\"---\"),(t\"x\")][]", ""},
      {"::table\n  ::end  \nafter", "TABLE[][] ; P(t\"after\")", ""},
      {"::table x\n", "P(t\"::table x\")", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);

  Parsed p("::table\n|  {x}  | {b}y |\n::end");
  // Columns count from the start of the trimmed cell, not of the line, so both tags report column
  // 1.
  EXPECT_EQ(p.diags(), "2:1: warning: unknown tag 'x'\n2:1: warning: unclosed tag 'b'\n");
}

TEST(DocBlocks, HtmlBlocks) {
  // A raw block normally ends at a blank line, but pre and comments run on to their own
  // terminator. Four leading spaces, or an inline element such as span, make a paragraph instead.
  const Row rows[] = {
      {"::html\n<div onclick=\"x()\">Hi</div>\n<script>alert(1)</script>\n::end\nafter",
       "HTML\"<div>Hi</div>\"f1 ; P(t\"after\")", ""},
      {"::html\n<b>x", "HTML\"<b>x</b>\"f1", "1:1: warning: unterminated HTML block (missing ::end)\n"},
      {"<div class=\"n\">\nA\n</div>\n  \nafter", "HTML\"<div class=\\\"n\\\">\\nA\\n</div>\"f1 ; P(t\"\\nafter\")",
       ""},
      {"<hr>\nnext", "HTML\"<hr>\"f1 ; P(t\"next\")", ""},
      {"<pre>\n x\n\n y</PRE  >\nnext", "HTML\"<pre>\\n x\\n\\n y</pre>\"f1 ; P(t\"next\")", ""},
      {"<!-- a\n\nb -->\nnext", "HTML\"\"f1 ; P(t\"next\")", ""},
      {"</div>\nx", "HTML\"x\"f1", ""},
      {"    <div>", "P(raw\"<div>\" raw\"</div>\")", ""},
      {"<span>x</span>", "P(raw\"<span>\" t\"x\" raw\"</span>\")", ""},
      {"text\n<div>x</div>", "P(t\"text\") ; HTML\"<div>x</div>\"f1", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);

  // allow_html lets "::html" through as written, never a raw HTML block.
  Arena arena;
  arena_init(arena);
  Config* config = config_defaults(arena, ".");
  config->allow_html = 1;
  // The digit after "f" tells the two apart: f0 keeps the script as written, f1 has it removed.
  const Row allowed[] = {
      {"::html\n<script>x</script>\n  ::end", "HTML\"<script>x</script>\"f0", ""},
      {"<div><script>x</script></div>", "HTML\"<div></div>\"f1", ""},
  };
  check_rows(allowed, sizeof allowed / sizeof allowed[0], config);
  arena_free(arena);
}

TEST(DocBlocks, LineModulesAndDirectivesFirst) {
  Arena arena;
  arena_init(arena);
  Config* config = config_defaults(arena, ".");
  // The first entry shares "!!" with the second but has another trigger, so it must be passed
  // over. "LINE" shows that the trigger's case is ignored. "!!x" also begins with "!", and the
  // earlier entry wins.
  ModuleSpec mods[3] = {};
  mods[0].name = "off";
  mods[0].trigger = "function";
  mods[0].prefix = "!!";
  mods[1].name = "bang";
  mods[1].trigger = "LINE";
  mods[1].prefix = "!!";
  mods[2].name = "later";
  mods[2].trigger = "line";
  mods[2].prefix = "!";
  config->modules = mods;
  config->module_count = 3;
  const Row rows[] = {
      {"!! rest ", "MOD:bang\" rest \"", ""},
      {"  !x", "MOD:later\"x\"", ""},
      {"para\n!!x", "P(t\"para\") ; MOD:bang\"x\"", ""},
      {"::* a\n!x", "L[item(t\"a\")] ; MOD:later\"x\"", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0], config);
  Parsed p("!! a\n!b", config);
  EXPECT_EQ(p.ctx->module_count, 2);
  EXPECT_EQ(p.tree(true), "MOD@1:bang\" a\" ; MOD@2:later\"b\"");

  // Line modules are tested before every "::" construct, and a prefix is
  // matched after leading blanks only.
  mods[2].prefix = "::-";
  // The config points at mods, so the new prefix takes effect without assigning it again. "::---"
  // would otherwise be a rule; here "::-" matches first and leaves "--".
  const Row colon_rows[] = {
      {"::---", "MOD:later\"--\"", ""},
      {"  ::-x\n::* i", "MOD:later\"x\" ; L[item(t\"i\")]", ""},
      {"para\n ::- y", "P(t\"para\") ; MOD:later\" y\"", ""},
      {"::* a\n  ::- c", "L[item(t\"a\")] ; MOD:later\" c\"", ""},
  };
  check_rows(colon_rows, sizeof colon_rows / sizeof colon_rows[0], config);

  // A directive is tested before line modules.
  mods[2].prefix = "@";
  // Both lines begin with the module's prefix "@". Only "@ x" reaches the module, because a blank
  // after "@" means it is no directive.
  Parsed d("@title T\n@ x", config);
  EXPECT_STREQ(d.doc->title, "T");
  EXPECT_EQ(d.tree(), "MOD:later\" x\"");
  arena_free(arena);
}

}  // namespace
}  // namespace tovelmark
