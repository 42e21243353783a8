/*
 * Trees of blocks and inlines are built by hand with TreeBuilder, with no parsing, and the
 * Markdown written from them is compared byte for byte. Most checks go through md_of, which
 * renders a whole document, while the recursion check drives md_render_blocks with a state of its
 * own. Rendering also leaves results in the shared context: diagnostics in the order the calls
 * were met, and the page title.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/render_internal.h"
#include "render_tree_builder.h"

namespace tovelmark {
namespace {

using test::TreeBuilder;

// Each row is rendered as a document of its own, so even a block that writes nothing comes out as
// one line feed. A heading level past six is written as six. A code fence outgrows the longest run
// inside it: "a```b````c" holds a run of four backticks, so its fence has five.
TEST(RenderMarkdown, Blocks) {
  TreeBuilder t;
  // Nested markers are indented by the width of the markers around them: "- " takes two columns
  // and "1. " three, so the item "e" starts at column five. In tables the header fixes the number
  // of delimiter cells. Missing alignments become "---", surplus ones are dropped, and body rows
  // are neither padded nor cut.
  struct Row {
    Block* block;
    const char* md;
  } rows[] = {
      {t.heading(2, {t.text("Title "), t.tag(INLINE_STRONG, {t.text("x")})}), "## Title **x**\n"},
      {t.heading(9, {t.text("deep")}), "###### deep\n"},
      {t.list(false,
              {{{t.text("a")}},
               {{t.text("b")}, t.list(true, {{{t.text("c")}, t.list(false, {{{t.text("e")}}})}, {{t.text("d")}}})}}),
       "- a\n- b\n  1. c\n     - e\n  1. d\n"},
      // Nested lists stand where their parent item's text begins.
      {t.list(true, {{{t.text("a")}, t.list(true, {{{t.text("b")}}})}}), "1. a\n   1. b\n"},
      {t.quote({t.para({t.text("a")}), t.para({t.text("b")})}), "> a\n> \n> b\n"},
      {t.quote({t.para({t.text("a")}), t.quote({t.para({t.text("b")})})}), "> a\n> \n> > b\n"},
      {t.quote({}), ">\n"},
      {t.quote({t.block(BLOCK_DIRECTIVE)}), ">\n"},
      {t.block(BLOCK_HR), "---\n"},
      {t.code(nullptr, "x = 1\n  y"), "```\nx = 1\n  y\n```\n"},
      {t.code("sh", "echo `a` ``b``"), "```sh\necho `a` ``b``\n```\n"},
      {t.code("", "a```b````c"), "`````\na```b````c\n`````\n"},
      // A backtick in the language word: a fence of tildes, or no fence at all.
      {t.code("a`b", "~~~x`"), "~~~~a`b\n~~~x`\n~~~~\n"},
      // A block-level tag first on a line would make the line raw HTML.
      {t.para({t.node(INLINE_RAW, "<div>"), t.text("<script>")}), "<span></span><div>\\<script\\>\n"},
      {t.para({t.node(INLINE_RAW, "<b>"), t.text("x")}), "<b>x\n"},
      {t.list(false, {{{t.node(INLINE_RAW, "</Table>")}}}), "- <span></span></Table>\n"},
      {t.table({{"a", "b|c", "d"}, {"1", "2"}, {"x", "y", "z", "w"}}, {ALIGN_LEFT, ALIGN_CENTER}),
       "| a | b\\|c | d |\n| :--- | :---: | --- |\n| 1 | 2 |\n| x | y | z | w |\n"},
      {t.table({{"h", ""}}, {ALIGN_RIGHT, ALIGN_NONE, ALIGN_LEFT}), "| h |  |\n| ---: | --- |\n"},
      {t.table({}), "\n"},
      {t.html("<div>\n  <b>x</b>\n</div>", 1), "<div>\n  <b>x</b>\n</div>\n"},
      {t.html(nullptr, 0), "\n"},
      {t.block(BLOCK_DIRECTIVE), "\n"},
      {t.para({}), "\n"},
      {t.para({t.text("trailing  \n")}), "trailing\n"},
  };
  for (const Row& r : rows) {
    // Rows carry no name, so a failure shows the block's kind; several rows share one, and the
    // compared text tells them apart.
    EXPECT_EQ(t.md_of(t.doc({r.block})), r.md) << "block kind " << r.block->kind;
  }
}

// Exactly one blank line separates blocks that wrote something, and an empty document is still one
// line feed.
TEST(RenderMarkdown, BlockGaps) {
  TreeBuilder t;
  EXPECT_EQ(t.md_of(t.doc({})), "\n");
  EXPECT_EQ(t.md_of(t.doc({t.heading(2, {t.text("H")}), t.para({t.text("p")})})), "## H\n\np\n");
  // A table's own final line feed gives way to the gap.
  EXPECT_EQ(t.md_of(t.doc({t.table({{"a"}}), t.block(BLOCK_DIRECTIVE), t.block(BLOCK_HR)})), "| a |\n| --- |\n\n---\n");
  // Blocks that write nothing leave no extra blank lines.
  EXPECT_EQ(
      t.md_of(t.doc({t.para({t.text("a")}), t.block(BLOCK_DIRECTIVE), t.html(nullptr, 0), t.para({t.text("b")})})),
      "a\n\nb\n");
}

// A link target with spaces, parentheses or angle brackets goes inside <...>, with its own angle
// brackets escaped so that the target can't end early; image targets are percent-encoded instead.
// A javascript: target is dropped and only the label stays, even with a leading space, mixed case
// or a tab within the scheme.
TEST(RenderMarkdown, Inlines) {
  TreeBuilder t;
  struct Row {
    Inline* node;
    const char* md;
  } rows[] = {
      {t.text("a\nb\r*<>[\\]_`#+-!|~"), "a b \\*\\<\\>\\[\\\\\\]\\_\\`#+-!|~"},
      {t.text("a_b*c"), "a\\_b\\*c"},
      {t.tag(INLINE_STRONG, {t.text("s"), t.tag(INLINE_EM, {t.text("e")})}), "**s*e***"},
      {t.tag(INLINE_DEL, {t.text("d")}), "~~d~~"},
      {t.tag(INLINE_U, {t.text("u")}), "<u>u</u>"},
      {t.tag(INLINE_SUB, {t.text("1")}), "<sub>1</sub>"},
      {t.tag(INLINE_SUP, {t.text("2")}), "<sup>2</sup>"},
      {t.tag(INLINE_MARK, {t.text("m")}), "<mark>m</mark>"},
      {t.tag(INLINE_SMALL, {t.text("s_")}), "<small>s\\_</small>"},
      {t.node(INLINE_CODE, "x*"), "`x*`"},
      {t.node(INLINE_CODE, "a`b"), "``a`b``"},
      {t.node(INLINE_CODE, "``a``"), "``` ``a`` ```"},  // a space where the text touches the fence
      {t.node(INLINE_CODE, "x`<img onerror=y>`"), "`` x`<img onerror=y>` ``"},
      {t.node(INLINE_CODE, "a\nb"), "`a b`"},
      {t.node(INLINE_LINK, "my page", {t.text("L")}), "[L](<my page>)"},
      {t.node(INLINE_LINK, "a(b)", {t.text("L")}), "[L](<a(b)>)"},
      {t.node(INLINE_LINK, "/docs/x?y=<z>", {t.text("L")}), "[L](</docs/x?y=\\<z\\>>)"},
      {t.node(INLINE_LINK, "a>)<img src=x onerror=y>", {t.text("L")}), "[L](<a\\>)\\<img src=x onerror=y\\>>)"},
      {t.node(INLINE_LINK, "/a\nb&amp;c\\", {t.text("L")}), "[L](/a%0Ab&amp;amp;c\\\\)"},
      {t.node(INLINE_LINK, "javascript:alert(1)", {t.text("js")}), "js"},
      {t.node(INLINE_LINK, " Java\tScript:x", {t.text("js")}), "js"},
      {t.node(INLINE_LINK, "other-page", {t.text("L_")}), "[L\\_](other-page)"},
      {t.node(INLINE_URL, "https://e.org/a_b", {t.text("e")}), "[e](https://e.org/a_b)"},
      {t.image("/a b.png", "A*"), "![A\\*](/a%20b.png)"},
      {t.image("/a)<img src=x onerror=y>", "]<b>"), "![\\]\\<b\\>](/a%29%3Cimg%20src=x%20onerror=y%3E)"},
      {t.node(INLINE_BR), "<br>"},
      {t.node(INLINE_RAW, "<span class=\"x\">"), "<span class=\"x\">"},
  };
  for (const Row& r : rows) {
    // The leading text keeps the node off the start of the line, where a block-level raw tag would
    // gain the empty span seen in the Blocks rows.
    Inline* lead = t.text("x ");
    lead->next = r.node;
    Block* p = t.block(BLOCK_PARAGRAPH);
    p->inlines = lead;
    std::string expected = std::string("x ") + r.md;
    // The document's end drops trailing spaces.
    while (!expected.empty() && expected.back() == ' ') expected.pop_back();
    EXPECT_EQ(t.md_of(t.doc({p})), expected + "\n") << "inline kind " << r.node->kind;
  }
}

TEST(RenderMarkdown, FailedCallsLeaveTheirSource) {
  TreeBuilder t;
  // This block gets no position of its own, and its diagnostic is expected at 1:1.
  Block* module = t.block(BLOCK_MODULE);
  module->name = "m";
  module->match = "";
  module->text = "x";
  // A failed template call is written back with its arguments joined by "|", a failed module call
  // only as {{#name}}: "utc" does not appear in the output.
  Document* d =
      t.doc({t.para({t.call(INLINE_TEMPLATE, "card", {"<x>", "k=v_"}, 3, 4)}),
             t.para({t.text("a "), t.call(INLINE_MODULE, "clock", {"utc"}, 4, 3)}), module, t.para({t.text("end")})});
  // Call sources are not escaped; a failed module block leaves nothing.
  EXPECT_EQ(t.md_of(d), "{{card|<x>|k=v_}}\n\na {{#clock}}\n\nend\n");
  std::vector<std::string> diags = t.diagnostics();
  // Each call is tried and reported once.
  ASSERT_EQ(diags.size(), 3u);
  EXPECT_EQ(diags[0], "3:4 error: template 'card' was not found");
  // rfind with position 0 tests for a prefix, so the reason given after the module's name is left
  // open.
  EXPECT_EQ(diags[1].rfind("4:3 error: module 'clock'", 0), 0u) << diags[1];
  EXPECT_EQ(diags[2].rfind("1:1 error: module 'm'", 0), 0u) << diags[2];
}

// No template "loop" exists, yet the message is about recursion and not a missing file: the depth
// is checked before the lookup.
TEST(RenderMarkdown, RecursionLimit) {
  TreeBuilder t;
  MdScratch scratch;
  ExpansionBudget budget;
  // Starting at depth 16 puts both calls at the limit at once, without a chain of nested
  // templates.
  MdRenderState state{t.ctx, 16, &scratch, &budget};
  TextBuf out;
  textbuf_init(&out);
  md_render_blocks(&state,
                   t.blocks({t.para({t.call(INLINE_TEMPLATE, "loop", {"a_b"}, 2, 1)}),
                             t.para({t.text("x "), t.call(INLINE_TEMPLATE, "loop", {}, 3, 3)})}),
                   &out);
  // The line feed that ends a whole document is absent, because md_render_blocks writes only the
  // blocks and the gaps between them.
  EXPECT_EQ(std::string(out.data), "{{loop|a_b}}\n\nx {{loop}}");
  EXPECT_EQ(t.diagnostics(), (std::vector<std::string>{"2:1 error: template recursion limit reached at 'loop'",
                                                       "3:3 error: template recursion limit reached at 'loop'"}));
  // The checks above are EXPECTs, which carry on after a failure, so the buffer is freed either
  // way.
  textbuf_free(&out);
}

// The same document and context are rendered twice, so a title kept from the first render would
// fail the second check.
TEST(RenderMarkdown, SetsPageTitle) {
  TreeBuilder t;
  Document* d = t.doc({});
  t.md_of(d);
  EXPECT_STREQ(t.ctx->page_title, "Tovelmark");
  d->title = "Mine";
  t.md_of(d);
  EXPECT_STREQ(t.ctx->page_title, "Mine");
}

}  // namespace
}  // namespace tovelmark
