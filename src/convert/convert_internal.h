// Output side shared by the two converters: the escaping text writer, block
// separation, and the guards that keep converted text from being read back
// as markup by the document parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/foundation.h"

namespace tovelmark {

// A converter's output buffer. `lt_open` is set while the last byte is a
// literal "<" from the text: if a letter, "/", "!" or "?" follows, the parser
// would take it for an HTML tag, so that "<" is then wrapped in a protected
// region before the next byte goes in.
struct ConvOut {
  TextBuf buf;
  bool lt_open;
};

void conv_init(ConvOut* out);
void conv_free(ConvOut* out);

// Markup and text that needs no escaping.
void conv_raw(ConvOut* out, const char* bytes, size_t n);
inline void conv_raw(ConvOut* out, const char* s) { conv_raw(out, s, std::strlen(s)); }
void conv_char(ConvOut* out, char c);

// Text: a backslash goes before "\", "{", "|" and "}". With `guard_lt`, a
// "<" that would open a tag is protected.
void conv_text(ConvOut* out, const char* bytes, size_t n, bool guard_lt);

// Removes trailing spaces and line feeds; then, unless the output is empty,
// writes one blank line.
void conv_block_separate(ConvOut* out);
// Removes trailing bytes that are in `set` (a NUL-terminated list).
void conv_trim_end(ConvOut* out, const char* set);

// The line that starts at `start` is paragraph text. When, after blanks, it
// begins with "::" (or with "@" and a letter when `at_sign` is set) the parser
// would read a block marker or a directive there; its first character is
// wrapped in a protected region so that the line stays text.
void conv_protect_line_start(ConvOut* out, size_t start, bool at_sign);

// Trailing line feeds and spaces removed, exactly one line feed added, the
// result copied into the arena. The buffer is freed.
char* conv_finish(Arena& arena, ConvOut* out);

// The three address prefixes written as {url:...}, case ignored.
bool conv_is_url_address(const char* p, size_t n);

}  // namespace tovelmark

namespace tovelmark {

// What the HTML converter knows about an element name.
enum HtmlTag : uint8_t {
  TAG_OTHER = 0,
  TAG_H1,
  TAG_H2,
  TAG_H3,
  TAG_H4,
  TAG_H5,
  TAG_H6,
  TAG_P,
  TAG_UL,
  TAG_OL,
  TAG_LI,
  TAG_BLOCKQUOTE,
  TAG_PRE,
  TAG_HR,
  TAG_TABLE,
  TAG_THEAD,
  TAG_TBODY,
  TAG_TFOOT,
  TAG_TR,
  TAG_TD,
  TAG_TH,
  TAG_CAPTION,
  TAG_DL,
  TAG_DT,
  TAG_DD,
  TAG_DIV,
  TAG_BR,
  TAG_IMG,
  TAG_A,
  TAG_CODE,
  TAG_SCRIPT,
  TAG_STYLE,
  TAG_B,
  TAG_I,
  TAG_U,
  TAG_S,
  TAG_SUB,
  TAG_SUP,
  TAG_MARK,
  TAG_SMALL,
  TAG_HEAD,
};

enum HtmlTagFlags : uint8_t {
  HTML_VOID = 1,     // never opened
  HTML_BLOCK = 2,    // handled at block level
  HTML_DROPPED = 4,  // nothing of it is written
};

struct HtmlTagInfo {
  const char* name;  // the canonical lower-case name
  uint8_t tag;       // HtmlTag
  uint8_t flags;     // HtmlTagFlags
};

// The entry for a lower-case name, or null for a name the converter does
// not know (such elements are transparent).
const HtmlTagInfo* html_tag_info(const char* name, size_t n);

}  // namespace tovelmark

namespace tovelmark {

// One named character reference of HTML (entities.cc, generated).
struct NamedReference {
  const char* name;   // without "&" and ";"
  const char* value;  // UTF-8
  uint8_t legacy;     // also read without the ";" in HTML
};
extern const NamedReference kNamedReferences[];
extern const size_t kNamedReferenceCount;

// Where a reference stands, which decides the forms that count: Markdown
// takes only complete references ("&name;", "&#N;", "&#xH;"); HTML text also
// takes the legacy names and numbers without ";", as a browser does, and an
// attribute value takes a legacy name without ";" only when no letter, digit
// or "=" follows.
enum ReferenceContext { REF_MARKDOWN, REF_HTML_TEXT, REF_HTML_ATTRIBUTE };

// The reference that starts at p[0] == '&': appends its text to `out` and
// returns the number of bytes it spans, or 0 when there is none (the "&" is
// then text).
size_t conv_decode_reference(const char* p, size_t n, ReferenceContext where, TextBuf* out);
// Appends `p` with every reference decoded; returns whether one was.
bool conv_decode_references(const char* p, size_t n, ReferenceContext where, TextBuf* out);

}  // namespace tovelmark
