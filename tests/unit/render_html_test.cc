/*
 * Builds small document trees by hand, renders them and compares the HTML with exact expected
 * text. Most tests go through a TreeBuilder, which supplies the nodes, the configuration and
 * context used for rendering, and the diagnostics collected on the way. Others call the block,
 * expansion, call-source or plain-text functions directly with their own render state and text
 * buffer. Settings in the builder's configuration must be made before the render call, and heading
 * ids stay unique for as long as the same HeadingIds object is used.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/render_internal.h"
#include "render_tree_builder.h"

namespace tovelmark {
namespace {

using test::TreeBuilder;

// Each block is rendered alone, so line feeds in the output come from inside it. The number given
// to t.html decides its form: 1 writes the markup in a tm-html wrapper, 0 shows the source escaped
// as code, and empty content writes nothing either way.
TEST(RenderHtml, Blocks) {
  TreeBuilder t;
  struct Row {
    Block* block;
    const char* html;
  } rows[] = {
      {t.heading(3, {t.text("Intro")}), "<h3 id=\"intro\">Intro</h3>"},
      {t.list(false, {{{t.text("a")}}, {{t.text("b")}, t.list(true, {{{t.text("c")}}, {{t.text("d")}}})}}),
       "<ul><li>a</li><li>b<ol><li>c</li><li>d</li></ol></li></ul>"},
      {t.quote({t.para({t.text("a")}), t.quote({t.para({t.text("b")})})}),
       "<blockquote><p>a</p>\n<blockquote><p>b</p></blockquote></blockquote>"},
      {t.quote({}), "<blockquote></blockquote>"},
      {t.block(BLOCK_HR), "<hr>"},
      {t.code("c++", "if (a<b) {\n  x = \"&\";\n}"),
       "<pre><code class=\"language-c++\">if (a&lt;b) {\n  x = &quot;&amp;&quot;;\n}</code></pre>"},
      {t.code("", "x"), "<pre><code>x</code></pre>"},
      {t.code(nullptr, ""), "<pre><code></code></pre>"},
      {t.html("<p class=\"a\">x</p>", 1), "<div class=\"tm-html\"><p class=\"a\">x</p></div>"},
      {t.html("<script>x</script>", 0), "<pre><code>&lt;script&gt;x&lt;/script&gt;</code></pre>"},
      {t.html("", 1), ""},
      {t.html(nullptr, 0), ""},
      {t.block(BLOCK_DIRECTIVE), ""},
      {t.para({}), "<p></p>"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(t.html_of(t.doc({r.block})), r.html) << "block kind " << r.block->kind;
  }
}

// The line feed separates blocks and does not end them: n blocks give n - 1 line feeds, so an
// empty document and a single block have none.
TEST(RenderHtml, BlocksAreJoinedByOneLineFeed) {
  TreeBuilder t;
  EXPECT_EQ(t.html_of(t.doc({})), "");
  EXPECT_EQ(t.html_of(t.doc({t.para({t.text("a")}), t.para({t.text("b")})})), "<p>a</p>\n<p>b</p>");
  // A block that writes nothing still gets its line feed.
  EXPECT_EQ(t.html_of(t.doc({t.para({t.text("a")}), t.block(BLOCK_DIRECTIVE), t.para({t.text("b")})})),
            "<p>a</p>\n\n<p>b</p>");
  EXPECT_EQ(t.html_of(t.doc({t.block(BLOCK_DIRECTIVE)})), "");
}

TEST(RenderHtml, AllowHtmlPassesUnfilteredBlocks) {
  TreeBuilder t;
  // Overrides the 0 on the block itself, which would otherwise be shown as escaped code. Setting
  // it after the builder is constructed is early enough.
  t.config.allow_html = 1;
  EXPECT_EQ(t.html_of(t.doc({t.html("<video src=x>", 0)})), "<div class=\"tm-html\"><video src=x></div>");
}

// A line feed in text becomes a space but is kept in code, and a carriage return passes through
// unchanged. Raw nodes are written without escaping; text, code, link targets and alt texts are
// escaped.
TEST(RenderHtml, Inlines) {
  TreeBuilder t;
  struct Row {
    Inline* node;
    const char* html;
  } rows[] = {
      {t.text("a\nb & <c> \"d\" 'e'\r"), "a b &amp; &lt;c&gt; &quot;d&quot; &#39;e&#39;\r"},
      {t.tag(INLINE_STRONG, {t.text("s"), t.tag(INLINE_EM, {t.text("e")})}), "<strong>s<em>e</em></strong>"},
      {t.tag(INLINE_U, {t.text("u")}), "<u>u</u>"},
      {t.tag(INLINE_DEL, {t.text("d")}), "<del>d</del>"},
      {t.tag(INLINE_SUB, {t.text("1")}), "<sub>1</sub>"},
      {t.tag(INLINE_SUP, {t.text("2")}), "<sup>2</sup>"},
      {t.tag(INLINE_MARK, {t.text("m")}), "<mark>m</mark>"},
      {t.tag(INLINE_SMALL, {}), "<small></small>"},
      {t.node(INLINE_CODE, "a<b>\n&"), "<code>a&lt;b&gt;\n&amp;</code>"},
      {t.node(INLINE_URL, "https://e.org/?a=1&b=\"2\"", {t.text("E<")}),
       "<a href=\"https://e.org/?a=1&amp;b=&quot;2&quot;\" rel=\"noopener\">E&lt;</a>"},
      {t.image("/i.png", "a \"b\""), "<img src=\"/i.png\" alt=\"a &quot;b&quot;\">"},
      {t.image("/i.png", nullptr), "<img src=\"/i.png\" alt=\"\">"},
      {t.node(INLINE_BR), "<br>"},
      {t.node(INLINE_RAW, "<span class=\"x\">"), "<span class=\"x\">"},
      {t.node(INLINE_TEXT, nullptr), ""},
  };
  for (const Row& r : rows) {
    // A leading text keeps the paragraph from being a single-call paragraph.
    Inline* lead = t.text("|");
    // Linked by hand because the row already holds a finished node; its output therefore starts
    // right after the bar.
    lead->next = r.node;
    Block* p = t.block(BLOCK_PARAGRAPH);
    p->inlines = lead;
    EXPECT_EQ(t.html_of(t.doc({p})), std::string("<p>|") + r.html + "</p>") << "inline kind " << r.node->kind;
  }
}

// With no map the first characters decide. A target starting with '/', '#' or '?' is used as the
// address, a lower-case "plugin:" prefix leads to an anchor on the plugins page, and everything
// else, the empty target included, is a red link.
TEST(RenderHtml, LinksWithoutLinkMap) {
  TreeBuilder t;
  struct Row {
    const char* target;
    const char* html;
  } rows[] = {
      {"plugin:foo", "<a href=\"/special/plugins#plugin-foo\" class=\"tm-internal\">L</a>"},
      {"plugin:a&b", "<a href=\"/special/plugins#plugin-a&amp;b\" class=\"tm-internal\">L</a>"},
      {"Plugin:foo", "<span class=\"tm-redlink\">L</span>"},
      {"other-page", "<span class=\"tm-redlink\">L</span>"},
      {"/other-page", "<a href=\"/other-page\" class=\"tm-internal\">L</a>"},
      {"#top", "<a href=\"#top\" class=\"tm-internal\">L</a>"},
      {"?q=1&x=\"", "<a href=\"?q=1&amp;x=&quot;\" class=\"tm-internal\">L</a>"},
      {"", "<span class=\"tm-redlink\">L</span>"},
  };
  for (const Row& r : rows) {
    Block* p = t.para({t.node(INLINE_LINK, r.target, {t.text("L")})});
    EXPECT_EQ(t.html_of(t.doc({p})), std::string("<p>") + r.html + "</p>") << "target " << r.target;
  }
}

TEST(RenderHtml, LinksThroughLinkMap) {
  TreeBuilder t;
  // A null second member marks the page as missing. The map is consulted before the rules for
  // prefixes, so "plugin:x" goes to /px and not to the plugins page.
  StringPair links[] = {{"Home", "/index.html?a&b"}, {"Archive", nullptr}, {"plugin:x", "/px"}, {"/abs", nullptr}};
  t.config.links = links;
  t.config.link_count = 4;
  struct Row {
    const char* target;
    const char* html;
  } rows[] = {
      {"Home", "<a href=\"/index.html?a&amp;b\" class=\"tm-internal\">L</a>"},
      {"home", "<span class=\"tm-redlink\">L</span>"},  // the map is case-sensitive
      {"Archive", "<span class=\"tm-redlink\">L</span>"},
      {"plugin:x", "<a href=\"/px\" class=\"tm-internal\">L</a>"},
      // A target the map marks missing is red even when it looks like a path.
      {"/abs", "<span class=\"tm-redlink\">L</span>"},
  };
  for (const Row& r : rows) {
    Block* p = t.para({t.node(INLINE_LINK, r.target, {t.text("L")})});
    EXPECT_EQ(t.html_of(t.doc({p})), std::string("<p>") + r.html + "</p>") << "target " << r.target;
  }
}

TEST(RenderHtml, LinksThroughLargeLinkMap) {
  // A map and a document large enough that the renderer indexes the map
  // part way through; every link must resolve as the lookup in order does.
  TreeBuilder t;
  // Filled completely before data() is taken below, since a later push_back could move the pairs
  // and leave the configuration with a dangling pointer.
  std::vector<StringPair> links;
  for (int i = 0; i < 40; ++i) {
    std::string name = "p" + std::to_string(i);
    std::string href = "/p/" + std::to_string(i);
    // name and href end with each pass, so the pairs must hold the pointers from t.str instead.
    // Every fifth page is missing: p0, p5, p10 and so on up to p35.
    links.push_back({t.str(name.c_str()), i % 5 ? t.str(href.c_str()) : nullptr});
  }
  links.push_back({t.str("p1"), t.str("/second")});  // a later pair of the same name loses
  // The first pair wins even when it is null: "dup" stays red although the next pair has an
  // address.
  links.push_back({t.str("dup"), nullptr});
  links.push_back({t.str("dup"), t.str("/dup")});
  links.push_back({t.str("/abs"), nullptr});
  t.config.links = links.data();
  t.config.link_count = static_cast<int32_t>(links.size());
  struct Row {
    const char* target;
    const char* html;
  } rows[] = {
      {"p1", "<a href=\"/p/1\" class=\"tm-internal\">L</a>"},
      {"p39", "<a href=\"/p/39\" class=\"tm-internal\">L</a>"},
      {"p5", "<span class=\"tm-redlink\">L</span>"},
      {"P1", "<span class=\"tm-redlink\">L</span>"},
      {"p40", "<span class=\"tm-redlink\">L</span>"},
      {"dup", "<span class=\"tm-redlink\">L</span>"},
      {"/abs", "<span class=\"tm-redlink\">L</span>"},
      {"/free", "<a href=\"/free\" class=\"tm-internal\">L</a>"},
      {"plugin:x", "<a href=\"/special/plugins#plugin-x\" class=\"tm-internal\">L</a>"},
      {"", "<span class=\"tm-redlink\">L</span>"},
  };
  // tail holds the address of the pointer that the next block goes into: first the document's
  // block list, then the next field of the block just added.
  Document* d = t.doc({});
  Block** tail = &d->blocks;
  std::string expected;
  // Three rounds of ten targets give 30 links against 44 pairs, so each target is resolved early
  // in the document and again later on.
  for (int round = 0; round < 3; ++round) {
    for (const Row& r : rows) {
      *tail = t.para({t.node(INLINE_LINK, r.target, {t.text("L")})});
      tail = &(*tail)->next;
      // expected is empty only before the first paragraph, so the line feed lands between
      // paragraphs.
      if (!expected.empty()) expected += "\n";
      expected += std::string("<p>") + r.html + "</p>";
    }
  }
  EXPECT_EQ(t.html_of(d), expected);
}

// The first row becomes the header. Alignment goes by column, and a column with ALIGN_NONE or past
// the end of the list gets no style. Rows are neither padded nor cut: under four headers, one body
// row keeps its two cells and another its five. A header alone still gets an empty tbody; no rows
// at all write nothing.
TEST(RenderHtml, Tables) {
  TreeBuilder t;
  struct Row {
    Block* table;
    const char* html;
  } rows[] = {
      {t.table({{"a", "b", "c", "d"}, {"1", "2<"}, {"x", "y", "z", "w", "v"}}, {ALIGN_LEFT, ALIGN_CENTER, ALIGN_RIGHT}),
       "<div class=\"tm-table\"><table><thead><tr><th style=\"text-align:left\">a</th>"
       "<th style=\"text-align:center\">b</th><th style=\"text-align:right\">c</th><th>d</th></tr></thead><tbody>"
       "<tr><td style=\"text-align:left\">1</td><td style=\"text-align:center\">2&lt;</td></tr>"
       "<tr><td style=\"text-align:left\">x</td><td style=\"text-align:center\">y</td>"
       "<td style=\"text-align:right\">z</td><td>w</td><td>v</td></tr></tbody></table></div>"},
      {t.table({{"h", ""}}, {ALIGN_NONE, ALIGN_RIGHT}),
       "<div class=\"tm-table\"><table><thead><tr><th>h</th><th style=\"text-align:right\"></th></tr></thead>"
       "<tbody></tbody></table></div>"},
      {t.table({}), ""},
  };
  for (const Row& r : rows) EXPECT_EQ(t.html_of(t.doc({r.table})), r.html);
}

// ASCII letters are lowered, punctuation is dropped, and a run of blanks, underscores and hyphens
// becomes one hyphen, with none left at the ends. If nothing remains the id is "section". Bytes
// beyond ASCII are kept, so a capital U with umlaut is not lowered. A taken id gets the first free
// number: after "Intro 1" and "Intro", a second "Intro" finds intro-1 in use and becomes intro-2.
TEST(RenderHtml, HeadingIds) {
  struct Row {
    // Some literals are split after a hex escape because a following e would be read as one more
    // hex digit.
    std::vector<const char*> texts;
    std::vector<const char*> ids;
  } rows[] = {
      {{"Intro", "Intro", "Intro", "Intro 1"}, {"intro", "intro-1", "intro-2", "intro-1-1"}},
      {{"Intro 1", "Intro", "Intro"}, {"intro-1", "intro", "intro-2"}},
      {{"  Hello, World!  "}, {"hello-world"}},
      {{"Q&A: Tips + Tricks"}, {"qa-tips-tricks"}},
      {{"a.b", "__a - b__", "x\t_-\ny"}, {"ab", "a-b", "x-y"}},
      {{"!!!", "?", ""}, {"section", "section-1", "section-2"}},
      {{"Gr\xc3\xbc\xc3\x9f"
        "e",
        "GR\xc3\x9c"
        "SSE"},
       {"gr\xc3\xbc\xc3\x9f"
        "e",
        "gr\xc3\x9c"
        "sse"}},
      {{"section", "Section"}, {"section", "section-1"}},
  };
  // A new builder and document for each row, so ids from one row can't force suffixes in the next.
  for (const Row& r : rows) {
    TreeBuilder t;
    Document* d = t.doc({});
    Block** tail = &d->blocks;
    for (const char* text : r.texts) {
      *tail = t.heading(2, {t.text(text)});
      tail = &(*tail)->next;
    }
    std::string expected;
    // One index serves both vectors, so a row needs as many ids as texts.
    for (size_t i = 0; i < r.ids.size(); ++i) {
      if (i) expected += "\n";
      expected += std::string("<h2 id=\"") + r.ids[i] + "\">";
      // Rebuilds the visible heading from its source. Only '&' and the line feed need care, as the
      // rows hold no other character that the renderer changes.
      for (const char* c = r.texts[i]; *c; ++c) {
        if (*c == '&') {
          expected += "&amp;";
        } else {
          expected += *c == '\n' ? ' ' : *c;
        }
      }
      expected += "</h2>";
    }
    EXPECT_EQ(t.html_of(d), expected) << "first heading [" << r.texts[0] << "]";
  }
}

TEST(RenderHtml, ManyHeadingIds) {
  // Enough headings to make the id table grow several times.
  TreeBuilder t;
  Document* d = t.doc({});
  Block** tail = &d->blocks;
  // Even passes add "Other" and odd ones "Intro", 150 of each. The first of a name has no suffix,
  // so the numbers run from 1 to 149.
  for (int i = 0; i < 300; ++i) {
    *tail = t.heading(2, {t.text(i % 2 ? "Intro" : "Other")});
    tail = &(*tail)->next;
  }
  *tail = t.heading(2, {t.text("Intro 50")});
  std::string html = t.html_of(d);
  EXPECT_NE(html.find("<h2 id=\"intro\">Intro</h2>\n<h2 id=\"other-1\">"), std::string::npos);
  EXPECT_NE(html.find("<h2 id=\"intro-149\">Intro</h2>"), std::string::npos);
  EXPECT_NE(html.find("<h2 id=\"other-149\">Other</h2>"), std::string::npos);
  EXPECT_EQ(html.find("intro-150\""), std::string::npos);
  // The base id intro-50 was already given to a repeated "Intro", so this heading gets a suffix of
  // its own.
  EXPECT_NE(html.find("<h2 id=\"intro-50-1\">Intro 50</h2>"), std::string::npos);
}

// Text and code count as written, a line break counts as a space and an image as its alt text. Raw
// nodes lose their tags, and an unclosed one swallows the rest: "a<b>c<d" leaves "ac". Template
// and module calls add nothing, since they are not expanded for this.
TEST(RenderHtml, HeadingPlainText) {
  TreeBuilder t;
  struct Row {
    Inline* inlines;
    const char* plain;
  } rows[] = {
      {t.chain({t.node(INLINE_RAW, "<b class=\"x\">"), t.text("x"), t.node(INLINE_RAW, "</b>")}), "x"},
      {t.chain({t.node(INLINE_RAW, "a<b>c<d")}), "ac"},
      {t.chain({t.text("A"), t.node(INLINE_BR), t.node(INLINE_CODE, "f()"), t.image("/l.png", "Logo")}), "A f()Logo"},
      {t.chain({t.tag(INLINE_STRONG, {t.tag(INLINE_EM, {t.text("deep")})}),
                t.node(INLINE_LINK, "/t", {t.text(" link")}), t.call(INLINE_TEMPLATE, "nav"),
                t.call(INLINE_MODULE, "clock")}),
       "deep link"},
  };
  for (const Row& r : rows) {
    TextBuf out;
    textbuf_init(&out);
    heading_plain_text(r.inlines, &out);
    // An empty result may leave data null, which std::string can't take.
    EXPECT_EQ(std::string(out.data ? out.data : ""), r.plain);
    textbuf_free(&out);
  }
}

TEST(RenderHtml, HeadingIdsAreUniqueAcrossExpansions) {
  TreeBuilder t;
  HeadingIds ids;
  ExpansionBudget budget;
  // The state holds pointers to ids and budget, so both must outlive it. The number is the
  // expansion depth reached so far.
  HtmlRenderState state{t.ctx, 0, &ids, nullptr, &budget};
  TextBuf out;
  textbuf_init(&out);
  render_block(&state, t.heading(2, {t.text("Intro")}), &out);
  ExpansionResult result{EXPANSION_DOCUMENT, t.doc({t.heading(2, {t.text("Intro")}), t.para({t.text("p")})}), nullptr};
  // Uses the same state as the heading above, so the second "Intro" becomes intro-1. No line feed
  // stands between the two headings because only the joining of a document's blocks writes one, as
  // it does before the paragraph.
  render_expansion(&state, &result, &out, true);
  EXPECT_EQ(std::string(out.data), "<h2 id=\"intro\">Intro</h2><h2 id=\"intro-1\">Intro</h2>\n<p>p</p>");
  textbuf_free(&out);
}

TEST(RenderHtml, ExpansionResults) {
  TreeBuilder t;
  // Shared by all rows without affecting them, as no row contains a heading.
  HeadingIds ids;
  struct Row {
    // The kind selects the field that counts: the document for EXPANSION_DOCUMENT, the string for
    // text and HTML. EXPANSION_NONE and a null document both write nothing.
    ExpansionResult result;
    // True when the result stands as a block of its own, false when it sits in running text. As a
    // block, text is wrapped in a paragraph and its final line feed becomes a br; a CR LF pair
    // counts as one break.
    bool block;
    const char* html;
  } rows[] = {
      {{EXPANSION_TEXT, nullptr, "a\r\nb<c>\n"}, true, "<p>a<br>b&lt;c&gt;<br></p>"},
      // In running text the final line feed of a reply or file is not part of it.
      {{EXPANSION_TEXT, nullptr, "a\r\nb<c>\r\n"}, false, "a<br>b&lt;c&gt;"},
      {{EXPANSION_TEXT, nullptr, ""}, true, "<p></p>"},
      {{EXPANSION_HTML, nullptr, "<b>x</b>\n"}, true, "<b>x</b>\n"},
      {{EXPANSION_HTML, nullptr, "<b>x</b>\n"}, false, "<b>x</b>"},
      {{EXPANSION_NONE, nullptr, nullptr}, true, ""},
      {{EXPANSION_DOCUMENT, t.doc({t.para({t.text("x")}), t.block(BLOCK_HR)}), nullptr}, false, "<p>x</p>\n<hr>"},
      // A one-paragraph result in running text is its inline content.
      {{EXPANSION_DOCUMENT, t.doc({t.para({t.text("x")})}), nullptr}, false, "x"},
      {{EXPANSION_DOCUMENT, t.doc({t.para({t.text("x")})}), nullptr}, true, "<p>x</p>"},
      {{EXPANSION_DOCUMENT, nullptr, nullptr}, true, ""},
  };
  for (const Row& r : rows) {
    ExpansionBudget budget;
    HtmlRenderState state{t.ctx, 0, &ids, nullptr, &budget};
    TextBuf out;
    textbuf_init(&out);
    render_expansion(&state, &r.result, &out, r.block);
    EXPECT_EQ(std::string(out.data ? out.data : ""), r.html) << "kind " << r.result.kind << " block " << r.block;
    textbuf_free(&out);
  }
}

// An empty argument still writes its bar, so {{t|}} stays distinct from {{t}}. Escaping is for
// output into HTML; without it the call comes back as it was written.
TEST(RenderHtml, CallSource) {
  TreeBuilder t;
  struct Row {
    Inline* call;
    bool escape;
    const char* text;
  } rows[] = {
      {t.call(INLINE_TEMPLATE, "card", {"a<b", "title=\"Hi\"", "x=1"}), true,
       "{{card|a&lt;b|title=&quot;Hi&quot;|x=1}}"},
      {t.call(INLINE_TEMPLATE, "card", {"a<b", "title=\"Hi\""}), false, "{{card|a<b|title=\"Hi\"}}"},
      {t.call(INLINE_TEMPLATE, "nav"), true, "{{nav}}"},
      {t.call(INLINE_TEMPLATE, "t", {""}), false, "{{t|}}"},
  };
  for (const Row& r : rows) {
    TextBuf out;
    textbuf_init(&out);
    write_call_source(&out, r.call, r.escape);
    EXPECT_EQ(std::string(out.data), r.text);
    textbuf_free(&out);
  }
}

TEST(RenderHtml, RecursionLimitWritesCallSource) {
  TreeBuilder t;
  HeadingIds ids;
  ExpansionBudget budget;
  // Depth 16 is already at the limit, so both calls are refused at once and the test needs no
  // template directory.
  HtmlRenderState state{t.ctx, 16, &ids, nullptr, &budget};
  TextBuf out;
  textbuf_init(&out);
  // Alone in a paragraph and inline: both stop before any lookup.
  render_block(&state, t.para({t.call(INLINE_TEMPLATE, "loop", {"x"}, 4, 7)}), &out);
  // render_block adds no separator, so the test writes its own between the two paragraphs.
  textbuf_putc(&out, '\n');
  render_block(&state, t.para({t.text("a "), t.call(INLINE_TEMPLATE, "loop", {}, 5, 3)}), &out);
  EXPECT_EQ(std::string(out.data), "<p>{{loop|x}}</p>\n<p>a {{loop}}</p>");
  // Diagnostics come in render order, and each position is the line and column given to t.call: 4
  // and 7 for the first.
  EXPECT_EQ(t.diagnostics(), (std::vector<std::string>{"4:7 error: template recursion limit reached at 'loop'",
                                                       "5:3 error: template recursion limit reached at 'loop'"}));
  textbuf_free(&out);
}

TEST(RenderHtml, FailingCallAloneInParagraphIsReportedOnce) {
  TreeBuilder t;
  // No template directory and no modules are configured.
  Document* d = t.doc({t.para({t.text(" "), t.call(INLINE_TEMPLATE, "card", {"x<y", "title=A&B"}, 2, 5), t.text("\n")}),
                       t.para({t.call(INLINE_MODULE, "clock", {"utc"}, 3, 1)})});
  // The two failures look different: a template leaves its escaped source with the arguments, a
  // module leaves an error span with its name only.
  EXPECT_EQ(t.html_of(d), "<p> {{card|x&lt;y|title=A&amp;B}} </p>\n<p><span class=\"tm-error\">{{#clock}}</span></p>");
  // Each call is tried once: the paragraph shows what it left.
  std::vector<std::string> diags = t.diagnostics();
  // ASSERT stops the test here on a wrong count, as the lines below index both entries.
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0], "2:5 error: template 'card' was not found");
  // rfind from position 0 tests the prefix alone, which leaves the reason after the module's name
  // open.
  EXPECT_EQ(diags[1].rfind("3:1 error: module 'clock'", 0), 0u) << diags[1];
}

TEST(RenderHtml, FailingModuleBlockShowsMarker) {
  TreeBuilder t;
  Block* b = t.block(BLOCK_MODULE);
  // The '<' shows that the name is escaped in the HTML marker but stays as it is in the
  // diagnostic.
  b->name = "c<d";
  b->match = "";
  b->text = " rest";
  b->line = 9;
  EXPECT_EQ(t.html_of(t.doc({b})), "<div class=\"tm-error\">module failed: c&lt;d</div>");
  ASSERT_EQ(t.diagnostics().size(), 1u);
  EXPECT_EQ(t.diagnostics()[0].rfind("9:1 error: module 'c<d'", 0), 0u);
}

// Everything of the page around the style sheet's contents.
std::string page_without_sheet(const std::string& page) {
  size_t open = page.find("<style>");
  size_t close = page.find("</style>");
  // With no style element the page is returned whole, so the comparison fails and shows all of it.
  if (open == std::string::npos || close == std::string::npos) return page;
  // The 7 is the length of "<style>", which keeps the opening tag in the result.
  return page.substr(0, open + 7) + "..." + page.substr(close);
}

TEST(RenderHtml, FullPage) {
  // Only the last part of the path, a.tovel, reaches the page, so backslashes must count as
  // separators.
  TreeBuilder t("docs\\guide\\a.tovel");
  t.config.site_title = "Site & Co";
  Document* d = t.doc({t.para({t.text("a")}), t.para({t.text("b")})});
  d->title = "A<&";
  d->description = "says \"hi\"";
  d->redirect = "/next?a=1&b=2";
  // The 1 asks for the whole page instead of the body alone. The order of the head elements is
  // part of the expectation.
  EXPECT_EQ(page_without_sheet(t.html_of(d, 1)),
            "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta name=\"generator\" content=\"Tovelmark 3.5\">\n"
            "<meta name=\"tovelmark_version\" content=\"3.5\">\n"
            "<meta name=\"tovelmark_edition\" content=\"C\">\n"
            "<meta name=\"tovelmark_language\" content=\"3.0\">\n"
            "<meta name=\"color-scheme\" content=\"light\">\n"
            "<meta name=\"description\" content=\"says &quot;hi&quot;\">\n"
            "<meta property=\"og:site_name\" content=\"Site &amp; Co\">\n"
            "<meta property=\"og:title\" content=\"A&lt;&amp;\">\n"
            "<meta property=\"og:description\" content=\"says &quot;hi&quot;\">\n"
            "<meta property=\"og:type\" content=\"article\">\n"
            "<meta name=\"tovelmark_document\" content=\"a.tovel\">\n"
            "<meta http-equiv=\"refresh\" content=\"0; url=/next?a=1&amp;b=2\">\n"
            "<title>A&lt;&amp;</title>\n<style>...</style>\n</head>\n<body>\n<main class=\"tovelmark\">\n"
            "<p>a</p>\n<p>b</p>\n</main>\n</body>\n</html>\n");
  // Rendering stores the title in the context unescaped; module requests take their page title
  // from there.
  EXPECT_STREQ(t.ctx->page_title, "A<&");
}

TEST(RenderHtml, FullPageFallbacks) {
  struct Row {
    // A document name is written only when the path ends in a file name: "-", "dir/" and the empty
    // path give none.
    const char* path;
    // Null and empty differ: null falls back to the built-in name, while empty is kept and gives
    // an empty title element.
    const char* site_title;
    const char* head;  // from the color-scheme line to the title element
  } rows[] = {
      // No title: the site title names the page.
      {"-", "Tovelmark",
       "<meta property=\"og:site_name\" content=\"Tovelmark\">\n<meta property=\"og:title\" content=\"Tovelmark\">\n"
       "<meta property=\"og:type\" content=\"article\">\n<title>Tovelmark</title>"},
      // No site title at all: the built-in name.
      {"dir/", nullptr,
       "<meta property=\"og:title\" content=\"Tovelmark\">\n<meta property=\"og:type\" content=\"article\">\n"
       "<title>Tovelmark</title>"},
      // An empty site title leaves the page without og:title.
      {"", "", "<meta property=\"og:type\" content=\"article\">\n<title></title>"},
      {"x/b.tovel", "S",
       "<meta property=\"og:site_name\" content=\"S\">\n<meta property=\"og:title\" content=\"S\">\n"
       "<meta property=\"og:type\" content=\"article\">\n<meta name=\"tovelmark_document\" content=\"b.tovel\">\n"
       "<title>S</title>"},
  };
  for (const Row& r : rows) {
    TreeBuilder t(r.path);
    t.config.site_title = r.site_title;
    std::string page = t.html_of(t.doc({}), 1);
    const std::string from = "<meta name=\"color-scheme\" content=\"light\">\n";
    size_t a = page.find(from);
    size_t b = page.find("\n<style>");
    // Both positions must be found before the subtraction below, since npos would turn it into a
    // meaningless length.
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_EQ(page.substr(a + from.size(), b - a - from.size()), r.head) << "path [" << r.path << "]";
    // The empty line is where the blocks would be: an empty document writes nothing between the
    // line feed after the opening tag and the one before the closing tag.
    const std::string tail = "\n<main class=\"tovelmark\">\n\n</main>\n</body>\n</html>\n";
    // Checked first because the unsigned subtraction below would wrap around on a shorter page.
    ASSERT_GE(page.size(), tail.size());
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
  }
}

}  // namespace
}  // namespace tovelmark
