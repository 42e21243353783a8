// Pieces of the HTML and Markdown renderers shared between their files and
// the unit tests; not part of the render folder's public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "render/render.h"

// The text scan below reads whole 16-byte blocks, which may run past the end
// of a string (never past the end of its memory page). Address checkers see
// that as an error, so builds with them scan only inside the string.
#if defined(__SANITIZE_ADDRESS__)
#define TOVELMARK_SCAN_IN_BOUNDS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define TOVELMARK_SCAN_IN_BOUNDS 1
#endif
#endif

namespace tovelmark {

// ---------------------------------------------------------------------------
// Output helpers of both renderers. They keep the room for the closing NUL
// that every TextBuf has, but do not write it: a rendering pass writes it once
// when it hands the buffer back (out_close), not after every piece.

inline void out_bytes(TextBuf* out, const char* p, size_t n) {
  textbuf_reserve(out, n);
  std::memcpy(out->data + out->length, p, n);
  out->length += n;
}
template <size_t N>
inline void out_lit(TextBuf* out, const char (&literal)[N]) {
  out_bytes(out, literal, N - 1);
}
inline void out_char(TextBuf* out, char c) {
  textbuf_reserve(out, 1);
  out->data[out->length++] = c;
}
inline void out_str(TextBuf* out, const char* s) {
  if (s) out_bytes(out, s, std::strlen(s));
}
inline void out_close(TextBuf* out) {
  if (out->data) out->data[out->length] = '\0';
}

// The write position of a TextBuf held in locals while one piece of text is
// written, so the compiler need not reload it after every byte store (a
// byte store may alias the buffer's own fields). done() writes it back.
struct OutCursor {
  TextBuf* buf;
  char* data;
  uint64_t length;
  uint64_t capacity;
  explicit OutCursor(TextBuf* b) : buf(b), data(b->data), length(b->length), capacity(b->capacity) {}
  // Room for n more bytes and the closing NUL.
  void room(size_t n) {
    if (capacity - length < n + 1) grow(n);
  }
  void grow(size_t n) {
    buf->length = length;
    textbuf_grow(buf, n);
    data = buf->data;
    capacity = buf->capacity;
  }
  void done() { buf->length = length; }
};

// The bytes a text scan stops at. A set may stop at a few more bytes than
// its writer must treat, where that makes the block test cheaper; the
// writer then copies those bytes as they are. `candidate` says which bytes a
// set stops at, byte by byte; `block` tests 16 bytes at once and gives the
// same answer bit by bit. Every set stops at the closing NUL.
#if defined(__SSE2__)
inline __m128i bytes_at_most(__m128i v, char limit) { return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(limit)), v); }
// Bytes equal to `value` or to `value` with the bits of `low` cleared.
inline __m128i bytes_either(__m128i v, char value, char low) {
  return _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(low)), _mm_set1_epi8(value));
}
#endif

// Text in HTML with line feeds kept: NUL & ' < > ".
struct HtmlStops {
  static constexpr bool candidate(unsigned char c) {
    return c == 0 || c == '&' || c == '\'' || c == '<' || c == '>' || c == '"';
  }
#if defined(__SSE2__)
  static __m128i block(__m128i v) {
    const __m128i amp_apos = bytes_either(v, '\'', 1);  // 0x26 and 0x27
    const __m128i lt_gt = bytes_either(v, '>', 2);      // 0x3C and 0x3E
    const __m128i quot = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i nul = _mm_cmpeq_epi8(v, _mm_setzero_si128());
    return _mm_or_si128(_mm_or_si128(amp_apos, lt_gt), _mm_or_si128(quot, nul));
  }
#endif
};

// The same with the line breaks: every byte up to `Limit` (0x0A for the
// line feed, 0x0D for the carriage return too) instead of only the NUL.
template <char Limit>
struct HtmlBreakStops {
  static constexpr bool candidate(unsigned char c) { return c <= Limit || (c != 0 && HtmlStops::candidate(c)); }
#if defined(__SSE2__)
  static __m128i block(__m128i v) {
    const __m128i amp_apos = bytes_either(v, '\'', 1);
    const __m128i lt_gt = bytes_either(v, '>', 2);
    const __m128i quot = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i low = bytes_at_most(v, Limit);
    return _mm_or_si128(_mm_or_si128(amp_apos, lt_gt), _mm_or_si128(quot, low));
  }
#endif
};

// Markdown text: every byte up to the carriage return, * < > and [ \ ] ^ _ `
// (0x5B to 0x60; the caret needs nothing).
struct MarkdownStops {
  static constexpr bool candidate(unsigned char c) {
    return c <= '\r' || c == '*' || c == '<' || c == '>' || (c >= '[' && c <= '`');
  }
#if defined(__SSE2__)
  static __m128i block(__m128i v) {
    const __m128i low = bytes_at_most(v, '\r');
    const __m128i star = _mm_cmpeq_epi8(v, _mm_set1_epi8('*'));
    const __m128i lt_gt = bytes_either(v, '>', 2);
    const __m128i brackets = bytes_at_most(_mm_sub_epi8(v, _mm_set1_epi8('[')), '`' - '[');
    return _mm_or_si128(_mm_or_si128(low, star), _mm_or_si128(lt_gt, brackets));
  }
#endif
};

