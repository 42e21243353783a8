// The parse context, diagnostics and the two parse entry points.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "doc/doc.h"
#include "doc/doc_internal.h"
#include "platform/platform.h"

namespace tovelmark {

namespace {

constexpr const char* kBlockNames[] = {"paragraph", "heading", "list", "quote",     "hr",
                                       "code",      "table",   "html", "directive", "module"};
constexpr const char* kInlineNames[] = {"text", "strong", "em",  "u",     "del", "sub", "sup",      "mark",  "small",
                                        "code", "link",   "url", "image", "br",  "raw", "template", "module"};

void append_diagnostic(DocContext* ctx, uint32_t severity, uint32_t line, int32_t col, const char* message) {
  if (severity == SEVERITY_WARNING && ctx->strict) severity = SEVERITY_ERROR;
  Diagnostic* d = arena_new<Diagnostic>(doc_lasting_arena(ctx));
  d->severity = severity;
  d->line = line;
  d->col = col <= 0 ? 1u : static_cast<uint32_t>(col);
  d->message = message;
  if (ctx->diagnostics_tail)
    ctx->diagnostics_tail->next = d;
  else
    ctx->diagnostics = d;
  ctx->diagnostics_tail = d;
  if (severity == SEVERITY_ERROR)
    ++ctx->error_count;
  else
    ++ctx->warning_count;
}

void report_v(DocContext* ctx, uint32_t severity, uint32_t line, int32_t col, const char* format, va_list args) {
  if (!ctx) return;
  Arena& arena = doc_lasting_arena(ctx);
  const ArenaMark before = arena_mark(arena);
  const char* message = arena_vprintf(arena, format ? format : "", args);
  // A flood of one diagnostic (hostile text can make one per few bytes)
  // shares one copy of its text.
  const Diagnostic* last = ctx->diagnostics_tail;
  if (last && last->message && std::strcmp(last->message, message) == 0) {
    arena_release(arena, before);
    message = last->message;
  }
  append_diagnostic(ctx, severity, line, col, message);
}

// The name of the encoding whose byte-order mark `head` begins with, or
// null. Four bytes tell UTF-32 from UTF-16; `n` says how many are real.
const char* foreign_encoding(const unsigned char* head, size_t n) {
  if (n >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 0xFE && head[3] == 0xFF) return "UTF-32 (big-endian)";
  if (n >= 4 && head[0] == 0xFF && head[1] == 0xFE && head[2] == 0 && head[3] == 0) return "UTF-32 (little-endian)";
  if (n >= 2 && head[0] == 0xFE && head[1] == 0xFF) return "UTF-16 (big-endian)";
  if (n >= 2 && head[0] == 0xFF && head[1] == 0xFE) return "UTF-16 (little-endian)";
  return nullptr;
}

// Reports a foreign byte-order mark (an error: the text is not read) or the
// first byte that is not UTF-8 (a warning, at its line and column). Returns
// false when the text is not to be parsed.
// `begin` holds the text to be parsed, lines split at LF.
bool check_encoding(DocContext* ctx, const unsigned char* head, size_t head_length, const char* begin, size_t n) {
  if (const char* name = foreign_encoding(head, head_length)) {
    doc_error(ctx, 1, 1, "the file is encoded as %s; tovelmark reads UTF-8", name);
    return false;
  }
  // One scan over the text, then the line of the first bad byte.
  size_t bad = utf8_valid_prefix(begin, n);
  if (bad == n) return true;
  const char* at = begin + bad;
  uint32_t row = 1, col = 1;
  const char* line = begin;
  while (const void* lf = std::memchr(line, '\n', static_cast<size_t>(at - line))) {
    line = static_cast<const char*>(lf) + 1;
    ++row;
  }
  advance_position(line, static_cast<size_t>(at - line), &row, &col);
  doc_report(ctx, SEVERITY_WARNING, row, static_cast<int32_t>(col), "invalid UTF-8 byte 0x%02X",
             static_cast<unsigned char>(*at));
  return true;
}

Document* parse_text_checked(DocContext* ctx, const char* text, size_t length, const unsigned char* head,
                             size_t head_length, BlockSink* sink, bool twice = false);
Document* parse_file(DocContext* ctx, const char* path, BlockSink* sink, bool twice);

// A first parse in pieces keeps nothing.
class NoBlocks final : public BlockSink {
 public:
  void take(const Document*, Block*) override {}
};

// Parses src[0, n) in pieces, a window of lines at a time, with the
// context's arena as the scratch arena. A construct that reaches the end of
// a window that does not end the text is taken back (see parse_blocks) and
// read again at the start of the next window, which is half as long again
// when that construct filled the whole window. `complete`, when given, is the
// document handed out with the pieces instead of `doc`.
void parse_in_windows(DocContext* ctx, Document* doc, const Document* complete, BlockSink* sink, const char* src,
                      size_t n, std::vector<Line>& lines, bool blocks_only);

// Lines in a window when a document is parsed in pieces.
#ifdef TOVELMARK_SMALL_PIECES
constexpr size_t kWindowLines = 2;
#else
constexpr size_t kWindowLines = 8192;
#endif

// Appends the lines of src[*pos, n), split at LF, until `lines` holds
// `most`; *pos is then where the next line begins. True when the last of
// them is the text's last line (the one after the last LF).
bool split_window(const char* src, size_t n, size_t* pos, size_t most, std::vector<Line>& lines) {
  size_t at = *pos;
  lines.reserve(most);
  while (lines.size() < most) {
    const void* lf = std::memchr(src + at, '\n', n - at);
    if (!lf) {
      lines.push_back(Line{src + at, n - at});
      *pos = n;
      return true;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - src);
    lines.push_back(Line{src + at, end - at});
    at = end + 1;
  }
  *pos = at;
  return false;
}

}  // namespace

const char* block_kind_name(int32_t kind) {
  if (kind < 0 || kind >= static_cast<int32_t>(sizeof kBlockNames / sizeof kBlockNames[0])) return "unknown";
  return kBlockNames[kind];
}

const char* inline_kind_name(int32_t kind) {
  if (kind < 0 || kind >= static_cast<int32_t>(sizeof kInlineNames / sizeof kInlineNames[0])) return "unknown";
  return kInlineNames[kind];
}

DocContext* doc_context_new(Arena& arena, const Config* config, const char* path) {
  DocContext* ctx = arena_new<DocContext>(arena);
  ctx->arena = &arena;
  ctx->config = config;
  ctx->path = path;
  return ctx;
}

void doc_report(DocContext* ctx, uint32_t severity, uint32_t line, int32_t col, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_v(ctx, severity, line, col, format, args);
  va_end(args);
}

void doc_error(DocContext* ctx, uint32_t line, int32_t col, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_v(ctx, SEVERITY_ERROR, line, col, format, args);
  va_end(args);
}

void doc_warning(DocContext* ctx, uint32_t line, int32_t col, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_v(ctx, SEVERITY_WARNING, line, col, format, args);
  va_end(args);
}

void doc_report_fixed(DocContext* ctx, uint32_t severity, uint32_t line, int32_t col, const char* message) {
  if (!ctx) return;
  append_diagnostic(ctx, severity, line, col, message);
}

// ---------------------------------------------------------------------------

DocParser::DocParser(DocContext* context, Document* document) : ctx(context), doc(document) {
  config = context ? context->config : nullptr;
  for (unsigned char c : {'\\', '<', '{'}) inline_special[c] = true;
  for (unsigned char c : {':', '@', '<'}) block_first[c] = true;
  if (!config) return;

  for (int32_t i = 0; i < config->module_count; ++i) {
    const ModuleSpec* m = &config->modules[i];
    if (!m->trigger) continue;
    if (text_equal_nocase(m->trigger, "line") && m->prefix && m->prefix[0]) {
      line_modules.push_back(m);
      block_first[static_cast<unsigned char>(m->prefix[0])] = true;
    } else if (text_equal_nocase(m->trigger, "pattern") && m->pattern_prefix && m->pattern_prefix[0]) {
      pattern_modules.push_back(m);
      pattern_first[static_cast<unsigned char>(m->pattern_prefix[0])] = true;
      inline_special[static_cast<unsigned char>(m->pattern_prefix[0])] = true;
    }
  }

  // Symbols bucketed by first byte; inside a bucket the longest comes first
  // and equal lengths keep the configuration's order.
  for (int32_t i = 0; i < config->symbol_count; ++i) {
    const StringPair* s = &config->symbols[i];
    if (s->name && s->name[0]) symbols.push_back(s);
  }
  std::stable_sort(symbols.begin(), symbols.end(), [](const StringPair* a, const StringPair* b) {
    unsigned char ca = static_cast<unsigned char>(a->name[0]), cb = static_cast<unsigned char>(b->name[0]);
    if (ca != cb) return ca < cb;
    return std::strlen(a->name) > std::strlen(b->name);
  });
  size_t k = 0;
  for (unsigned c = 0; c < 256; ++c) {
    symbol_start[c] = static_cast<uint32_t>(k);
    while (k < symbols.size() && static_cast<unsigned char>(symbols[k]->name[0]) == c) ++k;
    if (k > symbol_start[c]) inline_special[c] = true;
  }
  symbol_start[256] = static_cast<uint32_t>(k);
}

namespace {

// Slabs up to this size come from the arena's own chunks; larger ones are
// blocks of their own.
constexpr size_t kSmallSlab = 4096;
// From this size on a slab asks for huge pages.
constexpr size_t kHugeSlab = size_t{4} << 20;
// Larger blocks would be mapped and unmapped by the allocator on every parse.
constexpr size_t kMaxSlab = size_t{8} << 20;
// Parsing in pieces: the scratch arena is cleared between two pieces once it
// holds this much, and the slabs start again at these sizes.
#ifdef TOVELMARK_SMALL_PIECES
constexpr uint64_t kPieceScratch = 1;
#else
constexpr uint64_t kPieceScratch = uint64_t{256} << 10;
#endif
constexpr size_t kPieceInlines = 128;
constexpr size_t kPieceStrings = 2048;

// `bytes` of storage that lives as long as the arena. A large slab is not
// zeroed: its nodes are cleared one by one as they are handed out, and
// strings are written whole. It joins the arena's chunk list behind the
// newest chunk, marked full, so arena_free releases it and arena_alloc
// never hands out its (unzeroed) bytes.
char* take_slab(Arena& arena, size_t bytes) {
  if (bytes <= kSmallSlab) return static_cast<char*>(arena_alloc(arena, bytes));
  ArenaChunk* chunk = static_cast<ArenaChunk*>(heap_alloc(sizeof(ArenaChunk) + bytes));
  if (bytes >= kHugeSlab) heap_prefer_huge_pages(chunk, sizeof(ArenaChunk) + bytes);
  chunk->capacity = bytes;
  chunk->used = bytes;
  arena.held += bytes;
  if (arena.newest) {
    chunk->prev = arena.newest->prev;
    arena.newest->prev = chunk;
  } else {
    chunk->prev = nullptr;
    arena.newest = chunk;
  }
  return reinterpret_cast<char*>(chunk + 1);
}

}  // namespace

void DocParser::size_slabs(size_t text_length) {
  // About one node for every 20 bytes of ordinary text and a little more
  // string room than text; later slabs double up to a bound, so hostile
  // text that makes far more nodes still costs few slabs.
  inline_next = std::min(text_length / 20 + 2, kMaxSlab / sizeof(Inline));
  string_next = std::min(text_length + text_length / 8 + 32, kMaxSlab);
}

void DocParser::refill_inlines() {
  size_t count = inline_next;
  inline_next = std::min(count * 2, kMaxSlab / sizeof(Inline));
  inline_slab = reinterpret_cast<Inline*>(take_slab(*ctx->arena, count * sizeof(Inline)));
  inline_left = count;
}

const char* DocParser::copy_slow(const char* p, size_t n) {
  if (n >= 512) return arena_strndup(*ctx->arena, p, n);
  size_t bytes = string_next > n + 1 ? string_next : n + 1;
  string_next = std::min(bytes * 2, kMaxSlab);
  string_slab = take_slab(*ctx->arena, bytes);
  string_left = bytes;
  return copy(p, n);
}

void DocParser::hand_over(BlockList& out) {
  Block* first = out.head;
  out = BlockList{};
  sink->take(complete ? complete : doc, first);
  if (scratch->held >= kPieceScratch) clear_scratch();
}

void DocParser::clear_scratch() {
  arena_free(*scratch);
  inline_slab = nullptr;
  inline_left = 0;
  inline_next = kPieceInlines;
  string_slab = nullptr;
  string_left = 0;
  string_next = kPieceStrings;
}

void doc_swap_diagnostics(DocContext* ctx, DiagnosticList* list) {
  DiagnosticList held{ctx->diagnostics, ctx->diagnostics_tail};
  ctx->diagnostics = list->head;
  ctx->diagnostics_tail = list->tail;
  *list = held;
}

void doc_append_diagnostics(DocContext* ctx, DiagnosticList* list) {
  if (!list->head) return;
  if (ctx->diagnostics_tail)
    ctx->diagnostics_tail->next = list->head;
  else
    ctx->diagnostics = list->head;
  ctx->diagnostics_tail = list->tail;
  *list = DiagnosticList{};
}

ParseMark parse_mark(const DocContext* ctx, const Document* doc) {
  return ParseMark{arena_mark(*ctx->lasting),
                   ctx->diagnostics_tail,
                   ctx->error_count,
                   ctx->warning_count,
                   ctx->template_count,
                   ctx->module_count,
                   doc->title,
                   doc->description,
                   doc->redirect,
                   doc->redirect_status};
}

void parse_take_back(DocContext* ctx, Document* doc, const ParseMark& m) {
  if (m.diagnostics_tail)
    m.diagnostics_tail->next = nullptr;
  else
    ctx->diagnostics = nullptr;
  ctx->diagnostics_tail = m.diagnostics_tail;
  ctx->error_count = m.error_count;
  ctx->warning_count = m.warning_count;
  ctx->template_count = m.template_count;
  ctx->module_count = m.module_count;
  doc->title = m.title;
  doc->description = m.description;
  doc->redirect = m.redirect;
  doc->redirect_status = m.redirect_status;
  arena_release(*ctx->lasting, m.lasting);
}

void DocParser::take_back(const ParseMark& m) {
  // What the construct made is gone with it: its diagnostics, and its nodes
  // (everything in the scratch arena then).
  parse_take_back(ctx, doc, m);
  clear_scratch();
}

DocParser::~DocParser() {
  textbuf_free(&pending);
  textbuf_free(&tag_out);
  textbuf_free(&join);
  textbuf_free(&cell);
}

// ---------------------------------------------------------------------------

Document* doc_parse_text(DocContext* ctx, const char* text, size_t length) {
  if (!text) length = 0;
  return parse_text_checked(ctx, text, length, reinterpret_cast<const unsigned char*>(text), length, nullptr);
}

Document* doc_parse_text_in_pieces(DocContext* ctx, const char* text, size_t length, BlockSink* sink) {
  if (!text) length = 0;
  return parse_text_checked(ctx, text, length, reinterpret_cast<const unsigned char*>(text), length, sink);
}

Document* doc_parse_text_twice(DocContext* ctx, const char* text, size_t length, BlockSink* sink) {
  if (!text) length = 0;
  return parse_text_checked(ctx, text, length, reinterpret_cast<const unsigned char*>(text), length, sink, true);
}

namespace {

Document* parse_text_checked(DocContext* ctx, const char* text, size_t length, const unsigned char* head,
                             size_t head_length, BlockSink* sink, bool twice) {
  Arena& arena = *ctx->arena;
  while (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    length -= 3;
  }

  // Splits text[0, n) into lines at LF. Returns false, having stopped early,
  // when it meets a CR or a NUL byte and `plain_only` is set.
  auto split = [](const char* src, size_t n, std::vector<Line>& lines, bool plain_only) {
    lines.clear();
    lines.reserve(n / 48 + 16);
    size_t start = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), nul = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      if (plain_only && _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, nul)))) return false;
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
      while (mask) {
        size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
        lines.push_back(Line{src + start, at - start});
        start = at + 1;
        mask &= mask - 1;
      }
    }
