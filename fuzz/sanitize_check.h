// What the fuzzers demand of every piece of HTML the sanitizer writes, read
// the way a browser would read it: text holds no markup, every tag is an
// allowed element with allowed attributes, URLs have a safe scheme and no
// protocol-relative form, styles hold no url(), and the tags balance.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize_check {

// Rereads written HTML and names the first fault it meets. check_html walks the text once with a
// single index, tests each tag against the element and attribute lists, decodes each value with
// unescape, and hands the decoded text to check_url or check_style according to the attribute's
// name. These checks return null for no fault, or else a constant message that the caller passes
// to fail, which prints it and aborts. without_urls serves the comparison of two outputs, and the
// block fuzzer calls it only on HTML that check_html has accepted.
inline bool lower_alpha(char c) { return c >= 'a' && c <= 'z'; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

// An exact, case-sensitive match, so an empty or upper-case name is found in none of the lists
// below.
inline bool in(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

inline bool allowed_element(std::string_view n) {
  return in(n, {"a",          "abbr",   "b",     "bdi",    "blockquote", "br",      "caption", "cite",  "code",  "col",
                "colgroup",   "data",   "dd",    "del",    "details",    "dfn",     "div",     "dl",    "dt",    "em",
                "figcaption", "figure", "h1",    "h2",     "h3",         "h4",      "h5",      "h6",    "hr",    "i",
                "img",        "ins",    "kbd",   "li",     "mark",       "ol",      "p",       "pre",   "q",     "s",
                "samp",       "small",  "span",  "strong", "sub",        "summary", "sup",     "table", "tbody", "td",
                "tfoot",      "th",     "thead", "time",   "tr",         "u",       "ul",      "var"});
}
inline bool void_element(std::string_view n) { return in(n, {"br", "col", "hr", "img"}); }

// The first list holds for every element; the chain after it adds what one element may carry
// besides. The element name itself is not judged here: check_html calls allowed_element first.
inline bool allowed_attribute(std::string_view e, std::string_view a) {
  if (in(a, {"class", "dir", "id", "lang", "style", "title", "aria-controls", "aria-describedby", "aria-expanded",
             "aria-hidden", "aria-label", "aria-labelledby", "aria-level", "role"})) {
    return true;
  }
  if (e == "a") return in(a, {"href", "rel"});
  if (e == "blockquote" || e == "q") return a == "cite";
  if (e == "col" || e == "colgroup") return a == "span";
  if (e == "data") return a == "value";
  if (e == "details") return a == "open";
  if (e == "img") return in(a, {"alt", "height", "src", "width", "loading"});
  if (e == "ol") return in(a, {"start", "type"});
  if (e == "td" || e == "th") return in(a, {"align", "colspan", "rowspan", "scope"});
  if (e == "time") return a == "datetime";
  return false;
}

// Decodes the five references the writer uses; false on any other "&".
inline bool unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out->push_back(s[i]);
      continue;
    }
    // None of the five references is a prefix of another, so the order of the table does not
    // matter. Any other spelling fails, even a valid one such as "&#x27;".
    std::string_view rest = s.substr(i);
    struct {
      std::string_view ref;
      char c;
    } refs[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    bool found = false;
    for (const auto& r : refs) {
      if (rest.substr(0, r.ref.size()) == r.ref) {
        out->push_back(r.c);
        // One less than the reference's length, because the loop's own ++i takes the last step.
        // Decoded text is not read again: "&amp;lt;" gives "&lt;", not "<".
        i += r.ref.size() - 1;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// A URL as a browser resolves it: no script-capable scheme, no other host.
inline const char* check_url(std::string_view url, bool mailto) {
  std::string u;
  // Browsers drop tabs and line breaks anywhere in a URL, so they go before the scheme is read:
  // "java", a tab and "script:x" must be seen as "javascript:x".
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') u.push_back(c);
  }
  size_t b = 0, e = u.size();
  while (b < e && static_cast<unsigned char>(u[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(u[e - 1]) <= 0x20) --e;
  u = u.substr(b, e - b);
  // Browsers treat a backslash like a slash in web URLs, so "/\host" also names another host.
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (u.size() >= 2 && slash(u[0]) && slash(u[1])) return "protocol-relative URL";
  // A scheme starts with a letter, so anything else is relative here. The | 0x20 folds case: 'J'
  // is 0x4A and becomes 0x6A, 'j'.
  if (u.empty() || !((u[0] | 0x20) >= 'a' && (u[0] | 0x20) <= 'z')) return nullptr;
  size_t i = 1;
  while (i < u.size() && (isalnum(static_cast<unsigned char>(u[i])) || u[i] == '+' || u[i] == '-' || u[i] == '.')) ++i;
  // Without a colon right after the scheme characters the URL is relative: "a/b:c" stops at the
  // slash and passes.
  if (i == u.size() || u[i] != ':') return nullptr;
  std::string scheme;
  for (size_t k = 0; k < i; ++k) scheme.push_back(static_cast<char>(tolower(static_cast<unsigned char>(u[k]))));
  if (scheme == "http" || scheme == "https" || (mailto && scheme == "mailto")) return nullptr;
  return "URL with a forbidden scheme";
}

inline const char* check_style(std::string_view css) {
  std::string lower;
  for (char c : css) lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  // Searches the lowered copy, so "URL(" is found too, and goes on after each hit: in "url-x url("
  // the first has no parenthesis and the second is the fault.
  for (size_t i = 0; (i = lower.find("url", i)) != std::string::npos; ++i) {
    size_t j = i + 3;
    while (j < lower.size() && (lower[j] == ' ' || lower[j] == '\t' || lower[j] == '\n' || lower[j] == '\r')) ++j;
    if (j < lower.size() && lower[j] == '(') return "url() in a style";
  }
  if (lower.find_first_of("\\<>{}\"'&@*") != std::string::npos) return "forbidden character in a style";
  // Each declaration is property ":" value, and no value starts with expression.
  size_t start = 0;
  // With <= the piece after a last semicolon is read as well. An empty style and "color:red;"
  // therefore both end in an empty declaration, which has no colon and counts as malformed.
  while (start <= lower.size()) {
    size_t semi = lower.find(';', start);
    if (semi == std::string::npos) semi = lower.size();
    std::string_view decl(lower.data() + start, semi - start);
    size_t colon = decl.find(':');
    // Exactly one colon is allowed: "color:red" passes, "a:b:c" does not.
    if (colon == std::string_view::npos || decl.find(':', colon + 1) != std::string_view::npos) {
      return "malformed style declaration";
    }
    std::string_view value = decl.substr(colon + 1);
    if (value.substr(0, 10) == "expression" || value.substr(0, 8) == "behavior") return "script in a style";
    start = semi + 1;
  }
  return nullptr;
}

// Checks a piece of written HTML; `balanced` also demands that every opened
// element is closed in order. Returns null when it is sound, else the fault.
inline const char* check_html(std::string_view html, bool balanced) {
  std::vector<std::string> open;
  std::string value;
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '>' || c == '"' || c == '\'') return "markup character in text";
    if (c == '&') {
      std::string one;
      size_t semi = html.find(';', i);
      // The slice runs from "&" to the first ";", so it must be exactly one known reference;
      // "&nbsp;" or a bare "&" before a later ";" fails.
      if (semi == std::string_view::npos || !unescape(html.substr(i, semi - i + 1), &one))
        return "bad reference in text";
      i = semi + 1;
      continue;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    ++i;
    bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    size_t name_start = i;
    while (i < html.size() && (lower_alpha(html[i]) || digit(html[i]))) ++i;
    std::string name(html.substr(name_start, i - name_start));
    if (!allowed_element(name)) return "element not allowed";
    if (closing) {
      if (i >= html.size() || html[i] != '>') return "malformed end tag";
      ++i;
      if (void_element(name)) return "end tag of a void element";
      // Only a balanced check pops. Otherwise an end tag is judged by its form alone, and the
      // depth below counts every non-void start tag.
      if (balanced) {
        if (open.empty() || open.back() != name) return "end tag closes nothing";
        open.pop_back();
      }
      continue;
    }
    std::vector<std::string> seen;
    bool has_href = false, has_rel = false;
    for (;;) {
      if (i >= html.size()) return "unterminated tag";
      if (html[i] == '>') {
        ++i;
        break;
      }
      // Exactly one space goes before each attribute. A second space, or the one in "<br />",
      // leads to an empty attribute name and fails.
      if (html[i] != ' ') return "malformed tag";
      ++i;
      size_t a = i;
      while (i < html.size() && (lower_alpha(html[i]) || digit(html[i]) || html[i] == '-')) ++i;
      std::string attribute(html.substr(a, i - a));
      if (attribute.empty() || !allowed_attribute(name, attribute)) return "attribute not allowed";
      for (const std::string& s : seen) {
        if (s == attribute) return "repeated attribute";
      }
      seen.push_back(attribute);
      if (i < html.size() && html[i] == '=') {
        if (attribute == "open") return "open with a value";
        if (i + 1 >= html.size() || html[i + 1] != '"') return "unquoted value";
        size_t close = html.find('"', i + 2);
        if (close == std::string_view::npos) return "unterminated value";
        // raw ends at the first double quote, so it can't hold one itself; the other markup
        // characters are looked for next.
        std::string_view raw = html.substr(i + 2, close - i - 2);
        if (raw.find_first_of("<>'") != std::string_view::npos || !unescape(raw, &value)) return "unescaped value";
        i = close + 1;
        const char* fault = nullptr;
        // The checks get the decoded value, as a browser would, so references can't hide a scheme.
        // mailto is accepted for links and citations but not for image sources.
        if (attribute == "href" || attribute == "cite") fault = check_url(value, true);
        if (attribute == "src") fault = check_url(value, false);
        if (attribute == "style") fault = check_style(value);
        if (attribute == "rel" && value != "noopener nofollow") fault = "rel value";
        if (attribute == "loading" && value != "lazy") fault = "loading value";
        if (fault) return fault;
        // Gathered over the whole tag, since href and rel may come in either order and are
        // compared only after the closing ">".
        has_href |= attribute == "href";
        has_rel |= attribute == "rel";
      } else if (attribute != "open") {
        return "attribute without value";
      }
    }
    if (has_href != has_rel) return "href without rel";
    if (!void_element(name)) open.push_back(name);
    // Tested after the push, so 64 open elements pass and the 65th is the fault. Void elements
    // never count.
    if (open.size() > 64) return "nesting deeper than 64";
  }
  if (balanced && !open.empty()) return "element left open";
  return nullptr;
}

// The written HTML without URL attributes and rel, which a second filtering
// may legitimately change (one more level of references gets decoded).
inline std::string without_urls(std::string_view html) {
  std::string out;
  bool in_tag = false;
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') in_tag = true;
    if (c == '>') in_tag = false;
    if (in_tag && c == ' ') {
      // Stops at "=", a space or ">", whichever is first. A bare attribute such as open has no "="
      // and is copied character by character.
      size_t eq = html.find_first_of("= >", i + 1);
      std::string_view attribute = html.substr(i + 1, eq == std::string_view::npos ? 0 : eq - i - 1);
      if (eq != std::string_view::npos && html[eq] == '=' && eq + 1 < html.size() && html[eq + 1] == '"') {
        size_t close = html.find('"', eq + 2);
        if (close == std::string_view::npos) close = html.size() - 1;
        // The leading space goes or stays with its attribute, so <a href="x" title="t"> becomes <a
        // title="t">.
        if (!in(attribute, {"href", "src", "cite", "rel"})) out.append(html.substr(i, close + 1 - i));
        // Jumping past the closing quote keeps spaces inside a value from being read as the start
        // of another attribute.
        i = close + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

[[noreturn]] inline void fail(const char* what, std::string_view input, std::string_view output) {
  // The views need not end in a NUL, so the precision bounds what is printed; printing still stops
  // at a NUL byte inside the text.
  std::fprintf(stderr, "sanitizer fault: %s\ninput:  [%.*s]\noutput: [%.*s]\n", what, int(input.size()), input.data(),
               int(output.size()), output.data());
  std::abort();
}

}  // namespace sanitize_check
