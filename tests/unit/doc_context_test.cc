/*
 * Checks how reports are recorded on a DocContext, how kind numbers map to names, how raw bytes
 * are normalised before parsing, and how a document is read from disk. A context is allocated from
 * an arena, which has to be initialised first and freed only after the last look at the context.
 * The normalisation cases and the strict parse leave that sequence to Parsed; the others run it by
 * hand.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "doc/doc.h"
#include "doc_dump.h"

namespace tovelmark {
namespace {

using testing_dump::Parsed;

TEST(DocContext, Reports) {
  Arena arena;
  arena_init(arena);
  DocContext* ctx = doc_context_new(arena, nullptr, "p.tovel");
  EXPECT_STREQ(ctx->path, "p.tovel");
  doc_error(ctx, 3, 0, "bad %s at %d", "thing", 7);
  doc_warning(ctx, 4, -5, "%s", "");
  doc_report(ctx, SEVERITY_WARNING, 0, 2, "w");
  ctx->strict = 1;
  doc_warning(ctx, 5, 9, "strict");
  doc_report(nullptr, SEVERITY_ERROR, 1, 1, "ignored");
  EXPECT_EQ(testing_dump::diagnostics(ctx),
            "3:1: error: bad thing at 7\n4:1: warning: \n0:2: warning: w\n5:9: error: strict\n");
  // Strict mode acts when a report is made: the two warnings recorded before it was set stay
  // warnings, and the later one counts as an error. The report on a null context adds to neither
  // count.
  EXPECT_EQ(ctx->error_count, 2);
  EXPECT_EQ(ctx->warning_count, 2);
  EXPECT_EQ(ctx->diagnostics_tail->next, nullptr);
  EXPECT_STREQ(ctx->diagnostics_tail->message, "strict");
  arena_free(arena);

  // Parser warnings follow strict mode too.
  Parsed p("{x}", nullptr, false, true);
  EXPECT_EQ(p.diags(), "1:1: error: unknown tag 'x'\n");
  EXPECT_EQ(p.ctx->error_count, 1);
  EXPECT_EQ(p.ctx->warning_count, 0);
}

TEST(DocContext, KindNames) {
  const char* blocks[] = {"paragraph", "heading", "list", "quote",     "hr",
                          "code",      "table",   "html", "directive", "module"};
  for (int k = 0; k < 10; ++k) EXPECT_STREQ(block_kind_name(k), blocks[k]);
  EXPECT_STREQ(block_kind_name(10), "unknown");
  EXPECT_STREQ(block_kind_name(-1), "unknown");
  const char* inlines[] = {"text", "strong", "em",  "u",     "del", "sub", "sup",      "mark",  "small",
                           "code", "link",   "url", "image", "br",  "raw", "template", "module"};
  for (int k = 0; k < 17; ++k) EXPECT_STREQ(inline_kind_name(k), inlines[k]);
  EXPECT_STREQ(inline_kind_name(17), "unknown");
}

TEST(DocContext, Normalisation) {
  struct Row {
    std::string input;
    const char* tree;
  } rows[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF:: T", "H2@1(t@1:1\"T\")"},
      {"a\xEF\xBB\xBF", "P@1(t@1:1\"a\xEF\xBB\xBF\")"},
      {"\xEF\xBB", "P@1(t@1:1\"\xEF\xBB\")"},
      {"a\r\nb\rc", "P@1(t@1:1\"a\\nb\\nc\")"},
      {std::string("a\0b\n\0\n:: c", 10), "P@1(t@1:1\"ab\") ; H2@3(t@3:1\"c\")"},
      {"\r\r\n:: x", "H2@3(t@3:1\"x\")"},
      {"a\n", "P@1(t@1:1\"a\")"},
      {"\n\n\n", ""},
  };
  for (const Row& r : rows) {
    Parsed p(r.input);
    EXPECT_EQ(p.tree(true), r.tree) << r.input;
  }
  // The last line of a text that ends in a line feed is an empty line: a
  // code block running to the end keeps it.
  Parsed code("::code\nx\n");
  EXPECT_STREQ(code.doc->blocks->code, "x\n");
}

TEST(DocContext, ParseFile) {
  char dir[] = "/tmp/doc_context_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/a.tovel";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The 22 bytes include the NUL and the word after it. The heading comes out as H, so a file's
  // text ends at its first NUL, whereas doc_parse_text drops NULs and reads on.
  std::fwrite("@title T\r\n:: H\0ignored", 1, 22, f);
  std::fclose(f);

  Arena arena;
  arena_init(arena);
  DocContext* ctx = doc_context_new(arena, nullptr, path.c_str());
  Document* doc = doc_parse_file(ctx, path.c_str());
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(doc->title, "T");
  EXPECT_EQ(testing_dump::blocks(doc->blocks), "H2(t\"H\")");
  EXPECT_EQ(ctx->error_count, 0);

  std::string missing = std::string(dir) + "/missing.tovel";
  DocContext* bad = doc_context_new(arena, nullptr, missing.c_str());
  EXPECT_EQ(doc_parse_file(bad, missing.c_str()), nullptr);
  EXPECT_EQ(testing_dump::diagnostics(bad), "1:1: error: " + missing + ": cannot open file\n");
  EXPECT_EQ(bad->error_count, 1);
  arena_free(arena);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tovelmark
