// Hostile and very large input: deep nesting, openers that never close. The
// outputs must be exactly what the rules give, without exhausting the stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "doc/doc.h"
#include "doc/doc_internal.h"
#include "doc_dump.h"
#include "render/render.h"

namespace tovelmark {
namespace {

using testing_dump::Parsed;

std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t k = 0; k < n; ++k) s += unit;
  return s;
}

// Both ways of answering look-aheads (direct searches, one-pass tables)
// give the same tree and diagnostics, on texts where closers lie inside and
// outside nested parts.
TEST(DocScale, LookaheadTablesMatchDirectSearch) {
  const char* samples[] = {
      "{b}a{b}b{/b}c{/b} {b}x {i}y{/i}",
      "{b}{i}x{/b}{/i} {x}y{x}{/x} {x}{/x}{/x}",
      "{link:a|{b}x{/b}} {link:a|{b}x}{/b} {url:/a|{i}{/i}}",
      "{link:{b}|x}{/b}",
      "{{a}} {{a{{b}}c}} {{a|{{b|c}}}} {{a}}}} {{{{x}}}} {{{p}}} {{{p}} {{ |x}} {{#:y}}",
      "{b}{{x}}{/b} {b}{{x{/b}}} {i}{{{p}}}{/i}",
      "{code}{b}{/code} {b}{code}x{/b}{/code}",
      "{/b} {/x}} {{/x}",
      "{b}{b}{b}{/b}",
      "{b}\n{i}x\n{/i}{/b}\n{u}",
      "a}}b{{c}}d}}",
      "{b}{{a}}}{/b}",
      "{i}{{{x{/i}}}}",
  };
  for (const char* text : samples) {
    Parsed direct(text);
    doc_lookahead_tables_only = true;
    Parsed tables(text);
    doc_lookahead_tables_only = false;
    EXPECT_EQ(tables.tree(true), direct.tree(true)) << text;
    EXPECT_EQ(tables.diags(), direct.diags()) << text;
  }
}

TEST(DocScale, DeepQuotesStopRecursing) {
  // A single line of 5000 quote markers.
  Parsed p(repeat("::> ", 5000) + "x");
  const Block* b = p.doc->blocks;
  int depth = 0;
  while (b && b->kind == BLOCK_QUOTE) {
    EXPECT_EQ(b->next, nullptr);
    b = b->children;
    ++depth;
  }
  EXPECT_EQ(depth, kMaxQuoteDepth);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(testing_dump::one_block(b, false), "P(t\"" + repeat("::> ", 5000 - kMaxQuoteDepth) + "x\")");
  EXPECT_EQ(p.diags(), "");

  // At the limit, "::>" lines neither start quotes nor end paragraphs.
  Parsed q(repeat("::> ", kMaxQuoteDepth) + "a\n" + repeat("::> ", kMaxQuoteDepth + 1) + "b");
  b = q.doc->blocks;
  while (b && b->kind == BLOCK_QUOTE) b = b->children;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(testing_dump::one_block(b, false), "P(t\"a\\n::> b\")");
  char* tree = write_syntax_tree(q.ctx, q.doc);
  EXPECT_NE(std::string(tree).find("\"value\":\"a\\n::> b\""), std::string::npos);
  std::free(tree);
}

TEST(DocScale, DeepTagsAndBrackets) {
  const size_t n = 20000;
  std::string text = repeat("{b}", n) + "x" + repeat("{/b}", n);
  Parsed p(text);
  EXPECT_EQ(p.diags(), "1:1: error: inline nesting is too deep\n");
  const Inline* in = p.doc->blocks->inlines;
  int levels = 0;
  while (in && in->kind == INLINE_STRONG) {
    in = in->children;
    ++levels;
  }
  EXPECT_EQ(levels, kMaxInlineDepth + 1);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::string(in->value), repeat("{b}", n - levels) + "x" + repeat("{/b}", n - levels));

  // Nested links and calls are bounded the same way.
  std::string links = repeat("{link:a|", 5000) + "x" + repeat("}", 5000);
  Parsed l(links);
  EXPECT_EQ(l.diags(), "1:1: error: inline nesting is too deep\n");
  std::string calls = repeat("{{a|", 5000) + repeat("}}", 5000);
  Parsed c(calls);
  EXPECT_EQ(c.tree(), "P(tpl:a[" + repeat("{{a|", 4999) + repeat("}}", 4999) + "])");

  // Lists nested a thousand deep parse and write without recursion trouble.
  std::string stairs;
  for (size_t d = 1; d <= 1000; ++d) stairs += "::" + std::string(d, '*') + " i\n";
  Parsed s(stairs);
  const Block* list = s.doc->blocks;
  size_t depth = 0;
  while (list) {
    ++depth;
    ASSERT_EQ(list->kind, BLOCK_LIST);
    list = list->items->children;
  }
  EXPECT_EQ(depth, 1000u);
  char* tree = write_syntax_tree(s.ctx, s.doc);
  EXPECT_GT(std::strlen(tree), 1000u * 60);
  std::free(tree);
}

