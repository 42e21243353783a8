// Real documents through the converters, the way a user migrating them would
// see them: each Markdown or HTML file is converted, checked and rendered as a
// full page, and the words the page shows are compared, in order, with a
// reference: the Markdown rendered by cmark-gfm (tables and strike-through
// on), or the HTML source's own visible text. The files are the samples in
// tests/data/convert and, where the machine has them, the Markdown and HTML
// documentation that Debian packages install under /usr/share/doc.
//
// Per file it counts the reference words missing from the page, the markup
// of either language that the page shows as text, the diagnostics `check`
// would print, and links or images that lost their address.
//
// The committed samples must be clean on every count. The installed files
// differ from machine to machine: each of them must still be clean on check
// and keep every address (properties that hold for any input), while the
// two comparisons with a reference, which depend on how another program
// reads unusual input, are held as totals: at most one reference word in
// 10,000 lost, and visible markup in at most one file in 50. The totals are
// printed either way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "convert/convert.h"
#include "convert/convert_internal.h"
#include "doc/doc.h"
#include "render/render.h"

namespace tovelmark {
namespace {

namespace fs = std::filesystem;

enum class Kind { kMarkdown, kHtml };

struct Source {
  std::string path;
  Kind kind;
  bool sample;  // committed with the tests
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
    if (kind_of(e.path().string(), &kind)) files.push_back({e.path().string(), kind, true});
  }
  std::sort(files.begin(), files.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
  std::vector<Source> installed;
  std::error_code ec;
  fs::recursive_directory_iterator it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2) || ec2) continue;
    // Very large generated pages add time, not coverage.
    if (it->file_size(ec2) > 400 * 1024 || ec2) continue;
    if (kind_of(it->path().string(), &kind)) installed.push_back({it->path().string(), kind, false});
  }
  std::sort(installed.begin(), installed.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
  files.insert(files.end(), installed.begin(), installed.end());
  return files;
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool read_command(const std::string& command, std::string* text) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buf[8192];
  size_t n;
  text->clear();
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text->append(buf, n);
  return pclose(pipe) == 0;
}

bool read_source(const std::string& path, std::string* text) {
  if (ends_with(path, ".gz")) return read_command("zcat -- " + shell_quote(path) + " 2>/dev/null", text);
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

bool have_cmark() { return std::system("command -v cmark-gfm >/dev/null 2>&1") == 0; }

// The reference rendering of Markdown: cmark-gfm, raw HTML passed through.
bool cmark_html(const std::string& markdown, std::string* html) {
  char path[] = "/tmp/tovelmark-corpus-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  bool ok = write(fd, markdown.data(), markdown.size()) == static_cast<ssize_t>(markdown.size());
  close(fd);
  ok = ok && read_command(std::string("cmark-gfm --unsafe -e table -e strikethrough < ") + path, html);
  unlink(path);
  return ok;
}

bool at_word(const std::string& text, size_t i, std::string_view word) {
  if (i + word.size() > text.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (ascii_to_lower(static_cast<unsigned char>(text[i + k])) != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n.size() == name.size() && text_ncompare_nocase(n.data(), name.data(), n.size()) == 0) return true;
  }
  return false;
}

// Elements shown on lines of their own: their tags part words. Other tags do
// not ("&lsquo;<code>x</code>&rsquo;" reads as one word).
bool breaking(std::string_view name) {
  return name_in(
      name,
      {"address",    "article", "aside",  "blockquote", "br", "caption", "dd",      "details", "div",   "dl",     "dt",
       "figcaption", "figure",  "footer", "h1",         "h2", "h3",      "h4",      "h5",      "h6",    "header", "hr",
       "li",         "main",    "nav",    "ol",         "p",  "pre",     "section", "summary", "table", "tbody",  "td",
       "tfoot",      "th",      "thead",  "tr",         "ul", "img",     "sup",     "sub"});
}

// What a page does not show: the head, and the elements whose content the
// raw-HTML sanitizer removes by design.
bool hidden(std::string_view name) {
  return name_in(name, {"head", "title", "script", "style", "svg", "math", "iframe", "object", "video", "audio",
                        "canvas", "noscript", "template", "textarea", "select", "button"});
}

// The text a browser shows for a page: comments, hidden elements and tags
// removed, references decoded. One pass.
std::string visible_text(const std::string& html) {
  std::string text;
  text.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    if (lt == std::string::npos) lt = html.size();
    text.append(html, i, lt - i);
    i = lt;
    if (i >= html.size()) break;
    if (at_word(html, i, "<!--")) {
      size_t end = html.find("-->", i + 4);
      i = end == std::string::npos ? html.size() : end + 3;
      continue;
    }
    unsigned char d = i + 1 < html.size() ? static_cast<unsigned char>(html[i + 1]) : 0;
    size_t gt = html.find('>', i + 1);
    if (!(ascii_is_alpha(d) || d == '/' || d == '!' || d == '?') || gt == std::string::npos) {
      text += '<';
      ++i;
      continue;
    }
    size_t name = d == '/' ? i + 2 : i + 1;
    size_t k = name;
    while (k < html.size() && ascii_is_alnum(static_cast<unsigned char>(html[k]))) ++k;
    std::string_view tag(html.data() + name, k - name);
    if (d != '/' && hidden(tag) && html[gt - 1] != '/') {
      std::string close = "</" + std::string(tag);
      for (char& c : close) c = static_cast<char>(ascii_to_lower(static_cast<unsigned char>(c)));
      size_t m = gt;
      while (m != std::string::npos && !at_word(html, m, close)) m = html.find('<', m + 1);
      size_t end = m == std::string::npos ? std::string::npos : html.find('>', m);
      i = end == std::string::npos ? html.size() : end + 1;
      text += ' ';
      continue;
    }
    if (breaking(tag)) text += ' ';
    i = gt + 1;
  }
  TextBuf b;
  textbuf_init(&b);
  conv_decode_references(text.data(), text.size(), REF_HTML_TEXT, &b);
  std::string out = b.data ? std::string(b.data, b.length) : std::string();
  textbuf_free(&b);
  return out;
}

