// The "ast" output: a parsed document as JSON. The layout (what stands on its
// own line, how deep it is indented) is part of the format, so every piece
// is written by hand.
//
// The tree is several times the size of its source, so the writer stores
// into space reserved ahead instead of appending piece by piece: fixed texts
// are copies of known length, strings are scanned and copied sixteen bytes
// at a time, and indentation comes from a prepared run of spaces.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "doc/doc.h"
#include "render/render.h"

namespace tovelmark {

namespace {

// Room kept past every reservation, so the sixteen-byte stores of string and
// indentation copies may run over the bytes they mean to write.
constexpr size_t kSlack = 16;

constexpr char kSpaces[] = "                ";  // sixteen

// The bytes a JSON string must escape: control characters, quote, backslash.
constexpr struct EscapeTable {
  bool escape[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<unsigned char>('"')] = true;
    escape[static_cast<unsigned char>('\\')] = true;
  }
} kEscape;

// Output written in pieces is handed on once this much has gathered.
#ifdef TOVELMARK_SMALL_PIECES
constexpr size_t kTreePiece = 1;
#else
constexpr size_t kTreePiece = size_t{64} << 10;
#endif

struct Out {
  TextBuf buf = {};
  char* p = nullptr;
  char* end = nullptr;  // the last byte is kept for the closing NUL
  // Written in pieces: what has gathered goes here instead of the buffer
  // growing (nothing written is ever looked at again).
  OutputSink* sink = nullptr;
  bool failed = false;

  void flush() {
    const size_t length = buf.data ? static_cast<size_t>(p - buf.data) : 0;
    if (length == 0) return;
    if (!failed && !sink->write(buf.data, length)) failed = true;
    p = buf.data;
  }

  // reserve() always leaves p on storage, but the analyzer cannot see into
  // textbuf_grow and follows paths where p stays null.
  // NOLINTBEGIN(clang-analyzer-core.NullDereference)
  void reserve(size_t n) {
    if (static_cast<size_t>(end - p) < n + kSlack) grow(n + kSlack);
  }
  void grow(size_t n) {
    if (sink && buf.data && static_cast<size_t>(p - buf.data) >= kTreePiece) {
      flush();
      if (static_cast<size_t>(end - p) >= n) return;
    }
    buf.length = buf.data ? static_cast<uint64_t>(p - buf.data) : 0;
    // At least double, so a long run of small reservations stays linear;
    // a large tree grows fourfold, which copies less, and the room not yet
    // written costs address space rather than memory.
    size_t more = static_cast<size_t>(buf.capacity >= (1u << 20) ? 3 * buf.capacity : buf.capacity);
    textbuf_reserve(&buf, n > more ? n : more);
    p = buf.data + buf.length;
    end = buf.data + buf.capacity - 1;
  }

  // A fixed text; the length is known when the text is a literal.
  template <size_t N>
  void lit(const char (&s)[N]) {
    reserve(N - 1);
    std::memcpy(p, s, N - 1);
    p += N - 1;
  }
  void ch(char c) {
    reserve(1);
    *p++ = c;
  }