#endif
    for (; i < n; ++i) {
      char c = src[i];
      if (plain_only && (c == '\r' || c == '\0')) return false;
      if (c == '\n') {
        lines.push_back(Line{src + start, i - start});
        start = i + 1;
      }
    }
    lines.push_back(Line{src + start, n - start});
    return true;
  };

  // CR LF and lone CR become LF and NUL bytes are left out. Nothing in the
  // tree points into the text (every string is copied), so a text that needs
  // none of this is parsed where it stands, and any other goes through a
  // temporary copy.
  std::vector<Line> lines;
  std::vector<char> normalised;
  const char* src = length ? text : "";
  size_t n = length;
  // In pieces the lines are split a window at a time (see below).
  const bool plain = sink ? !std::memchr(src, '\r', n) && !std::memchr(src, '\0', n) : split(src, n, lines, true);
  if (!plain) {
    normalised.resize(length);
    n = 0;
    for (size_t i = 0; i < length; ++i) {
      char c = text[i];
      if (c == '\r') {
        normalised[n++] = '\n';
        if (i + 1 < length && text[i + 1] == '\n') ++i;
      } else if (c != '\0') {
        normalised[n++] = c;
      }
    }
    src = normalised.data();
    if (!sink) split(src, n, lines, false);
  }

  Document* doc = arena_new<Document>(arena);
  if (!check_encoding(ctx, head, head_length, src, n)) return doc;
  if (!sink) {
    DocParser parser(ctx, doc);
    parser.size_slabs(length);
    doc->blocks = parse_blocks(parser, lines.data(), lines.size(), 1, 0).head;
    return doc;
  }
  // In pieces: the nodes go to a scratch arena (see DocParser::hand_over),
  // the rest stays in the context's own.
  ScopedArena scratch;
  Arena* own = ctx->arena;
  Arena* own_lasting = ctx->lasting;
  ctx->lasting = &doc_lasting_arena(ctx);
  ctx->arena = &scratch.arena;
  if (!twice) {
    parse_in_windows(ctx, doc, nullptr, sink, src, n, lines, false);
  } else {
    // The first time only for the metadata (blocks without their inline
    // content), kept in a copy; everything else it did is taken back (the
    // second time makes all the diagnostics).
    const ParseMark before = parse_mark(ctx, doc);
    Document first = *doc;
    NoBlocks first_time;
    parse_in_windows(ctx, &first, nullptr, &first_time, src, n, lines, true);
    const std::string title = first.title ? first.title : "", description = first.description ? first.description : "",
                      redirect = first.redirect ? first.redirect : "";
    parse_take_back(ctx, doc, before);
    Arena& lasting = *ctx->lasting;
    if (first.title) doc->title = arena_strdup(lasting, title.c_str());
    if (first.description) doc->description = arena_strdup(lasting, description.c_str());
    if (first.redirect) doc->redirect = arena_strdup(lasting, redirect.c_str());
    doc->redirect_status = first.redirect_status;
    // The second time its directives change a copy of the document: each
    // piece goes out with the whole document's metadata.
    Document again = *doc;
    parse_in_windows(ctx, &again, doc, sink, src, n, lines, false);
  }
  ctx->arena = own;
  ctx->lasting = own_lasting;
  return doc;
}

