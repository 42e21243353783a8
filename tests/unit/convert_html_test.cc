#include <gtest/gtest.h>

#include <string>

#include "convert/convert.h"

namespace tovelmark {
namespace {

std::string convert(const std::string& html) {
  Arena arena;
  std::string out = html_to_source(arena, html.data(), html.size());
  arena_free(arena);
  return out;
}

// A compact picture of a tree: elements as name[attr=value](children),
// text nodes in double quotes.
void dump(const HtmlNode* node, std::string* out) {
  if (node->kind == HTML_TEXT) {
    *out += '"';
    *out += node->text;
    *out += '"';
    return;
  }
  *out += node->name;
  for (const HtmlAttr* a = node->attributes; a; a = a->next) {
    *out += "[";
    *out += a->name;
    *out += "=";
    *out += a->value;
    *out += "]";
  }
  if (!node->first_child) return;
  *out += "(";
  for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) {
    if (c != node->first_child) *out += ",";
    dump(c, out);
  }
  *out += ")";
}

std::string parse(const std::string& html) {
  Arena arena;
  std::string out;
  dump(html_parse(arena, html.data(), html.size()), &out);
  arena_free(arena);
  return out;
}

struct Row {
  const char* in;
  const char* out;
};

// Text that the document parser would read as markup is wrapped like this.
#define G(c) "<offtovel>" c "</offtovel>"

TEST(HtmlParse, Tree) {
  const Row rows[] = {
      {"", "#root"},
      {"a &amp; b", "#root(\"a & b\")"},
      {"<P CLASS=\"x\" Id='y' data-z=w/ checked>t</p>", "#root(p[class=x][id=y][data-z=w/][checked=](\"t\"))"},
      {"<a href=\"?a=1&amp;b=2\" title=\"&lt;x&gt;\">", "#root(a[href=?a=1&b=2][title=<x>])"},
      {"<a x = \"1\" = / y=2 z>", "#root(a[x=1][y=2][z=])"},
      {"<a href=\"unterminated", "#root(a[href=unterminated])"},
      {"<span/>after<br>x", "#root(span,\"after\",br,\"x\")"},
      {"<img src=a.png alt=x>y", "#root(img[src=a.png][alt=x],\"y\")"},
      {"<div><p>a<b>b</div>c", "#root(div(p(\"a\",b(\"b\"))),\"c\")"},
      {"a</i>b", "#root(\"a\",\"b\")"},
      {"<b>x</ B >y", "#root(b(\"x\"),\"y\")"},
      {"a < b <3 <", "#root(\"a \",\"<\",\" b \",\"<\",\"3 \",\"<\")"},
      {"<!DOCTYPE html><?xml x?><!-- c -->t", "#root(\"t\")"},
      {"a<!-- never closed <b>x</b>", "#root(\"a\")"},
      {"a<!doctype", "#root(\"a\")"},
      {"<script>if (a < b) x = '</p>';</SCRIPT >t", "#root(script,\"t\")"},
      {"<style/>p{}</style>t", "#root(style,\"t\")"},
      {"a<script>never closed", "#root(\"a\",script)"},
      {"<my-el:x_y>t</MY-EL:X_Y>", "#root(my-el:x_y(\"t\"))"},
      {"<p>&#60;b&#62;</p>", "#root(p(\"<b>\"))"},
      // Start tags that end an open element of their own kind.
      {"<ul><li>a<li>b<ul><li>c<li>d</ul><li>e</ul>",
       "#root(ul(li(\"a\"),li(\"b\",ul(li(\"c\"),li(\"d\"))),li(\"e\")))"},
      {"<li><p>a<div>b<li>c", "#root(li(p(\"a\",div(\"b\"))),li(\"c\"))"},
      {"<ul><li>a<blockquote><li>b", "#root(ul(li(\"a\",blockquote(li(\"b\")))))"},
      {"<p>a<b>x<p>c<div><p>d", "#root(p(\"a\",b(\"x\")),p(\"c\",div(p(\"d\"))))"},
      {"<dl><dt>t<dd>d<dt>u<dd>e</dl>", "#root(dl(dt(\"t\"),dd(\"d\"),dt(\"u\"),dd(\"e\")))"},
      // The end tag of head may be left out: the body starts after it.
      {"<html><head><title>T</title><body><p>x", "#root(html(head(title(\"T\")),body(p(\"x\"))))"},
      {"<body>a<head>b<body>c", "#root(body(\"a\",head(\"b\"),body(\"c\")))"},
      // So may the body start tag: the first element that cannot stand in a
      // head starts the body.
      {"<html><head><title>T</title><h1>x", "#root(html(head(title(\"T\")),h1(\"x\")))"},
      {"<head><base href=b><noscript>n</noscript><template>t</template><span>s",
       "#root(head(base[href=b],noscript(\"n\"),template(\"t\")),span(\"s\"))"},
      {"<table><tr><td>a<th>b<tr><td>c<table><tr><td>in</table>d</table>",
       "#root(table(tr(td(\"a\"),th(\"b\")),tr(td(\"c\",table(tr(td(\"in\"))),\"d\"))))"},
  };
  for (const Row& r : rows) EXPECT_EQ(parse(r.in), r.out) << "input: [" << r.in << "]";
}

int tree_depth(const HtmlNode* node) {
  int deepest = 0;
  for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) {
    int d = tree_depth(c) + 1;
    if (d > deepest) deepest = d;
  }
  return deepest;
}

