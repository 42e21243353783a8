// Converters from Markdown and from HTML into the markup language. Both are
// best effort and never fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/foundation.h"

namespace tovelmark {

// Converted source as an arena string; empty input gives "\n".
char* md_to_source(Arena& arena, const char* text, size_t length);
char* html_to_source(Arena& arena, const char* text, size_t length);

enum HtmlNodeKind : int {
  HTML_ELEMENT = 0,
  HTML_TEXT = 1,
};

struct HtmlAttr {
  const char* name;   // lower case
  const char* value;  // decoded; "" when written without a value
  HtmlAttr* next;
};

struct HtmlNode {
  int kind;
  uint8_t tag;       // elements: HtmlTag of the name, TAG_OTHER when unknown
  uint8_t flags;     // elements: HtmlTagFlags of the name
  const char* text;  // text nodes: decoded text
  const char* name;  // elements: lower-case tag name; "#root" for the root
  HtmlAttr* attributes;
  HtmlNode* first_child;
  HtmlNode* next_sibling;
  HtmlNode* last_child;  // for appending
};

// The forgiving tokenizer: the root element of the tree, never null.
HtmlNode* html_parse(Arena& arena, const char* text, size_t length);

}  // namespace tovelmark
