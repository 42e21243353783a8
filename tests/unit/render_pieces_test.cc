// A document rendered while it is parsed, in pieces, gives the same bytes and
// the same diagnostics as one parsed whole and rendered after. The document
// is long enough for several windows of lines and several clearings of the
// scratch arena, with constructs that cross a window's end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "doc/doc.h"
#include "render/render.h"

namespace tovelmark {
namespace {

class Collected final : public OutputSink {
 public:
  std::string text;
  size_t writes = 0;
  size_t fail_after = SIZE_MAX;  // writes accepted before they fail
  bool write(const char* bytes, size_t length) override {
    if (writes++ >= fail_after) return false;
    text.append(bytes, length);
    return true;
  }
};

std::string diagnostics_of(const DocContext* ctx) {
  std::string out;
  for (const Diagnostic* d = ctx->diagnostics; d; d = d->next) {
    out += std::to_string(d->line) + ":" + std::to_string(d->col) + (d->severity ? " warning: " : " error: ") +
           d->message + "\n";
  }
  return out + std::to_string(ctx->error_count) + " errors, " + std::to_string(ctx->warning_count) + " warnings";
}

class RenderPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/render_pieces_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/templates");
    write(dir_ + "/tovelmark.config.json", "{\"title\": \"Site\"}");
    write(dir_ + "/templates/ok.tovel", "ok {b}x{/b}\n\n::h2 From a template\n");
    write(dir_ + "/templates/p.tovel", "[{{{1}}} {{{2|none}}}]\n");
    write(dir_ + "/templates/nav.html", "<nav>{{{1}}}</nav>\n");
    arena_init(config_arena_);
    const char* error = nullptr;
    config_ = config_load(config_arena_, (dir_ + "/tovelmark.config.json").c_str(), nullptr, &error);
    ASSERT_NE(config_, nullptr) << (error ? error : "");

    // Over 40,000 lines: paragraphs, repeated headings (their ids count
    // on across pieces), template calls (cached, with parameters, missing),
    // long code, a table and a list that cross windows, quotes, a line that
    // is not UTF-8, diagnostics everywhere, and the title at the very end.
    std::string& t = text_;
    t += "::h2 Start\n\nText {b}bold{/b} {{ok}} and {{p|1|two}} and {{nav|x}}.\n\n";
    for (int i = 0; i < 3000; ++i) {
      t += "::h2 Same\n\nParagraph " + std::to_string(i) + " with {i}open and {{missing}}\n";
      t += "and a second line {{p|" + std::to_string(i) + "}}.\n\n";
      if (i % 500 == 0) t += "::> quoted {{ok}}\n::> again {u}x\n\n";
    }
    t += "::code\n";
    for (int i = 0; i < 12000; ++i) t += "code {{ok}} line\n";
    t += "::end\n\n::table\n";
    for (int i = 0; i < 9000; ++i) t += "| a " + std::to_string(i) + " | {b}b |\n";
    t += "::end\n\n";
    for (int i = 0; i < 9000; ++i) t += ":: - item " + std::to_string(i) + " {{ok}}\n";
    t += "\nnot UTF-8: \xff.\n\n{{ok}}\n\n@description The end\n@title Last title\n";
  }

  void TearDown() override {
    arena_free(config_arena_);
    std::filesystem::remove_all(dir_);
  }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  DocContext* context(Arena& arena) {
    page_ = dir_ + "/page.tovel";
    return doc_context_new(arena, config_, page_.c_str());
  }

  std::string dir_;
  std::string page_;
  Arena config_arena_;
  Config* config_ = nullptr;
  std::string text_;
};

TEST_F(RenderPieces, SameOutputAndDiagnosticsAsAWholeRender) {
  for (PieceFormat format : {PIECES_HTML, PIECES_PAGE, PIECES_MARKDOWN}) {
    SCOPED_TRACE(format);
    ScopedArena whole_arena;
    DocContext* whole = context(whole_arena.arena);
    Document* doc = doc_parse_text(whole, text_.data(), text_.size());
    HeapString expected(format == PIECES_MARKDOWN ? render_markdown(whole, doc) : render_html(whole, doc, format));

    ScopedArena arena;
    DocContext* ctx = context(arena.arena);
    Collected out;
    RenderInPieces pieces(ctx, format, &out);
    Document* parsed = format == PIECES_PAGE ? doc_parse_text_twice(ctx, text_.data(), text_.size(), &pieces)
                                             : doc_parse_text_in_pieces(ctx, text_.data(), text_.size(), &pieces);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->blocks, nullptr);
    EXPECT_TRUE(pieces.finish(parsed));
    EXPECT_GT(out.writes, 3u);
    EXPECT_EQ(out.text, expected.get());
    EXPECT_EQ(diagnostics_of(ctx), diagnostics_of(whole));
    if (format == PIECES_PAGE) {
      EXPECT_NE(out.text.find("<title>Last title</title>"), std::string::npos);
    }
  }
}

TEST_F(RenderPieces, SyntaxTreeAndReferenceCheck) {
  ScopedArena whole_arena;
  DocContext* whole = context(whole_arena.arena);
  Document* doc = doc_parse_text(whole, text_.data(), text_.size());
  HeapString expected(write_syntax_tree(whole, doc));
  const std::string parse_diagnostics = diagnostics_of(whole);
  check_references(whole, doc);

  ScopedArena arena;
  DocContext* ctx = context(arena.arena);
  Collected out;
  SyntaxTreeInPieces tree(&out);
  EXPECT_TRUE(tree.finish(doc_parse_text_twice(ctx, text_.data(), text_.size(), &tree)));
  EXPECT_TRUE(out.text == expected.get()) << "syntax tree differs";
  // Read twice, reported once.
  EXPECT_EQ(diagnostics_of(ctx), parse_diagnostics);

  ScopedArena check_arena;
  DocContext* checked = context(check_arena.arena);
  ReferenceCheckInPieces references(checked);
  doc_parse_text_in_pieces(checked, text_.data(), text_.size(), &references);
  references.finish();
  EXPECT_EQ(diagnostics_of(checked), diagnostics_of(whole));
}

TEST_F(RenderPieces, FailedWriteStopsTheOutput) {
  ScopedArena arena;
  DocContext* ctx = context(arena.arena);
  Collected out;
  out.fail_after = 1;
  RenderInPieces pieces(ctx, PIECES_HTML, &out);
  EXPECT_FALSE(pieces.finish(doc_parse_text_in_pieces(ctx, text_.data(), text_.size(), &pieces)));
  EXPECT_EQ(out.writes, 2u);  // one accepted, one refused, none after
  EXPECT_GT(ctx->error_count, 0);
}

}  // namespace
}  // namespace tovelmark