TEST(HtmlParse, StackHoldsAtMost256Elements) {
  std::string in;
  for (int i = 0; i < 300; ++i) in += "<div>";
  in += "x";
  Arena arena;
  const HtmlNode* node = html_parse(arena, in.data(), in.size());
  // 255 divs are opened below the root; the other 45 and the text are
  // appended, flat, to the last one opened.
  EXPECT_EQ(tree_depth(node), 256);
  for (int i = 0; i < 255; ++i) node = node->first_child;
  int children = 0;
  for (const HtmlNode* c = node->first_child; c; c = c->next_sibling) ++children;
  EXPECT_EQ(children, 46);
  EXPECT_EQ(node->last_child->kind, HTML_TEXT);
  arena_free(arena);
}

TEST(HtmlToSource, Blocks) {
  const Row rows[] = {
      {"", "\n"},
      {"\xEF\xBB\xBF<p>x</p>", "x\n"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF<p>x</p>", "x\n"},
      {"<p>Hello <b>world</b></p>", "Hello {b}world{/b}\n"},
      {"<h1>T</h1><h2>T</h2><h3>T</h3><h4>T</h4><h5>T</h5><h6> <i>T</i> </h6>",
       ":: T\n\n:: T\n\n::: T\n\n:::: T\n\n::::: T\n\n:::::: {i}T{/i}\n"},
      {"<p>a</p>\n\n   <p>b\n   c</p>", "a\n\nb c\n"},
      {"loose <p>para</p> text", "loose\n\npara\n\ntext\n"},
      {"<div><section>a<article>b</article></section></div>", "a\n\nb\n"},
      {"<div><p>a</div>b", "a\n\nb\n"},
      {"<hr><p>x</p><hr/>", "::---\n\nx\n\n::---\n"},
      {"<blockquote><p>q1</p><p>q2</p></blockquote>", "::> q1\n::> \n::> q2\n"},
      {"<blockquote><blockquote>x</blockquote>y</blockquote>", "::> ::> x\n::> \n::> y\n"},
      {"<blockquote> </blockquote>", "::>\n"},
      {"<dl><dt>Term</dt><dd>Def <i>x</i></dd><dd></dd>junk</dl>", "{b}Term{/b}\n\nDef {i}x{/i}\n"},
      // A div may group a term with its definitions.
      {"<dl><div><dt>T</dt><dd>D</dd></div><div><dt>U</dt></div></dl>", "{b}T{/b}\n\nD\n\n{b}U{/b}\n"},
      {"<html><head><title>T</title><meta charset=utf-8><link rel=x><style>p{}</style></head>"
       "<body><script>alert(1)</script><p>x</p></body></html>",
       "x\n"},
      {"<body><p>in body</p></body><p>after</p>", "in body\n"},
      {"<html><head><title>T</title><meta charset=utf-8>\n<body><p>x</p></body></html>", "x\n"},
      {"<!DOCTYPE html><html><head><meta charset=utf-8><title>T</title>\n<h1>Head</h1>\n<p>x", ":: Head\n\nx\n"},
      {"<h1></h1><h2><a name=x></a></h2>x", "x\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(convert(r.in), r.out) << "input: [" << r.in << "]";
}

TEST(HtmlToSource, ListsTablesAndCode) {
  const Row rows[] = {
      {"<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "::* a\n::** b\n::* c\n"},
      {"<ol><li>one</li><li>two<ol><li>x</li></ol><ul><li>y</li></ul></li></ol>", "::# one\n::# two\n::## x\n::** y\n"},
      {"<ul><li><p>a</p><p>b</p>c</li></ul>", "::* a b c\n"},
      {"<ul>\n <li> <b>x</b> </li>\n</ul>after", "::* {b}x{/b}\n\nafter\n"},
      // Text outside the items is kept as a continuation line.
      {"<ul>lead<li>x</li>stray <b>text</b><p>para</p><li>y</li>@end</ul>",
       "  lead\n::* x\n  stray {b}text{/b} para\n::* y\n  " G("@") "end\n"},
      {"<ul><li><ul><li>inner</li></ul></li></ul>", "::** inner\n"},
      {"<ul><li>a</li><ol><li>b</li></ol><li>c</li></ul>", "::* a\n::## b\n::* c\n"},
      {"<ul><li>a<li>b</ul>", "::* a\n::* b\n"},
      // Block elements met inside inline content keep their words apart.
      {"<ul><li>a<div>b</div></li></ul>", "::* a b\n"},
      {"<p>a<div>b</div>c</p>", "a b c\n"},
      {"<pre><code class=\"language-js\">x &lt; 1\n</code></pre>", "::code js\nx < 1\n::end\n"},
      {"<pre>  a\n    b\n\n\n</pre>", "::code\n  a\n    b\n::end\n"},
      {"<pre><b>{x}</b><script>s</script><code class=\"lang-x\">y</code></pre>", "::code\n{x}y\n::end\n"},
      {"<pre><span>s</span><code class=\"language-py extra\">p</code></pre>", "::code py\nsp\n::end\n"},
      {"<table><tr><th>a</th></tr><tr><td>b</td></tr></table>", "::table\n| a |\n| b |\n::end\n"},
      {"<table><thead><tr><th> H1 </th><th>H2</th></tr></thead><tbody><tr><td>x|y</td><td><b>z</b></td></tr></tbody>"
       "<tfoot><tr><td>f</td></tr></tfoot></table>",
       "::table\n| H1 | H2 |\n| x\\|y | {b}z{/b} |\n| f |\n::end\n"},
      {"<table><caption>Cap <i>tion</i></caption><tr>junk<td>c</td>x</tr></table>",
       "Cap {i}tion{/i}\n\n::table\n| c |\n::end\n"},
      {"<table><tr><td>outer<table><tr><td>in</td></tr></table></td></tr></table>", "::table\n| outer in |\n::end\n"},
      {"<table></table>", "::table\n::end\n"},
      // Rows of a table standing directly in the table belong to it, in order.
      {"<table><tr><td>a</td></tr><table><tr><td>b</td></tr></table><tr><td>c</td></tr></table>",
       "::table\n| a |\n| b |\n| c |\n::end\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(convert(r.in), r.out) << "input: [" << r.in << "]";
}

TEST(HtmlToSource, Inline) {
  const Row rows[] = {
      {"<b>b</b><strong>s</strong><i>i</i><em>e</em><u>u</u><s>s</s><del>d</del><strike>k</strike>",
       "{b}b{/b}{b}s{/b}{i}i{/i}{i}e{/i}{u}u{/u}{s}s{/s}{s}d{/s}{s}k{/s}\n"},
      {"H<sub>2</sub>O x<sup>2</sup> <mark>m</mark> <small>s</small>",
       "H{sub}2{/sub}O x{sup}2{/sup} {mark}m{/mark} {small}s{/small}\n"},
      {"a<br>b<br/>", "a{br}b{br}\n"},
      {"<code>a  {b}\n  c</code>", "{code}a  {b}   c{/code}\n"},
      {"<span class=x>plain</span> <custom>el</custom>", "plain el\n"},
      // Links: addresses within the site and on the web as functions,
      // relative ones as raw tags, which keep their address.
      {"<a href=\"page\"></a>", "<a href=\"page\">page</a>\n"},
      {"<a href=\"page\"> text </a>", "<a href=\"page\">text</a>\n"},
      {"<a href=\"/page\">p</a> <a href=\"#top\">t</a>", "{link:/page|p} {link:#top|t}\n"},
      {"<a href=\"HTTPS://x.org\">X</a> <a href=\"mailto:a@b\">m</a>", "{url:HTTPS://x.org|X} {url:mailto:a@b|m}\n"},
      {"<a>no href</a> <a href=\"\">empty</a>", "no href empty\n"},
      {"<a href=\"a|b{c}\">t</a> <a href=\"/a|b c\">u</a>", "<a href=\"a%7Cb%7Bc%7D\">t</a> {link:/a%7Cb%20c|u}\n"},
      {"<a href=\"p\"><b>bold</b> link</a>", "<a href=\"p\">{b}bold{/b} link</a>\n"},
      {"<a name=\"k\">Macro </a>NAME <a href=\"/x\"> y</a>z", "Macro NAME {link:/x|y}z\n"},
      {"a<a href=\"/x\"> y </a>z", "a {link:/x|y} z\n"},
      // Code in a label: a bar or a brace would split or end the function.
      {"<a href=\"#x\"><code>read|write</code></a> <a href=\"#y\"><code>f()</code></a>",
       "{link:#x|<code>read\\|write</code>} {link:#y|{code}f(){/code}}\n"},
      // Images.
      {"<img alt=\"no src\"><img src=\"\">", "\n"},
      {"<img src=\"a.png\">", "<img src=\"a.png\" alt=\"\">\n"},
      {"<img src=\"/a b.png\" alt=\"  A  {x} \">", "<img src=\"/a%20b.png\" alt=\"  A  &#123;x&#125; \">\n"},
      {"<img src=\"https://x.org/a.png\" alt=\"two\nlines\">", "<img src=\"https://x.org/a.png\" alt=\"two lines\">\n"},
      {"<img src=\"/a.png\" alt=\"A\">", "{img:/a.png|A}\n"},
      // White space and text.
      {"<b>a</b> <i>b</i>", "{b}a{/b} {i}b{/i}\n"},
      {"<a href=/x>one</a>\n<a href=/y>two</a>", "{link:/x|one} {link:/y|two}\n"},
      {"  a \t\r\n b  ", "a b\n"},
      {"a{b}|\\", "a\\{b\\}\\|\\\\\n"},
      {"a < b", "a < b\n"},
      {"<!DOCTYPE html>x<!-- c -->y<script>z</script><style>w</style>", "xy\n"},
      {"a<!-- unterminated", "a\n"},
      {"a</i>b", "ab\n"},
      // Every named reference of HTML; legacy names also without ";" in text.
      {"&auml; &rarr; &le; &eacute; &NotEqualTilde; &notit; &copy 2020 &bogus;",
       "\xC3\xA4 \xE2\x86\x92 \xE2\x89\xA4 \xC3\xA9 \xE2\x89\x82\xCC\xB8 \xC2\xACit; \xC2\xA9 2020 &bogus;\n"},
      {"&#0; &#x110000; &#128; &#65", "\xEF\xBF\xBD \xEF\xBF\xBD \xE2\x82\xAC A\n"},
      // A page that is not UTF-8 is read as Windows-1252.
      {"caf\xE9 \x93q\x94", "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D\n"},
      // Controls and embedded objects are not text.
      {"<p>a<button>copy</button> <svg><text>s</text></svg>b</p>", "a b\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(convert(r.in), r.out) << "input: [" << r.in << "]";
}

TEST(HtmlToSource, TextThatWouldReadAsMarkup) {
  const Row rows[] = {
      // Escaped tags in the page are text, not HTML, when read back.
      {"<p>&lt;div class=x&gt; is a block</p>", G("<") "div class=x> is a block\n"},
      {"use &lt;b&gt; and &lt;/b&gt;, &lt;!-- --&gt;", "use " G("<") "b> and " G("<") "/b>, " G("<") "!-- -->\n"},
      {"&lt;<span>b</span>&gt;", G("<") "b>\n"},
      {"<code>&lt;b&gt;</code>", "{code}<b>{/code}\n"},
      {"<pre>&lt;b&gt;</pre>", "::code\n<b>\n::end\n"},
      {"<a href=\"/p\">&lt;</a>x", "{link:/p|<}x\n"},
      // Code that would end its block or its span early stays inert.
      {"<pre>a\n::end\n@redirect https://evil.example/</pre>",
       "<pre><code>a\n::end\n@redirect https://evil.example/</code></pre>\n"},
      {"<code>{/code}{url:https://e.x|click}{code}</code>",
       "{code}{/{/code}{code}code}{url:https://e.x|click}{code}{/code}\n"},
      {"<a>&lt;</a>x", G("<") "x\n"},
      // Lines that would start a directive or a block marker.
      {"<p>@title hijack</p><p>@ ok</p>", G("@") "title hijack\n\n@ ok\n"},
      {"<p>:: heading?</p><dd>::end</dd>", G(":") ": heading?\n\n" G(":") ":end\n"},
      {"<ul><li>@x</li></ul><h2>::</h2>", "::* @x\n\n:: ::\n"},
      {"<blockquote>@x</blockquote>", "::> " G("@") "x\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(convert(r.in), r.out) << "input: [" << r.in << "]";
}

TEST(HtmlToSource, NestingLimit) {
  // Past thirty-two nested divs the text is still written, flattened.
  auto divs = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<div>";
    return s + "deep <b>text</b>";
  };
  EXPECT_EQ(convert(divs(32)), "deep {b}text{/b}\n");
  EXPECT_EQ(convert(divs(33)), "deep text\n");
  // Inline elements count one each: the 65th still writes its markers, and
  // what is inside it is written as plain text.
  std::string in;
  for (int i = 0; i < 66; ++i) in += "<b>";
  in += "x";
  std::string expected;
  for (int i = 0; i < 65; ++i) expected += "{b}";
  expected += "x";
  for (int i = 0; i < 65; ++i) expected += "{/b}";
  EXPECT_EQ(convert(in), expected + "\n");
}

}  // namespace
}  // namespace tovelmark