template <class Stops>
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (unsigned c = 0; c < 256; ++c) stop[c] = Stops::candidate(static_cast<unsigned char>(c));
  }
};
template <class Stops>
inline constexpr StopTable<Stops> kStopTable{};

// Appends the NUL-terminated text `s` up to the first byte its stop set
// stops at, and returns a pointer to that byte. Plain text goes in blocks of
// 16 bytes: each block is stored whole into the buffer's spare room before it
// is tested, and the length then counts only the bytes before a stop. The
// buffer therefore always keeps 16 bytes of room beyond its length here.
template <class Stops>
inline const char* out_until(OutCursor& out, const char* s) {
#if defined(TOVELMARK_SCAN_IN_BOUNDS)
  const char* end = s + std::strlen(s) + 1;
#endif
  for (;;) {
    out.room(16);
    char* dst = out.data + out.length;
#if defined(__SSE2__)
#if defined(TOVELMARK_SCAN_IN_BOUNDS)
    const bool whole_block = end - s >= 16;
#else
    // A block that stays inside one page can be read even when the text ends
    // within it; one that crosses into the next page is done byte by byte.
    const bool whole_block = (reinterpret_cast<uintptr_t>(s) & 4095) <= 4096 - 16;
#endif
    if (whole_block) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(Stops::block(v)));
      if (mask) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        out.length += k;
        return s + k;
      }
      out.length += 16;
      s += 16;
      continue;
    }
#endif
    // Byte by byte, never past the stop (the NUL is one).
    for (unsigned i = 0; i < 16; ++i) {
      const char c = s[i];
      if (kStopTable<Stops>.stop[static_cast<unsigned char>(c)]) {
        out.length += i;
        return s + i;
      }
      dst[i] = c;
    }
    out.length += 16;
    s += 16;
  }
}

// Every heading id given out during one render_html call, in an open
// addressing table keyed by the id text, so a page with many headings stays
// linear and naming a heading costs no heap call of its own (the table grows
// by doubling). An entry also remembers, for a slug, the last counter tried,
// so a slug repeated n times costs n lookups instead of n * n / 2.
struct HeadingIds {
  struct Entry {
    const char* key;  // arena bytes; null for an empty slot
    uint32_t length;
    uint32_t next_suffix;
    size_t hash;
    bool taken;        // given out as an id
    bool has_counter;  // used as a slug; next_suffix is valid
  };
  std::vector<Entry> slots;
  size_t used = 0;
  TextBuf plain;  // plain text of the heading being named
  TextBuf slug;   // its slug, then the candidate id
  HeadingIds();
  ~HeadingIds();
  HeadingIds(const HeadingIds&) = delete;
  HeadingIds& operator=(const HeadingIds&) = delete;
  // Every key is hashed once per heading, by the caller.
  static size_t hash_of(std::string_view key);
  // The entry for `key`, or null.
  Entry* find(std::string_view key, size_t hash);
  // The entry for `key`, made with `stable` (bytes that outlive the table)
  // as its key when there is none yet.
  Entry* insert(std::string_view key, size_t hash, const char* stable);
};

// The link map by name, for one render_html call. The lookup tries the
// map's pairs in order, so a document with many links and a large map would
// compare every link with every pair; after a few lookups the map is indexed
// once instead (the first pair of a name wins, as in the lookup).
struct LinkIndex {
  struct Slot {
    uint32_t hash;
    int32_t pair;  // index into the map plus one; 0 for an empty slot
  };
  std::vector<Slot> slots;
  uint32_t lookups = 0;
  // As config_find_link.
  int find(const Config* config, const char* target, const char** out_address);
};

// What one render may spend on template and module calls. The depth limit
// alone does not bound the work: a template that calls its argument four
// times, nested a dozen deep, asks for millions of expansions. Real pages stay
// far below these figures; past either, every further call is refused.
constexpr uint64_t kExpansionCallLimit = 100000;
constexpr uint64_t kExpansionByteLimit = uint64_t{64} << 20;

