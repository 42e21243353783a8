// Converting multi-megabyte Markdown and HTML documents. The documents are
// generated: prose with inline markup, headings, lists, tables, quotes and
// code, in the proportions of typical manuals and READMEs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_main.h"
#include "convert/convert.h"

namespace tovelmark {
namespace {

// A small deterministic generator, so every run converts the same text.
struct Words {
  // The start value must not be zero: the shifts and xors in next() would keep zero at zero for
  // ever.
  uint64_t state = 0x9E3779B97F4A7C15u;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state);
  }
  const char* word() {
    // Plain words are mixed with numbers and accented letters, so the converters also meet
    // multi-byte UTF-8.
    static const char* const list[] = {
        "the",     "converter", "reads",   "every",  "line",   "of",    "a",     "document", "and",
        "writes",  "markup",    "for",     "each",   "block",  "it",    "finds", "options",  "are",
        "passed",  "on",        "command", "line",   "files",  "build", "with",  "default",  "settings",
        "server",  "request",   "returns", "status", "value",  "when",  "input", "is",       "empty",
        "version", "3.5",       "adds",    "tables", "quotes", "lists", "code",  "spans",    "links",
        "images",  "to",        "source",  "text",   "é",      "naïve", "über",  "2024",     "x86_64"};
    return list[next() % (sizeof list / sizeof list[0])];
  }
  // Joins the words with single spaces and adds no full stop; a count of 0 gives an empty string.
  std::string sentence(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  }
};

std::string markdown_document(size_t target) {
  Words w;
  std::string md;
  md.reserve(target + 4096);
  int section = 0;
  // The size is checked only between sections, so the text ends on a whole section and runs a
  // little past `target`; the extra 4096 bytes reserved leave room for that.
  while (md.size() < target) {
    md += "## " + w.sentence(4) + " " + std::to_string(++section) + "\n\n";
    for (int p = 0; p < 3; ++p) {
      md += w.sentence(12) + " **" + w.sentence(2) + "** and *" + w.word() + "* with `" + w.word() + "()` and a [" +
            w.sentence(2) + "](https://example.org/" + w.word() + ") or [page](docs/" + w.word() + ".md).\n";
      // The two spaces before the newline make a hard line break, and [guide] is a reference whose
      // definition comes only at the very end of the document.
      md += w.sentence(15) + ", see [the guide][guide] &amp; " + w.sentence(6) + "  \n" + w.sentence(10) + ".\n\n";
    }
    // The indent of two spaces puts the second item in a list nested under the first.
    md += "- " + w.sentence(6) + "\n  - " + w.sentence(5) + " `" + w.word() + "`\n- " + w.sentence(7) + "\n\n";
    md += "1. " + w.sentence(5) + "\n2. " + w.sentence(6) + "\n\n";
    md += "> " + w.sentence(10) + "\n> " + w.sentence(8) + "\n\n";
    // The word is wrapped in std::string because a literal and a const char* cannot be added.
    md += "```sh\n$ tool --" + std::string(w.word()) + " " + w.word() + "\n" + w.sentence(6) + "\n```\n\n";
    md += "| Name | Value | Notes |\n|------|:-----:|-------|\n";
    for (int r = 0; r < 4; ++r)
      md += "| `" + std::string(w.word()) + "` | " + w.word() + " | " + w.sentence(4) + " |\n";
    md += "\n";
  }
  // The references above all point forward to this line, so they cannot be resolved from the text
  // before them alone.
  md += "[guide]: https://example.org/guide\n";
  return md;
}

// Draws from a Words of its own, so the text depends on `target` alone and not on earlier calls to
// markdown_document.
std::string html_document(size_t target) {
  Words w;
  std::string html =
      "<!DOCTYPE html>\n<html><head><title>Manual</title><style>p { margin: 0 }</style></head>\n<body>\n";
  html.reserve(target + 4096);
  int section = 0;
  while (html.size() < target) {
    html += "<div class=\"section\">\n<h2 id=\"s" + std::to_string(++section) + "\">" + w.sentence(4) + "</h2>\n";
    for (int p = 0; p < 3; ++p) {
      html += "<p>" + w.sentence(12) + " <b>" + w.sentence(2) + "</b> and <em>" + w.word() + "</em> with <code>" +
              w.word() + "()</code>,\n  a <a href=\"https://example.org/" + w.word() + "\">" + w.sentence(2) +
              "</a> &amp; <a href=\"" + w.word() + ".html\">page</a>. " + w.sentence(14) + "<br>\n" + w.sentence(8) +
              ".</p>\n";
    }
    // The first item holds bare text and a nested list, the last one wraps its text in a
    // paragraph, so both forms of list item are converted.
    html += "<ul>\n  <li>" + w.sentence(6) + "\n    <ul><li>" + w.sentence(5) + "</li></ul>\n  </li>\n  <li><p>" +
            w.sentence(7) + "</p></li>\n</ul>\n";
    html += "<blockquote><p>" + w.sentence(10) + "</p></blockquote>\n";
    // Inside pre the line breaks count as content, and the entities stand for real angle brackets
    // in the code.
    html += "<pre><code class=\"language-sh\">$ tool --" + std::string(w.word()) + " &lt;" + w.word() + "&gt;\n" +
            w.sentence(6) + "\n</code></pre>\n";
    html += "<table>\n<thead><tr><th>Name</th><th>Value</th></tr></thead>\n<tbody>\n";
    for (int r = 0; r < 4; ++r) {
      html += "<tr><td><code>" + std::string(w.word()) + "</code></td><td>" + w.sentence(4) + "</td></tr>\n";
    }
    html += "</tbody></table>\n<dl><dt>" + std::string(w.word()) + "</dt><dd>" + w.sentence(8) + "</dd></dl>\n</div>\n";
  }
  html += "</body></html>\n";
  return html;
}

void BM_MarkdownToSource(benchmark::State& state) {
  // Built before the loop, so generating it is not timed; an argument of 4 asks for 4194304 bytes.
  std::string md = markdown_document(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    // Each pass has an arena of its own and frees it inside the loop, so memory does not pile up
    // and the release is part of the time.
    Arena arena;
    benchmark::DoNotOptimize(md_to_source(arena, md.data(), md.size()));
    arena_free(arena);
  }
  // Counts the real size of the text, as the last section carries it past the size asked for.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(md.size()));
}
BENCHMARK(BM_MarkdownToSource)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_HtmlToSource(benchmark::State& state) {
  std::string html = html_document(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    Arena arena;
    benchmark::DoNotOptimize(html_to_source(arena, html.data(), html.size()));
    arena_free(arena);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_HtmlToSource)->Arg(4)->Unit(benchmark::kMillisecond);

// Hostile input: a megabyte of openers that never close.
void BM_MarkdownUnclosed(benchmark::State& state) {
  static const char* const units[] = {"[", "*", "`", "[a]("};
  // The leading text keeps the line a paragraph: at the start of a line a run of * would be a rule
  // and a run of backticks a code fence.
  std::string md = "x ";
  while (md.size() < (1u << 20)) md += units[state.range(0)];
  for (auto _ : state) {
    Arena arena;
    benchmark::DoNotOptimize(md_to_source(arena, md.data(), md.size()));
    arena_free(arena);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(md.size()));
}
// One run for each index into `units`, 0 to 3. A new unit needs a higher upper end here, and an
// index beyond the array must not be passed.
BENCHMARK(BM_MarkdownUnclosed)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovelmark

TOVELMARK_BENCHMARK_MAIN();