  void number(uint64_t u) {
    size_t digits = 1;
    for (uint64_t t = u; t >= 10; t /= 10) ++digits;
    reserve(digits);
    char* q = p + digits;
    do {
      *--q = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    p += digits;
  }
  void signed_number(int64_t v) {
    if (v < 0) {
      ch('-');
      number(0 - static_cast<uint64_t>(v));
    } else {
      number(static_cast<uint64_t>(v));
    }
  }

  void indent(int level) {
    if (level <= 0) return;
    size_t n = static_cast<size_t>(level) * 2;
    reserve(n);
    for (size_t k = 0; k < n; k += 16) std::memcpy(p + k, kSpaces, 16);
    p += n;
  }

  // NOLINTEND(clang-analyzer-core.NullDereference)

  void string(const char* s);
  void string_or_null(const char* s) {
    if (s)
      string(s);
    else
      lit("null");
  }

  char* take() {
    if (!buf.data) grow(0);
    buf.length = static_cast<uint64_t>(p - buf.data);
    buf.data[buf.length] = '\0';
    return textbuf_take(&buf);
  }
};

void Out::string(const char* s) {
  size_t n = std::strlen(s);
  const char* e = s + n;
  reserve(n + 2);
  *p++ = '"';
  for (;;) {
#if defined(__SSE2__)
    // Each block is stored whole; only its clean prefix is kept.
    const __m128i last_control = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (e - s >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      // min(v, 0x1F) == v exactly for the bytes 0x00..0x1F.
      __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask) {
        unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        s += k;
        p += k;
        goto escape;
      }
      s += 16;
      p += 16;
    }
#endif
    while (s < e && !kEscape.escape[static_cast<unsigned char>(*s)]) *p++ = *s++;
    if (s == e) break;
#if defined(__SSE2__)
  escape :
#endif
  {
    unsigned char c = static_cast<unsigned char>(*s++);
    // Up to six bytes for this one, and the rest of the string after it.
    reserve(static_cast<size_t>(e - s) + 7);
    *p++ = '\\';
    switch (c) {
      case '\b':
        *p++ = 'b';
        break;
      case '\t':
        *p++ = 't';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      default: {
        static const char hex[] = "0123456789abcdef";
        p[0] = 'u';
        p[1] = '0';
        p[2] = '0';
        p[3] = hex[c >> 4];
        p[4] = hex[c & 15];
        p += 5;
      }
    }
  }
  }
  *p++ = '"';
}

// ,"key": at the current place.
template <size_t N>
void member(Out& out, const char (&key)[N]) {
  out.reserve(N + 3);
  *out.p++ = ',';
  *out.p++ = '"';
  std::memcpy(out.p, key, N - 1);
  out.p += N - 1;
  *out.p++ = '"';
  *out.p++ = ':';
}

// An array whose elements stand on lines of their own at `level`, its "]"
// one level less; "[]" when empty.
template <class T, class Write>
void line_array(Out& out, const T* first, int level, Write&& write) {
  if (!first) {
    out.lit("[]");
    return;
  }
  out.lit("[\n");
  for (const T* x = first; x; x = x->next) {
    out.indent(level);
    write(x, level);
    if (x->next)
      out.lit(",\n");
    else
      out.ch('\n');
  }
  out.indent(level - 1);
  out.ch(']');
}

void tree_write_inline(Out& out, const Inline* in, int depth);
void tree_write_block(Out& out, const Block* b, int depth);

void tree_write_inline_list(Out& out, const Inline* first, int depth) {
  line_array(out, first, depth, [&out](const Inline* in, int level) { tree_write_inline(out, in, level); });
}

void tree_write_block_list(Out& out, const Block* first, int depth) {
  line_array(out, first, depth, [&out](const Block* b, int level) { tree_write_block(out, b, level); });
}

void tree_write_args(Out& out, const ArgList* args, int depth) {
  line_array(out, args->head, depth, [&out](const Arg* a, int) {
    out.lit("{\"key\":");
    out.string_or_null(a->name);
    out.lit(",\"value\":");
    out.string_or_null(a->value);
    out.ch('}');
  });
}

void tree_write_items(Out& out, const Block* list, int depth) {
  line_array(out, list->items, depth, [&out](const ListItem* item, int level) {
    out.lit("{\"line\":");
    out.number(item->line);
    member(out, "inlines");
    tree_write_inline_list(out, item->inlines, level + 1);
    member(out, "children");
    tree_write_block_list(out, item->children, level + 1);
    out.ch('}');
  });
}

// {"type":"<kind>","line": for each kind word; the kind words need no
// escaping, so the whole opening is a fixed text.
#define TREE_OPEN(word) "{\"type\":\"" word "\",\"line\":"

void inline_open(Out& out, int32_t kind) {
  switch (kind) {
    case INLINE_TEXT:
      out.lit(TREE_OPEN("text"));
      return;
    case INLINE_STRONG:
      out.lit(TREE_OPEN("strong"));
      return;
    case INLINE_EM:
      out.lit(TREE_OPEN("em"));
      return;
    case INLINE_U:
      out.lit(TREE_OPEN("u"));
      return;
    case INLINE_DEL:
      out.lit(TREE_OPEN("del"));
      return;
    case INLINE_SUB:
      out.lit(TREE_OPEN("sub"));
      return;
    case INLINE_SUP:
      out.lit(TREE_OPEN("sup"));
      return;
    case INLINE_MARK:
      out.lit(TREE_OPEN("mark"));
      return;
    case INLINE_SMALL:
      out.lit(TREE_OPEN("small"));
      return;
    case INLINE_CODE:
      out.lit(TREE_OPEN("code"));
      return;
    case INLINE_LINK:
      out.lit(TREE_OPEN("link"));
      return;
    case INLINE_URL:
      out.lit(TREE_OPEN("url"));
      return;
    case INLINE_IMAGE:
      out.lit(TREE_OPEN("image"));
      return;
    case INLINE_BR:
      out.lit(TREE_OPEN("br"));
      return;
    case INLINE_RAW:
      out.lit(TREE_OPEN("raw"));
      return;
    case INLINE_TEMPLATE:
      out.lit(TREE_OPEN("template"));
      return;
    case INLINE_MODULE:
      out.lit(TREE_OPEN("module"));
      return;
    default:
      out.lit("{\"type\":");
      out.string(inline_kind_name(kind));
      out.lit(",\"line\":");
  }
}

void block_open(Out& out, int32_t kind) {
  switch (kind) {
    case BLOCK_PARAGRAPH:
      out.lit(TREE_OPEN("paragraph"));
      return;
    case BLOCK_HEADING:
      out.lit(TREE_OPEN("heading"));
      return;
    case BLOCK_LIST:
      out.lit(TREE_OPEN("list"));
      return;
    case BLOCK_QUOTE:
      out.lit(TREE_OPEN("quote"));
      return;
    case BLOCK_HR:
      out.lit(TREE_OPEN("hr"));
      return;
    case BLOCK_CODE:
      out.lit(TREE_OPEN("code"));
      return;
    case BLOCK_TABLE:
      out.lit(TREE_OPEN("table"));
      return;
    case BLOCK_HTML:
      out.lit(TREE_OPEN("html"));
      return;
    case BLOCK_DIRECTIVE:
      out.lit(TREE_OPEN("directive"));
      return;
    case BLOCK_MODULE:
      out.lit(TREE_OPEN("module"));
      return;
    default:
      out.lit("{\"type\":");
      out.string(block_kind_name(kind));
      out.lit(",\"line\":");
  }
}

#undef TREE_OPEN

void tree_write_inline(Out& out, const Inline* in, int depth) {
  inline_open(out, in->kind);
  out.number(in->line);
  out.lit(",\"col\":");
  out.number(in->col);
  switch (in->kind) {
    case INLINE_TEXT:
    case INLINE_CODE:
    case INLINE_RAW:
      member(out, "value");
      out.string_or_null(in->value);
      break;
    case INLINE_LINK:
    case INLINE_URL:
      if (in->kind == INLINE_LINK)
        member(out, "target");
      else
        member(out, "href");
      out.string_or_null(in->value);
      member(out, "inlines");
      tree_write_inline_list(out, in->children, depth + 1);
      break;
    case INLINE_IMAGE:
      member(out, "src");
      out.string_or_null(in->value);
      member(out, "alt");
      out.string_or_null(inline_extra(in).alt);
      break;
    case INLINE_TEMPLATE:
      member(out, "name");
      out.string_or_null(in->value);
      member(out, "args");
      tree_write_args(out, &inline_extra(in).args, depth + 2);
      break;
    case INLINE_MODULE:
      member(out, "name");
      out.string_or_null(in->value);
      member(out, "match");
      out.string_or_null(inline_extra(in).match);
      member(out, "text");
      out.string_or_null(inline_extra(in).text);
      member(out, "args");
      tree_write_args(out, &inline_extra(in).args, depth + 2);
      break;
    case INLINE_STRONG:
    case INLINE_EM:
    case INLINE_U:
    case INLINE_DEL:
    case INLINE_SUB:
    case INLINE_SUP:
    case INLINE_MARK:
    case INLINE_SMALL:
    case INLINE_BR:
      member(out, "inlines");
      tree_write_inline_list(out, in->children, depth + 1);
      break;
    default:
      break;
  }
  out.ch('}');
}

void tree_write_table(Out& out, const Block* b, int depth) {
  out.lit(",\"rows\":[");
  for (const TableRow* row = b->rows; row; row = row->next) {
    out.lit("{\"cells\":[");
    for (const TableCell* cell = row->cells; cell; cell = cell->next) {
      tree_write_inline_list(out, cell->inlines, depth + 3);
      if (cell->next) out.ch(',');
    }
    out.lit("]}");
    if (row->next) out.ch(',');
  }
  out.lit("],\"align\":[");
  for (int32_t k = 0; b->align && k < b->column_count; ++k) {
    if (k) out.ch(',');
    out.signed_number(b->align[k]);
  }
  out.ch(']');
}

void tree_write_block(Out& out, const Block* b, int depth) {
  block_open(out, b->kind);
  out.number(b->line);
  switch (b->kind) {
    case BLOCK_PARAGRAPH:
      member(out, "inlines");
      tree_write_inline_list(out, b->inlines, depth + 2);
      break;
    case BLOCK_HEADING:
      member(out, "level");
      out.number(b->level);
      member(out, "inlines");
      tree_write_inline_list(out, b->inlines, depth + 2);
      break;
    case BLOCK_LIST:
      member(out, "ordered");
      if (b->ordered)
        out.lit("true");
      else
        out.lit("false");
      member(out, "items");
      tree_write_items(out, b, depth + 2);
      break;
    case BLOCK_QUOTE:
      member(out, "children");
      tree_write_block_list(out, b->children, depth + 1);
      break;
    case BLOCK_CODE:
      member(out, "lang");
      out.string_or_null(b->lang);
      member(out, "code");
      out.string_or_null(b->code);
      break;
    case BLOCK_TABLE:
      tree_write_table(out, b, depth);
      break;
    case BLOCK_HTML:
      member(out, "html");
      out.string_or_null(b->html);
      break;
    case BLOCK_DIRECTIVE:
      member(out, "name");
      out.string_or_null(b->name);
      member(out, "args");
      tree_write_args(out, &b->args, depth + 2);
      break;
    case BLOCK_MODULE:
      member(out, "name");
      out.string_or_null(b->name);
      member(out, "match");
      out.string_or_null(b->match);
      member(out, "text");
      out.string_or_null(b->text);
      member(out, "args");
      tree_write_args(out, &b->args, depth + 2);
      break;
    default:
      break;
  }
  out.ch('}');
}

}  // namespace

