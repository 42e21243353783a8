// The forgiving HTML tokenizer: builds a small element tree from any input,
// never fails, and keeps at most 256 elements open.
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "convert/convert.h"
#include "convert/convert_internal.h"

namespace tovelmark {

namespace {

constexpr HtmlTagInfo kTags[] = {
    // Block elements.
    {"html", TAG_OTHER, HTML_BLOCK},
    {"body", TAG_OTHER, HTML_BLOCK},
    {"div", TAG_DIV, HTML_BLOCK},
    {"section", TAG_OTHER, HTML_BLOCK},
    {"article", TAG_OTHER, HTML_BLOCK},
    {"main", TAG_OTHER, HTML_BLOCK},
    {"header", TAG_OTHER, HTML_BLOCK},
    {"footer", TAG_OTHER, HTML_BLOCK},
    {"nav", TAG_OTHER, HTML_BLOCK},
    {"aside", TAG_OTHER, HTML_BLOCK},
    {"p", TAG_P, HTML_BLOCK},
    {"h1", TAG_H1, HTML_BLOCK},
    {"h2", TAG_H2, HTML_BLOCK},
    {"h3", TAG_H3, HTML_BLOCK},
    {"h4", TAG_H4, HTML_BLOCK},
    {"h5", TAG_H5, HTML_BLOCK},
    {"h6", TAG_H6, HTML_BLOCK},
    {"ul", TAG_UL, HTML_BLOCK},
    {"ol", TAG_OL, HTML_BLOCK},
    {"blockquote", TAG_BLOCKQUOTE, HTML_BLOCK},
    {"pre", TAG_PRE, HTML_BLOCK},
    {"hr", TAG_HR, HTML_BLOCK | HTML_VOID},
    {"table", TAG_TABLE, HTML_BLOCK},
    {"thead", TAG_THEAD, HTML_BLOCK},
    {"tbody", TAG_TBODY, HTML_BLOCK},
    {"tfoot", TAG_TFOOT, HTML_BLOCK},
    {"tr", TAG_TR, HTML_BLOCK},
    {"td", TAG_TD, HTML_BLOCK},
    {"th", TAG_TH, HTML_BLOCK},
    {"dl", TAG_DL, HTML_BLOCK},
    {"dt", TAG_DT, HTML_BLOCK},
    {"dd", TAG_DD, HTML_BLOCK},
    {"figure", TAG_OTHER, HTML_BLOCK},
    {"figcaption", TAG_OTHER, HTML_BLOCK},
    {"form", TAG_OTHER, HTML_BLOCK},
    {"fieldset", TAG_OTHER, HTML_BLOCK},
    {"address", TAG_OTHER, HTML_BLOCK},
    {"details", TAG_OTHER, HTML_BLOCK},
    {"summary", TAG_OTHER, HTML_BLOCK},
    {"head", TAG_HEAD, HTML_BLOCK | HTML_DROPPED},
    {"title", TAG_OTHER, HTML_BLOCK | HTML_DROPPED},
    {"meta", TAG_OTHER, HTML_BLOCK | HTML_DROPPED | HTML_VOID},
    {"link", TAG_OTHER, HTML_BLOCK | HTML_DROPPED | HTML_VOID},
    {"script", TAG_SCRIPT, HTML_BLOCK | HTML_DROPPED},
    {"style", TAG_STYLE, HTML_BLOCK | HTML_DROPPED},
    {"li", TAG_LI, HTML_BLOCK},
    // Other void elements.
    {"area", TAG_OTHER, HTML_VOID},
    {"base", TAG_OTHER, HTML_VOID},
    {"br", TAG_BR, HTML_VOID},
    {"col", TAG_OTHER, HTML_VOID},
    {"embed", TAG_OTHER, HTML_VOID},
    {"img", TAG_IMG, HTML_VOID},
    {"input", TAG_OTHER, HTML_VOID},
    {"param", TAG_OTHER, HTML_VOID},
    {"source", TAG_OTHER, HTML_VOID},
    {"track", TAG_OTHER, HTML_VOID},
    {"wbr", TAG_OTHER, HTML_VOID},
    // Inline elements with a form of their own.
    {"a", TAG_A, 0},
    {"b", TAG_B, 0},
    {"strong", TAG_B, 0},
    {"i", TAG_I, 0},
    {"em", TAG_I, 0},
    {"u", TAG_U, 0},
    {"s", TAG_S, 0},
    {"del", TAG_S, 0},
    {"strike", TAG_S, 0},
    {"sub", TAG_SUB, 0},
    {"sup", TAG_SUP, 0},
    {"mark", TAG_MARK, 0},
    {"small", TAG_SMALL, 0},
    {"code", TAG_CODE, 0},
    {"caption", TAG_CAPTION, 0},
    // Controls, embedded objects and what a page keeps in reserve: not part
    // of the text, and the sanitizer would remove them with their content.
    {"button", TAG_OTHER, HTML_DROPPED},
    {"select", TAG_OTHER, HTML_DROPPED},
    {"textarea", TAG_OTHER, HTML_DROPPED},
    {"template", TAG_OTHER, HTML_DROPPED},
    {"noscript", TAG_OTHER, HTML_DROPPED},
    {"svg", TAG_OTHER, HTML_DROPPED},
    {"math", TAG_OTHER, HTML_DROPPED},
    {"canvas", TAG_OTHER, HTML_DROPPED},
    {"iframe", TAG_OTHER, HTML_DROPPED},
    {"object", TAG_OTHER, HTML_DROPPED},
    {"video", TAG_OTHER, HTML_DROPPED},
    {"audio", TAG_OTHER, HTML_DROPPED},
};

struct TagIndex {
  std::unordered_map<std::string_view, const HtmlTagInfo*> by_name;
  TagIndex() {
    for (const HtmlTagInfo& info : kTags) by_name.emplace(info.name, &info);
  }
};

bool is_name_char(unsigned char c) { return ascii_is_alnum(c) || c == '-' || c == ':' || c == '_'; }

// The open elements. A small table of counts by name hash lets an end tag
// that closes nothing be ignored without walking the whole stack.
constexpr int kStackSize = 256;
constexpr uint32_t kOpenBuckets = 1024;

struct Open {
  HtmlNode* node;
  uint32_t hash;
  uint8_t tag;    // HtmlTag
  uint8_t flags;  // HtmlTagFlags
};

constexpr uint32_t name_hash(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
  return h;
}

struct Parser {
  Arena& arena;
  const char* text;
  size_t n;
  Open stack[kStackSize];
  int top;
  uint16_t open_count[kOpenBuckets];
  TextBuf scratch;  // decoding
  char name_buf[64];

