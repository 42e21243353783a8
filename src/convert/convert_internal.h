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
  // Set while a function's label is written ("{url:a|label}"): braces and
  // bars there would end or split the construct.
  int in_label;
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

// A code block, exactly as written and inert: "::code" ... "::end", or, when
// a line of the code would end that block early, a raw <pre> block with the
// code escaped (the block runs to "</pre>", which escaped code never holds).
// Starts with block separation; ends with a line feed.
void conv_code_block(ConvOut* out, const char* lang, size_t lang_n, const char* code, size_t n);

// HTML that passes through as HTML: an "::html" block, which the sanitizer
// judges when the page is rendered; a line "::end" in it is written with its
// first colon as a character reference. Starts with block separation.
void conv_html_block(ConvOut* out, const char* html, size_t n);

// Inline code, exactly as written and inert: "{code}" ... "{/code}", with
// line breaks as spaces (a code line must not begin a block). Code holding
// "{/code}" is split where it would close; in a label, code holding a
// brace, a bar or a backslash is a raw <code> element around escaped text.
void conv_code_span(ConvOut* out, const char* code, size_t n);

// Links and images that keep working when the page is served: web and mail
// addresses as "{url:", addresses within the site ("/", "#", "?") as
// "{link:", and relative or other addresses as raw <a> and <img> tags, which
// the sanitizer accepts and the language's functions do not.
enum LinkForm { LINK_URL, LINK_INTERNAL, LINK_RAW };
// Writes the opening part; the label follows, then conv_link_close.
LinkForm conv_link_open(ConvOut* out, const char* href, size_t n);
void conv_link_close(ConvOut* out, LinkForm form);
void conv_image(ConvOut* out, const char* src, size_t n, const char* alt, size_t alt_n);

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

// One named character reference of HTML (entities.cc, generated). The
// table holds no pointers, so it stays as the file has it.
struct NamedReference {
  uint16_t name;   // offset in kNamedReferenceNames; without "&" and ";"
  char value[7];   // UTF-8, NUL-terminated
  uint8_t legacy;  // also read without the ";" in HTML
};
extern const char kNamedReferenceNames[];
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
// Text that is not UTF-8 (older pages in Latin-1 or Windows-1252, which is
// what HTML assumes then): every byte that is not part of a well-formed
// UTF-8 sequence is read as Windows-1252. Returns `text` itself when it is
// UTF-8 already, else an arena copy; *length is updated.
const char* conv_utf8(Arena& arena, const char* text, size_t* length);

// Appends `p` with every reference decoded; returns whether one was.
bool conv_decode_references(const char* p, size_t n, ReferenceContext where, TextBuf* out);

}  // namespace tovelmark