namespace {

// Everything before the top-level blocks.
void write_tree_head(Out& out, const Document* doc) {
  out.lit("{\n  \"title\":");
  out.string_or_null(doc ? doc->title : nullptr);
  out.lit(",\n  \"description\":");
  out.string_or_null(doc ? doc->description : nullptr);
  out.lit(",\n  \"redirect\":");
  out.string_or_null(doc ? doc->redirect : nullptr);
  out.lit(",\n  \"redirect_status\":");
  if (doc && doc->redirect_status)
    out.number(doc->redirect_status);
  else
    out.lit("null");
  out.lit(",\n  \"blocks\":");
}

}  // namespace

char* write_syntax_tree(DocContext* ctx, const Document* doc) {
  (void)ctx;
  Out out;
  out.grow(4096);
  write_tree_head(out, doc);
  tree_write_block_list(out, doc ? doc->blocks : nullptr, 2);
  out.lit("\n}\n");
  return out.take();
}

// The top-level list as tree_write_block_list writes it, a piece at a time.
struct SyntaxTreeInPieces::State {
  Out out;
  bool started = false;
  bool any_block = false;

  void send(bool all) {
    if (all || (out.buf.data && static_cast<size_t>(out.p - out.buf.data) >= kTreePiece)) out.flush();
  }
  void start(const Document* doc) {
    if (started) return;
    started = true;
    write_tree_head(out, doc);
  }
};

SyntaxTreeInPieces::SyntaxTreeInPieces(OutputSink* out) : state_(new State) {
  state_->out.grow(4096);
  state_->out.sink = out;
}

SyntaxTreeInPieces::~SyntaxTreeInPieces() {
  textbuf_free(&state_->out.buf);
  delete state_;
}

void SyntaxTreeInPieces::take(const Document* doc, Block* first) {
  State& s = *state_;
  s.start(doc);
  for (const Block* b = first; b; b = b->next) {
    s.out.lit(s.any_block ? ",\n" : "[\n");
    s.any_block = true;
    s.out.indent(2);
    tree_write_block(s.out, b, 2);
  }
  s.send(false);
}

bool SyntaxTreeInPieces::finish(const Document* doc) {
  State& s = *state_;
  if (!doc) return !s.out.failed;
  s.start(doc);
  if (s.any_block) {
    s.out.ch('\n');
    s.out.indent(1);
    s.out.ch(']');
  } else {
    s.out.lit("[]");
  }
  s.out.lit("\n}\n");
  s.send(true);
  return !s.out.failed;
}

}  // namespace tovelmark
