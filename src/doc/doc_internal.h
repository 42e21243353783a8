// Working state shared by the block parser, the inline parser and the
// directive handler while one text is parsed. Nothing here outlives a call of
// doc_parse_text; everything that ends up in the tree is an arena copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "doc/doc.h"
#include "foundation/foundation.h"

namespace tovelmark {

constexpr size_t kNoPos = SIZE_MAX;

// A quote inside this many quotes is no longer a quote: its "::>" lines are
// paragraph text. Keeps the recursion (and every renderer's) shallow.
constexpr int kMaxQuoteDepth = 32;
// Inline constructs deeper than this are left as plain text.
constexpr int kMaxInlineDepth = 32;

struct Line {
  const char* p;
  size_t n;
};

// What parsing may change outside the blocks it makes, to take it back:
// the diagnostics and their counts, the call counts, the document's
// metadata, and what was made in the lasting arena (the context's `lasting`
// must be set).
struct ParseMark {
  ArenaMark lasting;
  Diagnostic* diagnostics_tail;
  int32_t error_count, warning_count, template_count, module_count;
  const char* title;
  const char* description;
  const char* redirect;
  uint32_t redirect_status;
};
ParseMark parse_mark(const DocContext* ctx, const Document* doc);
void parse_take_back(DocContext* ctx, Document* doc, const ParseMark& m);

// Block list under construction.
struct BlockList {
  Block* head = nullptr;
  Block* tail = nullptr;
  void append(Block* b) {
    if (tail)
      tail->next = b;
    else
      head = b;
    tail = b;
  }
};

// The first occurrence of something at or after `from`; lets a run of
// forward searches whose start only grows share one scan of the text.
struct NextMemo {
  size_t from = kNoPos;
  size_t found = kNoPos;
};

// find(from), or the memo's answer when it still holds: `from` lies at or
// after the memo's start and not beyond what it found.
template <class Find>
size_t memo_find(NextMemo& m, size_t from, Find&& find) {
  if (m.from != kNoPos && from >= m.from && (m.found == kNoPos || m.found >= from)) return m.found;
  m.from = from;
  m.found = find(from);
  return m.found;
}

// The first `needle` in base[from, n), or kNoPos.
inline size_t find_text(const char* base, size_t n, size_t from, std::string_view needle) {
  if (from > n) return kNoPos;
  size_t r = std::string_view(base, n).find(needle, from);
  return r == std::string_view::npos ? kNoPos : r;
}

// "{name}" or "{/name}" with a tag-shaped name, found in one pass.
struct TagToken {
  size_t pos;
  size_t match;       // opening tokens: position of the closing token, or kNoPos
  int32_t id;         // same id for the same name
  uint16_t name_len;  // 1 to 32
  uint8_t name_off;   // offset of the name from pos: 1, or 2 for "{/"
  bool closing;
};

// Look-ahead answers for one inline text (the text of a paragraph, item, cell
// or heading). Nested parses work on parts of the same text, so the answers,
// computed once, serve every depth: a nested part only checks that the answer
// lies inside it.
struct InlineScan {
  const char* base = nullptr;
  size_t n = 0;

  // Look-aheads first search the text directly: closers are usually near.
  // Once the searches of one text have read about twice its length, the
  // tables below answer instead, so no text costs more than linear time.
  size_t budget = 0;
  bool tables = false;

  bool braces_ready = false;
  size_t brace_from = 0;  // the tables cover the text from here on
  std::vector<size_t> brace_stack;
  std::vector<size_t> open_pos;    // every "{" from the first one asked about
  std::vector<size_t> open_match;  // its matching "}" (single braces), or kNoPos

  struct BraceEvent {
    size_t pos;
    int32_t kind;  // +1 "{{", -1 "}}", 0 a place where a "{{" call's search starts
    int32_t level;
  };
  std::vector<BraceEvent> events;
  bool calls_ready = false;
  std::vector<size_t> call_from;   // search start of a "{{" call
  std::vector<size_t> call_match;  // the "}}" that closes it, or kNoPos
  std::vector<size_t> level_first;

  bool tags_ready = false;
  std::vector<TagToken> tags;
  std::vector<int32_t> tag_hash;   // open addressing: token index of a name's first token
  std::vector<int32_t> tag_top;    // per id: last unmatched opening token
  std::vector<int32_t> tag_below;  // per token: the opening token under it

  // Where the last search of each table ended.
  size_t open_hint = 0;
  size_t call_hint = 0;
  size_t tag_hint = 0;

  NextMemo param_close;                // "}}}"
  NextMemo gt;                         // ">"
  NextMemo offtovel_end;               // "</offtovel>" in any letter case
  NextMemo code_close;                 // "{/code}"
  std::vector<NextMemo> pattern_memo;  // per pattern module: its suffix or white space