// Bytes of a word: ASCII letters and digits, and UTF-8 sequences other than
// the no-break space and the general punctuation block (dashes, quotes),
// which separate words.
size_t word_byte(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (ascii_is_alnum(c)) return 1;
  if (c < 0x80) return 0;
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  if (c == 0xC2 && at(i + 1) == 0xA0) return 0;
  if (c == 0xE2 && (at(i + 1) == 0x80 || at(i + 1) == 0x81)) return 0;
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(len, s.size() - i);
}

std::vector<std::string_view> words_of(const std::string& s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    size_t k = word_byte(s, i);
    if (k == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      i += c < 0x80 ? 1 : c >= 0xE0 ? 3 : 2;
      continue;
    }
    size_t start = i;
    while (i < s.size() && (k = word_byte(s, i)) > 0) i += k;
    words.emplace_back(s.data() + start, i - start);
  }
  return words;
}

// Reference words missing from the page, in order: the length of the
// reference less that of the longest common subsequence (Myers' O(ND)
// difference, with D capped; past the cap, a count of missing words
// regardless of order).
size_t words_lost(const std::vector<std::string_view>& ref, const std::vector<std::string_view>& got,
                  std::vector<std::string_view>* sample) {
  std::unordered_map<std::string_view, int> ids;
  auto id_of = [&](std::string_view w) { return ids.emplace(w, static_cast<int>(ids.size())).first->second; };
  std::vector<int> a, b;
  for (auto w : ref) a.push_back(id_of(w));
  for (auto w : got) b.push_back(id_of(w));
  std::unordered_map<int, int> bag;
  for (int x : b) ++bag[x];
  for (size_t k = 0; k < a.size(); ++k) {
    if (bag[a[k]]-- <= 0 && sample->size() < 8) sample->push_back(ref[k]);
  }
  const long n = static_cast<long>(a.size()), m = static_cast<long>(b.size());
  const long cap = 3000;
  std::vector<long> v(2 * cap + 3, 0);
  const long off = cap + 1;
  for (long d = 0; d <= cap; ++d) {
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[off + k] = x;
      if (x >= n && y >= m) return static_cast<size_t>((d + n - m) / 2);
    }
  }
  size_t missing = 0;
  bag.clear();
  for (int x : b) ++bag[x];
  for (int x : a) missing += bag[x]-- <= 0;
  return missing;
}

// Markup of either language shown as text: a token the page shows more
// often than the reference does.
const char* const kMarkupTokens[] = {
    "{b}", "{/", "{i}", "{code}", "{br}", "{url:", "{link:", "{img:", "{{", "::", "\\{", "\\|", "\\}",   "\\\\", "**",
    "__",  "](", "![",  "[^",     "~~",   "`",     "<",      ">",     "*",  "{",  "}",   "|",   "&amp;", "&lt;"};

std::string markup_shown(const std::string& ref, const std::string& got) {
  std::string found;
  for (const char* token : kMarkupTokens) {
    auto count = [&](const std::string& s) {
      size_t c = 0;
      for (size_t at = s.find(token); at != std::string::npos; at = s.find(token, at + 1)) ++c;
      return c;
    };
    if (count(got) > count(ref)) found.append(" ").append(token);
  }
  return found;
}

size_t count_of(const std::string& s, const char* what) {
  size_t c = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++c;
  return c;
}

struct Totals {
  size_t files = 0, markdown = 0, words = 0, lost = 0, files_losing = 0, files_markup = 0, files_check = 0,
         dead_links = 0, files_dead = 0;
};

