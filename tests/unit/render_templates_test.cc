#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "render/render_internal.h"
#include "render_tree_builder.h"

namespace tovelmark {
namespace {

using test::TreeBuilder;

TEST(RenderTemplates, SubstituteParameters) {
  struct Row {
    const char* text;
    std::vector<const char*> args;
    int escape;
    const char* expected;
    std::vector<std::string> warnings;
  } rows[] = {
      {"{{{1}}}/{{{title}}}/{{{2|none}}}", {"Alpha", "title=Beta"}, 0, "Alpha/Beta/none", {}},
      // Arguments are tried in order; a named argument matches by its name.
      {"{{{1}}}", {"1=X", "Y"}, 0, "X", {}},
      {"{{{1}}}{{{2}}}", {"Y", "1=X"}, 0, "Y", {"2:3 warning: template parameter '2' is not defined"}},
      {"{{{01}}}|{{{3}}}", {"a", "b"}, 0, "a|", {"2:3 warning: template parameter '3' is not defined"}},
      {"{{{2}}}", {"2=n", "a", "b"}, 0, "n", {}},
      {"{{{0}}}", {"a", "0=z"}, 0, "z", {}},
      {"{{{0}}}", {"a"}, 0, "", {"2:3 warning: template parameter '0' is not defined"}},
      {"[{{{ title | fallback }}}]", {}, 0, "[fallback]", {}},
      {"[{{{title|}}}]", {}, 0, "[]", {}},
      {"{{{x|a|b}}}", {}, 0, "a|b", {}},
      {"{{{ |d}}}{{{}}}", {"v"}, 0, "d", {"2:3 warning: template parameter '' is not defined"}},
      {"<p title=\"{{{1}}}\">{{{1}}}</p>",
       {"<b>&'\""},
       1,
       "<p title=\"&lt;b&gt;&amp;&#39;&quot;\">&lt;b&gt;&amp;&#39;&quot;</p>",
       {}},
      {"{{{1}}}", {"<b>&'\""}, 0, "<b>&'\"", {}},
      // Defaults are inserted as written, escaped only in HTML templates.
      {"{{{t|<i>}}}", {}, 1, "&lt;i&gt;", {}},
      // Substituted values are not scanned again.
      {"{{{1}}}", {"{{{x}}}"}, 0, "{{{x}}}", {}},
      // Without a closing "}}}" the rest is copied unchanged.
      {"a{{{1}}b", {"X"}, 0, "a{{{1}}b", {}},
      {"a{{{1}}}b{{{2", {"X"}, 0, "aXb{{{2", {}},
      {"{{{{1}}}}", {"X"}, 0, "}", {"2:3 warning: template parameter '{1' is not defined"}},
      {"{{x}} {{{1}}}", {"v"}, 0, "{{x}} v", {}},
      {"", {}, 0, "", {}},
  };
  for (const Row& r : rows) {
    TreeBuilder t;
    Inline* call = t.call(INLINE_TEMPLATE, "t", {}, 2, 3);
    for (const char* a : r.args) {
      Inline* one = t.call(INLINE_TEMPLATE, "t", {a});
      ArgList& list = t.extra(call)->args;
      if (list.tail) {
        list.tail->next = one->extra->args.head;
      } else {
        list.head = one->extra->args.head;
      }
      list.tail = one->extra->args.head;
      ++list.count;
    }
    const char* out = substitute_parameters(t.ctx, call, r.text, std::strlen(r.text), r.escape);
    EXPECT_STREQ(out, r.expected) << "template [" << r.text << "]";
    EXPECT_EQ(t.diagnostics(), r.warnings) << "template [" << r.text << "]";
  }
}

TEST(RenderTemplates, ForwardDiagnostics) {
  TreeBuilder t;
  DocContext* child = doc_context_new(t.arena, &t.config, "templates/card.tovel");
  doc_error(child, 3, 4, "unclosed %s", "x");
  doc_warning(child, 5, 0, "w");
  forward_diagnostics(t.ctx, child, "card");
  EXPECT_EQ(t.diagnostics(), (std::vector<std::string>{"3:4 error: [card] unclosed x", "5:1 warning: [card] w"}));

  // A strict parent records a forwarded warning as an error.
  TreeBuilder strict;
  strict.ctx->strict = 1;
  forward_diagnostics(strict.ctx, child, "card");
  EXPECT_EQ(strict.ctx->error_count, 2);
  EXPECT_EQ(strict.ctx->warning_count, 0);
}

// A template directory in a fresh temporary folder.
struct TemplateDir {
  std::filesystem::path dir;
  TemplateDir() {
    char pattern[] = "/tmp/render_templates_XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~TemplateDir() { std::filesystem::remove_all(dir); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }
  void use(TreeBuilder& t) {
    path = arena_strdup(t.arena, dir.c_str());
    t.config.template_paths = &path;
    t.config.template_path_count = 1;
    t.config.template_extensions = extensions;
    t.config.template_extension_count = 2;
  }
  const char* path = nullptr;
  const char* extensions[2] = {".tovel", ".html"};
};

TEST(RenderTemplates, HtmlTemplateIsEscapedAndInserted) {
  TemplateDir dir;
  dir.write("nav.html", "<nav class=\"{{{kind|main}}}\">{{{1}}}</nav>\n");
  TreeBuilder t;
  dir.use(t);
  ExpansionResult result;
  ASSERT_EQ(expand_template(t.ctx, t.call(INLINE_TEMPLATE, "nav", {"<b>"}), &result), 1);
  EXPECT_EQ(result.kind, EXPANSION_HTML);
  EXPECT_STREQ(result.text, "<nav class=\"main\">&lt;b&gt;</nav>\n");
  EXPECT_TRUE(t.diagnostics().empty());
  // In a paragraph of its own it replaces the paragraph.
  EXPECT_EQ(t.html_of(t.doc({t.para({t.call(INLINE_TEMPLATE, "nav", {"x"})})})), "<nav class=\"main\">x</nav>\n");
}

TEST(RenderTemplates, MissingAndUnreadableTemplates) {
  TemplateDir dir;
  TreeBuilder t;
  dir.use(t);
  ExpansionResult result{EXPANSION_TEXT, nullptr, "stale"};
  EXPECT_EQ(expand_template(t.ctx, t.call(INLINE_TEMPLATE, "nope", {}, 4, 2), &result), 0);
  EXPECT_EQ(result.kind, EXPANSION_NONE);
  // A regular file whose reading fails, whoever runs the test.
  StringPair prefix{"sys:", "/proc/self"};
  const char* no_extension[1] = {""};
  t.config.template_prefixes = &prefix;
  t.config.template_prefix_count = 1;
  t.config.template_extensions = no_extension;
  t.config.template_extension_count = 1;
  EXPECT_EQ(expand_template(t.ctx, t.call(INLINE_TEMPLATE, "sys:mem", {}, 5, 6), &result), 0);
  // Every call is reported, however often the name has failed before.
  EXPECT_EQ(expand_template(t.ctx, t.call(INLINE_TEMPLATE, "nope", {}, 7, 1), &result), 0);
  EXPECT_EQ(expand_template(t.ctx, t.call(INLINE_TEMPLATE, "sys:mem", {}, 8, 1), &result), 0);
  EXPECT_EQ(t.diagnostics(),
            (std::vector<std::string>{
                "4:2 error: template 'nope' was not found", "5:6 error: cannot read template 'sys:mem'",
                "7:1 error: template 'nope' was not found", "8:1 error: cannot read template 'sys:mem'"}));
}

TEST(RenderTemplates, TemplateFileIsReadForEveryCall) {
  TemplateDir dir;
  dir.write("nav.html", "<nav>{{{1}}}</nav>");
  TreeBuilder t;
  dir.use(t);
  ExpansionResult result;
  ASSERT_EQ(expand_template(t.ctx, t.call(INLINE_TEMPLATE, "nav", {"a"}), &result), 1);
  EXPECT_STREQ(result.text, "<nav>a</nav>");
  // Nothing is kept between calls: an edited template shows at its next call.
  dir.write("nav.html", "<div>{{{1}}}</div>");
  ASSERT_EQ(expand_template(t.ctx, t.call(INLINE_TEMPLATE, "nav", {"b"}), &result), 1);
  EXPECT_STREQ(result.text, "<div>b</div>");
  EXPECT_TRUE(t.diagnostics().empty());
}

TEST(RenderTemplates, OneRenderReadsEachTemplateOnceAndTheNextSeesEdits) {
  TemplateDir dir;
  dir.write("card.tovel", "{b}card{/b} {i}open\n");
  dir.write("nav.html", "<nav>{{{1}}}</nav>");
  dir.write("raw.html", std::string("<hr>\0ignored", 12));
  const char* source = "{{card}} {{nav|a}} {{gone}}\n\n{{card}}\n\n{{raw}} {{gone}} {{nav|b}} {{card}}\n";
  // Every call reports what the template's text says and every missing
  // template is reported where it is called, also when the file was found
  // (or not) at an earlier call of the same render.
  const std::vector<std::string> diagnostics = {
      "1:13 warning: [card] unclosed tag 'i'",    "1:20 error: template 'gone' was not found",
      "1:13 warning: [card] unclosed tag 'i'",    "1:5 warning: [raw] NUL byte; the text after it is ignored",
      "5:9 error: template 'gone' was not found", "1:13 warning: [card] unclosed tag 'i'"};
  struct Renderer {
    const char* name;
    std::string (*render)(TreeBuilder&, const Document*);
    const char* before;
    const char* after;
  } renderers[] = {
      {"html", [](TreeBuilder& t, const Document* d) { return t.html_of(d); },
       "<p><strong>card</strong> {i}open <nav>a</nav> {{gone}}</p>\n<p><strong>card</strong> {i}open</p>\n"
       "<p><hr> {{gone}} <nav>b</nav> <strong>card</strong> {i}open</p>",
       "<p>new card <div>a</div> {{gone}}</p>\n<p>new card</p>\n<p><hr> {{gone}} <div>b</div> new card</p>"},
      {"markdown", [](TreeBuilder& t, const Document* d) { return t.md_of(d); },
       "**card** {i}open <nav>a</nav> {{gone}}\n\n**card** {i}open\n\n<hr> {{gone}} <nav>b</nav> **card** {i}open\n",
       "new card <div>a</div> {{gone}}\n\nnew card\n\n<hr> {{gone}} <div>b</div> new card\n"},
  };
  for (const Renderer& r : renderers) {
    dir.write("card.tovel", "{b}card{/b} {i}open\n");
    dir.write("nav.html", "<nav>{{{1}}}</nav>");
    TreeBuilder t;
    dir.use(t);
    Document* doc = doc_parse_text(t.ctx, source, std::strlen(source));
    ASSERT_TRUE(t.diagnostics().empty());
    std::string first = r.render(t, doc);
    EXPECT_EQ(first, r.before) << r.name;
    EXPECT_EQ(t.diagnostics(), diagnostics) << r.name;
    // The next render (the server's next request) reads the files again.
    dir.write("card.tovel", "new card\n");
    dir.write("nav.html", "<div>{{{1}}}</div>");
    t.ctx->diagnostics = t.ctx->diagnostics_tail = nullptr;
    std::string second = r.render(t, doc);
    EXPECT_EQ(second, r.after) << r.name;
    EXPECT_EQ(t.diagnostics(), (std::vector<std::string>{"1:20 error: template 'gone' was not found",
                                                         "1:5 warning: [raw] NUL byte; the text after it is ignored",
                                                         "5:9 error: template 'gone' was not found"}))
        << r.name;
  }
}

}  // namespace
}  // namespace tovelmark

namespace tovelmark {
namespace {

TEST(RenderTemplates, SourceTemplateIsParsedWithCountsAndForwardedDiagnostics) {
  TemplateDir dir;
  dir.write("outer.tovel", ":: {{{1}}}\n{{a}} {{b|x}} {{#m}}\n{i}open\n");
  TreeBuilder t;
  dir.use(t);
  t.ctx->strict = 1;
  t.ctx->template_count = 1;  // the call itself, counted by the parser
  ExpansionResult result;
  ASSERT_EQ(expand_template(t.ctx, t.call(INLINE_TEMPLATE, "outer", {"Title"}, 7, 9), &result), 1);
  ASSERT_EQ(result.kind, EXPANSION_DOCUMENT);
  ASSERT_NE(result.document, nullptr);
  ASSERT_NE(result.document->blocks, nullptr);
  EXPECT_EQ(result.document->blocks->kind, BLOCK_HEADING);
  EXPECT_EQ(t.ctx->template_count, 3);
  EXPECT_EQ(t.ctx->module_count, 1);
  // Positions are those in the template file; strict mode is passed on.
  EXPECT_EQ(t.diagnostics(), (std::vector<std::string>{"3:1 error: [outer] unclosed tag 'i'"}));

  // Module output is parsed the same way, without adding its counts.
  TreeBuilder f;
  ExpansionResult fragment;
  ASSERT_EQ(parse_fragment(f.ctx, "{{a}}\n{i}x", "clock", &fragment), 1);
  EXPECT_EQ(fragment.kind, EXPANSION_DOCUMENT);
  EXPECT_EQ(f.ctx->template_count, 0);
  EXPECT_EQ(f.diagnostics(), (std::vector<std::string>{"2:1 warning: [clock] unclosed tag 'i'"}));
  EXPECT_EQ(f.html_of(fragment.document), "<p>{{a}} {i}x</p>");
}

}  // namespace
}  // namespace tovelmark

namespace tovelmark {
namespace {

// Renders `source` as HTML blocks with the given budget.
std::string html_with_budget(TreeBuilder& t, const char* source, ExpansionBudget* budget) {
  Document* doc = doc_parse_text(t.ctx, source, std::strlen(source));
  HeadingIds ids;
  HtmlRenderState state{t.ctx, 0, &ids, nullptr, budget};
  ScopedTextBuf out;
  for (const Block* b = doc->blocks; b; b = b->next) render_block(&state, b, &out.buf);
  return std::string(out.buf.data ? out.buf.data : "", out.buf.length);
}

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

TEST(RenderTemplates, ExpansionBudgetRefusesEveryCallPastIt) {
  TemplateDir dir;
  dir.write("four.tovel", "{{{1}}}{{{1}}}{{{1}}}{{{1}}}");
  TreeBuilder t;
  dir.use(t);
  // 1 + 4 + 16 calls would expand fully; ten are allowed. Each expansion
  // of the innermost level writes four x's.
  ExpansionBudget budget{10, UINT64_MAX};
  std::string html = html_with_budget(t, "{{four|{{four|{{four|x}}}}}}\n", &budget);
  EXPECT_EQ(budget.calls_left, 0u);
  std::vector<std::string> diagnostics = t.diagnostics();
  ASSERT_FALSE(diagnostics.empty());
  for (const std::string& d : diagnostics) {
    EXPECT_NE(d.find(" error: template expansion limit reached at 'four'"), std::string::npos) << d;
  }
  // Depth first: the outer call, its first child with four grandchildren,
  // its second child with three; the last grandchild and the third and
  // fourth child are refused and stand as their source.
  EXPECT_EQ(diagnostics.size(), 3u);
  EXPECT_EQ(count_of(html, "xxxx"), 7u);
  EXPECT_EQ(count_of(html, "x"), 7u * 4 + 3);
  EXPECT_EQ(count_of(html, "{{four|{{four|x}}}}"), 2u);
}

TEST(RenderTemplates, ExpansionBudgetCountsCallsOfTemplatesReadOnce) {
  TemplateDir dir;
  dir.write("ok.tovel", "ok");
  dir.write("pair.tovel", "[{{{1}}}]");
  struct Row {
    uint64_t calls;
    uint64_t bytes;
    const char* html;
    std::vector<std::string> diagnostics;
  } rows[] = {
      // Every call counts, the ones after the first read too.
      {2,
       UINT64_MAX,
       "<p>ok ok {{pair|a}} {{ok}}</p>",
       {"1:15 error: template expansion limit reached at 'pair'",
        "1:26 error: template expansion limit reached at 'ok'"}},
      {3, UINT64_MAX, "<p>ok ok [a] {{ok}}</p>", {"1:26 error: template expansion limit reached at 'ok'"}},
      // Two bytes for each "ok", three for "[a]"; once refused, nothing more.
      {UINT64_MAX,
       6,
       "<p>ok ok {{pair|a}} {{ok}}</p>",
       {"1:15 error: template expansion limit reached at 'pair'",
        "1:26 error: template expansion limit reached at 'ok'"}},
      {UINT64_MAX, 8, "<p>ok ok [a] {{ok}}</p>", {"1:26 error: template expansion limit reached at 'ok'"}},
      {4, 9, "<p>ok ok [a] ok</p>", {}},
  };
  for (const Row& r : rows) {
    TreeBuilder t;
    dir.use(t);
    TemplateCache templates;
    ExpansionBudget budget{r.calls, r.bytes, &templates};
    EXPECT_EQ(html_with_budget(t, "{{ok}} {{ok}} {{pair|a}} {{ok}}\n", &budget), r.html) << r.calls << " " << r.bytes;
    EXPECT_EQ(t.diagnostics(), r.diagnostics) << r.calls << " " << r.bytes;
  }
}

TEST(RenderTemplates, ExpansionBudgetBoundsTheBytesOfOneCall) {
  // Each level doubles its argument: without a byte limit the last of 64
  // levels would ask for 2^64 bytes.
  TemplateDir dir;
  dir.write("twice.tovel", "{{twice|{{{1}}}{{{1}}}}}");
  TreeBuilder t;
  dir.use(t);
  t.config.template_depth = 64;
  ExpansionBudget budget{UINT64_MAX, 1 << 20};
  std::string html = html_with_budget(t, "{{twice|0123456789abcdef}}\n", &budget);
  EXPECT_EQ(budget.bytes_left, 0u);
  EXPECT_EQ(t.diagnostics(), (std::vector<std::string>{"1:1 error: template expansion limit reached at 'twice'"}));
  EXPECT_LT(html.size(), size_t{4} << 20);
  // Once spent, nothing more is expanded, however small.
  std::string after = html_with_budget(t, "{{twice|x}}\n", &budget);
  EXPECT_EQ(after, "<p>{{twice|x}}</p>");
}

TEST(RenderTemplates, ExpansionBudgetCountsModulesCalledFromTemplates) {
  TemplateDir dir;
  dir.write("many.tovel", "{{#say:a}} {{#say:b}} {{#say:c}} {{#say:d}}");
  TreeBuilder t;
  dir.use(t);
  ModuleSpec say{};
  say.name = "say";
  say.command_line = "printf said";
  say.output = "text";
  say.trigger = "function";
  say.timeout_ms = 10000;
  t.config.modules = &say;
  t.config.module_count = 1;
  t.config.modules_enabled = 1;
  // The template call and two module runs; then every call is refused,
  // the modules' as markers and the second template call as its source.
  ExpansionBudget budget{3, UINT64_MAX};
  std::string html = html_with_budget(t, "{{many}}\n\n{{#say:e}}\n\n{{many}}\n", &budget);
  EXPECT_EQ(count_of(html, "said"), 2u);
  EXPECT_EQ(count_of(html, "<span class=\"tm-error\">{{#say}}</span>"), 3u);
  EXPECT_NE(html.find("<p>{{many}}</p>"), std::string::npos);
  EXPECT_EQ(t.diagnostics(), (std::vector<std::string>{"1:23 error: module expansion limit reached at 'say'",
                                                       "1:34 error: module expansion limit reached at 'say'",
                                                       "3:1 error: module expansion limit reached at 'say'",
                                                       "5:1 error: template expansion limit reached at 'many'"}));
  // A reply larger than what is left is refused too.
  TreeBuilder small;
  dir.use(small);
  small.config.modules = &say;
  small.config.module_count = 1;
  small.config.modules_enabled = 1;
  ExpansionBudget bytes{UINT64_MAX, 6};
  EXPECT_EQ(html_with_budget(small, "{{#say:a}} {{#say:b}}\n", &bytes),
            "<p>said <span class=\"tm-error\">{{#say}}</span></p>");
  EXPECT_EQ(small.diagnostics(), (std::vector<std::string>{"1:12 error: module expansion limit reached at 'say'"}));
}

}  // namespace
}  // namespace tovelmark
