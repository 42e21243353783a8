// Hand-built document trees for the renderer tests, so each test shows the
// exact nodes it renders without going through the parser.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/config.h"
#include "doc/doc.h"
#include "render/render.h"

namespace tovelmark {
namespace test {

// Builds inline and block nodes in one arena, links them into sibling and child lists, and hands
// the finished document to the renderers, whose heap results come back as std::string. Calls nest:
// the nodes passed to an outer call exist before it runs, and chain() or blocks() then threads
// them through their next pointers. Nodes live until the builder is destroyed. Each has a single
// next pointer, so it can stand in only one list. The config holds the address of the arena
// member, so a copied builder would point into the original and free its memory twice.
struct TreeBuilder {
  Arena arena;
  Config config{};
  DocContext* ctx;

  explicit TreeBuilder(const char* path = "doc.tovel") {
    // The arena has to be ready before doc_context_new() takes it, along with a config that
    // already points back to it.
    arena_init(arena);
    config.arena = &arena;
    config.template_depth = 16;
    config.site_title = "Tovelmark";
    ctx = doc_context_new(arena, &config, path);
  }
  ~TreeBuilder() { arena_free(arena); }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // Null stays null, so a test can tell a missing value from an empty one. Other strings are
  // copied, which call() needs because it passes part of a local std::string.
  const char* str(const char* s) { return s ? arena_strdup(arena, s) : nullptr; }

  // Links the nodes in place: chain({a, b, c}) sets a->next = b and b->next = c, and returns a. An
  // empty list gives null. The next pointer of the last node is not touched, so pass nodes that
  // are not linked yet.
  Inline* chain(std::initializer_list<Inline*> nodes) {
    Inline* first = nullptr;
    Inline* last = nullptr;
    for (Inline* n : nodes) {
      if (last) {
        last->next = n;
      } else {
        first = n;
      }
      last = n;
    }
    return first;
  }
  Inline* node(int32_t kind, const char* value = nullptr, std::initializer_list<Inline*> children = {}) {
    Inline* n = arena_new<Inline>(arena);
    n->kind = kind;
    n->line = 1;
    n->col = 1;
    n->value = str(value);
    n->children = chain(children);
    return n;
  }
  Inline* text(const char* s) { return node(INLINE_TEXT, s); }
  InlineExtra* extra(Inline* n) {
    // Created on first use only. call() asks for it once per argument and must get the same
    // argument list back each time.
    if (!n->extra) n->extra = arena_new<InlineExtra>(arena);
    return n->extra;
  }
  Inline* tag(int32_t kind, std::initializer_list<Inline*> children) { return node(kind, nullptr, children); }
  Inline* image(const char* src, const char* alt) {
    Inline* n = node(INLINE_IMAGE, src);
    extra(n)->alt = str(alt);
    return n;
  }
  // Arguments are "value" or "name=value".
  Inline* call(int32_t kind, const char* name, std::initializer_list<const char*> args = {}, uint32_t line = 1,
               uint32_t col = 1) {
    Inline* n = node(kind, name);
    n->line = line;
    n->col = col;
    for (const char* a : args) {
      Arg* arg = arena_new<Arg>(arena);
      std::string s = a;
      // The first '=' splits, so "a=b=c" gives the name "a" and the value "b=c". Without one, only
      // the value is set.
      size_t eq = s.find('=');
      if (eq != std::string::npos) {
        arg->name = arena_strndup(arena, s.data(), eq);
        arg->value = str(s.c_str() + eq + 1);
      } else {
        arg->value = str(a);
      }
      // A reference, because head, tail and count are updated in place. Appending at the tail
      // keeps the arguments in the order written.
      ArgList& list = extra(n)->args;
      if (list.tail) {
        list.tail->next = arg;
      } else {
        list.head = arg;
      }
      list.tail = arg;
      ++list.count;
    }
    return n;
  }

