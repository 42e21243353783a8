// Real documents through the converters: the samples in tests/data/convert
// and, where the machine has them, the Markdown and HTML documentation that
// Debian packages install under /usr/share/doc. For every file the result
// must parse without errors and keep every word of the input's visible text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "convert/convert.h"
#include "doc/doc.h"

namespace tovelmark {
namespace {

namespace fs = std::filesystem;

enum class Kind { kMarkdown, kHtml };

struct Source {
  std::string path;
  Kind kind;
};

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool kind_of(const std::string& path, Kind* kind) {
  std::string p = ends_with(path, ".gz") ? path.substr(0, path.size() - 3) : path;
  if (ends_with(p, ".md") || ends_with(p, ".markdown")) {
    *kind = Kind::kMarkdown;
    return true;
  }
  if (ends_with(p, ".html") || ends_with(p, ".htm")) {
    *kind = Kind::kHtml;
    return true;
  }
  return false;
}

std::vector<Source> corpus() {
  std::vector<Source> files;
  Kind kind;
  for (const auto& e : fs::directory_iterator(fs::path(TOVELMARK_SOURCE_DIR) / "tests/data/convert")) {
    if (kind_of(e.path().string(), &kind)) files.push_back({e.path().string(), kind});
  }
  std::vector<Source> installed;
  std::error_code ec;
  fs::recursive_directory_iterator it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2) || ec2) continue;
    // Very large generated pages add time, not coverage.
    if (it->file_size(ec2) > 400 * 1024 || ec2) continue;
    if (kind_of(it->path().string(), &kind)) installed.push_back({it->path().string(), kind});
  }
  std::sort(installed.begin(), installed.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
  files.insert(files.end(), installed.begin(), installed.end());
  return files;
}

bool read_source(const std::string& path, std::string* text) {
  if (!ends_with(path, ".gz")) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
  }
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* pipe = popen(("zcat -- " + quoted + " 2>/dev/null").c_str(), "r");
  if (!pipe) return false;
  char buf[8192];
  size_t n;
  text->clear();
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text->append(buf, n);
  return pclose(pipe) == 0;
}

// Words: runs of ASCII letters and digits and of bytes of 0x80 and above
// (so accented words stay whole). Punctuation and markup separate them. The
// words are views into `text`, which must outlive the set.
using WordSet = std::unordered_set<std::string_view>;

void add_words(const std::string& text, WordSet* words) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    if (!(ascii_is_alnum(p[i]) || p[i] >= 0x80)) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < n && (ascii_is_alnum(p[i]) || p[i] >= 0x80)) ++i;
    words->insert(std::string_view(text.data() + start, i - start));
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(ascii_to_lower(static_cast<unsigned char>(c)));
  return s;
}

