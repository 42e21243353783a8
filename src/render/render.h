// Rendering a parsed document: HTML fragment and full page, Markdown, the JSON
// syntax tree; template expansion and module runs on the way; and the runner
// that starts a module's program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "doc/doc.h"
#include "foundation/foundation.h"

namespace tovelmark {

enum ExpansionKind : int32_t {
  EXPANSION_NONE = 0,
  EXPANSION_DOCUMENT = 1,
  EXPANSION_HTML = 2,
  EXPANSION_TEXT = 3,
};

// What a template expansion or a module run hands to a renderer.
struct ExpansionResult {
  int32_t kind;
  Document* document;  // EXPANSION_DOCUMENT
  const char* text;    // EXPANSION_HTML, EXPANSION_TEXT
};

// Outputs are heap strings the caller frees.
char* render_html(DocContext* ctx, const Document* doc, int full);
char* render_markdown(DocContext* ctx, const Document* doc);
char* write_syntax_tree(DocContext* ctx, const Document* doc);

// Rendering while the document is parsed: give a RenderInPieces to
// doc_parse_*_in_pieces as its sink (doc_parse_*_twice for a page, whose
// head shows the title that any line may set), then call finish. The
// output is the same bytes as render_html or render_markdown of the whole
// document, in pieces to `out`, and the diagnostics end in the same order
// (the parse's, then the rendering's). Exact only when no module can run
// (render_in_pieces_exact): a module is handed the page title.
enum PieceFormat : int32_t {
  PIECES_HTML = 0,
  PIECES_PAGE = 1,
  PIECES_MARKDOWN = 2,
};

class OutputSink {
 public:
  // False when the bytes could not be written; nothing more is sent then.
  virtual bool write(const char* bytes, size_t length) = 0;

 protected:
  ~OutputSink() = default;
};

bool render_in_pieces_exact(const DocContext* ctx);

class RenderInPieces final : public BlockSink {
 public:
  RenderInPieces(DocContext* ctx, PieceFormat format, OutputSink* out);
  ~RenderInPieces();
  RenderInPieces(const RenderInPieces&) = delete;
  RenderInPieces& operator=(const RenderInPieces&) = delete;
  void take(const Document* doc, Block* first) override;
  // Writes the rest (`doc` null: the file was not read, nothing is written)
  // and puts the rendering's diagnostics after the parse's. False when a
  // write failed.
  bool finish(const Document* doc);

 private:
  struct State;
  State* state_;
};

// The syntax tree written while the document is parsed twice (see
// doc_parse_file_twice): the same bytes as write_syntax_tree, in pieces.
class SyntaxTreeInPieces final : public BlockSink {
 public:
  explicit SyntaxTreeInPieces(OutputSink* out);
  ~SyntaxTreeInPieces();
  SyntaxTreeInPieces(const SyntaxTreeInPieces&) = delete;
  SyntaxTreeInPieces& operator=(const SyntaxTreeInPieces&) = delete;
  void take(const Document* doc, Block* first) override;
  // Writes the rest (nothing when `doc` is null). False when a write failed.
  bool finish(const Document* doc);

 private:
  struct State;
  State* state_;
};

// "{{name|key=value|…}}" as written in the source.
void write_call_source(TextBuf* out, const Inline* call, bool escape);

// Templates.
int expand_template(DocContext* ctx, const Inline* call, ExpansionResult* result);
const char* substitute_parameters(DocContext* ctx, const Inline* call, const char* text, size_t length, int escape);
int parse_fragment(DocContext* ctx, const char* text, const char* name, ExpansionResult* result);
void forward_diagnostics(DocContext* parent, const DocContext* child, const char* name);

// Modules.
int run_module(DocContext* ctx, const char* name, const char* match, const char* text, const ArgList* args,
               uint32_t line, uint32_t col, ExpansionResult* result);
int run_module_block(DocContext* ctx, const Block* block, ExpansionResult* result);
void build_module_request(DocContext* ctx, const char* name, const char* match, const char* text, const ArgList* args,
                          TextBuf* out);

// Runs a program to completion: argv ends with null; `input` goes to its
// standard input; 0 or less for `timeout_ms` means no limit. Returns 0, -1
// (not started or timed out; *error says why) or the non-zero exit code (with
// its standard error as *error). *output and *error are heap strings. The
// system's part of it, and os_error_message, are in platform/platform.h.
int run_command(const char* working_dir, const char* const* argv, const char* input, size_t input_length,
                int timeout_ms, char** output, size_t* output_length, char** error);

}  // namespace tovelmark