  void reset(const char* text, size_t length, size_t pattern_count);
};

// Testing switch: when set, every inline look-ahead is answered from the
// one-pass tables instead of a direct search, so tests can check that both
// give the same trees. Never set by the program. A global rather than a
// setting of DocContext so that the parser's interface and the hot path of
// every parse carry nothing for tests; it is only written by single-threaded
// tests and the fuzz target, between parses, and only read while parsing.
extern bool doc_lookahead_tables_only;

struct DocParser {
  DocContext* ctx = nullptr;
  Document* doc = nullptr;
  const Config* config = nullptr;

  // From the configuration.
  std::vector<const ModuleSpec*> line_modules;
  std::vector<const ModuleSpec*> pattern_modules;
  std::vector<const StringPair*> symbols;  // by first byte, longest first
  uint32_t symbol_start[257] = {};         // symbols[symbol_start[c] .. symbol_start[c + 1])
  bool inline_special[256] = {};           // bytes where the inline loop must stop
  bool pattern_first[256] = {};
  bool block_first[256] = {};  // bytes that may begin a block line after blanks

  InlineScan scan;

  // Nodes and strings come from slabs in the arena: no per-node rounding.
  // The first slabs are sized from the text, so a short text takes little.
  Inline* inline_slab = nullptr;
  size_t inline_left = 0;
  size_t inline_next = 4;  // nodes in the next slab
  char* string_slab = nullptr;
  size_t string_left = 0;
  size_t string_next = 64;  // bytes in the next slab
  void size_slabs(size_t text_length);
  void refill_inlines();
  const char* copy_slow(const char* p, size_t n);

  // A cleared node. Slabs are not zeroed ahead, so each node is cleared
  // here: copying a constant compiles to a few wide stores.
  Inline* new_inline() {
    if (inline_left == 0) refill_inlines();
    --inline_left;
    Inline* n = inline_slab++;
    static constexpr Inline kZero = {};
    std::memcpy(static_cast<void*>(n), &kZero, sizeof(Inline));
    return n;
  }

  // The node's extra fields, made (empty) on first use.
  InlineExtra* extra_of(Inline* n) {
    if (!n->extra) n->extra = arena_new<InlineExtra>(*ctx->arena);
    return n->extra;
  }

  // A NUL-terminated arena copy of p[0, n).
  const char* copy(const char* p, size_t n) {
    if (n >= 512 || string_left < n + 1) return copy_slow(p, n);
    char* out = string_slab;
    if (n) std::memcpy(out, p, n);
    out[n] = '\0';
    string_slab += n + 1;
    string_left -= n + 1;
    return out;
  }

  TextBuf pending = {};
  TextBuf tag_out = {};
  TextBuf join = {};
  TextBuf cell = {};

  // Parsing in pieces: the top-level constructs go to `sink` one by one,
  // and `scratch` (the context's arena then) is cleared once it has grown.
  BlockSink* sink = nullptr;
  Arena* scratch = nullptr;
  const Document* complete = nullptr;  // handed out instead of `doc` when set
  // Only the blocks and the metadata: no inline content, no HTML cleaned.
  bool blocks_only = false;
  // The lines given end before the text does: a construct that reaches
  // their end is taken back, and `resume` says which line the next window
  // must begin with.
  bool more = false;
  size_t resume = 0;
  // Takes back a construct read from `m` on (see ParseMark) and clears the
  // scratch arena.
  void take_back(const ParseMark& m);
  // Clears the scratch arena: nothing in it is in use between two pieces.
  void clear_scratch();
  // Hands the finished top-level blocks in `out` over and empties it.
  void hand_over(BlockList& out);

  DocParser(DocContext* context, Document* document);
  ~DocParser();
  DocParser(const DocParser&) = delete;
  DocParser& operator=(const DocParser&) = delete;
};

// Block parser: the blocks of `count` lines, the first numbered first_line.
BlockList parse_blocks(DocParser& p, const Line* lines, size_t count, uint32_t first_line, int quote_depth);

// Inline parser over one block text.
Inline* parse_inlines(DocParser& p, uint32_t line, const char* text, size_t length, int depth);

// Directive line: may set document fields or append a directive block.
void parse_directive(DocParser& p, BlockList& out, const char* name, size_t name_len, const char* rest, size_t rest_len,
                     uint32_t line);

// Diagnostic with a fixed message: no formatting, no copy.
void doc_report_fixed(DocContext* ctx, uint32_t severity, uint32_t line, int32_t col, const char* message);

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

}  // namespace tovelmark