  Block* block(int32_t kind) {
    Block* b = arena_new<Block>(arena);
    b->kind = kind;
    b->line = 1;
    return b;
  }
  Block* blocks(std::initializer_list<Block*> list) {
    Block* first = nullptr;
    Block* last = nullptr;
    for (Block* b : list) {
      if (last) {
        last->next = b;
      } else {
        first = b;
      }
      last = b;
    }
    return first;
  }
  Block* para(std::initializer_list<Inline*> inlines) {
    Block* b = block(BLOCK_PARAGRAPH);
    b->inlines = chain(inlines);
    return b;
  }
  Block* heading(uint32_t level, std::initializer_list<Inline*> inlines) {
    Block* b = block(BLOCK_HEADING);
    b->level = level;
    b->inlines = chain(inlines);
    return b;
  }
  Block* code(const char* lang, const char* text) {
    Block* b = block(BLOCK_CODE);
    b->lang = str(lang);
    b->code = str(text);
    return b;
  }
  Block* html(const char* text, int filtered) {
    Block* b = block(BLOCK_HTML);
    b->html = str(text);
    b->filtered = filtered;
    return b;
  }
  Block* quote(std::initializer_list<Block*> children) {
    Block* b = block(BLOCK_QUOTE);
    b->children = blocks(children);
    return b;
  }
  // One list item: its inlines and an optional nested list.
  struct Item {
    // An initializer_list does not own its nodes, so an Item is good only within the expression
    // that calls list().
    std::initializer_list<Inline*> inlines;
    Block* nested = nullptr;
  };
  Block* list(bool ordered, std::initializer_list<Item> items) {
    Block* b = block(BLOCK_LIST);
    b->ordered = ordered ? 1 : 0;
    ListItem* last = nullptr;
    for (const Item& it : items) {
      ListItem* item = arena_new<ListItem>(arena);
      item->inlines = chain(it.inlines);
      item->children = it.nested;
      if (last) {
        last->next = item;
      } else {
        b->items = item;
      }
      last = item;
      ++b->item_count;
    }
    return b;
  }
  // Rows of cells of plain text; `align` empty means no alignment row.
  Block* table(std::vector<std::vector<const char*>> rows, std::vector<int32_t> align = {}) {
    Block* b = block(BLOCK_TABLE);
    TableRow* last_row = nullptr;
    for (const auto& cells : rows) {
      TableRow* row = arena_new<TableRow>(arena);
      TableCell* last_cell = nullptr;
      for (const char* c : cells) {
        TableCell* cell = arena_new<TableCell>(arena);
        // Null and "" both give a cell without inlines, which still counts as a cell.
        cell->inlines = c && c[0] ? text(c) : nullptr;
        if (last_cell) {
          last_cell->next = cell;
        } else {
          row->cells = cell;
        }
        last_cell = cell;
        ++row->cell_count;
      }
      if (last_row) {
        last_row->next = row;
      } else {
        b->rows = row;
      }
      last_row = row;
      ++b->row_count;
    }
    if (!align.empty()) {
      b->align = arena_array<int32_t>(arena, align.size());
      for (size_t i = 0; i < align.size(); ++i) b->align[i] = align[i];
      // The column count comes from the alignment alone: two entries give 2 even if a row has
      // three cells, and without alignment it is not set here.
      b->column_count = static_cast<int32_t>(align.size());
    }
    return b;
  }

  Document* doc(std::initializer_list<Block*> list) {
    Document* d = arena_new<Document>(arena);
    d->blocks = blocks(list);
    return d;
  }

  // Takes ownership of the buffer and frees it after copying. A null result becomes "", so callers
  // cannot tell the two apart.
  static std::string taken(char* heap) {
    std::string s = heap ? heap : "";
    std::free(heap);
    return s;
  }
  std::string html_of(const Document* d, int full = 0) { return taken(render_html(ctx, d, full)); }
  std::string md_of(const Document* d) { return taken(render_markdown(ctx, d)); }

  // Formats each entry in list order, such as "1:1 warning: text". Severities other than
  // SEVERITY_ERROR are shown as warnings.
  std::vector<std::string> diagnostics() const {
    std::vector<std::string> out;
    for (const Diagnostic* d = ctx->diagnostics; d; d = d->next) {
      out.push_back(std::to_string(d->line) + ":" + std::to_string(d->col) +
                    (d->severity == SEVERITY_ERROR ? " error: " : " warning: ") + d->message);
    }
    return out;
  }
};

}  // namespace test
}  // namespace tovelmark
