/*
 * Builds document trees by hand, without calling the parser, and compares the complete text that
 * write_syntax_tree produces with a literal, so key order, indentation and line breaks all count.
 * Blocks, items, rows and inlines come from a Builder's arena and are joined through their link
 * fields, while Document, Arg and align values sit on the test's stack. A context made in the same
 * arena goes to the writer together with the document. The Builder and those stack values must
 * therefore outlive the call to tree_of.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "doc/doc.h"
#include "doc_dump.h"
#include "render/render.h"

namespace tovelmark {
namespace {

// The writer hands back a heap string that the caller owns, so it is copied and then released with
// std::free. The copy lets the expectations compare by value and leaves nothing for them to free.
std::string tree_of(DocContext* ctx, const Document* doc) {
  char* out = write_syntax_tree(ctx, doc);
  std::string s(out);
  std::free(out);
  return s;
}

// Owns the arena behind a test's nodes: they are never freed one by one but all go when the
// Builder leaves scope. The tests set only the fields they care about and rely on the others being
// zero, which is why a code block without a language is expected to print "lang":null.
struct Builder {
  Arena arena;
  Builder() { arena_init(arena); }
  ~Builder() { arena_free(arena); }

  // Stores the pointer and not a copy, so the characters must live as long as the node; the
  // callers pass string literals. The node comes back unlinked, and the caller attaches it as
  // inlines, children or next.
  Inline* text(uint32_t line, uint32_t col, const char* value) {
    Inline* in = arena_new<Inline>(arena);
    in->kind = INLINE_TEXT;
    in->line = line;
    in->col = col;
    in->value = value;
    return in;
  }
  Block* block(int32_t kind, uint32_t line) {
    Block* b = arena_new<Block>(arena);
    b->kind = kind;
    b->line = line;
    return b;
  }
};

// The document of the format's worked example, built node by node.
TEST(DocTree, WorkedExample) {
  Builder t;
  Document doc = {};
  doc.title = "Demo";

  Block* heading = t.block(BLOCK_HEADING, 2);
  heading->level = 2;
  heading->inlines = t.text(2, 1, "Intro");

  Block* para = t.block(BLOCK_PARAGRAPH, 3);
  para->inlines = t.text(3, 1, "Hi ");
  Inline* strong = arena_new<Inline>(t.arena);
  strong->kind = INLINE_STRONG;
  strong->line = 3;
  strong->col = 4;
  // The child says column 1 although its parent starts at column 4. The expected output repeats
  // both numbers, so positions are printed as stored and not worked out from the nesting.
  strong->children = t.text(3, 1, "you");
  para->inlines->next = strong;

  Block* list = t.block(BLOCK_LIST, 5);
  ListItem* item = arena_new<ListItem>(t.arena);
  item->line = 5;
  item->inlines = t.text(5, 1, "a");
  list->items = item;
  list->item_count = 1;

  Block* table = t.block(BLOCK_TABLE, 7);
  TableRow* head = arena_new<TableRow>(t.arena);
  head->cells = arena_new<TableCell>(t.arena);
  head->cells->inlines = t.text(7, 1, "x");
  head->cell_count = 1;
  // This row's single cell has no inlines, which must print as an empty list inside the cell list:
  // {"cells":[[]]}.
  TableRow* body = arena_new<TableRow>(t.arena);
  body->cells = arena_new<TableCell>(t.arena);
  body->cell_count = 1;
  head->next = body;
  table->rows = head;
  table->row_count = 2;
  // Alignments are printed as their numeric values, so ALIGN_CENTER appears as 2 in "align":[2].
  // The block keeps only a pointer to this local array.
  int32_t align[] = {ALIGN_CENTER};
  table->align = align;
  table->column_count = 1;

  Block* directive = t.block(BLOCK_DIRECTIVE, 9);
  directive->name = "note";
  Arg arg = {"k", "v", nullptr};
  // With a single argument, both pointers refer to the same Arg and the count is 1.
  directive->args = ArgList{&arg, &arg, 1};

  // The next links alone set the order of the blocks in the output; the line numbers are just
  // printed.
  doc.blocks = heading;
  heading->next = para;
  para->next = list;
  list->next = table;
  table->next = directive;

  DocContext* ctx = doc_context_new(t.arena, nullptr, "x");
  EXPECT_EQ(tree_of(ctx, &doc),
            "{\n"
            "  \"title\":\"Demo\",\n"
            "  \"description\":null,\n"
            "  \"redirect\":null,\n"
            "  \"redirect_status\":null,\n"
            "  \"blocks\":[\n"
            "    {\"type\":\"heading\",\"line\":2,\"level\":2,\"inlines\":[\n"
            "        {\"type\":\"text\",\"line\":2,\"col\":1,\"value\":\"Intro\"}\n"
            "      ]},\n"
            "    {\"type\":\"paragraph\",\"line\":3,\"inlines\":[\n"
            "        {\"type\":\"text\",\"line\":3,\"col\":1,\"value\":\"Hi \"},\n"
            "        {\"type\":\"strong\",\"line\":3,\"col\":4,\"inlines\":[\n"
            "          {\"type\":\"text\",\"line\":3,\"col\":1,\"value\":\"you\"}\n"
            "        ]}\n"
            "      ]},\n"
            "    {\"type\":\"list\",\"line\":5,\"ordered\":false,\"items\":[\n"
            "        {\"line\":5,\"inlines\":[\n"
            "          {\"type\":\"text\",\"line\":5,\"col\":1,\"value\":\"a\"}\n"
            "        ],\"children\":[]}\n"
            "      ]},\n"
            "    {\"type\":\"table\",\"line\":7,\"rows\":[{\"cells\":[[\n"
            "          {\"type\":\"text\",\"line\":7,\"col\":1,\"value\":\"x\"}\n"
            "        ]]},{\"cells\":[[]]}],\"align\":[2]},\n"
            "    {\"type\":\"directive\",\"line\":9,\"name\":\"note\",\"args\":[\n"
            "        {\"key\":\"k\",\"value\":\"v\"}\n"
            "      ]}\n"
            "  ]\n"
            "}\n");
  // Writing a well-formed tree must not add diagnostics to the context.
  EXPECT_EQ(ctx->diagnostics, nullptr);
}

TEST(DocTree, EmptyDocumentAndMetadata) {
  Builder t;
  DocContext* ctx = doc_context_new(t.arena, nullptr, "x");
  // With everything zero, the metadata keys are still written, as null, and a redirect_status of 0
  // also becomes null instead of a number.
  Document empty = {};
  EXPECT_EQ(tree_of(ctx, &empty),
            "{\n  \"title\":null,\n  \"description\":null,\n  \"redirect\":null,\n  \"redirect_status\":null,\n"
            "  \"blocks\":[]\n}\n");
  Document meta = {};
  // The quote and the backslash each gain a backslash in the output: a"b\c becomes a\"b\\c.
  meta.title = "a\"b\\c";
  meta.description = "d";
  meta.redirect = "/r";
  meta.redirect_status = 301;
  EXPECT_EQ(tree_of(ctx, &meta),
            "{\n  \"title\":\"a\\\"b\\\\c\",\n  \"description\":\"d\",\n  \"redirect\":\"/r\",\n"
            "  \"redirect_status\":301,\n  \"blocks\":[]\n}\n");
}

// Every other block and inline kind, nested one level, with null and escaped
// values.
TEST(DocTree, EveryKind) {
  Builder t;
  Block* quote = t.block(BLOCK_QUOTE, 1);
  Block* code = t.block(BLOCK_CODE, 2);
  code->code = "a\tb\x01";
  quote->children = code;
  Block* hr = t.block(BLOCK_HR, 3);
  quote->next = hr;
  Block* html = t.block(BLOCK_HTML, 4);
  html->html = "<p>";
  hr->next = html;
  Block* module = t.block(BLOCK_MODULE, 5);
  module->name = "m";
  // An empty match must print as "", distinct from null; the inline module further down leaves
  // match unset and expects null.
  module->match = "";
  module->text = " rest";
  html->next = module;
  // No rows and no columns are set, so both "rows" and "align" must come out as empty lists.
  Block* table = t.block(BLOCK_TABLE, 6);
  module->next = table;
  Block* list = t.block(BLOCK_LIST, 7);
  list->ordered = 1;
  // item_count stays zero for both lists here, yet their items are expected in the output, so the
  // writer has to follow the item links and not the count.
  ListItem* item = arena_new<ListItem>(t.arena);
  item->line = 7;
  Block* nested = t.block(BLOCK_LIST, 8);
  ListItem* inner = arena_new<ListItem>(t.arena);
  inner->line = 8;
  nested->items = inner;
  item->children = nested;
  list->items = item;
  table->next = list;
  Block* para = t.block(BLOCK_PARAGRAPH, 9);
  list->next = para;
  // 99 stands for a kind the writer does not know. It must still give a valid object with the type
  // "unknown" and the line, and not break the list around it.
  Block* unknown = t.block(99, 10);
  para->next = unknown;

  Inline* br = arena_new<Inline>(t.arena);
  br->kind = INLINE_BR;
  br->line = 9;
  br->col = 1;
  Inline* link = arena_new<Inline>(t.arena);
  link->kind = INLINE_LINK;
  link->line = 9;
  link->col = 2;
  // One value field serves several kinds under different keys: "target" for a link, "href" for a
  // url, "src" for an image and "name" for a module or template.
  link->value = "p";
  link->children = t.text(9, 1, "l");
  br->next = link;
  Inline* url = arena_new<Inline>(t.arena);
  url->kind = INLINE_URL;
  url->line = 9;
  url->col = 3;
  url->value = "/u";
  link->next = url;
  Inline* img = arena_new<Inline>(t.arena);
  img->kind = INLINE_IMAGE;
  img->line = 9;
  img->col = 4;
  img->value = "/i.png";
  img->extra = arena_new<InlineExtra>(t.arena);
  img->extra->alt = "";
  url->next = img;
  Inline* call = arena_new<Inline>(t.arena);
  call->kind = INLINE_MODULE;
  call->line = 9;
  call->col = 5;
  call->value = "clock";
  // An argument without a key keeps its place in the list and prints "key":null.
  Arg a1 = {nullptr, "utc", nullptr};
  call->extra = arena_new<InlineExtra>(t.arena);
  call->extra->args = ArgList{&a1, &a1, 1};
  img->next = call;
  // Unlike the module call before it, this node has no extra at all, so the writer must cope with
  // a null extra and print "args":[].
  Inline* tpl = arena_new<Inline>(t.arena);
  tpl->kind = INLINE_TEMPLATE;
  tpl->line = 9;
  tpl->col = 6;
  tpl->value = "nav";
  call->next = tpl;
  Inline* code_in = arena_new<Inline>(t.arena);
  code_in->kind = INLINE_CODE;
  code_in->line = 9;
  code_in->col = 7;
  tpl->next = code_in;
  Inline* odd = arena_new<Inline>(t.arena);
  odd->kind = 42;
  odd->line = 9;
  odd->col = 8;
  code_in->next = odd;
  para->inlines = br;

  Document doc = {};
  doc.blocks = quote;
  DocContext* ctx = doc_context_new(t.arena, nullptr, "x");
  std::string out = tree_of(ctx, &doc);
  // Drops the metadata keys, so that this expectation covers only the block list and the closing
  // brace.
  std::string blocks = out.substr(out.find("\"blocks\":"));
  EXPECT_EQ(
      blocks,
      "\"blocks\":[\n"
      "    {\"type\":\"quote\",\"line\":1,\"children\":[\n"
      "      {\"type\":\"code\",\"line\":2,\"lang\":null,\"code\":\"a\\tb\\u0001\"}\n"
      "    ]},\n"
      "    {\"type\":\"hr\",\"line\":3},\n"
      "    {\"type\":\"html\",\"line\":4,\"html\":\"<p>\"},\n"
      "    {\"type\":\"module\",\"line\":5,\"name\":\"m\",\"match\":\"\",\"text\":\" rest\",\"args\":[]},\n"
      "    {\"type\":\"table\",\"line\":6,\"rows\":[],\"align\":[]},\n"
      "    {\"type\":\"list\",\"line\":7,\"ordered\":true,\"items\":[\n"
      "        {\"line\":7,\"inlines\":[],\"children\":[\n"
      "          {\"type\":\"list\",\"line\":8,\"ordered\":false,\"items\":[\n"
      "              {\"line\":8,\"inlines\":[],\"children\":[]}\n"
      "            ]}\n"
      "        ]}\n"
      "      ]},\n"
      "    {\"type\":\"paragraph\",\"line\":9,\"inlines\":[\n"
      "        {\"type\":\"br\",\"line\":9,\"col\":1,\"inlines\":[]},\n"
      "        {\"type\":\"link\",\"line\":9,\"col\":2,\"target\":\"p\",\"inlines\":[\n"
      "          {\"type\":\"text\",\"line\":9,\"col\":1,\"value\":\"l\"}\n"
      "        ]},\n"
      "        {\"type\":\"url\",\"line\":9,\"col\":3,\"href\":\"/u\",\"inlines\":[]},\n"
      "        {\"type\":\"image\",\"line\":9,\"col\":4,\"src\":\"/i.png\",\"alt\":\"\"},\n"
      "        {\"type\":\"module\",\"line\":9,\"col\":5,\"name\":\"clock\",\"match\":null,\"text\":null,\"args\":[\n"
      "            {\"key\":null,\"value\":\"utc\"}\n"
      "          ]},\n"
      "        {\"type\":\"template\",\"line\":9,\"col\":6,\"name\":\"nav\",\"args\":[]},\n"
      "        {\"type\":\"code\",\"line\":9,\"col\":7,\"value\":null},\n"
      "        {\"type\":\"unknown\",\"line\":9,\"col\":8}\n"
      "      ]},\n"
      "    {\"type\":\"unknown\",\"line\":10}\n"
      "  ]\n"
      "}\n");
}

}  // namespace
}  // namespace tovelmark
