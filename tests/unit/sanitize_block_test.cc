// The block filter against attacks and malformed HTML, and the test for
// lines that open a raw HTML block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "sanitize/sanitize.h"

namespace tovelmark {
namespace {

using namespace std::string_literals;

std::string filter(std::string_view in) {
  Arena arena;
  std::string out = sanitize_html_block(arena, in.data(), in.size());
  arena_free(arena);
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

struct Row {
  std::string in;
  std::string out;
};

void check(const Row* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(filter(rows[i].in), rows[i].out) << "input: " << rows[i].in;
}

TEST(SanitizeBlock, ScriptAndEventHandlers) {
  const Row rows[] = {
      {"<div onclick='x()' class='note'>Hi &amp; bye<script>alert(1)</script></div>",
       "<div class=\"note\">Hi &amp; bye</div>"},
      {"<img src=x onerror=alert(1)>", "<img src=\"x\" loading=\"lazy\">"},
      {"<p ONCLICK=\"x\" OnMouseOver=y>t</p>", "<p>t</p>"},
      {"<a href=/x onfocus='y' autofocus>t</a>", "<a href=\"/x\" rel=\"noopener nofollow\">t</a>"},
      // A slash that does not close the tag cannot separate an attribute.
      {"<b/onclick=x>t", "&lt;b/onclick=x&gt;t"},
      {"<sCrIpT>alert(1)</ScRiPt>after", "after"},
      {"a<script>alert(1)", "a"},
      {"<script>x</script >y", "y"},
      {"<script>a</scriptx>b</script>c", "c"},
      // Nested openers of the same element must all be closed before the skip ends.
      {"<script><script></script>alert(1)</script>ok", "ok"},
      {"<script/>x", "x"},
      // Only start tags that are not self-closing nest; end tags allow
      // nothing but white space before their ">".
      {"<svg><svg/></svg>after", "after"},
      {"<svg><SVG x></svg>in</svg>out", "out"},
      {"<script>x</script x>y</script>z", "z"},
      {"a<style>p{color:red}</style>b", "ab"},
      {"a<iframe src=\"javascript:x\">inner</iframe>b", "ab"},
      {"a<svg onload=alert(1)><svg></svg><script>x</script></svg>b", "ab"},
      {"<math><mi>x</mi></math>y", "y"},
      {"<template><b>x</b></template>y", "y"},
      {"<textarea><b>x</b></textarea>y", "y"},
      {"<form action=\"/x\"><input name=a>z</form>w", "w"},
      {"<object data=x>y</object><embed src=x>z", "z"},
      {"<base href=\"//evil\"><meta http-equiv=refresh content=0><link rel=stylesheet href=x>t", "t"},
      // The content of a removed element ends at its end tag even inside
      // what a browser would read as an attribute value.
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">", "<img src=\"x\" loading=\"lazy\">&quot;&gt;"},
      {"<font color=red>x</font><lang-x>y</lang-x>", "xy"},
  };
  check(rows, std::size(rows));
}

TEST(SanitizeBlock, Urls) {
  const char* a_end = " rel=\"noopener nofollow\">x</a>";
  const Row rows[] = {
      {"<A HREF='/docs/'>x</A>", "<a href=\"/docs/\""s + a_end},
      {"<a href=\"https://e.org/?a=1&amp;b=2\">x</a>", "<a href=\"https://e.org/?a=1&amp;b=2\""s + a_end},
      {"<a href=\"HTTP://e.org\">x</a>", "<a href=\"HTTP://e.org\""s + a_end},
      {"<a href=\"mailto:a@b.org\">x</a>", "<a href=\"mailto:a@b.org\""s + a_end},
      {"<a href=\"#top\">x</a>", "<a href=\"#top\""s + a_end},
      {"<a href=\"?q=1\">x</a>", "<a href=\"?q=1\""s + a_end},
      {"<a href=\"./p\">x</a>", "<a href=\"./p\""s + a_end},
      {"<a href=\"page.html\">x</a>", "<a href=\"page.html\""s + a_end},
      {"<a href=\" /x \">x</a>", "<a href=\"/x\""s + a_end},
      {"<a href=\"1javascript:x\">x</a>", "<a href=\"1javascript:x\""s + a_end},
      // Rejected: no href, and so no rel either.
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"JaVaScRiPt:x\">x</a>", "<a>x</a>"},
      {"<a href=\"vbscript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"data:text/html,x\">x</a>", "<a>x</a>"},
      {"<a href=\"C:/x\">x</a>", "<a>x</a>"},
      {"<a href=\"x.y+z-w:q\">x</a>", "<a>x</a>"},
      {"<a href=\"//evil.org/\">x</a>", "<a>x</a>"},
      {"<a href=\"\\\\evil.org\">x</a>", "<a>x</a>"},
      {"<a href=\"/\\evil.org\">x</a>", "<a>x</a>"},
      {"<a href=\"\\/evil.org\">x</a>", "<a>x</a>"},
      {"<a href=\" \t//evil.org\">x</a>", "<a>x</a>"},
      {"<a href=\"\">x</a>", "<a>x</a>"},
      {"<a href>x</a>", "<a>x</a>"},
      // Character references, one to four levels deep.
      {"<a href=\"&#106;avascript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"&#x6A;avascript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"&#X6a;avascript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"javascript&#58;x\">x</a>", "<a>x</a>"},
      {"<a href=\"&amp;#106;avascript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"&amp;amp;#106;avascript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"&amp;amp;amp;#106;avascript:x\">x</a>", "<a>x</a>"},
      // Five levels: what is left begins with "&", has no scheme, and is
      // written escaped, so a browser reads the same harmless relative text.
      {"<a href=\"&amp;amp;amp;amp;#106;avascript:x\">x</a>", "<a href=\"&amp;#106;avascript:x\""s + a_end},
      // Unknown names stay as they are; the written "&amp;" keeps the browser
      // from reading a colon there.
      {"<a href=\"javascript&colon;x\">x</a>", "<a href=\"javascript&amp;colon;x\""s + a_end},
      // A named reference that decodes to a no-break space: not a letter, so
      // no scheme, and a browser does not strip it either.
      {"<a href=\"&nbsp;javascript:x\">x</a>", "<a href=\"\xc2\xa0javascript:x\""s + a_end},
      // Control characters inside or before the scheme.
      {"<a href=\"java\tscript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"java\nscript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"java\rscript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"java\0script:x\">x</a>"s, "<a>x</a>"},
      {"<a href=\"java\x7fscript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"java&#9;script:x\">x</a>", "<a>x</a>"},
      {"<a href=\"java&#x0A;script:x\">x</a>", "<a>x</a>"},
      {"<a href=\"\x01 javascript:x\">x</a>", "<a>x</a>"},
      {"<a href=\"&#1;/&#2;/evil\">x</a>", "<a>x</a>"},
      // A later href is used when the first was rejected, never after one was written.
      {"<a href=\"javascript:x\" href=\"/ok\">x</a>", "<a href=\"/ok\""s + a_end},
      {"<a href=\"/ok\" href=\"/other\">x</a>", "<a href=\"/ok\""s + a_end},
      // mailto only where the attribute allows it.
      {"<img src=\"mailto:a@b\" alt=\"A\">", "<img alt=\"A\" loading=\"lazy\">"},
      {"<img src=\"javascript:x\">", "<img loading=\"lazy\">"},
      {"<img src=\"//evil/x.png\">", "<img loading=\"lazy\">"},
      {"<q cite=\"mailto:a@b\">x</q>", "<q cite=\"mailto:a@b\">x</q>"},
      {"<blockquote cite=\"javascript:x\">x</blockquote>", "<blockquote>x</blockquote>"},
      {"<a src=\"/x\">x</a>", "<a>x</a>"},
  };
  check(rows, std::size(rows));
}

TEST(SanitizeBlock, Styles) {
  const Row rows[] = {
      {"<p style='color: red; position: fixed; background: url(x)'>t</p>", "<p style=\"color:red\">t</p>"},
      {"<p style=\"COLOR : Red ;; Margin:0 auto;\">t</p>", "<p style=\"color:Red;margin:0 auto\">t</p>"},
      {"<p style=\"width: expression(alert(1))\">t</p>", "<p>t</p>"},
      {"<p style=\"color:ExPrEsSiOn(x)\">t</p>", "<p>t</p>"},
      {"<p style=\"color:behavior\">t</p>", "<p>t</p>"},
      {"<p style=\"color:@import x\">t</p>", "<p>t</p>"},
      {"<p style=\"background:URL (x)\">t</p>", "<p>t</p>"},
      {"<p style=\"background:#fff uRl\t(x)\">t</p>", "<p>t</p>"},
      {"<p style=\"background:u\\72l(x)\">t</p>", "<p>t</p>"},
      {"<p style=\"color:red/**/\">t</p>", "<p>t</p>"},
      {"<p style=\"background:javascript:x\">t</p>", "<p>t</p>"},
      {"<p style=\"color:&#34;red&#34;\">t</p>", "<p>t</p>"},
      {"<p style=\"color:red;width:calc(100% - 2px)\">t</p>", "<p style=\"color:red;width:calc(100% - 2px)\">t</p>"},
      {"<p style=\"color:red&#59;float:left\">t</p>", "<p style=\"color:red;float:left\">t</p>"},
      {"<p style=\"color\">t</p>", "<p>t</p>"},
      {"<p style=\"color:\">t</p>", "<p>t</p>"},
      {"<p style=\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:red\">t</p>", "<p>t</p>"},
  };
  check(rows, std::size(rows));
}

TEST(SanitizeBlock, CommentsAndDeclarations) {
  const Row rows[] = {
      {"a<!-- c -->b", "ab"},
      {"a <!-- note", "a"},
      {"a<!-->b-->c", "ac"},
      {"a<!-->b", "a"},
      {"a<?php echo 1 ?>b", "ab"},
      {"a<?php echo", "a"},
      {"a<?", "a"},
      {"a<![CDATA[<script>x</script>]]>b", "ab"},
      {"a<![cdata[x]]>b", "ab"},
      {"a<![CDATA[x", "a"},
      {"a<![CDATA", "a&lt;![CDATA"},
      {"<!DOCTYPE html>x", "x"},
      {"a<!DOCTYPE html", "a&lt;!DOCTYPE html"},
      {"a<!-x>b", "a&lt;!-x&gt;b"},
      {"a<!", "a&lt;!"},
  };
  check(rows, std::size(rows));
}

TEST(SanitizeBlock, StructureAndText) {
  const std::string deep_in = repeat("<b>", 70) + "x" + repeat("</b>", 70);
  const std::string deep_out = repeat("<b>", 64) + "x" + repeat("</b>", 64);
  const Row rows[] = {
      {"<b>x", "<b>x</b>"},
      {"x</i>y", "xy"},
      {"<div><p>x", "<div><p>x</p></div>"},
      {"<b><i>x</b></i>", "<b><i>x</i></b>"},
      {"<DIV CLASS=\"A\">x</DIV >", "<div class=\"A\">x</div>"},
      {"<p >x</p\n>", "<p>x</p>"},
      {"<br><br/><BR />x</br>", "<br><br><br>x"},
      {"<hr class=x>", "<hr class=\"x\">"},
      {"<img>", "<img loading=\"lazy\">"},
      {"<img src='a.png' alt='A'/>", "<img src=\"a.png\" alt=\"A\" loading=\"lazy\">"},
      {"<span/>x", "<span></span>x"},
      {"<div class=a />x", "<div class=\"a\"></div>x"},
      {"a < b", "a &lt; b"},
      {"a > b & c", "a &gt; b &amp; c"},
      {"&lt;script&gt; &quot;q&quot; &#39;s&#39; &amp;amp;", "&lt;script&gt; &quot;q&quot; &#39;s&#39; &amp;amp;"},
      {"&copy; &nbsp;&#x41;&#66;",
       "\xc2\xa9 \xc2\xa0"
       "AB"},
      {"AT&T &unknown; &#0;", "AT&amp;T &amp;unknown; &amp;#0;"},
      {"  \n\t<p>x</p>\r\n\f ", "<p>x</p>"},
      {"&#32;x&#32;", "x"},
      // The result is a C string: a NUL byte must not cut off the end tags.
      {"<b>a\0b"s, "<b>ab</b>"},
      {"", ""},
      {"<p title=\"x>y", "&lt;p title=&quot;x&gt;y"},
      {"<p title=a`b>x", "&lt;p title=a`b&gt;x"},
      {"<p " + repeat("a", 32) + ">x</p>", "&lt;p " + repeat("a", 32) + "&gt;x"},
      {"<p " + repeat("a", 31) + ">x</p>", "<p>x</p>"},
      // More than 32 attributes still make one tag.
      {"<p " + repeat("x=1 ", 40) + "class=c>t</p>", "<p class=\"c\">t</p>"},
      {"<p id='a' id='b' ID='c'>t</p>", "<p id=\"a\">t</p>"},
      {"<p id='a b' id='c'>t</p>", "<p id=\"c\">t</p>"},
      {"<details open>x</details><details open='no'>y</details>", "<details open>x</details><details open>y</details>"},
      {"<p title>t</p>", "<p>t</p>"},
      // Only as many elements as the stack remembers are written, so every
      // one of them is closed again.
      {deep_in, deep_out},
      {repeat("<i>", 65), repeat("<i>", 64) + repeat("</i>", 64)},
  };
  check(rows, std::size(rows));
}

TEST(HtmlBlockStart, KindsAndNames) {
  struct StartRow {
    const char* line;
    size_t buffer;
    int result;
    HtmlBlockKind kind;
    const char* name;
  } rows[] = {
      {"<div>", 64, 1, HTML_BLOCK_OTHER, "div"},
      {"<DIV class=x>", 64, 1, HTML_BLOCK_OTHER, "div"},
      {"   <p>", 64, 1, HTML_BLOCK_OTHER, "p"},
      {"\t \t<p>", 64, 1, HTML_BLOCK_OTHER, "p"},
      {"    <p>", 64, 0, HTML_BLOCK_OTHER, ""},
      {" \t  <p>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"<pre>", 64, 1, HTML_BLOCK_PRE, "pre"},
      {"<PRE class=x>", 64, 1, HTML_BLOCK_PRE, "pre"},
      {"</pre>", 64, 1, HTML_BLOCK_PRE, "pre"},
      {"<hr>", 64, 1, HTML_BLOCK_SINGLE_LINE, "hr"},
      {"<hr/>", 64, 1, HTML_BLOCK_SINGLE_LINE, "hr"},
      {"<col span=2>", 64, 1, HTML_BLOCK_SINGLE_LINE, "col"},
      {"<!-- x", 64, 1, HTML_BLOCK_COMMENT, "!--"},
      {"  <!---->", 64, 1, HTML_BLOCK_COMMENT, "!--"},
      {"</div>", 64, 1, HTML_BLOCK_OTHER, "div"},
      {"<div\tid=x>", 64, 1, HTML_BLOCK_OTHER, "div"},
      {"<table/>", 64, 1, HTML_BLOCK_OTHER, "table"},
      {"<h6>", 64, 1, HTML_BLOCK_OTHER, "h6"},
      {"<details>", 64, 1, HTML_BLOCK_OTHER, "details"},
      {"<div", 64, 0, HTML_BLOCK_OTHER, ""},
      {"</div", 64, 0, HTML_BLOCK_OTHER, ""},
      {"<div:x>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"<divx>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"<span>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"<h7>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"<img src=x>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"<script>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"<!DOCTYPE html>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"<!-x", 64, 0, HTML_BLOCK_OTHER, ""},
      {"< div>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"</ div>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"<1>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"x <div>", 64, 0, HTML_BLOCK_OTHER, ""},
      {"", 64, 0, HTML_BLOCK_OTHER, ""},
      // The name must be shorter than the buffer.
      {"<div>", 4, 1, HTML_BLOCK_OTHER, "div"},
      {"<table>", 4, 0, HTML_BLOCK_OTHER, ""},
      {"<pre>", 3, 0, HTML_BLOCK_OTHER, ""},
  };
  for (const StartRow& r : rows) {
    char name[64] = "junk";
    HtmlBlockKind kind = HTML_BLOCK_PRE;
    int result = html_block_start(r.line, std::strlen(r.line), name, r.buffer, &kind);
    EXPECT_EQ(result, r.result) << "line: " << r.line;
    if (result) {
      EXPECT_EQ(kind, r.kind) << "line: " << r.line;
      EXPECT_STREQ(name, r.name) << "line: " << r.line;
    }
  }
  // A name that fills a 64-byte buffer is too long.
  std::string long_line = "<" + repeat("d", 63) + ">";
  char name[64];
  HtmlBlockKind kind;
  EXPECT_EQ(html_block_start(long_line.data(), long_line.size(), name, sizeof name, &kind), 0);
}

}  // namespace
}  // namespace tovelmark
