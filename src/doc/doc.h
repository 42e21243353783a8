// The document language: the parsed tree, the per-source context with its
// diagnostics, the parse entry points and the reference check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "foundation/foundation.h"

namespace tovelmark {

// Kind words are those of the syntax tree, in this order.
enum BlockKind : int32_t {
  BLOCK_PARAGRAPH = 0,
  BLOCK_HEADING,
  BLOCK_LIST,
  BLOCK_QUOTE,
  BLOCK_HR,
  BLOCK_CODE,
  BLOCK_TABLE,
  BLOCK_HTML,
  BLOCK_DIRECTIVE,
  BLOCK_MODULE,
};

enum InlineKind : int32_t {
  INLINE_TEXT = 0,
  INLINE_STRONG,
  INLINE_EM,
  INLINE_U,
  INLINE_DEL,
  INLINE_SUB,
  INLINE_SUP,
  INLINE_MARK,
  INLINE_SMALL,
  INLINE_CODE,
  INLINE_LINK,
  INLINE_URL,
  INLINE_IMAGE,
  INLINE_BR,
  INLINE_RAW,
  INLINE_TEMPLATE,
  INLINE_MODULE,
};

enum Alignment : int32_t {
  ALIGN_NONE = 0,
  ALIGN_LEFT = 1,
  ALIGN_CENTER = 2,
  ALIGN_RIGHT = 3,
};

const char* block_kind_name(int32_t kind);   // "unknown" outside the enum
const char* inline_kind_name(int32_t kind);  // "unknown" outside the enum

struct Arg {
  const char* name;   // null for a positional argument
  const char* value;  // never null
  Arg* next;
};

struct ArgList {
  Arg* head;
  Arg* tail;
  int32_t count;
};

// What only some nodes carry, apart from the fields every node has: most
// nodes are text, and a long document has millions of them.
struct InlineExtra {
  const char* alt;    // image
  const char* match;  // module: pattern capture, null for calls
  const char* text;   // module: whole pattern match, null for calls
  ArgList args;       // template, module
};

struct Inline {
  int32_t kind;
  uint32_t line;
  uint32_t col;
  Inline* next;
  Inline* children;
  // text/code/raw: the text; link: target; url: address; image: address;
  // template and module: the name.
  const char* value;
  InlineExtra* extra;  // null when every extra field is empty
};

// A node's extra fields; all empty (null) when it has none.
inline const InlineExtra& inline_extra(const Inline* node) {
  static constexpr InlineExtra kNone = {};
  return node->extra ? *node->extra : kNone;
}

struct Block;

struct ListItem {
  Inline* inlines;
  Block* children;  // null, or exactly one nested list block
  ListItem* next;
  uint32_t line;
};

struct TableCell {
  Inline* inlines;
  TableCell* next;
};

struct TableRow {
  TableCell* cells;
  int32_t cell_count;
  TableRow* next;
};

// Fields are ordered to leave no padding; every kind uses its own fields and
// leaves the others zero.
struct Block {
  int32_t kind;
  uint32_t line;
  Block* next;
  uint32_t level;    // heading: 2..6
  uint32_t ordered;  // list
  Inline* inlines;   // paragraph, heading
  ListItem* items;   // list
  int32_t item_count;
  int32_t filtered;  // html: 1 when the sanitizer cleaned it
  Block* children;   // quote
  const char* lang;  // code; null when none
  const char* code;  // code
  const char* html;  // html
  TableRow* rows;    // table
  int32_t row_count;
  int32_t column_count;
  int32_t* align;     // table: one Alignment per column, or null
  const char* name;   // directive, module
  const char* match;  // module: always ""
  const char* text;   // module: rest of the line after the prefix
  ArgList args;       // directive
};

struct Document {
  Block* blocks;
  const char* title;
  const char* description;
  const char* redirect;
  uint32_t redirect_status;  // 301, 302, or 0 when the directive named none
};

enum DiagnosticSeverity : uint32_t {
  SEVERITY_ERROR = 0,
  SEVERITY_WARNING = 1,
};

struct Diagnostic {
  uint32_t severity;
  uint32_t line;
  uint32_t col;
  const char* message;
  Diagnostic* next;
};

struct DocContext {
  // Nodes and every other string. While a document is parsed in pieces it
  // is a scratch arena, cleared between pieces, and `lasting` holds what
  // must outlive a piece: diagnostics, the document's metadata, cached
  // templates, heading ids. Null otherwise.
  Arena* arena;
  Arena* lasting;
  const Config* config;
  const char* path;
  const char* page_title;
  uint32_t strict;
  uint32_t template_mode;
  Diagnostic* diagnostics;
  Diagnostic* diagnostics_tail;
  int32_t error_count;
  int32_t warning_count;
  int32_t template_count;
  int32_t module_count;
};

DocContext* doc_context_new(Arena& arena, const Config* config, const char* path);

// Where what outlives one piece of a document goes (see DocContext).
inline Arena& doc_lasting_arena(const DocContext* ctx) { return *(ctx->lasting ? ctx->lasting : ctx->arena); }

void doc_report(DocContext* ctx, uint32_t severity, uint32_t line, int32_t col, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void doc_error(DocContext* ctx, uint32_t line, int32_t col, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void doc_warning(DocContext* ctx, uint32_t line, int32_t col, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Normalises the text (byte order marks, line breaks, NUL bytes) and parses it.
Document* doc_parse_text(DocContext* ctx, const char* text, size_t length);
// Null (with an error at 1:1) when the file cannot be read. The text ends
// at the file's first NUL byte, with a warning there.
Document* doc_parse_file(DocContext* ctx, const char* path);

// Parsing in pieces, for a consumer that needs one top-level construct at a
// time (a renderer writing as it goes): each construct's blocks (a list can
// make several, linked by `next`) go to `take` as soon as the construct is
// complete, and are gone after the call: the scratch arena they live in is
// cleared now and then, so memory stays bounded however long the document.
// The Document returned holds the metadata and no blocks. Diagnostics are
// the same, in the same order, as those of a whole parse.
class BlockSink {
 public:
  virtual void take(const Document* doc, Block* first) = 0;

 protected:
  ~BlockSink() = default;
};
Document* doc_parse_text_in_pieces(DocContext* ctx, const char* text, size_t length, BlockSink* sink);
Document* doc_parse_file_in_pieces(DocContext* ctx, const char* path, BlockSink* sink);

// Parsed twice, for a consumer that must know the metadata before the first
// block: first for the metadata alone (the blocks without their inline
// content), then again for `sink`, with every diagnostic; each piece comes
// with the whole document's metadata. The text is read once.
Document* doc_parse_file_twice(DocContext* ctx, const char* path, BlockSink* sink);
Document* doc_parse_text_twice(DocContext* ctx, const char* text, size_t length, BlockSink* sink);

// A second list of diagnostics, for a consumer of pieces whose own
// diagnostics must follow all of the parse's: swap it in while the consumer
// works, out again after, and append it to the context's list at the end.
struct DiagnosticList {
  Diagnostic* head = nullptr;
  Diagnostic* tail = nullptr;
};
void doc_swap_diagnostics(DocContext* ctx, DiagnosticList* list);
void doc_append_diagnostics(DocContext* ctx, DiagnosticList* list);

// The warning that the text ends at a NUL byte, which follows text[0, length).
void doc_warn_nul(DocContext* ctx, const char* text, size_t length);

// Appends the "|"-separated arguments of `text` to `list`.
void split_args(DocContext* ctx, const char* text, size_t length, ArgList* list, bool named_allowed);
// The address test of {url:} and {img:}.
int is_valid_url(const char* text);

// Reports every template that cannot be found and every module that is not
// configured.
void check_references(DocContext* ctx, const Document* doc);

// The same check while the document is parsed in pieces: the sink for
// doc_parse_*_in_pieces; finish puts its diagnostics after the parse's.
class ReferenceCheckInPieces final : public BlockSink {
 public:
  explicit ReferenceCheckInPieces(DocContext* ctx);
  ~ReferenceCheckInPieces();
  ReferenceCheckInPieces(const ReferenceCheckInPieces&) = delete;
  ReferenceCheckInPieces& operator=(const ReferenceCheckInPieces&) = delete;
  void take(const Document* doc, Block* first) override;
  void finish();

 private:
  struct Found;
  DocContext* ctx_;
  Found* found_;
  DiagnosticList own_;
};

}  // namespace tovelmark