void parse_in_windows(DocContext* ctx, Document* doc, const Document* complete, BlockSink* sink, const char* src,
                      size_t n, std::vector<Line>& lines, bool blocks_only) {
  DocParser parser(ctx, doc);
  parser.blocks_only = blocks_only;
  parser.sink = sink;
  parser.scratch = ctx->arena;
  parser.complete = complete;
  size_t pos = 0;
  uint32_t first_line = 1;
  size_t most = kWindowLines;
  lines.clear();
  for (;;) {
    const bool last = split_window(src, n, &pos, most, lines);
    parser.more = !last;
    parse_blocks(parser, lines.data(), lines.size(), first_line, 0);
    if (last) break;
    const size_t resume = parser.resume;
    if (resume == 0) {
      // One construct fills the window: half as many lines again.
      most += most / 2;
      continue;
    }
    if (resume < lines.size()) pos = static_cast<size_t>(lines[resume].p - src);
    lines.clear();
    first_line += static_cast<uint32_t>(resume);
    most = kWindowLines;
  }
  // Nothing of the last pieces is kept.
  parser.clear_scratch();
}

}  // namespace

void doc_warn_nul(DocContext* ctx, const char* text, size_t length) {
  uint32_t line = 1, col = 1;
  text_end_position(text, length, &line, &col);
  doc_warning(ctx, line, static_cast<int32_t>(col), "NUL byte; the text after it is ignored");
}