TEST(DocScale, OpenersThatNeverClose) {
  const size_t n = 40000;
  struct Row {
    std::string unit;
    int diagnostics_per_unit;
    const char* first_diag;
  } rows[] = {
      {"{b}", 1, "1:2: warning: unclosed tag 'b'\n"},
      {"{x}", 1, "1:2: warning: unknown tag 'x'\n"},
      {"{{", 2, "1:2: error: unterminated template parameter\n"},
      {"{link:", 0, ""},
      {"<!--", 0, ""},
      {"<a title='", 0, ""},
      {"{/b", 0, ""},
      {"[[", 0, ""},
  };
  for (const Row& r : rows) {
    // Text first, so that no line starts a block.
    std::string text = "x" + repeat(r.unit, n);
    for (bool tables : {false, true}) {
      doc_lookahead_tables_only = tables;
      Parsed p(text);
      doc_lookahead_tables_only = false;
      // Everything stays literal text: one node holding the whole line.
      std::string tree = p.tree();
      EXPECT_TRUE(tree == "P(t\"" + text + "\")") << r.unit << ": " << tree.substr(0, 200);
      EXPECT_EQ(p.ctx->error_count + p.ctx->warning_count,
                static_cast<int32_t>(r.diagnostics_per_unit * n) - (r.unit == "{{" ? 1 : 0))
          << r.unit;
      std::string diags = p.diags();
      EXPECT_EQ(diags.substr(0, diags.find('\n') + 1), r.first_diag) << r.unit;
    }
  }

  // Raw tags open until the stack is full and the rest are left out; the end
  // closes the 64 remembered.
  Parsed spans("x" + repeat("<span>", n));
  const Inline* last = spans.doc->blocks->inlines;
  size_t raws = 0;
  for (const Inline* in = last; in; in = in->next) {
    ++raws;
    last = in;
  }
  EXPECT_EQ(raws, 1u + 64u + 1u);
  EXPECT_EQ(std::string(last->value), repeat("</span>", 64));
}

uint64_t arena_bytes(const Arena& arena) {
  uint64_t total = 0;
  for (const ArenaChunk* c = arena.newest; c; c = c->prev) total += sizeof(ArenaChunk) + c->capacity;
  return total;
}

// Every template call is a parse of a short text in the document's arena, so
// a parse must take memory in proportion to its text: a thousand short
// parses stay within a few hundred kilobytes, and a large text of ordinary
// prose within a small multiple of its size.
TEST(DocScale, ArenaUseFollowsTheText) {
  struct Row {
    std::string text;
    int parses;
    uint64_t max_bytes;  // the arena's chunks after all parses
  } rows[] = {
      {"x", 1000, 1000 * 512},
      {"{{card|title=Hi|x}}", 1000, 1000 * 1024},
      {"{b}bold{/b} and {link:page|the page} text", 1000, 1000 * 2048},
      {":: Heading\n\n::* a\n::* b {i}c{/i}\n", 1000, 1000 * 2048},
      {repeat("plain words of prose, a line of ordinary text with {b}one{/b} tag in it\n", 20000), 1, 8 * 20000 * 72},
  };
  for (const Row& r : rows) {
    Arena arena;
    DocContext* ctx = doc_context_new(arena, nullptr, "a.tovel");
    const Document* last = nullptr;
    for (int k = 0; k < r.parses; ++k) last = doc_parse_text(ctx, r.text.data(), r.text.size());
    ASSERT_TRUE(last && last->blocks) << r.text.substr(0, 40);
    EXPECT_LE(arena_bytes(arena), r.max_bytes) << r.text.substr(0, 40);
    arena_free(arena);
  }

  // Nodes and strings of every parse stay intact while later parses fill
  // the same arena.
  Arena arena;
  DocContext* ctx = doc_context_new(arena, nullptr, "a.tovel");
  std::vector<const Document*> docs;
  for (int k = 0; k < 300; ++k) {
    std::string text = "t" + std::to_string(k) + " {b}" + std::to_string(k) + "{/b}";
    docs.push_back(doc_parse_text(ctx, text.data(), text.size()));
  }
  for (int k = 0; k < 300; ++k) {
    const Inline* first = docs[k]->blocks->inlines;
    ASSERT_TRUE(first && first->next && first->next->children);
    EXPECT_EQ(std::string(first->value), "t" + std::to_string(k) + " ");
    EXPECT_EQ(std::string(first->next->children->value), std::to_string(k));
  }
  arena_free(arena);
}

}  // namespace
}  // namespace tovelmark