// Whether `text` continues at `i` with `word`, case ignored.
bool at_word(const std::string& text, size_t i, const char* word) {
  size_t n = std::strlen(word);
  if (i + n > text.size()) return false;
  for (size_t k = 0; k < n; ++k) {
    if (ascii_to_lower(static_cast<unsigned char>(text[i + k])) != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

// Elements that start on a line of their own when shown; their tags part
// words. Other tags do not ("&lsquo;<code>x</code>&rsquo;" is one word).
const char* const kBreaking[] = {"address", "article", "aside", "blockquote", "br",      "caption", "dd",    "details",
                                 "div",     "dl",      "dt",    "figcaption", "figure",  "footer",  "h1",    "h2",
                                 "h3",      "h4",      "h5",    "h6",         "header",  "hr",      "li",    "main",
                                 "nav",     "ol",      "p",     "pre",        "section", "summary", "table", "tbody",
                                 "td",      "tfoot",   "th",    "thead",      "tr",      "ul"};

// The length of the element name at `i`.
size_t name_length(const std::string& text, size_t i) {
  size_t j = i;
  while (j < text.size() && ascii_is_alnum(static_cast<unsigned char>(text[j]))) ++j;
  return j - i;
}

bool name_in(const std::string& text, size_t i, size_t n, const char* const* names, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (std::strlen(names[k]) == n && at_word(text, i, names[k])) return true;
  }
  return false;
}

// Removes comments, the elements in `hidden` with their content (an open one
// runs to the end), and every other tag: "<" and a letter, "/", "!" or "?"
// up to the next ">". One pass.
std::string strip_markup(const std::string& text, const char* const* hidden, size_t hidden_count) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '<' || i + 1 >= text.size()) {
      size_t lt = text.find('<', i + 1);
      if (lt == std::string::npos) lt = text.size();
      out.append(text, i, lt - i);
      i = lt;
      continue;
    }
    if (at_word(text, i, "<!--")) {
      size_t end = text.find("-->", i + 4);
      i = end == std::string::npos ? text.size() : end + 3;
      out += ' ';
      continue;
    }
    unsigned char d = static_cast<unsigned char>(text[i + 1]);
    if (!(ascii_is_alpha(d) || d == '/' || d == '!' || d == '?')) {
      out += c;
      ++i;
      continue;
    }
    size_t gt = text.find('>', i + 1);
    if (gt == std::string::npos) {
      out += c;
      ++i;
      continue;
    }
    size_t name = text[i + 1] == '/' ? i + 2 : i + 1;
    size_t n = name_length(text, name);
    if (text[i + 1] != '/' && name_in(text, name, n, hidden, hidden_count)) {
      // Skip to the end tag of the same name.
      std::string close = "</" + lower(text.substr(name, n));
      size_t k = gt;
      while (k != std::string::npos && !at_word(text, k, close.c_str())) k = text.find('<', k + 1);
      size_t end = k == std::string::npos ? std::string::npos : text.find('>', k);
      i = end == std::string::npos ? text.size() : end + 1;
      out += ' ';
      continue;
    }
    if (name_in(text, name, n, kBreaking, std::size(kBreaking))) out += ' ';
    i = gt + 1;
  }
  return out;
}

std::string decoded(const std::string& text) {
  TextBuf b;
  textbuf_init(&b);
  html_decode_entities(text.data(), text.size(), &b);
  std::string s = b.data ? std::string(b.data, b.length) : std::string();
  textbuf_free(&b);
  return s;
}

// The elements whose content the raw-HTML sanitizer removes by design.
const char* const kRemovedWithContent[] = {"script",   "style",    "svg",    "math",   "iframe",
                                           "object",   "video",    "audio",  "canvas", "noscript",
                                           "template", "textarea", "select", "button", "form"};
// What a page does not show, besides comments and tags.
const char* const kNotShown[] = {"head", "title", "script", "style"};

std::string visible_text(const std::string& input, Kind kind) {
  std::string text;
  if (kind == Kind::kMarkdown) {
    // Link reference definitions are not shown.
    std::istringstream lines(input);
    std::string line;
    while (std::getline(lines, line)) {
      size_t i = line.find_first_not_of(' ');
      if (i != std::string::npos && i <= 4 && line[i] == '[') {
        size_t close = line.find(']', i);
        if (close != std::string::npos && close + 1 < line.size() && line[close + 1] == ':' &&
            line.find_first_not_of(" \t", close + 2) != std::string::npos) {
          continue;
        }
      }
      // Words after the first of a fence's info string are not shown.
      size_t f = line.find_first_not_of(' ');
      if (f != std::string::npos && f <= 3 && (line.compare(f, 3, "```") == 0 || line.compare(f, 3, "~~~") == 0)) {
        size_t run = line.find_first_not_of(line[f], f);
        size_t word = run == std::string::npos ? run : line.find_first_not_of(" \t", run);
        size_t end = word == std::string::npos ? word : line.find_first_of(" \t", word);
        if (end != std::string::npos) line.resize(end);
      }
      // Item numbers of ordered lists are not kept, also in quotes.
      size_t k = line.find_first_not_of(" \t>");
      size_t d = k;
      while (d != std::string::npos && d < line.size() && ascii_is_digit(static_cast<unsigned char>(line[d]))) ++d;
      if (k != std::string::npos && d > k && d < line.size() && (line[d] == '.' || line[d] == ')') &&
          (d + 1 == line.size() || line[d + 1] == ' ' || line[d + 1] == '\t')) {
        line.replace(k, d - k, "");
      }
      // The label of a full reference link, "[text][label]", is not shown.
      for (size_t at = line.find("]["); at != std::string::npos; at = line.find("][", at + 1)) {
        size_t close = line.find(']', at + 2);
        if (close != std::string::npos) line.replace(at + 1, close - at, " ");
      }
      text += line + "\n";
    }
    // Raw HTML in Markdown is HTML: its tags and comments are not text.
    text = strip_markup(text, kRemovedWithContent, std::size(kRemovedWithContent));
  } else {
    text = strip_markup(input, kNotShown, std::size(kNotShown));
  }
  return decoded(text);
}