Document* doc_parse_file(DocContext* ctx, const char* path) { return doc_parse_file_in_pieces(ctx, path, nullptr); }

Document* doc_parse_file_in_pieces(DocContext* ctx, const char* path, BlockSink* sink) {
  return parse_file(ctx, path, sink, false);
}

Document* doc_parse_file_twice(DocContext* ctx, const char* path, BlockSink* sink) {
  return parse_file(ctx, path, sink, true);
}

namespace {

Document* parse_file(DocContext* ctx, const char* path, BlockSink* sink, bool twice) {
  size_t length = 0;
  size_t size = 0;
  HeapString error;
  HeapString text(read_text_file(path, &length, &size, error.out()));
  if (!text) {
    doc_error(ctx, 1, 1, "%s: %s", path, error ? error.get() : "read failed");
    return nullptr;
  }
  // The text stops at its first NUL byte, which UTF-16 and UTF-32 text
  // has at once: their byte-order marks are looked for in the file's first
  // bytes, read again when the text is that short.
  unsigned char head[4] = {0, 0, 0, 0};
  size_t head_length = std::min<size_t>(length, 4);
  std::memcpy(head, text.get(), head_length);
  if (head_length < 4) {
    if (FILE* f = open_file_utf8(path, "rb")) {
      head_length = std::fread(head, 1, 4, f);
      std::fclose(f);
    }
  }
  Document* doc = parse_text_checked(ctx, text.get(), length, head, head_length, sink, twice);
  // Text in a foreign encoding was not read at all.
  if (size > length && !foreign_encoding(head, head_length)) doc_warn_nul(ctx, text.get(), length);
  return doc;
}

}  // namespace

}  // namespace tovelmark