TEST(ConvertCorpus, ConvertedDocumentsShowWhatTheReferenceShows) {
  std::vector<Source> files = corpus();
  ASSERT_GE(files.size(), 2u);
  const bool cmark = have_cmark();
  if (!cmark) std::printf("cmark-gfm is not installed: Markdown files are skipped (scripts/deps.sh test)\n");
  Totals t;
  for (const Source& f : files) {
    if (f.kind == Kind::kMarkdown && !cmark) continue;
    std::string input;
    if (!read_source(f.path, &input)) continue;
    // The converters take text up to the first NUL, as the file reader does.
    input.resize(std::strlen(input.c_str()));
    std::string reference_html;
    if (f.kind == Kind::kMarkdown) {
      if (!cmark_html(input, &reference_html)) continue;
    } else {
      reference_html = input;
    }
    Arena arena;
    const char* source = f.kind == Kind::kMarkdown ? md_to_source(arena, input.data(), input.size())
                                                   : html_to_source(arena, input.data(), input.size());
    Config* config = config_defaults(arena, ".");
    DocContext* ctx = doc_context_new(arena, config, f.path.c_str());
    Document* doc = doc_parse_text(ctx, source, std::strlen(source));
    check_references(ctx, doc);
    std::string diagnostics;
    int reported = 0;
    for (const Diagnostic* d = ctx->diagnostics; d; d = d->next, ++reported) {
      if (reported < 3)
        diagnostics += "\n  " + std::to_string(d->line) + ":" + std::to_string(d->col) + ": " + d->message;
    }
    char* page = render_html(ctx, doc, 1);
    std::string rendered(page);
    std::free(page);

    // A page that is not UTF-8 is read as Windows-1252, as a browser and the
    // converters read it.
    size_t ref_length = reference_html.size();
    const char* ref_utf8 = conv_utf8(arena, reference_html.data(), &ref_length);
    std::string ref_text = visible_text(std::string(ref_utf8, ref_length)), got_text = visible_text(rendered);
    auto ref_words = words_of(ref_text), got_words = words_of(got_text);
    // TOVELMARK_CORPUS_DUMP=part-of-a-path writes the two word lists of the
    // matching files to /tmp, one word a line, for a diff.
    const char* dump = std::getenv("TOVELMARK_CORPUS_DUMP");
    if (dump && f.path.find(dump) != std::string::npos) {
      std::ofstream r("/tmp/tovelmark-corpus-reference.txt"), g("/tmp/tovelmark-corpus-page.txt");
      for (auto w : ref_words) r << w << '\n';
      for (auto w : got_words) g << w << '\n';
    }
    std::vector<std::string_view> sample;
    size_t lost = words_lost(ref_words, got_words, &sample);
    std::string markup = markup_shown(ref_text, got_text);
    // The style sheet names the red-link class too: count in the content.
    size_t main_at = rendered.find("<main");
    size_t dead = count_of(rendered.substr(main_at == std::string::npos ? 0 : main_at), "tm-redlink\"") +
                  count_of(got_text, "{img:");

    ++t.files;
    t.markdown += f.kind == Kind::kMarkdown;
    t.words += ref_words.size();
    t.lost += lost;
    t.files_losing += lost > 0;
    t.files_markup += !markup.empty();
    t.files_check += reported > 0;
    t.dead_links += dead;
    t.files_dead += dead > 0;

    std::string missing;
    for (auto w : sample) missing.append(" ").append(w);
    arena_free(arena);
    EXPECT_EQ(reported, 0) << f.path << ": check reports" << diagnostics;
    EXPECT_EQ(dead, 0u) << f.path << ": links or images without their address";
    if (f.sample) {
      EXPECT_EQ(lost, 0u) << f.path << ": " << lost << " of " << ref_words.size() << " words lost, such as" << missing;
      EXPECT_TRUE(markup.empty()) << f.path << ": markup shown as text:" << markup;
    } else {
      if (lost > 0)
        std::printf("%s: %zu of %zu words lost, such as%s\n", f.path.c_str(), lost, ref_words.size(), missing.c_str());
      if (!markup.empty()) std::printf("%s: markup shown as text:%s\n", f.path.c_str(), markup.c_str());
    }
  }
  std::printf(
      "corpus: %zu files (%zu Markdown, %zu HTML), %zu reference words; %zu words lost in %zu files; "
      "visible markup in %zu files; %zu files not clean on check; %zu dead links or images in %zu files\n",
      t.files, t.markdown, t.files - t.markdown, t.words, t.lost, t.files_losing, t.files_markup, t.files_check,
      t.dead_links, t.files_dead);
  EXPECT_LE(t.lost * 10000, t.words) << "more than one reference word in 10,000 lost";
  EXPECT_LE(t.files_markup * 50, t.files) << "visible markup in more than one file in 50";
}

}  // namespace
}  // namespace tovelmark