  explicit Parser(Arena& a) : arena(a) {}
};

void append_child(HtmlNode* parent, HtmlNode* node) {
  if (parent->last_child) {
    parent->last_child->next_sibling = node;
  } else {
    parent->first_child = node;
  }
  parent->last_child = node;
}

// Decoded text, as an arena string.
const char* decode(Parser& ps, const char* p, size_t n, size_t* out_len, ReferenceContext where) {
  if (!std::memchr(p, '&', n)) {
    *out_len = n;
    return arena_strndup(ps.arena, p, n);
  }
  ps.scratch.length = 0;
  conv_decode_references(p, n, where, &ps.scratch);
  *out_len = ps.scratch.length;
  return arena_strndup(ps.arena, ps.scratch.data ? ps.scratch.data : "", ps.scratch.length);
}

void add_text(Parser& ps, const char* p, size_t n) {
  size_t len;
  const char* decoded = decode(ps, p, n, &len, REF_HTML_TEXT);
  if (len == 0) return;
  HtmlNode* node = arena_new<HtmlNode>(ps.arena);
  node->kind = HTML_TEXT;
  node->text = decoded;
  append_child(ps.stack[ps.top].node, node);
}

// Reads a tag name at `i`; returns the position after it. `name` gets the
// lower-case name: the table's own string for known names, else an arena copy;
// `info` gets the table entry, or null.
size_t read_name(Parser& ps, size_t i, const char** name, size_t* len, uint32_t* hash, const HtmlTagInfo** info) {
  size_t start = i;
  while (i < ps.n && is_name_char(static_cast<unsigned char>(ps.text[i]))) ++i;
  size_t n = i - start;
  char* lower = n < sizeof ps.name_buf ? ps.name_buf : static_cast<char*>(arena_alloc(ps.arena, n + 1));
  for (size_t k = 0; k < n; ++k)
    lower[k] = static_cast<char>(ascii_to_lower(static_cast<unsigned char>(ps.text[start + k])));
  lower[n] = '\0';
  *info = html_tag_info(lower, n);
  if (*info) {
    *name = (*info)->name;
  } else {
    *name = lower == ps.name_buf ? arena_strndup(ps.arena, lower, n) : lower;
  }
  *len = n;
  *hash = name_hash(*name, n);
  return i;
}

size_t find_bytes(const char* text, size_t n, size_t from, const char* what, size_t k) {
  if (k > n || from > n - k) return n;
  // The standard search rather than memmem, which not every C library has.
  size_t hit = std::string_view(text, n).find(std::string_view(what, k), from);
  return hit == std::string_view::npos ? n : hit;
}

size_t find_byte(const char* text, size_t n, size_t from, char c) {
  if (from >= n) return n;
  const void* hit = std::memchr(text + from, c, n - from);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text) : n;
}

// Position of the next "</name" (case ignored) at or after `from`, or n.
size_t find_end_tag(const Parser& ps, size_t from, const char* name, size_t len) {
  size_t i = from;
  while (true) {
    i = find_byte(ps.text, ps.n, i, '<');
    if (i + 2 + len > ps.n) return ps.n;
    if (ps.text[i + 1] == '/') {
      size_t k = 0;
      while (k < len &&
             ascii_to_lower(static_cast<unsigned char>(ps.text[i + 2 + k])) == static_cast<unsigned char>(name[k]))
        ++k;
      if (k == len) return i;
    }
    ++i;
  }
}

void pop_to(Parser& ps, int index) {
  while (ps.top >= index) {
    ps.open_count[ps.stack[ps.top].hash % kOpenBuckets] -= 1;
    --ps.top;
  }
}

void close_element(Parser& ps, const char* name, size_t len, uint32_t hash) {
  if (len == 0 || ps.open_count[hash % kOpenBuckets] == 0) return;
  for (int k = ps.top; k >= 1; --k) {
    if (ps.stack[k].hash == hash && std::strcmp(ps.stack[k].node->name, name) == 0) {
      pop_to(ps, k);
      return;
    }
  }
}

// Start tags that end an open element of their kind, as a browser does
// ("<li>a<li>b" gives two items, "<p>a<p>b" two paragraphs). Without this,
// pages that leave these elements unclosed nest one level deeper for every
// item, and their later text falls past the nesting limit.
bool ends_open(uint8_t tag, uint8_t open_tag) {
  switch (tag) {
    case TAG_P:
      return open_tag == TAG_P;
    case TAG_LI:
      return open_tag == TAG_LI;
    case TAG_DT:
    case TAG_DD:
      return open_tag == TAG_DT || open_tag == TAG_DD;
    case TAG_TR:
      return open_tag == TAG_TR;
    case TAG_TD:
    case TAG_TH:
      return open_tag == TAG_TD || open_tag == TAG_TH;
    default:
      return false;
  }
}

// Whether the search for such an element goes on past an open `e`.
bool search_passes(uint8_t tag, const Open& e) {
  switch (tag) {
    case TAG_P:
      return !(e.flags & HTML_BLOCK);
    case TAG_LI:
    case TAG_DT:
    case TAG_DD:
      return !(e.flags & HTML_BLOCK) || e.tag == TAG_P || e.tag == TAG_DIV;
    case TAG_TR:
      return e.tag != TAG_TABLE && e.tag != TAG_THEAD && e.tag != TAG_TBODY && e.tag != TAG_TFOOT;
    default:  // td, th
      return e.tag != TAG_TR && e.tag != TAG_TABLE && e.tag != TAG_THEAD && e.tag != TAG_TBODY && e.tag != TAG_TFOOT;
  }
}

// Whether an element named `name` may be open: the counts by name hash say
// "no" for certain, which spares a walk down the stack.
bool may_be_open(const Parser& ps, const char* name) {
  return ps.open_count[name_hash(name, std::strlen(name)) % kOpenBuckets] != 0;
}

void close_implied(Parser& ps, uint8_t tag) {
  if (!ends_open(tag, tag)) return;
  bool candidate = false;
  switch (tag) {
    case TAG_P:
      candidate = may_be_open(ps, "p");
      break;
    case TAG_LI:
      candidate = may_be_open(ps, "li");
      break;
    case TAG_TR:
      candidate = may_be_open(ps, "tr");
      break;
    case TAG_DT:
    case TAG_DD:
      candidate = may_be_open(ps, "dt") || may_be_open(ps, "dd");
      break;
    default:
      candidate = may_be_open(ps, "td") || may_be_open(ps, "th");
      break;
  }
  if (!candidate) return;
  for (int k = ps.top; k >= 1; --k) {
    if (ends_open(tag, ps.stack[k].tag)) {
      pop_to(ps, k);
      return;
    }
    if (!search_passes(tag, ps.stack[k])) return;
  }
}

// The end tag of head may be left out, and the body start tag too: as in a
// browser, the first element that cannot stand in a head ends an open head.
// Without this, such a page is all head, and nothing of it is written.
void close_head(Parser& ps, const char* name, uint8_t flags) {
  constexpr uint32_t head_hash = name_hash("head", 4);
  if (ps.open_count[head_hash % kOpenBuckets] == 0) return;
  if (flags & HTML_DROPPED) return;  // head, title, meta, link, script, style
  if (std::strcmp(name, "base") == 0 || std::strcmp(name, "noscript") == 0 || std::strcmp(name, "template") == 0)
    return;
  for (int k = ps.top; k >= 1; --k) {
    if (ps.stack[k].tag == TAG_HEAD) {
      pop_to(ps, k);
      return;
    }
  }
}

// Reads the attributes of a start tag from `i`; returns the position after
// the tag. `self_closing` is set for "/>".
size_t read_attributes(Parser& ps, HtmlNode* element, size_t i, bool* self_closing) {
  const char* t = ps.text;
  size_t n = ps.n;
  HtmlAttr* tail = nullptr;
  *self_closing = false;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (ascii_is_space(c)) {
      ++i;
      continue;
    }
    if (c == '>') return i + 1;
    if (c == '/' && i + 1 < n && t[i + 1] == '>') {
      *self_closing = true;
      return i + 2;
    }
    if (c == '/' || c == '=') {  // cannot start a name
      ++i;
      continue;
    }
    size_t start = i;
    while (i < n && !ascii_is_space(static_cast<unsigned char>(t[i])) && t[i] != '=' && t[i] != '>' && t[i] != '/') ++i;
    char* name = arena_strndup(ps.arena, t + start, i - start);
    for (char* p = name; *p; ++p) *p = static_cast<char>(ascii_to_lower(static_cast<unsigned char>(*p)));
    while (i < n && ascii_is_space(static_cast<unsigned char>(t[i]))) ++i;
    const char* value = "";
    if (i < n && t[i] == '=') {
      ++i;
      while (i < n && ascii_is_space(static_cast<unsigned char>(t[i]))) ++i;
      size_t vstart, vend;
      if (i < n && (t[i] == '"' || t[i] == '\'')) {
        vstart = i + 1;
        vend = find_byte(t, n, vstart, t[i]);
        i = vend < n ? vend + 1 : n;
      } else {
        vstart = i;
        while (i < n && !ascii_is_space(static_cast<unsigned char>(t[i])) && t[i] != '>') ++i;
        vend = i;
      }
      size_t len;
      value = decode(ps, t + vstart, vend - vstart, &len, REF_HTML_ATTRIBUTE);
    }
    HtmlAttr* attr = arena_new<HtmlAttr>(ps.arena);
    attr->name = name;
    attr->value = value;
    if (tail) {
      tail->next = attr;
    } else {
      element->attributes = attr;
    }
    tail = attr;
  }
  return n;
}

}  // namespace

