/*
 * Checks how the text of a paragraph is turned into a tree of inline nodes, and what is reported
 * when markup is malformed. Most tests are tables whose rows go through check_rows: the input is
 * parsed, the single resulting paragraph is printed by the dump helpers, and both the tree and the
 * diagnostics are compared. Malformed constructs generally stay in the output as plain text, so
 * the expected trees show the source again. Tests for symbols and pattern modules first build a
 * configuration whose arrays live in the test itself. The last test calls split_args and
 * is_valid_url directly.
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
  const char* inlines;  // the paragraph's inlines
  const char* diags;
};

// A document without blocks, or with something other than one paragraph, gives a marker in
// parentheses, so it cannot pass as a paragraph with no inlines. That case is real: an empty
// protected region leaves a paragraph whose list is empty.
std::string paragraph(const Parsed& p, bool pos) {
  const Block* b = p.doc->blocks;
  if (!b) return "(no block)";
  if (b->kind != BLOCK_PARAGRAPH || b->next) return "(not one paragraph) " + p.tree();
  return testing_dump::inlines(b->inlines, pos);
}

// A fresh parse per row keeps counters and diagnostics from leaking into the next one. The checks
// do not stop at a failure, so the input is added to each message to identify the row.
void check_rows(const Row* rows, size_t n, bool pos = false, const Config* config = nullptr,
                bool template_mode = false) {
  for (size_t k = 0; k < n; ++k) {
    Parsed p(rows[k].input, config, template_mode);
    EXPECT_EQ(paragraph(p, pos), rows[k].inlines) << "input: " << rows[k].input;
    EXPECT_EQ(p.diags(), rows[k].diags) << "input: " << rows[k].input;
  }
}

TEST(DocInlines, Tags) {
  // A closing tag pairs with the nearest open tag of its name. In "a{b}b{b}c{/b}" the second {b}
  // raises the depth to 2 and {/b} lowers it to 1, so the first stays text with a warning at
  // column 2 and the second becomes strong. Code does not nest: it ends at the first {/code}. An
  // unknown tag with a closer gets one warning, not a second for the closer. Names up to 32
  // characters are treated as tags; with 33 the braces are plain text and nothing is reported.
  const Row rows[] = {
      {"{b}bold{/b}", "b(t\"bold\")", ""},
      {"{b}a{b}b{/b}c{/b}", "b(t\"a\" b(t\"b\") t\"c\")", ""},
      {"{strong}{i}x{/i}{em}y{/em}{u}{s}{del}z{/del}{/s}{/u}{/strong}", "b(i(t\"x\") i(t\"y\") u(s(s(t\"z\"))))", ""},
      {"{sub}1{/sub}{sup}2{/sup}{mark}3{/mark}{small}4{/small}", "sub(t\"1\") sup(t\"2\") mark(t\"3\") small(t\"4\")",
       ""},
      {"{b}{/b}", "b()", ""},
      {"{B}x", "t\"{B}x\"", ""},
      {"{b}x", "t\"{b}x\"", "1:1: warning: unclosed tag 'b'\n"},
      {"{b}x{/i}", "t\"{b}x{/i}\"", "1:1: warning: unclosed tag 'b'\n1:5: warning: stray closing tag\n"},
      {"a{b}b{b}c{/b}", "t\"a{b}b\" b(t\"c\")", "1:2: warning: unclosed tag 'b'\n"},
      {"{x}y{/x}z", "t\"{x}y{/x}z\"", "1:1: warning: unknown tag 'x'\n"},
      {"{x}y{x}{/x}", "t\"{x}y{x}{/x}\"", "1:1: warning: unknown tag 'x'\n1:5: warning: unknown tag 'x'\n"},
      {"{x-1}y", "t\"{x-1}y\"", "1:1: warning: unknown tag 'x-1'\n"},
      {"{/b}", "t\"{/b}\"", "1:1: warning: stray closing tag\n"},
      {"{/} {/", "t\"{/} {/\"", ""},
      {"{code}{b}{/code}", "code\"{b}\"", ""},
      {"{code}a{code}b{/code}c{/code}", "code\"a{code}b\" t\"c{/code}\"", "1:23: warning: stray closing tag\n"},
      {"{code}x", "t\"{code}x\"", "1:1: warning: unclosed tag 'code'\n"},
      {"{br}{ br}{br }{Br}", "br t\"{ br}{br }{Br}\"", ""},
      {"{b}a{br}b{/b}", "b(t\"a\" br t\"b\")", ""},
      {"{b x}{b}", "t\"{b x}{b}\"", "1:6: warning: unclosed tag 'b'\n"},
      {"{abcdefghijabcdefghijabcdefghijab}", "t\"{abcdefghijabcdefghijabcdefghijab}\"",
       "1:1: warning: unknown tag 'abcdefghijabcdefghijabcdefghijab'\n"},
      {"{abcdefghijabcdefghijabcdefghijabc}", "t\"{abcdefghijabcdefghijabcdefghijabc}\"", ""},
      {"{b}{i}x{/b}{/i}", "b(t\"{i}x\") t\"{/i}\"",
       "1:1: warning: unclosed tag 'i'\n1:12: warning: stray closing tag\n"},
      {"{b", "t\"{b\"", ""},
      {"}{b}}", "t\"}{b}}\"", "1:2: warning: unclosed tag 'b'\n"},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);
}

TEST(DocInlines, Functions) {
  // The text after the colon is cut at bars outside braces, and parts beyond the label are
  // dropped. An empty link target falls back to the label, so "{link:|x}" points to x; if both are
  // empty the source stays as text. Without a label the target serves as one. An escaped bar does
  // not split, and its backslash remains in the target.
  const Row rows[] = {
      {"{link:page}", "link\"page\"(t\"page\")", ""},
      {"{link: page | the {b}page{/b} | extra}", "link\"page\"(t\"the \" b(t\"page\"))", ""},
      {"{link:a|b|c}", "link\"a\"(t\"b\")", ""},
      {"{link:|x}", "link\"x\"(t\"x\")", ""},
      {"{link: }", "t\"{link: }\"", "1:1: warning: link target is empty\n"},
      {"{link:}", "t\"{link:}\"", "1:1: warning: link target is empty\n"},
      {"{link:a{b}|c}", "link\"a{b}\"(t\"c\")", ""},
      {"{link:a\\|b|c}", "link\"a\\|b\"(t\"c\")", ""},
      {"{url:https://x.org/a?b}", "url\"https://x.org/a?b\"(t\"https://x.org/a?b\")", ""},
      {"{url:/docs|Docs}{url:#top}{url:?q}{url:MAILTO:a@b}",
       "url\"/docs\"(t\"Docs\") url\"#top\"(t\"#top\") "
       "url\"?q\"(t\"?q\") url\"MAILTO:a@b\"(t\"MAILTO:a@b\")",
       ""},
      {"{url:example.org}", "t\"{url:example.org}\"", "1:1: warning: invalid URL 'example.org'\n"},
      {"{url:javascript:alert(1)}", "t\"{url:javascript:alert(1)}\"",
       "1:1: warning: invalid URL 'javascript:alert(1)'\n"},
      {"{url:}", "t\"{url:}\"", "1:1: warning: invalid URL ''\n"},
      {"{img:/a.png|A cat}{img:/b.png}", "img\"/a.png\"\"A cat\" img\"/b.png\"\"\"", ""},
      {"{img://evil/x.png}", "t\"{img://evil/x.png}\"", "1:1: warning: invalid image URL '//evil/x.png'\n"},
      {"{img:x.png|{b}alt{/b}}", "t\"{img:x.png|{b}alt{/b}}\"", "1:1: warning: invalid image URL 'x.png'\n"},
      {"{video:x}", "t\"{video:x}\"", "1:1: warning: unknown function 'video'\n"},
      {"{my-fn2:x}", "t\"{my-fn2:x}\"", "1:1: warning: unknown function 'my-fn2'\n"},
      {"{link:a", "t\"{link:a\"", ""},
      {"{Link:a}", "t\"{Link:a}\"", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);
}

TEST(DocInlines, CallsAndParameters) {
  // A failed opening gives up one brace at a time. In "{{{{x}}" columns 1 and 2 each fail as a
  // parameter and become text, and from column 3 the rest reads as a call to x. A call needs its
  // own closing pair: in "{{a{{b}}" the pair belongs to the inner call, so the outer one is
  // unterminated. Module arguments are positional even when they look like a=b, while template
  // arguments split at the first "=" if the key is well formed.
  const Row rows[] = {
      {"{{nav}}", "tpl:nav[]", ""},
      {"{{ card | title=Hi | x }}", "tpl:card[title=Hi|x]", ""},
      {"{{card|a=b=c}}", "tpl:card[a=b=c]", ""},
      {"{{card||x}}", "tpl:card[x]", ""},
      {"{{card| a.b-c_d = v |a b=c| =x|{x|y}|\\|z}}", "tpl:card[a.b-c_d=v|\"a b=c\"|\"=x\"|{x|y}|\\|z]", ""},
      {"{{ui/card|{{inner|a}}|b}}", "tpl:ui/card[{{inner|a}}|b]", ""},
      {"{{a\\|b|c}}", "tpl:a\\|b[c]", ""},
      {"{{x}}}", "tpl:x[] t\"}\"", ""},
      {"{{#clock:utc|short}}", "mod:clock[utc|short]", ""},
      {"{{ # clock : utc time }}", "mod:clock[utc time]", ""},
      {"{{#clock|a=b}}", "mod:clock[\"a=b\"]", ""},
      {"{{#clock:}}", "mod:clock[]", ""},
      {"{{#:x}}", "t\"{{#:x}}\"", "1:1: error: empty module name\n"},
      {"{{# }}", "t\"{{# }}\"", "1:1: error: empty module name\n"},
      {"{{#|a}}", "t\"{{#|a}}\"", "1:1: error: empty module name\n"},
      {"{{}}", "t\"{{}}\"", "1:1: error: empty template name\n"},
      {"{{ |x}}", "t\"{{ |x}}\"", "1:1: error: empty template name\n"},
      {"{{nav", "t\"{{nav\"", "1:1: error: unterminated template invocation\n"},
      {"{{a{{b}}", "t\"{{a\" tpl:b[]", "1:1: error: unterminated template invocation\n"},
      {"{{a}}{{b", "tpl:a[] t\"{{b\"", "1:6: error: unterminated template invocation\n"},
      {"{{{p}}}", "t\"{{{p}}}\"", "1:1: warning: template parameter outside a template\n"},
      {"{{{p}} x}}}", "t\"{{{p}} x}}}\"", "1:1: warning: template parameter outside a template\n"},
      {"{{{p}}", "t\"{\" tpl:p[]", "1:1: error: unterminated template parameter\n"},
      {"{{{{x}}", "t\"{{\" tpl:x[]",
       "1:1: error: unterminated template parameter\n1:2: error: unterminated template parameter\n"},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);

  const Row in_template[] = {
      {"a {{{name}}} b", "t\"a {{{name}}} b\"", ""},
  };
  // In template mode the parameter is still kept as text, but without the warning, so a later step
  // can fill it in.
  check_rows(in_template, 1, false, nullptr, true);

  // The counters belong to the context and add up across blocks. The parameter in the second
  // paragraph is not counted as a template.
  Parsed counted("{{a}} {{#m}} {{b|x}}\n\n{{{p}}}");
  EXPECT_EQ(counted.ctx->template_count, 2);
  EXPECT_EQ(counted.ctx->module_count, 1);
}

TEST(DocInlines, EscapesProtectedRegionsRawHtml) {
  // Accepted tags are rebuilt, not copied: onclick disappears, <br/> becomes <br> and an image
  // gains loading="lazy". Tags left open are closed in reverse order in one raw node where their
  // content ends, which for "{b}<span>x{/b}y" is before {/b}. A closing tag that matches no open
  // one stays text. Comments, processing instructions and doctypes vanish, and the text on either
  // side joins into one node.
  const Row rows[] = {
      {"\\{b\\}", "t\"{b}\"", ""},
      {"\\a \\\\ \\` \\~ \\| \\#", "t\"\\a \\ ` ~ | #\"", ""},
      {"a\\", "t\"a\\\"", ""},
      {"a\\\nb", "t\"a\\\\nb\"", ""},
      {"<offtovel>{b}x{/b}</OFFTOVEL>", "t\"{b}x{/b}\"", ""},
      {"a<OffTovel class=x>\\{<b></offtovel>b", "t\"a\\{<b>b\"", ""},
      {"<offtovel>x", "t\"<offtovel>x\"", ""},
      {"<offtovel x", "t\"<offtovel x\"", ""},
      {"<offtovel></offtovel>", "", ""},
      {"<span class=\"a\" onclick=\"x\">a</span>", "raw\"<span class=\\\"a\\\">\" t\"a\" raw\"</span>\"", ""},
      {"<span>open", "raw\"<span>\" t\"open\" raw\"</span>\"", ""},
      {"<b><i>x", "raw\"<b>\" raw\"<i>\" t\"x\" raw\"</i></b>\"", ""},
      {"<b>x</i></b>", "raw\"<b>\" t\"x</i>\" raw\"</b>\"", ""},
      {"x</span>", "t\"x</span>\"", ""},
      {"<br/> <img src=\"/a.png\">", "raw\"<br>\" t\" \" raw\"<img src=\\\"/a.png\\\" loading=\\\"lazy\\\">\"", ""},
      {"<span/>", "raw\"<span></span>\"", ""},
      {"a<!-- note -->b<?pi?>c<!DOCTYPE x>d", "t\"abcd\"", ""},
      {"a<!-- never", "t\"a<!-- never\"", ""},
      {"<script>alert(1)</script>", "t\"<script>alert(1)</script>\"", ""},
      {"<iframe src=x>", "t\"<iframe src=x>\"", ""},
      {"a < b <3", "t\"a < b <3\"", ""},
      {"{b}<span>x{/b}y", "b(raw\"<span>\" t\"x\" raw\"</span>\") t\"y\"", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0]);
}

// The stack of open raw tags holds 64 names. An opening tag beyond that is
// left out, with the closing tag that belongs to it, so every element that
// reaches the page is closed and no tag source shows as text.
TEST(DocInlines, RawTagsBeyondTheStack) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
  };
  // Each item ends with a space, so the rows below end with one too; the loop cuts it off before
  // comparing.
  auto raws = [&](const std::string& tag, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += "raw\"" + tag + "\" ";
    return out;
  };
  struct {
    std::string input, inlines;
  } rows[] = {
      {repeat("<b>", 70) + "x" + repeat("</b>", 70), raws("<b>", 64) + "t\"x\" " + raws("</b>", 64)},
      {repeat("<b>", 70) + "x", raws("<b>", 64) + "t\"x\" raw\"" + repeat("</b>", 64) + "\" "},
      // A link that cannot be closed is not opened: the rest stays plain.
      {repeat("<span>", 64) + "<a href=\"/x\">a</a>b",
       raws("<span>", 64) + "t\"ab\" raw\"" + repeat("</span>", 64) + "\" "},
      {repeat("<i>", 64) + "<b>x</b></i>y</i>",
       raws("<i>", 64) + "t\"x\" raw\"</i>\" t\"y\" raw\"</i>\" " + "raw\"" + repeat("</i>", 62) + "\" "},
  };
  // In the last row the 64 <i> tags fill the stack, so <b> is left out together with </b>. The
  // first </i> then closes one element and leaves 63, the second leaves 62, and those are closed
  // in one node at the end of the text.
  for (const auto& row : rows) {
    Parsed p(row.input.c_str());
    std::string want = row.inlines.substr(0, row.inlines.size() - 1);
    EXPECT_EQ(paragraph(p, false), want) << "input: " << row.input;
    EXPECT_EQ(p.diags(), "");
  }
}

TEST(DocInlines, Positions) {
  // Columns restart at 1 inside a tag or an explicit label, so in "Hi {b}you{/b}" the strong node
  // is at 1:4 and its text at 1:1. A label taken from the target has the position of the link
  // itself. With two multi-byte characters in front, {b} is at column 3 although it starts at byte
  // 6. A closing tag that was added for an open one carries the position of the opening tag.
  const Row rows[] = {
      {"Hi {b}you{/b}", "t@1:1\"Hi \" b@1:4(t@1:1\"you\")", ""},
      // Columns count characters, not bytes.
      {"\xc3\xa4\xe2\x82\xac{b}x", "t@1:1\"\xc3\xa4\xe2\x82\xac{b}x\"", "1:3: warning: unclosed tag 'b'\n"},
      // Further paragraph lines count from their first non-blank character.
      {"first line\n    {x} and {b}y{/b}", "t@1:1\"first line\\n{x} and \" b@2:9(t@2:1\"y\")",
       "2:1: warning: unknown tag 'x'\n"},
      {"{b}a\nb{i}c{/i}{/b}", "b@1:1(t@1:1\"a\\nb\" i@2:2(t@2:1\"c\"))", ""},
      {"{b}\n{x}{/b}", "b@1:1(t@1:1\"\\n{x}\")", "2:1: warning: unknown tag 'x'\n"},
      {"{link:t|a {x}}", "link@1:1\"t\"(t@1:1\"a {x}\")", "1:3: warning: unknown tag 'x'\n"},
      {"ab{link:t}", "t@1:1\"ab\" link@1:3\"t\"(t@1:3\"t\")", ""},
      {"<span>\nx", "raw@1:1\"<span>\" t@1:7\"\\nx\" raw@1:1\"</span>\"", ""},
      {"a\\{b", "t@1:1\"a{b\"", ""},
      {"\\{b", "t@1:1\"{b\"", ""},
      {"x <!--c--> y", "t@1:1\"x  y\"", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0], true);

  // Headings, items and cells count from the start of their text.
  Parsed p("  ::   {x}\n::*  {x}\n::table\n|  {x} |  a{x}\n::end");
  // The second cell holds "a{x}" after trimming, so its warning is at column 2; the cell's place
  // in the row does not count.
  EXPECT_EQ(p.diags(),
            "1:1: warning: unknown tag 'x'\n2:1: warning: unknown tag 'x'\n4:1: warning: unknown tag 'x'\n"
            "4:2: warning: unknown tag 'x'\n");
}

TEST(DocInlines, DepthGuard) {
  std::string open, close;
  for (int k = 0; k < 33; ++k) {
    open += "{b}";
    close += "{/b}";
  }
  Parsed deep(open + "x" + close);
  EXPECT_EQ(deep.diags(), "1:1: error: inline nesting is too deep\n");
  const Inline* in = deep.doc->blocks->inlines;
  int levels = 0;
  // All 33 tags still become strong nodes. The limit shows in the innermost one, whose content is
  // a single text node, and the error is reported once.
  while (in && in->kind == INLINE_STRONG) {
    in = in->children;
    ++levels;
  }
  EXPECT_EQ(levels, 33);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->kind, INLINE_TEXT);
  EXPECT_STREQ(in->value, "x");

  // 32 levels parse fully; the 33rd level's content stays text even when it
  // holds markup.
  Parsed ok(open.substr(3) + "{i}x{/i}" + close.substr(4));
  // Cutting 3 characters from the openers and 4 from the closers removes one pair, leaving 32 with
  // {i} as the 33rd level. The next case removes two pairs, so {i} is level 32 and parses without
  // an error.
  EXPECT_EQ(ok.diags(), "1:1: error: inline nesting is too deep\n");
  Parsed fine(open.substr(6) + "{i}x{/i}" + close.substr(8));
  EXPECT_EQ(fine.diags(), "");
}

// The configuration keeps the pointers it is given, so the arrays must outlive the parses that use
// it. The counts must match the arrays, as nothing here checks them.
Config* config_with(Arena& arena, ModuleSpec* mods, int32_t mod_count, StringPair* syms, int32_t sym_count) {
  Config* config = config_defaults(arena, ".");
  config->modules = mods;
  config->module_count = mod_count;
  config->symbols = syms;
  config->symbol_count = sym_count;
  return config;
}

TEST(DocInlines, Symbols) {
  Arena arena;
  arena_init(arena);
  StringPair syms[] = {{"--", "\xe2\x80\x93"},
                       {"---", "\xe2\x80\x94"},
                       {"", "never"},
                       {"(c)", "\xc2\xa9"},
                       {"->", ""},
                       {"--", "later"},
                       {"{b}", "B"}};
  // The longest key wins whatever the order, so "---" becomes one dash even though "--" is listed
  // first. Among equal keys the first counts: the later "--" entry has no effect. The key "{b}"
  // shows that a symbol takes precedence over a tag of the same spelling, which leaves {/b}
  // without a partner.
  Config* config = config_with(arena, nullptr, 0, syms, 7);
  const Row rows[] = {
      {"a--b---c",
       "t\"a\xe2\x80\x93"
       "b\xe2\x80\x94"
       "c\"",
       ""},
      {"x->y (c)", "t\"xy \xc2\xa9\"", ""},
      // Symbols come before every other construct, also inside labels and
      // tag contents, but not inside code, calls or protected regions.
      {"{b}x{/b}", "t\"Bx{/b}\"", "1:5: warning: stray closing tag\n"},
      {"\\--", "t\"--\"", ""},
      {"{i}--{/i} {link:a--b|c--d}",
       "i(t\"\xe2\x80\x93\") t\" \" link\"a--b\"(t\"c\xe2\x80\x93"
       "d\")",
       ""},
      {"{code}--{/code} {{t|a--b}} <offtovel>--</offtovel>", "code\"--\" t\" \" tpl:t[a--b] t\" --\"", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0], false, config);
  // Replacements join the surrounding text run, so the whole line is one node placed at the column
  // where the run began.
  Parsed pos("ab(c){b}x", config);
  EXPECT_EQ(paragraph(pos, true),
            "t@1:1\"ab\xc2\xa9"
            "Bx\"");
  arena_free(arena);
}

TEST(DocInlines, PatternModules) {
  Arena arena;
  arena_init(arena);
  // Order matters for the two modules that share "[[" and "]]": ticket is tried first, and a
  // capture its allow list refuses, such as "low", goes to fallback. The user module has no
  // suffix, so its capture runs up to white space and "@ann!" yields "ann!". The last module has a
  // function trigger, so its pattern prefix is ignored and "%x" stays text. Trigger names match
  // without regard to case.
  ModuleSpec mods[4] = {};
  mods[0].name = "user";
  mods[0].trigger = "Pattern";
  mods[0].pattern_prefix = "@";
  mods[1].name = "ticket";
  mods[1].trigger = "pattern";
  mods[1].pattern_prefix = "[[";
  mods[1].pattern_suffix = "]]";
  mods[1].allow = "A-Z0-9-";
  mods[2].name = "fallback";
  mods[2].trigger = "pattern";
  mods[2].pattern_prefix = "[[";
  mods[2].pattern_suffix = "]]";
  mods[3].name = "fn";
  mods[3].trigger = "function";
  mods[3].pattern_prefix = "%";
  Config* config = config_with(arena, mods, 4, nullptr, 0);
  // A backslash does not stop a pattern: "\@ann" keeps the backslash as text and still calls the
  // module. In a link, the target is left alone and the label is searched.
  const Row rows[] = {
      {"hi @ann!", "t\"hi \" mod:userm\"ann!\"x\"@ann!\"[]", ""},
      {"-@ann\tx @ @", "t\"-\" mod:userm\"ann\"x\"@ann\"[] t\"\\tx @ @\"", ""},
      {"[[AB-1]] [[low]] [[]] [[x",
       "mod:ticketm\"AB-1\"x\"[[AB-1]]\"[] t\" \" mod:fallbackm\"low\"x\"[[low]]\"[] "
       "t\" [[]] [[x\"",
       ""},
      {"\\@ann", "t\"\\\" mod:userm\"ann\"x\"@ann\"[]", ""},
      {"<offtovel>@ann</offtovel> %x", "t\"@ann %x\"", ""},
      {"{b}@a{/b}", "b(mod:userm\"a\"x\"@a\"[])", ""},
      {"{link:@a|@b}", "link\"@a\"(mod:userm\"b\"x\"@b\"[])", ""},
  };
  check_rows(rows, sizeof rows / sizeof rows[0], false, config);

  Parsed p("x @ann", config);
  // A pattern match counts as a module call, just like one written with {{#name}}.
  EXPECT_EQ(p.ctx->module_count, 1);
  EXPECT_EQ(paragraph(p, true), "t@1:1\"x \" mod@1:3:userm\"ann\"x\"@ann\"[]");

  // A capture longer than 64 bytes is never accepted.
  std::string long_name(65, 'a');
  Parsed too_long("-@" + long_name, config);
  EXPECT_EQ(paragraph(too_long, false), "t\"-@" + long_name + "\"");
  arena_free(arena);
}

TEST(DocInlines, SplitArgsAndUrls) {
  Arena arena;
  arena_init(arena);
  DocContext* ctx = doc_context_new(arena, nullptr, "t");
  struct ArgRow {
    const char* text;
    bool named;
    const char* args;
  } rows[] = {
      {"", true, "[]"},
      {" | |", true, "[]"},
      {"a|b", true, "[a|b]"},
      {" k = v | k2=v2=v3 |x y=z", true, "[k=v|k2=v2=v3|\"x y=z\"]"},
      {"k=v", false, "[\"k=v\"]"},
      {"{a|b}|c\\|d|\\{|e", true, "[{a|b}|c\\|d|\\{|e]"},
      {"}|{", true, "[}|{]"},
      {"=v|k=", true, "[\"=v\"|k=]"},
      {"a\n|\tb\\", true, "[a|b\\]"},
  };
  for (const ArgRow& r : rows) {
    // The list must start zeroed, since split_args is handed its head and count to fill in.
    ArgList list = {};
    // Parts are trimmed and blank ones dropped, so " | |" gives an empty list. With names allowed,
    // the first "=" splits: "k2=v2=v3" has the value "v2=v3". A key that is empty or contains a
    // space is not a name, so "=v" and "x y=z" stay positional, while "k=" is named with an empty
    // value.
    split_args(ctx, r.text, std::strlen(r.text), &list, r.named);
    EXPECT_EQ(testing_dump::args(list), r.args) << r.text;
    int n = 0;
    // The stored count must agree with the number of linked nodes, because the printed form is
    // built from the links alone.
    for (const Arg* a = list.head; a; a = a->next) ++n;
    EXPECT_EQ(n, list.count);
  }

  struct UrlRow {
    const char* url;
    int valid;
  } urls[] = {{"/a", 1},
              {"//a", 0},
              {"#x", 1},
              {"?q", 1},
              {"http:x", 1},
              {"HTTPS://a", 1},
              {"mailto:a", 1},
              {"ftp://a", 0},
              {"javascript:x", 0},
              {"a/b", 0},
              {"", 0},
              {"/", 1},
              {"http", 0},
              {"https//x", 0},
              {"\\\\x", 0},
              // Browsers read a backslash as a slash and drop tabs and line
              // breaks: each of these leads to another host.
              {"/\\evil.example", 0},
              {"/\t/evil", 0},
              {"/\n\\evil", 0},
              {"/\\", 0},
              {"/a\\b", 1},
              {"/a//b", 1}};
  // Accepted are the starts "/", "#" and "?", and the schemes http, https and mailto with their
  // colon, in upper or lower case. After a leading slash, the next character that a browser keeps
  // must not be a slash or backslash: "/\t/evil" is refused since dropping the tab gives "//evil".
  // Later ones do no harm, so "/a\b" and "/a//b" pass.
  for (const UrlRow& u : urls) EXPECT_EQ(is_valid_url(u.url), u.valid) << u.url;
  EXPECT_EQ(is_valid_url(nullptr), 0);
  arena_free(arena);
}

}  // namespace
}  // namespace tovelmark
