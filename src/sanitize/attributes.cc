// Which elements and attributes pass, and how attribute values, URLs and
// inline styles are checked and normalised.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sanitize/sanitize_internal.h"

namespace tovelmark {

namespace {

using std::string_view_literals::operator""sv;

// Names here are lower case because lookups compare bytes exactly and the tag reader lower-cases
// what it reads. Order does not matter: the words go into a hash table, unlike the style
// properties further down, which must stay sorted. An element that should also open a raw HTML
// block needs an entry in kBlockElements too.
constexpr std::array kAllowedElements = {
    "a"sv,     "abbr"sv,  "b"sv,        "bdi"sv,    "blockquote"sv, "br"sv,      "caption"sv, "cite"sv,
    "code"sv,  "col"sv,   "colgroup"sv, "data"sv,   "dd"sv,         "del"sv,     "details"sv, "dfn"sv,
    "div"sv,   "dl"sv,    "dt"sv,       "em"sv,     "figcaption"sv, "figure"sv,  "h1"sv,      "h2"sv,
    "h3"sv,    "h4"sv,    "h5"sv,       "h6"sv,     "hr"sv,         "i"sv,       "img"sv,     "ins"sv,
    "kbd"sv,   "li"sv,    "mark"sv,     "ol"sv,     "p"sv,          "pre"sv,     "q"sv,       "s"sv,
    "samp"sv,  "small"sv, "span"sv,     "strong"sv, "sub"sv,        "summary"sv, "sup"sv,     "table"sv,
    "tbody"sv, "td"sv,    "tfoot"sv,    "th"sv,     "thead"sv,      "time"sv,    "tr"sv,      "u"sv,
    "ul"sv,    "var"sv,
};
static_assert(kAllowedElements.size() == 58);

constexpr std::array kVoidElements = {"br"sv, "col"sv, "hr"sv, "img"sv};

// None of these is in kAllowedElements, so their tags are dropped; being listed here makes
// sanitize_html_block drop the text inside them as well. An element found in neither list loses
// only its tags and keeps its text.
constexpr std::array kContentRemoving = {
    "audio"sv,  "button"sv, "canvas"sv, "form"sv,  "iframe"sv, "math"sv,     "noscript"sv, "object"sv,
    "option"sv, "script"sv, "select"sv, "style"sv, "svg"sv,    "template"sv, "textarea"sv, "video"sv,
};
static_assert(kContentRemoving.size() == 16);

constexpr std::array kBlockElements = {
    "blockquote"sv, "caption"sv,    "col"sv,    "colgroup"sv, "dd"sv,    "details"sv, "div"sv,     "dl"sv,
    "dt"sv,         "figcaption"sv, "figure"sv, "h1"sv,       "h2"sv,    "h3"sv,      "h4"sv,      "h5"sv,
    "h6"sv,         "hr"sv,         "li"sv,     "ol"sv,       "p"sv,     "pre"sv,     "summary"sv, "table"sv,
    "tbody"sv,      "td"sv,         "tfoot"sv,  "th"sv,       "thead"sv, "tr"sv,      "ul"sv,
};
static_assert(kBlockElements.size() == 31);

// Being listed here passes only the name. clean_attribute_value still checks the value, and a name
// that has no branch of its own there is handled as free text.
constexpr std::array kGlobalAttributes = {
    "aria-controls"sv, "aria-describedby"sv,
    "aria-expanded"sv, "aria-hidden"sv,
    "aria-label"sv,    "aria-labelledby"sv,
    "aria-level"sv,    "class"sv,
    "dir"sv,           "id"sv,
    "lang"sv,          "role"sv,
    "style"sv,         "title"sv,
};

// Element-specific attributes. Each element named here gets a number (its
// place in kAttributeElements) that the attribute table refers to.
constexpr std::array kAttributeElements = {"a"sv,       "blockquote"sv, "q"sv,  "col"sv, "colgroup"sv, "data"sv,
                                           "details"sv, "img"sv,        "ol"sv, "td"sv,  "th"sv,       "time"sv};
struct ElementAttribute {
  std::string_view element;
  std::string_view attribute;
};
// Each element used here must also stand in kAttributeElements. make_attribute_table looks up its
// number there and adds nothing when there is none, so the attribute would stay rejected without a
// compile error.
constexpr ElementAttribute kElementAttributes[] = {
    {"a", "href"},     {"blockquote", "cite"}, {"q", "cite"},   {"col", "span"},   {"colgroup", "span"},
    {"data", "value"}, {"details", "open"},    {"img", "alt"},  {"img", "height"}, {"img", "src"},
    {"img", "width"},  {"ol", "start"},        {"ol", "type"},  {"td", "align"},   {"td", "colspan"},
    {"td", "rowspan"}, {"td", "scope"},        {"th", "align"}, {"th", "colspan"}, {"th", "rowspan"},
    {"th", "scope"},   {"time", "datetime"},
};

constexpr std::array kCssProperties = {
    "background"sv,   "background-color"sv,
    "border"sv,       "border-collapse"sv,
    "border-color"sv, "border-style"sv,
    "border-width"sv, "clear"sv,
    "color"sv,        "float"sv,
    "font-size"sv,    "font-style"sv,
    "font-weight"sv,  "line-height"sv,
    "margin"sv,       "max-width"sv,
    "min-width"sv,    "padding"sv,
    "text-align"sv,   "vertical-align"sv,
    "white-space"sv,  "width"sv,
};
static_assert(kCssProperties.size() == 22);

// Sorted: looked up by binary search.
static_assert(std::is_sorted(kCssProperties.begin(), kCssProperties.end()));

// Binary search, so the list must be in ascending order; the assertion above guarantees that for
// kCssProperties, the one list searched this way.
template <size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::binary_search(list.begin(), list.end(), word);
}

// Element and attribute names are looked up on every tag, so the lists are
// folded into small open-addressing tables at compile time.
enum : unsigned {
  ELEMENT_ALLOWED = 1,
  ELEMENT_VOID = 2,
  ELEMENT_REMOVES_CONTENT = 4,
  ELEMENT_BLOCK = 8,
  // Example: "img" is eighth in kAttributeElements, so its flags are 1 | 2 | (8 << 8) = 2051. The
  // attribute side uses the same number as a bit position in an unsigned, so with 32-bit flags the
  // numbers must stay below 32.
  ELEMENT_GROUP_SHIFT = 8,  // above: 1 + place in kAttributeElements, or 0
  ATTRIBUTE_GLOBAL = 1,     // attribute flags: bit 1 + place = allowed on that element
};

// Unsigned arithmetic wraps by definition, so overflow is harmless here. The cast keeps the hash
// the same whether plain char is signed or not.
constexpr uint32_t name_hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

template <size_t Size>
struct WordTable {
  // With a power of two, "& (Size - 1)" does the work of a modulo and also wraps the probe from
  // the last slot back to the first.
  static_assert((Size & (Size - 1)) == 0);
  // An empty view marks a free slot, so the empty string can never be stored as a word, and
  // looking it up gives 0.
  std::string_view words[Size]{};
  unsigned flags[Size]{};