// The template files of one render, by name: where the lookup led and what
// the file held, found and read once however often the template is called.
// A template without parameters expands to the same text at every call, so
// it is also parsed once and its document shared (renderers never change a
// document). Kept for one render only: a template edited between two renders
// (two requests to the server) shows in the second.
struct TemplateCache {
  struct Entry {
    int32_t status = 0;  // 1 read, 0 not found, -1 unreadable
    int32_t html = 0;
    const char* path = nullptr;
    std::string text;         // up to the file's first NUL byte
    bool nul = false;         // the file goes on after a NUL byte
    bool parameters = false;  // holds "{{{"
    // The shared expansion of a template without parameters, once made.
    const char* source = nullptr;
    DocContext* child = nullptr;
    Document* document = nullptr;
    uint32_t strict = 0;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const Config* config = nullptr;
  Arena* arena = nullptr;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries;
  // The entry for `name`, looked up and read on the first call; null when
  // the context is not the one the cache was made for.
  Entry* find(const DocContext* ctx, const char* name);
};

struct ExpansionBudget {
  uint64_t calls_left = kExpansionCallLimit;
  uint64_t bytes_left = kExpansionByteLimit;
  TemplateCache* templates = nullptr;  // null: every call reads its file
};

struct HtmlRenderState {
  DocContext* ctx;
  int32_t depth;
  HeadingIds* heading_ids;
  LinkIndex* links;  // null: every link goes through config_find_link
  ExpansionBudget* budget;
};

void render_block(HtmlRenderState* state, const Block* block, TextBuf* out);
void render_inline(HtmlRenderState* state, const Inline* node, TextBuf* out);
void render_expansion(HtmlRenderState* state, const ExpansionResult* result, TextBuf* out, bool block_placement);

// Appends the text a heading's id is made from.
void heading_plain_text(const Inline* first, TextBuf* out);
// Appends the slug of `text` (without the "section" fallback).
void heading_slug(const char* text, size_t length, TextBuf* out);
// The page-unique id of a heading, an arena string.
const char* heading_id(HtmlRenderState* state, const Block* heading);

void write_meta(TextBuf* out, const char* attribute, const char* name, const char* content);
// The complete page is the head, the fragment and the tail. Nothing the head
// shows can change while the fragment is rendered (the page title is set
// before), so render_html writes the head first and the fragment straight
// after it, with no copy of the fragment.
void write_page_head(DocContext* ctx, const Document* doc, TextBuf* out);
void write_page_tail(TextBuf* out);

// Temporary buffers for quotes and table cells, reused for the whole
// rendering pass; nested quotes take the next buffer down the stack.
struct MdScratch {
  std::deque<TextBuf> buffers;
  size_t used = 0;
  MdScratch() = default;
  ~MdScratch();
  MdScratch(const MdScratch&) = delete;
  MdScratch& operator=(const MdScratch&) = delete;
  TextBuf* acquire();  // an empty buffer
  void release() { --used; }
};

struct MdRenderState {
  DocContext* ctx;
  int32_t depth;
  MdScratch* scratch;
  ExpansionBudget* budget;
};

void md_render_blocks(MdRenderState* state, const Block* first, TextBuf* out);
void md_render_inline(MdRenderState* state, const Inline* node, TextBuf* out);
// `indent`: the column of the list's markers.
void md_render_list(MdRenderState* state, const Block* list, TextBuf* out, int indent);
void md_escape_text(TextBuf* out, const char* text);
void md_block_gap(TextBuf* out);
// The length of Markdown output without its final line feeds and spaces
// (which the next block's gap or the end of the output takes off).
uint64_t md_content_end(const TextBuf* out);

// Shared by both renderers.

// Settings with the built-in defaults when a context carries no configuration.
int32_t render_template_depth(const DocContext* ctx);
// A module call is refused once the nesting of expanded results goes past
// what template calls alone can reach, so a module whose output calls itself
// cannot recurse without end.
bool module_depth_exceeded(const DocContext* ctx, int32_t depth);
void report_module_depth(DocContext* ctx, const char* name, uint32_t line, uint32_t col);
// `kind`: "template" or "module".
void report_expansion_limit(DocContext* ctx, const char* kind, const char* name, uint32_t line, uint32_t col);
// The one template or module call a paragraph consists of (text nodes of
// white space aside), or null.
const Inline* single_call_of(const Inline* first);
void report_template_depth(DocContext* ctx, const Inline* call);
// A template or module call tried at the given nesting depth: expanded into
// *result, failed (reported; for a paragraph's single call the paragraph is
// then rendered as usual and its inline pass tries the call again), or a
// template call refused as too deep (reported; the call's source stands for
// it). Both renderers take every call, in a paragraph of its own or inline,
// through here.
// A call refused by the budget fails like any other failed call.
enum SingleCallOutcome { SINGLE_CALL_EXPANDED, SINGLE_CALL_FAILED, SINGLE_CALL_TOO_DEEP };
SingleCallOutcome expand_single_call(DocContext* ctx, int32_t depth, ExpansionBudget* budget, const Inline* call,
                                     ExpansionResult* result);
// A module block run under the depth limit and the budget; 0 when it failed
// (reported).
int run_module_block_within(DocContext* ctx, int32_t depth, ExpansionBudget* budget, const Block* block,
                            ExpansionResult* result);
// expand_template and run_module drawing on a budget (null: none).
int expand_template_within(DocContext* ctx, const Inline* call, ExpansionBudget* budget, ExpansionResult* result);
int run_module_within(DocContext* ctx, const char* name, const char* match, const char* text, const ArgList* args,
                      uint32_t line, uint32_t col, ExpansionBudget* budget, ExpansionResult* result);
// The text of an HTML or text result placed in running text: its final line
// feeds are not part of it (a file or a reply ends its last line).
const char* inline_result_text(DocContext* ctx, const char* text);
// The page title rule shared by both renderers: the document's title, else
// the configured site title.
void set_page_title(DocContext* ctx, const Document* doc);

}  // namespace tovelmark