HtmlNode* html_parse(Arena& arena, const char* text, size_t length) {
  Parser ps(arena);
  ps.text = text;
  ps.n = length;
  HtmlNode* root = arena_new<HtmlNode>(arena);
  root->kind = HTML_ELEMENT;
  root->name = "#root";
  ps.stack[0] = {root, 0, TAG_OTHER, 0};
  ps.top = 0;
  std::memset(ps.open_count, 0, sizeof ps.open_count);
  textbuf_init(&ps.scratch);

  const char* t = text;
  size_t n = length;
  size_t p = 0;
  while (p < n) {
    size_t lt = find_byte(t, n, p, '<');
    if (lt > p) add_text(ps, t + p, lt - p);
    if (lt >= n) break;
    p = lt;
    if (p + 3 < n && std::memcmp(t + p, "<!--", 4) == 0) {
      size_t end = find_bytes(t, n, p + 4, "-->", 3);
      if (end >= n) break;  // an unterminated comment ends the document
      p = end + 3;
      continue;
    }
    if (p + 1 < n && (t[p + 1] == '!' || t[p + 1] == '?')) {
      size_t end = find_byte(t, n, p + 2, '>');
      if (end >= n) break;
      p = end + 1;
      continue;
    }
    if (p + 1 < n && t[p + 1] == '/') {
      size_t i = p + 2;
      while (i < n && ascii_is_space(static_cast<unsigned char>(t[i]))) ++i;
      const char* name;
      size_t len;
      uint32_t hash;
      const HtmlTagInfo* info;
      i = read_name(ps, i, &name, &len, &hash, &info);
      size_t end = find_byte(t, n, i, '>');
      p = end < n ? end + 1 : n;
      close_element(ps, name, len, hash);
      continue;
    }
    if (p + 1 < n && ascii_is_alpha(static_cast<unsigned char>(t[p + 1]))) {
      const char* name;
      size_t len;
      uint32_t hash;
      const HtmlTagInfo* info;
      size_t i = read_name(ps, p + 1, &name, &len, &hash, &info);
      uint8_t tag = info ? info->tag : static_cast<uint8_t>(TAG_OTHER);
      uint8_t flags = info ? info->flags : 0;
      HtmlNode* element = arena_new<HtmlNode>(arena);
      element->kind = HTML_ELEMENT;
      element->tag = tag;
      element->flags = flags;
      element->name = name;
      bool self_closing;
      p = read_attributes(ps, element, i, &self_closing);
      close_head(ps, name, flags);
      close_implied(ps, tag);
      append_child(ps.stack[ps.top].node, element);
      if (tag == TAG_SCRIPT || tag == TAG_STYLE) {
        // Raw text: skipped up to the end tag; without one the document ends.
        size_t end = find_end_tag(ps, p, name, len);
        if (end >= n) break;
        size_t gt = find_byte(t, n, end, '>');
        p = gt < n ? gt + 1 : n;
        continue;
      }
      if (self_closing || (flags & HTML_VOID)) continue;
      if (ps.top < kStackSize - 1) {
        ps.stack[++ps.top] = {element, hash, tag, flags};
        ps.open_count[hash % kOpenBuckets] += 1;
      }
      continue;
    }
    HtmlNode* lt_node = arena_new<HtmlNode>(arena);
    lt_node->kind = HTML_TEXT;
    lt_node->text = "<";
    append_child(ps.stack[ps.top].node, lt_node);
    p += 1;
  }
  textbuf_free(&ps.scratch);
  return root;
}

const HtmlTagInfo* html_tag_info(const char* name, size_t n) {
  static const TagIndex index;
  auto it = index.by_name.find(std::string_view(name, n));
  return it == index.by_name.end() ? nullptr : it->second;
}

}  // namespace tovelmark
