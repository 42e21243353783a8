// The tag reader: one comment, declaration, processing instruction, CDATA
// section, end tag or start tag, cleaned or classified.
//
// Cost: the searches for "-->", "]]>", "?>", ">" and closing quotes go
// through memo_search, so a caller reading every "<" of a text never rescans
// a tail where one of them already failed. A start tag's attribute list needs
// no memo: a scan can only run past a later "<" inside one of its quoted
// values, and two scans that overlap are then never both outside quotes nor
// both inside the same kind of quote at one position, so at most three scans
// cover any byte.
#include <cstring>
#include <string>
#include <string_view>

#include "sanitize/sanitize_internal.h"

namespace tovelmark {

namespace {

constexpr size_t kMaxAttributeName = 32;  // names this long or longer end the tag
constexpr int kRememberedAttributes = 32;

// `needle` must not be empty. memchr looks only at positions where the whole needle still fits:
// with 10 bytes and a needle of 3, that is the first 8. This keeps memcmp inside the range.
const char* find_bytes(const char* from, const char* limit, std::string_view needle) {
  const size_t m = needle.size();
  while (limit - from >= static_cast<ptrdiff_t>(m)) {
    const void* hit = std::memchr(from, needle[0], static_cast<size_t>(limit - from) - m + 1);
    if (!hit) return nullptr;
    const char* h = static_cast<const char*>(hit);
    if (std::memcmp(h + 1, needle.data() + 1, m - 1) == 0) return h;
    from = h + 1;
  }
  return nullptr;
}

bool is_attribute_start(unsigned char c) { return ascii_is_alpha(c) || c == ':'; }
bool is_attribute_char(unsigned char c) { return ascii_is_alnum(c) || c == '_' || c == ':' || c == '.' || c == '-'; }
// Stopping at a quote, "<", "=" or a backtick makes the whole tag fail, since none of them can
// begin the next attribute.
bool ends_unquoted_value(unsigned char c) {
  return html_is_space(c) || c == '"' || c == '\'' || c == '<' || c == '=' || c == '>' || c == '`';
}

const char* skip_space(const char* p, const char* end) {
  while (p < end && html_is_space(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Reads an element name starting at a letter into `name` (lower-cased). The
// length, or 0 when it does not fit the buffer.
size_t read_element_name(const char* p, const char* end, char* name, size_t name_size) {
  size_t len = 0;
  while (p + len < end && html_is_name_char(static_cast<unsigned char>(p[len]))) {
    // Keeps one byte for the closing NUL, so a 64-byte buffer takes names of up to 63 characters.
    if (len + 1 >= name_size) {
      name[0] = '\0';
      return 0;
    }
    name[len] = static_cast<char>(ascii_to_lower(static_cast<unsigned char>(p[len])));
    ++len;
  }
  name[len] = '\0';
  return len;
}

// Outputs of one read, with sinks for the ones the caller left out.
struct TagResult {
  TextBuf* out;
  size_t* consumed;
  TagShape* shape;
  char* name;
  size_t name_size;
  bool* self_closing;
};

// Attribute names written so far for one tag; repeats are left out.
struct WrittenNames {
  // Names arrive lower-cased and at most 31 characters long, as read_start_tag gives up on longer
  // ones, so they are stored uncut and compared in full.
  char names[kRememberedAttributes][kMaxAttributeName];
  int count = 0;

  bool contains(std::string_view n) const {
    for (int i = 0; i < count; ++i) {
      if (n == names[i]) return true;
    }
    return false;
  }
  void add(std::string_view n) {
    if (count == kRememberedAttributes) return;
    size_t len = n.size() < kMaxAttributeName - 1 ? n.size() : kMaxAttributeName - 1;
    std::memcpy(names[count], n.data(), len);
    names[count][len] = '\0';
    ++count;
  }
};

// Reading text[2] relies on the n < 3 check in read_inline_tag. Only white space may follow the
// name: "</DIV >" is written as "</div>", but "</p x>" is not a tag. `consumed` and `shape` are
// set before the element is judged, so that a dropped end tag reports them too.
TagOutcome read_end_tag(const char* text, const char* end, const TagResult& r) {
  const char* p = text + 2;
  if (!ascii_is_alpha(static_cast<unsigned char>(*p))) return TAG_NOT_A_TAG;
  size_t len = read_element_name(p, end, r.name, r.name_size);
  if (len == 0) return TAG_NOT_A_TAG;
  p = skip_space(p + len, end);
  if (p == end || *p != '>') {
    r.name[0] = '\0';
    return TAG_NOT_A_TAG;
  }
  *r.consumed = static_cast<size_t>(p + 1 - text);
  *r.shape = TAG_CLOSING;
  std::string_view element(r.name, len);
  // Void elements have no end tag, so "</br>" is dropped although "br" is allowed.
  if (!tag_allowed(element) || is_void_element(element)) return TAG_DROPPED;
  textbuf_append(r.out, "</", 2);
  textbuf_append(r.out, r.name, len);
  textbuf_putc(r.out, '>');
  return TAG_WRITTEN;
}

// Appends the cleaned tag while still reading it, and takes everything back if the syntax turns
// out wrong. Tags of elements that are not allowed are read just as far, without output, so that
// the caller learns where they end.
TagOutcome read_start_tag(const char* text, const char* end, const TagResult& r, TagScanMemo* memo) {
  size_t len = read_element_name(text + 1, end, r.name, r.name_size);
  if (len == 0) return TAG_NOT_A_TAG;
  std::string_view element(r.name, len);
  const bool allowed = tag_allowed(element);
  TextBuf* out = r.out;
  const uint64_t mark = out->length;
  auto fail = [&]() {
    // The comparison also protects `data`, which may be null when nothing has been written. It
    // covers elements that are not allowed, which append nothing.
    if (out->length != mark) {
      out->length = mark;
      out->data[mark] = '\0';
    }
    r.name[0] = '\0';
    return TAG_NOT_A_TAG;
  };
  if (allowed) {
    textbuf_putc(out, '<');
    textbuf_append(out, r.name, len);
  }

  WrittenNames written;
  std::string scratch;
  bool href_written = false;
  bool closed_by_slash = false;
  const char* p = text + 1 + len;
  for (;;) {
    p = skip_space(p, end);
    if (p == end) return fail();
    if (*p == '>') {
      ++p;
      break;
    }
    // The slash counts only directly before ">". In "<br / >" it is neither an end nor an
    // attribute start, so the tag fails.
    if (*p == '/' && p + 1 < end && p[1] == '>') {
      p += 2;
      closed_by_slash = true;
      break;
    }
    if (!is_attribute_start(static_cast<unsigned char>(*p))) return fail();
    const char* attr = p++;
    while (p < end && is_attribute_char(static_cast<unsigned char>(*p))) {
      if (static_cast<size_t>(p - attr) + 1 >= kMaxAttributeName) return fail();
      ++p;
    }
    const size_t attr_len = static_cast<size_t>(p - attr);
    p = skip_space(p, end);
    std::string_view value;
    if (p < end && *p == '=') {
      p = skip_space(p + 1, end);
      if (p == end) return fail();
      // Inside quotes ">" and "<" are plain value characters, so a quoted ">" does not end the
      // tag. A missing closing quote makes the whole construct text.
      if (*p == '"' || *p == '\'') {
        const bool dq = *p == '"';
        const char* close =
            memo_search(memo, dq ? SEARCH_DOUBLE_QUOTE : SEARCH_SINGLE_QUOTE, p + 1, end, dq ? "\"" : "'");
        if (!close) return fail();
        value = std::string_view(p + 1, static_cast<size_t>(close - p - 1));
        p = close + 1;
      } else {
        const char* v = p;
        while (p < end && !ends_unquoted_value(static_cast<unsigned char>(*p))) ++p;
        value = std::string_view(v, static_cast<size_t>(p - v));
      }
    }
    // Skips the checks but not the reading, because `p` must still reach the end of the tag.
    if (!allowed) continue;

    char lower[kMaxAttributeName];
    for (size_t i = 0; i < attr_len; ++i)
      lower[i] = static_cast<char>(ascii_to_lower(static_cast<unsigned char>(attr[i])));
    std::string_view attribute(lower, attr_len);
    // Of several accepted values the first one stays. Names are added only after acceptance, so in
    // href="javascript:x" href="/y" the first is rejected and the second is written.
    if (written.contains(attribute)) continue;
    std::string_view cleaned;
    AttrResult result = clean_attribute_value(element, attribute, value, scratch, &cleaned);
    if (result == ATTR_REJECTED) continue;
    textbuf_putc(out, ' ');
    textbuf_append(out, lower, attr_len);
    if (result == ATTR_ACCEPTED) {
      textbuf_append(out, "=\"", 2);
      // The cleaned value is unescaped and may contain a quote, so it must be escaped here. It may
      // also point into `scratch`, which the next attribute can overwrite, so it is written out at
      // once.
      html_escape(out, cleaned.data(), cleaned.size());
      textbuf_putc(out, '"');
    }
    written.add(attribute);
    if (attribute == "href") href_written = true;
  }

  *r.consumed = static_cast<size_t>(p - text);
  *r.self_closing = closed_by_slash;
  if (!allowed) {
    *r.shape = closed_by_slash ? TAG_STANDALONE : TAG_OPENING;
    return TAG_DROPPED;
  }
  // "rel" is not in the attribute table, so the source cannot have supplied one and this never
  // makes a duplicate. The same holds for "loading" on images.
  if (href_written && element == "a") textbuf_puts(out, " rel=\"noopener nofollow\"");
  if (element == "img") textbuf_puts(out, " loading=\"lazy\"");
  textbuf_putc(out, '>');
  const bool is_void = is_void_element(element);
  // "<br>" and "<br/>" both come out as "<br>", while "<div/>" becomes "<div></div>". Both forms
  // are reported as standalone, so the block filter does not put them on its stack.
  if (is_void || closed_by_slash) {
    *r.shape = TAG_STANDALONE;
    if (!is_void) {
      // A self-closing tag of an element that needs an end tag is completed here.
      textbuf_append(out, "</", 2);
      textbuf_append(out, r.name, len);
      textbuf_putc(out, '>');
    }
  } else {
    *r.shape = TAG_OPENING;
  }
  return TAG_WRITTEN;
}

// A null `found` means that the construct is never closed. `consumed` then stays 0 and the caller
// decides what to do with the "<".
TagOutcome skipped_through(const char* text, const char* found, size_t needle_len, const TagResult& r) {
  if (!found) return TAG_NOT_A_TAG;
  *r.consumed = static_cast<size_t>(found + needle_len - text);
  return TAG_SKIPPED;
}

}  // namespace

// failed_from[kind] holds the lowest start known to fail up to `end`. From there on the answer is
// null without a scan, and a failed search from further left moves the mark down to its own start.
const char* memo_search(TagScanMemo* memo, TagSearch kind, const char* from, const char* end, std::string_view needle) {
  const char* limit = end;
  if (memo) {
    const char* failed = memo->failed_from[kind];
    if (failed) {
      if (from >= failed) return nullptr;
      // Nothing starts at or after `failed`: only starts below it can match.
      const char* bound = failed + needle.size() - 1;
      // Example: if "-->" failed from offset 20, the bound is 22. A match starting at 19 covers 19
      // to 21 and is still found, while one starting at 20 would not fit.
      if (bound < limit) limit = bound;
    }
  }
  const char* hit = find_bytes(from, limit, needle);
  if (!hit && memo) memo->failed_from[kind] = from;
  return hit;
}

TagOutcome read_inline_tag(const char* text, size_t n, TextBuf* out, size_t* consumed, TagShape* shape, char* name,
                           size_t name_size, bool* self_closing, TagScanMemo* memo) {
  size_t consumed_sink;
  TagShape shape_sink;
  bool self_closing_sink;
  char name_sink[64];
  ScopedTextBuf out_sink;
  if (!name) {
    name = name_sink;
    name_size = sizeof name_sink;
  }
  // From here on the helpers can write through these pointers without null checks. The defaults
  // set below are what a caller sees when the result is TAG_NOT_A_TAG.
  TagResult r{out ? out : &out_sink.buf,
              consumed ? consumed : &consumed_sink,
              shape ? shape : &shape_sink,
              name,
              name_size,
              self_closing ? self_closing : &self_closing_sink};
  *r.consumed = 0;
  *r.shape = TAG_STANDALONE;
  *r.self_closing = false;
  if (name_size > 0) name[0] = '\0';
  // The shortest tag, such as "<b>", has three bytes. This check also makes it valid to read
  // text[1] and text[2] below.
  if (!text || n < 3 || text[0] != '<' || name_size == 0) return TAG_NOT_A_TAG;

  const char* end = text + n;
  // The remembered failures hold only for one end of text, so a different end must clear them.
  if (memo && memo->end != end) {
    *memo = TagScanMemo{};
    memo->end = end;
  }
  TagOutcome outcome = TAG_NOT_A_TAG;
  const unsigned char c1 = static_cast<unsigned char>(text[1]);
  const unsigned char c2 = static_cast<unsigned char>(text[2]);
  if (c1 == '!') {
    if (n >= 4 && c2 == '-' && text[3] == '-') {
      // The search starts behind the opening "<!--", so the dashes of "<!-->" cannot serve as the
      // closing ones too.
      outcome = skipped_through(text, memo_search(memo, SEARCH_COMMENT_END, text + 4, end, "-->"), 3, r);
    } else if (n >= 9 && c2 == '[' && text_ncompare_nocase(text + 3, "CDATA[", 6) == 0) {
      outcome = skipped_through(text, memo_search(memo, SEARCH_CDATA_END, text + 9, end, "]]>"), 3, r);
    } else if (ascii_is_alpha(c2)) {
      outcome = skipped_through(text, memo_search(memo, SEARCH_DECLARATION_END, text + 2, end, ">"), 1, r);
    }
  } else if (c1 == '?') {
    outcome = skipped_through(text, memo_search(memo, SEARCH_PI_END, text + 2, end, "?>"), 2, r);
  } else if (c1 == '/') {
    outcome = read_end_tag(text, end, r);
  } else if (ascii_is_alpha(c1)) {
    outcome = read_start_tag(text, end, r, memo);
  }
  return outcome;
}

// Counts nested elements of the same name, starting at 1 for the tag already consumed. For "svg",
// the text "a<svg></svg>b</svg>c" goes to depth 2, back to 1, and returns 19, leaving "c". Other
// tags are passed over without being checked.
size_t skip_element_content(const char* text, size_t n, std::string_view name) {
  const char* end = text + n;
  const char* p = text;
  size_t depth = 1;
  while (p < end) {
    const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    if (!lt) break;
    p = lt + 1;
    const char* q = p;
    const bool closing = q < end && *q == '/';
    if (closing) ++q;
    const char* start = q;
    while (q < end && html_is_name_char(static_cast<unsigned char>(*q)) && q - start < 64) ++q;
    const size_t len = static_cast<size_t>(q - start);
    // On a mismatch `p` is already just past this "<", so the search goes on with the next one.
    if (len != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < len && same; ++i)
      same = ascii_to_lower(static_cast<unsigned char>(start[i])) == static_cast<unsigned char>(name[i]);
    if (!same) continue;
    q = skip_space(q, end);
    if (closing) {
      // Like read_end_tag, accepts only white space between the name and ">".
      if (q == end || *q != '>') continue;
      if (depth == 1) return static_cast<size_t>(q + 1 - text);
      --depth;
      p = q + 1;
    } else if (!(q + 1 < end && q[0] == '/' && q[1] == '>')) {
      ++depth;
    }
  }
  // No matching end tag was found, so the rest of the text counts as content.
  return n;
}

}  // namespace tovelmark