// The text of the tree twice over: `joined` as it reads (inline text runs
// together, as it is shown), `parted` with a space after every string.
// Addresses and raw tags are not shown, so they go into `parted` only.
struct TreeText {
  std::string joined, parted;
  void shown(const char* s) {
    joined += s;
    parted += s;
    parted += ' ';
  }
  void hidden(const char* s) {
    parted += s;
    parted += ' ';
  }
  void part() { joined += ' '; }
};

void inline_words(const Inline* in, TreeText* out) {
  for (; in; in = in->next) {
    if (in->value) {
      if (in->kind == INLINE_TEXT || in->kind == INLINE_CODE) {
        out->shown(in->value);
      } else {
        out->hidden(in->value);
      }
    }
    if (in->alt) out->hidden(in->alt);
    for (const Arg* a = in->args.head; a; a = a->next) out->hidden(a->value);
    inline_words(in->children, out);
  }
}

void inline_block(const Inline* in, TreeText* out) {
  inline_words(in, out);
  out->part();
}

void block_words(const Block* b, TreeText* out) {
  for (; b; b = b->next) {
    inline_block(b->inlines, out);
    for (const ListItem* item = b->items; item; item = item->next) {
      inline_block(item->inlines, out);
      block_words(item->children, out);
    }
    for (const TableRow* row = b->rows; row; row = row->next) {
      for (const TableCell* cell = row->cells; cell; cell = cell->next) inline_block(cell->inlines, out);
    }
    block_words(b->children, out);
    for (const char* s : {b->lang, b->code, b->html, b->name, b->text}) {
      if (s) {
        out->shown(s);
        out->part();
      }
    }
    for (const Arg* a = b->args.head; a; a = a->next) out->hidden(a->value);
  }
}

TEST(ConvertCorpus, RealDocumentsParseAndKeepTheirWords) {
  std::vector<Source> files = corpus();
  ASSERT_GE(files.size(), 2u);
  size_t checked = 0, markdown = 0;
  for (const Source& f : files) {
    std::string input;
    if (!read_source(f.path, &input)) continue;
    // The converters take text up to the first NUL, as the file reader does.
    input.resize(std::strlen(input.c_str()));
    Arena arena;
    const char* source = f.kind == Kind::kMarkdown ? md_to_source(arena, input.data(), input.size())
                                                   : html_to_source(arena, input.data(), input.size());
    Config* config = config_defaults(arena, ".");
    DocContext* ctx = doc_context_new(arena, config, f.path.c_str());
    Document* doc = doc_parse_text(ctx, source, std::strlen(source));

    std::string errors;
    for (const Diagnostic* d = ctx->diagnostics; d; d = d->next) {
      if (d->severity == SEVERITY_ERROR) errors += "\n  " + std::to_string(d->line) + ": " + d->message;
    }
    EXPECT_EQ(ctx->error_count, 0) << f.path << errors;

    TreeText text;
    block_words(doc->blocks, &text);
    WordSet kept;
    add_words(text.joined, &kept);
    add_words(text.parted, &kept);
    std::string shown = visible_text(input, f.kind);
    WordSet words;
    add_words(shown, &words);
    std::string missing;
    int count = 0;
    for (std::string_view w : words) {
      if (kept.count(w)) continue;
      if (++count <= 10) missing.append(" ").append(w);
    }
    EXPECT_EQ(count, 0) << f.path << ": words lost:" << missing;
    arena_free(arena);
    ++checked;
    if (f.kind == Kind::kMarkdown) ++markdown;
  }
  std::printf("converted and checked %zu documents (%zu Markdown, %zu HTML)\n", checked, markdown, checked - markdown);
}

}  // namespace
}  // namespace tovelmark
