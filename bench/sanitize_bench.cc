// The sanitizer's speed on ordinary raw HTML and on hostile inputs. Each
// hostile case runs at two sizes: equal bytes per second at both means the
// cost grows linearly with the input.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "bench_main.h"
#include "sanitize/sanitize.h"

namespace tovelmark {
namespace {

std::string fill(std::string_view unit, size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

// A plausible HTML block: tables, links, images, styles, entities, text.
std::string realistic(size_t size) {
  const std::string_view unit =
      "<div class=\"note box\" id=\"n1\"><h2 title=\"Section\">Prices &amp; terms</h2>\n"
      "<p style=\"color: #333; margin: 0 auto; background: url(x)\">Some text with <b>bold</b>, <i>italic</i> "
      "and a <a href=\"https://example.org/a?b=1&amp;c=2\" onclick=\"track()\">link</a>.</p>\n"
      "<table><tr><th scope=\"col\">A</th><td colspan=\"2\" align=\"center\">1 &lt; 2</td></tr></table>\n"
      "<img src=\"/img/a.png\" alt=\"An image\" width=\"100%\"><br/>\n"
      "<!-- a comment --><script>alert(1)</script><ul><li>one</li><li>two &hellip;</li></ul></div>\n";
  return fill(unit, size);
}

void run_block(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Arena arena;
    benchmark::DoNotOptimize(sanitize_html_block(arena, text.data(), text.size()));
    arena_free(arena);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// What the inline parser does: read a tag at every "<", go past what was
// consumed, or one byte when it was no tag.
void run_inline(benchmark::State& state, const std::string& text, bool use_memo) {
  TextBuf out;
  textbuf_init(&out);
  for (auto _ : state) {
    TagScanMemo memo{};
    size_t i = 0;
    while (i < text.size()) {
      const void* lt = std::memchr(text.data() + i, '<', text.size() - i);
      if (!lt) break;
      i = static_cast<size_t>(static_cast<const char*>(lt) - text.data());
      size_t consumed = 0;
      TagShape shape;
      bool self_closing;
      char name[64];
      out.length = 0;
      TagOutcome r = read_inline_tag(text.data() + i, text.size() - i, &out, &consumed, &shape, name, sizeof name,
                                     &self_closing, use_memo ? &memo : nullptr);
      i += r == TAG_NOT_A_TAG ? 1 : consumed;
    }
    benchmark::DoNotOptimize(out.data);
  }
  textbuf_free(&out);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_BlockRealistic(benchmark::State& state) { run_block(state, realistic(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_BlockRealistic)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_InlineRealistic(benchmark::State& state) {
  run_inline(state, realistic(static_cast<size_t>(state.range(0))), true);
}
BENCHMARK(BM_InlineRealistic)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

const char* const kHostile[] = {
    "<a x=\"",        // quotes never closed in between
    "<a x='<a y=\"",  // alternating quote kinds
    "<!--",           // comments never closed
    "<?",             // processing instructions never closed
    "<![CDATA[",      // CDATA never closed
    "<!x",            // declarations never closed
    "<div ",          // start tags without ">"
    "<div a=b ",      // start tags with attributes, without ">"
    "<script>",       // content-removing openers, never closed
    "<svg>",          // nested content-removing elements
    "<b>",            // more open elements than the stack holds
    "</x ",           // end tags without ">"
    "&amp;&#x41;&",   // references in text
};

void BM_BlockHostile(benchmark::State& state) {
  const char* unit = kHostile[state.range(0)];
  state.SetLabel(unit);
  run_block(state, fill(unit, static_cast<size_t>(state.range(1))));
}

void BM_InlineHostile(benchmark::State& state) {
  const char* unit = kHostile[state.range(0)];
  state.SetLabel(unit);
  run_inline(state, fill(unit, static_cast<size_t>(state.range(1))), true);
}

void hostile_args(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < static_cast<int>(std::size(kHostile)); ++i) {
    b->Args({i, 256 << 10});
    b->Args({i, 1 << 20});
  }
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_BlockHostile)->Apply(hostile_args);
BENCHMARK(BM_InlineHostile)->Apply(hostile_args);

// The same reader without the memo, on unclosed comments: the cost per byte
// grows with the size, which is what the memo prevents.
void BM_InlineCommentsWithoutMemo(benchmark::State& state) {
  run_inline(state, fill("<!--", static_cast<size_t>(state.range(0))), false);
}
BENCHMARK(BM_InlineCommentsWithoutMemo)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovelmark

TOVELMARK_BENCHMARK_MAIN();
