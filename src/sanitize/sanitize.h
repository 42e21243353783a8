// The raw-HTML sanitizer: the only way HTML from a document reaches a page.
// It lets a fixed set of harmless elements, attributes, URLs and styles
// through, normalised, and removes or escapes everything else.
#pragma once

#include <cstddef>

#include "foundation/foundation.h"

namespace tovelmark {

enum HtmlBlockKind : int {
  HTML_BLOCK_OTHER = 0,
  HTML_BLOCK_PRE = 1,
  HTML_BLOCK_COMMENT = 2,
  HTML_BLOCK_SINGLE_LINE = 3,
};

enum TagOutcome : int {
  TAG_NOT_A_TAG = 0,
  TAG_WRITTEN = 1,
  TAG_DROPPED = 2,
  TAG_SKIPPED = 3,
};

enum TagShape : int {
  TAG_OPENING = 1,
  TAG_CLOSING = 2,
  TAG_STANDALONE = 3,
};

// 1 when the line (length bytes) opens a raw HTML block; *kind tells how far
// the block runs. `name` receives the lower-cased element name.
int html_block_start(const char* line, size_t length, char* name, size_t name_size, HtmlBlockKind* kind);

// The filtered text of an HTML block, as an arena string.
char* sanitize_html_block(Arena& arena, const char* text, size_t length);

// Remembers, for one text, which of read_inline_tag's forward searches (for
// "-->", "]]>", "?>", ">", a closing quote …) already ran to the end of the
// text without success, so a caller that reads many tags from the same text
// never scans the same tail twice. Zero-initialise one per text; every call
// that passes it should use the same end of text (text + n): a call with
// another end clears it and starts afresh.
struct TagScanMemo {
  const char* end;
  const char* failed_from[8];  // per search: a search starting here or later fails
};

// Reads one tag at text[0] == '<' with n bytes available. On TAG_WRITTEN the
// cleaned tag is appended to `out`. `consumed` is the number of source bytes
// of a written, dropped or skipped construct. `memo` may be null.
TagOutcome read_inline_tag(const char* text, size_t n, TextBuf* out, size_t* consumed, TagShape* shape, char* name,
                           size_t name_size, bool* self_closing, TagScanMemo* memo = nullptr);

}  // namespace tovelmark
