// Pieces shared by the tag reader and the block filter: character classes,
// the element and attribute lists, attribute cleaning and the memo searches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sanitize/sanitize.h"

namespace tovelmark {

// HTML white space: unlike ascii_is_space, no vertical tab.
inline bool html_is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// Characters of element names after the first letter.
inline bool html_is_name_char(unsigned char c) { return ascii_is_alnum(c) || c == '-'; }

std::string_view html_trim(std::string_view s);

bool tag_allowed(std::string_view name);
bool is_void_element(std::string_view name);
bool removes_content(std::string_view name);
bool is_block_element(std::string_view name);
bool attribute_allowed(std::string_view element, std::string_view attribute);

enum AttrResult { ATTR_REJECTED, ATTR_ACCEPTED, ATTR_BOOLEAN };

// Cleans one attribute of an allowed element. On ATTR_ACCEPTED `*cleaned`
// holds the value to write (unescaped); it may point into `raw` or `scratch`.
AttrResult clean_attribute_value(std::string_view element, std::string_view attribute, std::string_view raw,
                                 std::string& scratch, std::string_view* cleaned);
bool clean_url(std::string_view value, bool allow_mailto, std::string& scratch, std::string_view* cleaned);
bool clean_style(std::string_view value, std::string& out);
bool css_value_dangerous(std::string_view value);

// Bytes to skip after a dropped start tag of `name` (lower case) so that the
// element's content and its matching end tag go too; all of it when unmatched.
size_t skip_element_content(const char* text, size_t n, std::string_view name);

// Slots of TagScanMemo::failed_from, one per kind of forward search.
enum TagSearch : int {
  SEARCH_COMMENT_END = 0,  // "-->"
  SEARCH_CDATA_END,        // "]]>"
  SEARCH_DECLARATION_END,  // ">"
  SEARCH_PI_END,           // "?>"
  SEARCH_DOUBLE_QUOTE,     // "\""
  SEARCH_SINGLE_QUOTE,     // "'"
  SEARCH_KINDS
};
static_assert(SEARCH_KINDS <= int(sizeof(TagScanMemo::failed_from) / sizeof(TagScanMemo::failed_from[0])));

// First occurrence of `needle` in [from, end), or null. With a memo, a search
// that already failed from an earlier point fails at once, and a search from
// before that point only looks at starts up to it.
const char* memo_search(TagScanMemo* memo, TagSearch kind, const char* from, const char* end, std::string_view needle);

}  // namespace tovelmark
