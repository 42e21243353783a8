// The block-wise text scan behind both renderers' escaping: its 16-byte
// tests agree with the byte-by-byte sets, and text that ends right before an
// unreadable page is escaped without reading into it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "render/render_internal.h"
#include "render_tree_builder.h"

namespace tovelmark {
namespace {

using test::TreeBuilder;

#if defined(__SSE2__)
template <class Stops>
unsigned block_mask(const char* block) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  return static_cast<unsigned>(_mm_movemask_epi8(Stops::block(v)));
}
#endif

struct StopSet {
  const char* name;
  bool (*candidate)(unsigned char);
  unsigned (*mask)(const char*);
  // Bytes the writer must see; the set may stop at others too, but never at
  // a letter, a digit or a byte of a UTF-8 sequence.
  std::string required;
};

template <class Stops>
StopSet stop_set(const char* name, std::string required) {
#if defined(__SSE2__)
  return {name, Stops::candidate, block_mask<Stops>, std::move(required)};
#else
  return {name, Stops::candidate, nullptr, std::move(required)};
#endif
}

TEST(RenderScan, BlockTestsMatchTheByteSets) {
  const StopSet sets[] = {
      stop_set<HtmlStops>("html", std::string("&<>\"'", 5) + '\0'),
      stop_set<HtmlBreakStops<'\n'>>("html, line feeds", std::string("&<>\"'\n", 6) + '\0'),
      stop_set<HtmlBreakStops<'\r'>>("html, line breaks", std::string("&<>\"'\n\r", 7) + '\0'),
      stop_set<MarkdownStops>("markdown", std::string("\n\r*<>[\\]_`", 10) + '\0'),
  };
  for (const StopSet& set : sets) {
    for (char c : set.required) EXPECT_TRUE(set.candidate(static_cast<unsigned char>(c))) << set.name << " " << +c;
    for (unsigned c = 0; c < 256; ++c) {
      if (ascii_is_alnum(c) || c >= 0x80) {
        EXPECT_FALSE(set.candidate(static_cast<unsigned char>(c))) << set.name << " " << c;
      }
    }
    if (!set.mask) continue;
    // Each byte value at each place of a block of plain letters.
    for (unsigned c = 0; c < 256; ++c) {
      const unsigned expected_bit = set.candidate(static_cast<unsigned char>(c)) ? 1 : 0;
      for (unsigned at = 0; at < 16; ++at) {
        char block[16];
        std::memset(block, 'm', sizeof block);
        block[at] = static_cast<char>(c);
        ASSERT_EQ(set.mask(block), expected_bit << at) << set.name << ": byte " << c << " at " << at;
      }
    }
  }
}

std::string html_escaped(const std::string& s, const char* line_feed, bool keep_cr) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\n':
        out += line_feed;
        break;
      case '\r':
        if (keep_cr) out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string md_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      if (std::string_view("*<>[\\]_`").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

// Two pages, the second unreadable: a text placed to end with its NUL on the
// last byte of the first page cannot be read past its end without a fault.
struct GuardedPage {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* base = nullptr;
  GuardedPage() {
    void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<char*>(p);
    if (mprotect(base + page, page, PROT_NONE) != 0) {
      munmap(base, 2 * page);
      base = nullptr;
    }
  }
  ~GuardedPage() {
    if (base) munmap(base, 2 * page);
  }
  const char* place(const std::string& text) {
    char* at = base + page - text.size() - 1;
    std::memcpy(at, text.c_str(), text.size() + 1);
    return at;
  }
};

TEST(RenderScan, TextEndingAtAnUnreadablePage) {
  GuardedPage guard;
  ASSERT_NE(guard.base, nullptr);
  // Every byte kind the writers treat, plain runs of both block sizes around
  // them, a tab and a UTF-8 letter.
  const std::string alphabet = "plain text <b>&amp; \"q\" 'a'\nline\r\tcaf\xc3\xa9 *x_y* [z]\\`0123456789abcdef";
  TreeBuilder t;
  HeadingIds ids;
  ExpansionBudget budget;
  HtmlRenderState html{t.ctx, 0, &ids, nullptr, &budget};
  MdScratch scratch;
  MdRenderState md{t.ctx, 0, &scratch, &budget};
  for (size_t length = 0; length <= 48; ++length) {
    for (size_t start = 0; start < alphabet.size(); start += 7) {
      std::string text;
      for (size_t i = 0; i < length; ++i) text += alphabet[(start + i) % alphabet.size()];
      const char* placed = guard.place(text);

      Inline* node = t.text("");
      node->value = placed;
      TextBuf out;
      textbuf_init(&out);
      render_inline(&html, node, &out);
      EXPECT_EQ(std::string(out.data), html_escaped(text, " ", true)) << "text [" << text << "]";

      out.length = 0;
      node->kind = INLINE_CODE;
      render_inline(&html, node, &out);
      EXPECT_EQ(std::string(out.data), "<code>" + html_escaped(text, "\n", true) + "</code>")
          << "code [" << text << "]";

      out.length = 0;
      ExpansionResult result{EXPANSION_TEXT, nullptr, placed};
      render_expansion(&html, &result, &out, false);
      // In running text a reply's final line feeds are not part of it.
      std::string reply = text.substr(0, text.find_last_not_of("\r\n") + 1);
      EXPECT_EQ(std::string(out.data), html_escaped(reply, "<br>", false)) << "module text [" << text << "]";

      out.length = 0;
      node->kind = INLINE_TEXT;
      md_render_inline(&md, node, &out);
      EXPECT_EQ(std::string(out.data), md_escaped(text)) << "markdown [" << text << "]";
      textbuf_free(&out);
    }
  }
}

TEST(RenderScan, AppendsAfterEarlierOutput) {
  // A scan starts at any length of the buffer and leaves what is before it.
  TreeBuilder t;
  HeadingIds ids;
  ExpansionBudget budget;
  HtmlRenderState html{t.ctx, 0, &ids, nullptr, &budget};
  TextBuf out;
  textbuf_init(&out);
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    std::string text(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
    text += i % 3 ? "<" : "";
    render_inline(&html, t.text(text.c_str()), &out);
    expected += html_escaped(text, " ", true);
    ASSERT_EQ(out.length, expected.size());
    ASSERT_EQ(std::string(out.data), expected) << "after piece " << i;
  }
  textbuf_free(&out);
}

}  // namespace
}  // namespace tovelmark