  // Adding a word that is already there merges the flags into its slot, which is how one element
  // collects bits from several lists. At least one slot must stay free: probing in find stops only
  // at a match or a free slot, so a full table would loop forever on an unknown word.
  constexpr void add(std::string_view w, unsigned f) {
    size_t i = name_hash(w) & (Size - 1);
    while (!words[i].empty() && words[i] != w) i = (i + 1) & (Size - 1);
    words[i] = w;
    flags[i] |= f;
  }
  // Returns 0 for unknown words, which reads as "no flag set" in the callers below. Nothing is
  // ever removed from a table, so the first free slot proves that the word is absent.
  unsigned find(std::string_view w) const {
    for (size_t i = name_hash(w) & (Size - 1); !words[i].empty(); i = (i + 1) & (Size - 1)) {
      if (words[i] == w) return flags[i];
    }
    return 0;
  }
};

constexpr WordTable<256> make_element_table() {
  WordTable<256> t;
  for (std::string_view w : kAllowedElements) t.add(w, ELEMENT_ALLOWED);
  for (std::string_view w : kVoidElements) t.add(w, ELEMENT_VOID);
  for (std::string_view w : kContentRemoving) t.add(w, ELEMENT_REMOVES_CONTENT);
  for (std::string_view w : kBlockElements) t.add(w, ELEMENT_BLOCK);
  // Numbers start at 1 so that 0 can mean an element without attributes of its own. Because add
  // merges with OR, an element must appear only once in kAttributeElements: numbers 1 and 2 on the
  // same word would read as 3.
  for (unsigned i = 0; i < kAttributeElements.size(); ++i) t.add(kAttributeElements[i], (i + 1) << ELEMENT_GROUP_SHIFT);
  return t;
}
constexpr WordTable<256> kElementTable = make_element_table();

constexpr WordTable<64> make_attribute_table() {
  WordTable<64> t;
  for (std::string_view w : kGlobalAttributes) t.add(w, ATTRIBUTE_GLOBAL);
  for (const ElementAttribute& ea : kElementAttributes) {
    for (unsigned i = 0; i < kAttributeElements.size(); ++i) {
      // An attribute shared by several elements collects one bit for each. "cite" belongs to
      // blockquote (number 2) and q (number 3), so it ends up with 4 | 8 = 12.
      if (kAttributeElements[i] == ea.element) t.add(ea.attribute, 1u << (i + 1));
    }
  }
  return t;
}
constexpr WordTable<64> kAttributeTable = make_attribute_table();

bool all_of(std::string_view s, bool (*ok)(unsigned char)) {
  for (unsigned char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

// Checks the number of digits, not the numeric value, so no conversion can overflow. Callers pass
// a minimum of 1, which also rejects the empty string.
bool is_digits(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && all_of(s, [](unsigned char c) { return ascii_is_digit(c); });
}

// The comparison is exact: case counts, and surrounding white space makes it fail.
bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// One pass of character-reference decoding; false when nothing was replaced.
bool decode_once(std::string_view in, std::string& out) {
  // Without "&" there can be no reference, so the buffer work is skipped. Whenever the result is
  // false, `out` keeps its old content, and callers must go on using their input.
  if (in.find('&') == std::string_view::npos) return false;
  TextBuf buf;
  textbuf_init(&buf);
  bool replaced = html_decode_entities(in.data(), in.size(), &buf);
  if (replaced) out.assign(buf.data, buf.length);
  textbuf_free(&buf);
  return replaced;
}

// Only `s` is lower-cased, so `prefix` must already be in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_to_lower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

// Splits at "-" and wants segments of one to eight letters or digits that start with a letter:
// "en-US" gives "en" and "US" and passes, while "en--US" fails on its empty middle segment. After
// the last segment `start` becomes size + 1, which ends the loop.
bool valid_lang(std::string_view s) {
  if (s.empty() || s.back() == '-') return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dash = s.find('-', start);
    if (dash == std::string_view::npos) dash = s.size();
    std::string_view segment = s.substr(start, dash - start);
    if (segment.empty() || segment.size() > 8 || !ascii_is_alpha(static_cast<unsigned char>(segment[0]))) return false;
    if (!all_of(segment, [](unsigned char c) { return ascii_is_alnum(c); })) return false;
    start = dash + 1;
  }
  return true;
}

// Inner spaces are allowed, so a list of several roles passes. The first character must be a
// letter, so a leading space is rejected.
bool valid_role(std::string_view s) {
  if (s.empty() || s.size() > 64 || !ascii_is_alpha(static_cast<unsigned char>(s[0]))) return false;
  return all_of(s, [](unsigned char c) { return ascii_is_alnum(c) || c == ' ' || c == '-'; });
}

}  // namespace

// Returns a view into the same bytes and copies nothing, so the result lives only as long as the
// caller's storage.
std::string_view html_trim(std::string_view s) {
  while (!s.empty() && html_is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && html_is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool tag_allowed(std::string_view name) { return kElementTable.find(name) & ELEMENT_ALLOWED; }
bool is_void_element(std::string_view name) { return kElementTable.find(name) & ELEMENT_VOID; }
bool removes_content(std::string_view name) { return kElementTable.find(name) & ELEMENT_REMOVES_CONTENT; }
bool is_block_element(std::string_view name) { return kElementTable.find(name) & ELEMENT_BLOCK; }

// Both names must be lower case. Example: "src" carries bit 1 << 8 = 256. On "img" (number 8) that
// bit matches; on "a" (number 1) the test is 256 & 2 = 0 and the attribute is refused.
bool attribute_allowed(std::string_view element, std::string_view attribute) {
  const unsigned element_flags = kElementTable.find(element);
  if (!(element_flags & ELEMENT_ALLOWED)) return false;
  const unsigned attribute_flags = kAttributeTable.find(attribute);
  if (attribute_flags & ATTRIBUTE_GLOBAL) return true;
  const unsigned group = element_flags >> ELEMENT_GROUP_SHIFT;
  return group != 0 && (attribute_flags & (1u << group)) != 0;
}

bool css_value_dangerous(std::string_view value) {
  if (value.find_first_of("<>{}") != std::string_view::npos) return true;
  if (starts_with_nocase(value, "javascript:") || starts_with_nocase(value, "expression") ||
      starts_with_nocase(value, "behavior") || starts_with_nocase(value, "@import")) {
    return true;
  }
  // Looks for "url" in any letter case at every position, then allows white space before the
  // parenthesis, so "red URL (x)" is caught. The bound is written as an addition because size() -
  // 3 would wrap around for values shorter than three bytes.
  for (size_t i = 0; i + 3 <= value.size(); ++i) {
    if (!starts_with_nocase(value.substr(i), "url")) continue;
    size_t j = i + 3;
    while (j < value.size() && html_is_space(static_cast<unsigned char>(value[j]))) ++j;
    if (j < value.size() && value[j] == '(') return true;
  }
  return false;
}

// Declarations are judged one by one and the failing ones left out, so one bad entry does not cost
// the others. " Color : red ; position:fixed; width:50%" becomes "color:red;width:50%", since
// position is not in the property list. Returns false when nothing is left. `value` must not point
// into `out`, which is cleared first.
bool clean_style(std::string_view value, std::string& out) {
  out.clear();
  size_t start = 0;
  while (start <= value.size()) {
    size_t semi = value.find(';', start);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view piece = html_trim(value.substr(start, semi - start));
    start = semi + 1;
    size_t colon = piece.find(':');
    if (piece.empty() || colon == std::string_view::npos) continue;
    std::string_view property_raw = html_trim(piece.substr(0, colon));
    // The limit keeps the name inside property_buf. It loses nothing, because the listed
    // properties are all shorter than that.
    if (property_raw.empty() || property_raw.size() > 31) continue;
    char property_buf[32];
    for (size_t i = 0; i < property_raw.size(); ++i) {
      property_buf[i] = static_cast<char>(ascii_to_lower(static_cast<unsigned char>(property_raw[i])));
    }
    std::string_view property(property_buf, property_raw.size());
    if (!in_list(kCssProperties, property)) continue;
    std::string_view css = html_trim(piece.substr(colon + 1));
    if (css.empty() || css_value_dangerous(css)) continue;
    // The permitted characters leave out quotes, colon, backslash and "!", so "red !important"
    // drops its whole declaration. Parentheses and commas stay possible for values such as "rgb(1,
    // 2, 3)".
    bool ok = all_of(css, [](unsigned char c) {
      return ascii_is_alnum(c) || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == '%' || c == '(' ||
             c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/';
    });
    if (!ok) continue;
    if (!out.empty()) out += ';';
    out.append(property);
    out += ':';
    out.append(css);
  }
  return !out.empty();
}

bool clean_url(std::string_view value, bool allow_mailto, std::string& scratch, std::string_view* cleaned) {
  // Up to three further decoding passes, so that doubly and triply encoded
  // schemes are seen for what they are.
  std::string decoded;
  // Each pass reads from `decoded` through `v` and writes to `next`, so source and target never
  // overlap. The swap changes what `decoded` holds, which is why `v` has to be set again after it.
  std::string next;
  std::string_view v = value;
  for (int pass = 0; pass < 3; ++pass) {
    if (!decode_once(v, next)) break;
    decoded.swap(next);
    v = decoded;
  }
  std::string stripped;
  bool has_control = false;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F) {
      has_control = true;
      break;
    }
  }
  // Control characters are taken out before the scheme is read, and after decoding, since a
  // reference can produce one. "java&#9;script:x" first becomes "java", a tab and "script:x", then
  // "javascript:x", and is refused.
  if (has_control) {
    stripped.reserve(v.size());
    for (unsigned char c : v) {
      if (c >= 0x20 && c != 0x7F) stripped += static_cast<char>(c);
    }
    v = stripped;
  }
  v = html_trim(v);
  if (v.empty()) return false;
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  // Two leading slashes name another host without naming a scheme. Browsers treat a backslash like
  // a slash here, so "/\host" is refused as well, while "/path" passes.
  if (v.size() >= 2 && slash(v[0]) && slash(v[1])) return false;
  if (ascii_is_alpha(static_cast<unsigned char>(v[0]))) {
    size_t i = 1;
    while (i < v.size()) {
      unsigned char c = static_cast<unsigned char>(v[i]);
      if (!(ascii_is_alnum(c) || c == '+' || c == '-' || c == '.')) break;
      ++i;
    }
    // Only a colon that directly follows scheme characters makes a scheme. In "a/b:c" the scan
    // stops at the slash, so the value counts as relative and is accepted, as are "page.html" and
    // "#top".
    if (i < v.size() && v[i] == ':') {
      char scheme[16];
      // A longer scheme is cut to 15 characters. The accepted ones have at most six, so a cut name
      // cannot match by accident.
      size_t len = i < 15 ? i : 15;
      for (size_t k = 0; k < len; ++k) scheme[k] = static_cast<char>(ascii_to_lower(static_cast<unsigned char>(v[k])));
      std::string_view s(scheme, len);
      bool ok = s == "http" || s == "https" || (allow_mailto && s == "mailto");
      if (!ok) return false;
    }
  }
  // `v` may point into `decoded` or `stripped`, which die with this call. Only a view into the
  // caller's own `value` may be returned directly; anything else is copied to `scratch`.
  if (v.data() >= value.data() && v.data() + v.size() <= value.data() + value.size()) {
    *cleaned = v;
  } else {
    scratch.assign(v.data(), v.size());
    *cleaned = scratch;
  }
  return true;
}

AttrResult clean_attribute_value(std::string_view element, std::string_view attribute, std::string_view raw,
                                 std::string& scratch, std::string_view* cleaned) {
  // The name is tested before any value work. The branches below rely on it: they mostly test the
  // attribute alone, because a wrong pairing such as "src" on "a" has already been refused.
  if (!attribute_allowed(element, attribute)) return ATTR_REJECTED;
  // The value is ignored: the tag reader writes the bare name, whatever the source gave.
  if (attribute == "open" && element == "details") return ATTR_BOOLEAN;

  std::string decoded;
  std::string_view v = raw;
  if (decode_once(raw, decoded)) v = decoded;

  // Values that are checked and then written as they are (or trimmed) are
  // copied into scratch at the end, since `decoded` is local.
  auto within = [](std::string_view part, std::string_view whole) {
    return !part.empty() && part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
  };
  auto accept = [&](std::string_view result) {
    // A view into `raw` or `scratch` outlives this call and can be handed on as it is. For
    // `scratch` this also avoids assigning the string from its own bytes, which happens when
    // clean_url has already stored its result there.
    if (within(result, raw) || within(result, scratch)) {
      *cleaned = result;
    } else {
      scratch.assign(result.data(), result.size());
      *cleaned = scratch;
    }
    return ATTR_ACCEPTED;
  };

  if (attribute == "href" || attribute == "cite") {
    // clean_url gets `v`, which may be the local `decoded`, so its answer can point there; accept
    // then copies it out.
    return clean_url(v, true, scratch, cleaned) ? accept(*cleaned) : ATTR_REJECTED;
  }
  if (attribute == "src") {
    return clean_url(v, false, scratch, cleaned) ? accept(*cleaned) : ATTR_REJECTED;
  }
  if (attribute == "style") {
    std::string kept;
    if (!clean_style(v, kept)) return ATTR_REJECTED;
    scratch.swap(kept);
    *cleaned = scratch;
    return ATTR_ACCEPTED;
  }
  // `t` is used where outer white space is forgiven and trimmed. Branches that test `v` want the
  // exact word, so "left" with a space before it is refused for align.
  std::string_view t = html_trim(v);
  if (attribute == "class") {
    bool ok = !t.empty() &&
              all_of(t, [](unsigned char c) { return ascii_is_alnum(c) || c == '-' || c == '_' || html_is_space(c); });
    return ok ? accept(t) : ATTR_REJECTED;
  }
  if (attribute == "id") {
    bool ok = !t.empty() && t.size() <= 64 &&
              all_of(t, [](unsigned char c) { return ascii_is_alnum(c) || c == '-' || c == '_'; });
    return ok ? accept(t) : ATTR_REJECTED;
  }
  if (attribute == "width" || attribute == "height") {
    std::string_view digits = t;
    // The percent sign is removed only for the check, and accept(t) keeps it: "100%" is written as
    // "100%". A lone "%" leaves no digits and fails.
    if (!digits.empty() && digits.back() == '%') digits.remove_suffix(1);
    return is_digits(digits, 1, 5) ? accept(t) : ATTR_REJECTED;
  }
  if (attribute == "colspan" || attribute == "rowspan" || attribute == "span") {
    // Zero is refused in every spelling, so "0" and "000" fail, while "010" passes and is written
    // unchanged.
    bool ok = is_digits(t, 1, 3) && t.find_first_not_of('0') != std::string_view::npos;
    return ok ? accept(t) : ATTR_REJECTED;
  }
  if (attribute == "scope") return one_of(v, {"row", "col", "rowgroup", "colgroup"}) ? accept(v) : ATTR_REJECTED;
  if (attribute == "align") return one_of(v, {"left", "center", "right", "justify"}) ? accept(v) : ATTR_REJECTED;
  if (attribute == "dir") return one_of(v, {"ltr", "rtl", "auto"}) ? accept(v) : ATTR_REJECTED;
  if (attribute == "start") {
    std::string_view digits = t;
    // One leading minus is allowed, but it needs at least one digit after it.
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    return is_digits(digits, 1, 6) ? accept(t) : ATTR_REJECTED;
  }
  if (attribute == "type") return one_of(v, {"1", "a", "A", "i", "I"}) ? accept(v) : ATTR_REJECTED;
  if (attribute == "lang") return valid_lang(v) ? accept(v) : ATTR_REJECTED;
  if (attribute == "datetime") {
    // Only the characters are checked, not whether they form a real date or time.
    bool ok = !t.empty() && t.size() <= 64 && all_of(t, [](unsigned char c) {
      return ascii_is_digit(c) || c == ' ' || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
    });
    return ok ? accept(t) : ATTR_REJECTED;
  }
  if (attribute == "role") return valid_role(v) ? accept(v) : ATTR_REJECTED;

  // title, aria-*, value, alt: free text without control characters.
  bool has_control = false;
  for (unsigned char c : v) has_control |= c < 0x20 || c == 0x7F;
  if (has_control) {
    // The copy is made before `decoded` changes, since `v` may point into it. Control characters
    // turn into spaces instead of vanishing, so words on two lines do not run together. The swap
    // then moves the text to a string that outlives this block.
    std::string text(v);
    for (char& c : text) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) c = ' ';
    }
    decoded.swap(text);
    v = decoded;
  }
  // Trimmed again, because `v` may have moved and the earlier `t` may point to bytes that are
  // gone. Text over 512 bytes is rejected whole instead of being cut.
  t = html_trim(v);
  if (t.empty() || t.size() > 512) return ATTR_REJECTED;
  return accept(t);
}

}  // namespace tovelmark
