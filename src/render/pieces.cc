// Rendering while the document is parsed: each top-level construct is
// rendered as soon as the parser hands it over, and the output leaves in
// pieces, so neither the tree nor the output of a long document is ever held
// whole.
#include <cstring>

#include "render/render.h"
#include "render/render_internal.h"

namespace tovelmark {

namespace {

// Output is handed on once this much has gathered.
#ifdef TOVELMARK_SMALL_PIECES
constexpr uint64_t kPieceOutput = 1;
#else
constexpr uint64_t kPieceOutput = uint64_t{64} << 10;
#endif

}  // namespace

bool render_in_pieces_exact(const DocContext* ctx) {
  return !ctx->config || !ctx->config->modules_enabled || ctx->config->module_count == 0;
}

struct RenderInPieces::State {
  DocContext* ctx;
  PieceFormat format;
  OutputSink* out;
  HeadingIds ids;
  LinkIndex links;
  TemplateCache templates;
  ExpansionBudget budget;
  MdScratch md_scratch;
  HtmlRenderState html;
  MdRenderState md;
  TextBuf buf = {};
  bool any_block = false;
  bool head_written = false;
  bool failed = false;
  // The rendering's diagnostics, while the context holds the parse's.
  DiagnosticList rendering;

  void send(const char* bytes, size_t length) {
    if (failed || length == 0) return;
    if (!out->write(bytes, length)) failed = true;
  }
  // Hands on what is final: all of an HTML fragment; of Markdown, all but
  // the line of its last visible byte and the blanks after it, which the
  // next block's gap or the end may still trim or look at.
  void send_ready() {
    if (buf.length < kPieceOutput) return;
    uint64_t keep = 0;
    if (format == PIECES_MARKDOWN) {
      const uint64_t end = md_content_end(&buf);
      if (end == 0) return;
      keep = end - 1;
      while (keep > 0 && buf.data[keep - 1] != '\n') --keep;
    } else {
      keep = buf.length;
    }
    send(buf.data, static_cast<size_t>(keep));
    std::memmove(buf.data, buf.data + keep, static_cast<size_t>(buf.length - keep));
    buf.length -= keep;
    out_close(&buf);
  }
  // A page's head, first of all: the document handed over with the pieces
  // has its whole metadata (see doc_parse_text_twice).
  void start_page(const Document* doc) {
    if (format != PIECES_PAGE || head_written) return;
    head_written = true;
    set_page_title(ctx, doc);
    write_page_head(ctx, doc, &buf);
  }
};

RenderInPieces::RenderInPieces(DocContext* ctx, PieceFormat format, OutputSink* out) : state_(new State) {
  State& s = *state_;
  s.ctx = ctx;
  s.format = format;
  s.out = out;
  s.budget.templates = &s.templates;
  s.html = HtmlRenderState{ctx, 0, &s.ids, &s.links, &s.budget};
  s.md = MdRenderState{ctx, 0, &s.md_scratch, &s.budget};
  // No line has been read yet: no document title. Only a module would see
  // it, and none runs here; a page sets it before its head.
  set_page_title(ctx, nullptr);
  textbuf_init(&s.buf);
}

RenderInPieces::~RenderInPieces() {
  textbuf_free(&state_->buf);
  delete state_;
}

void RenderInPieces::take(const Document* doc, Block* first) {
  State& s = *state_;
  s.start_page(doc);
  doc_swap_diagnostics(s.ctx, &s.rendering);
  if (s.format == PIECES_MARKDOWN) {
    md_render_blocks(&s.md, first, &s.buf);
  } else {
    // Every block but the last is followed by a line feed.
    for (const Block* b = first; b; b = b->next) {
      if (s.any_block) textbuf_putc(&s.buf, '\n');
      render_block(&s.html, b, &s.buf);
      s.any_block = true;
    }
  }
  doc_swap_diagnostics(s.ctx, &s.rendering);
  s.send_ready();
}

bool RenderInPieces::finish(const Document* doc) {
  State& s = *state_;
  DocContext* ctx = s.ctx;
  doc_append_diagnostics(ctx, &s.rendering);
  if (!doc) return !s.failed;
  switch (s.format) {
    case PIECES_HTML:
      break;
    case PIECES_PAGE:
      s.start_page(doc);
      out_close(&s.buf);
      write_page_tail(&s.buf);
      break;
    case PIECES_MARKDOWN:
      s.buf.length = md_content_end(&s.buf);
      textbuf_putc(&s.buf, '\n');
      break;
  }
  out_close(&s.buf);
  s.send(s.buf.data, static_cast<size_t>(s.buf.length));
  s.buf.length = 0;
  return !s.failed;
}

}  // namespace tovelmark
