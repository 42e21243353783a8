// A realistic generated document of any size: sections with headings,
// paragraphs of prose with inline markup (tags, links, urls, images, code,
// escapes, template calls, raw HTML tags), nested and ordered lists, tables,
// code blocks, raw HTML blocks, quotes and rules. Deterministic for a seed.
#pragma once

#include <cstdint>
#include <string>

namespace tovelmark {
namespace bench_corpus {

// A linear congruential generator modulo 2^32, which relies on unsigned overflow wrapping. Each
// draw advances the one state, so adding, dropping or moving a draw changes the text after it for
// the same seed, and new figures no longer compare with old ones.
struct Random {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat soonest (the lowest just alternates), so eight are
    // dropped and 24 remain.
    return state >> 8;
  }
  // Gives 0 to n - 1; n must not be 0.
  uint32_t below(uint32_t n) { return next() % n; }
  // chance(0) never holds and chance(100) always does.
  bool chance(uint32_t percent) { return below(100) < percent; }
};

inline const char* word(Random& r) {
  // One word is split into "\xc3\xbc" and "ber" because a hex escape takes every hex digit after
  // it: unsplit, \xbc would swallow the b and the e.
  static const char* const kWords[] = {"the",
                                       "markup",
                                       "document",
                                       "renders",
                                       "quickly",
                                       "with",
                                       "every",
                                       "block",
                                       "and",
                                       "inline",
                                       "text",
                                       "stays",
                                       "plain",
                                       "when",
                                       "nothing",
                                       "special",
                                       "happens",
                                       "a",
                                       "server",
                                       "reads",
                                       "files",
                                       "from",
                                       "disk",
                                       "line",
                                       "by",
                                       "column",
                                       "of",
                                       "parsers",
                                       "count",
                                       "bytes",
                                       "while",
                                       "writers",
                                       "append",
                                       "output",
                                       "to",
                                       "buffers",
                                       "caf\xc3\xa9",
                                       "na\xc3\xafve",
                                       "\xc3\xbc"
                                       "ber",
                                       "r\xc3\xa9sum\xc3\xa9",
                                       "tables",
                                       "lists",
                                       "quotes",
                                       "links"};
  return kWords[r.below(sizeof kWords / sizeof kWords[0])];
}

// One line of prose, about `target` bytes, with inline constructs sprinkled
// in: about one word in eight carries markup.
inline void prose_line(std::string& out, Random& r, size_t target) {
  // `out` already holds the earlier text, so the length of this line is counted from here.
  size_t start = out.size();
  bool first = true;
  // Checked before each piece, so a line may pass `target` by the length of its last piece, and no
  // construct is cut in two.
  while (out.size() - start < target) {
    if (!first) out += ' ';
    first = false;
    // The limits below are cumulative: 0 to 5 gives {b}, 6 to 9 gives {i}, and so on. In all, 24
    // of the 200 values give a construct, which is 12 percent, and the rest give a plain word.
    uint32_t pick = r.below(200);
    if (pick < 6) {
      out += "{b}";
      out += word(r);
      out += ' ';
      out += word(r);
      out += "{/b}";
    } else if (pick < 10) {
      out += "{i}";
      out += word(r);
      out += "{/i}";
    } else if (pick < 13) {
      out += "{code}x = y + 1{/code}";
    } else if (pick < 16) {
      out += "{link:page-" + std::to_string(r.below(500)) + "|the ";
      out += word(r);
      out += " page}";
    } else if (pick < 18) {
      out += "{url:https://example.org/docs/" + std::to_string(r.below(1000)) + "}";
    } else if (pick < 19) {
      out += "{img:/images/pic" + std::to_string(r.below(50)) + ".png|A picture}";
    } else if (pick < 20) {
      out += "<span class=\"note\">";
      out += word(r);
      out += "</span>";
    } else if (pick < 21) {
      // The doubled backslashes leave one before each brace in the text, so the parser meets
      // escapes here and not a tag.
      out += "\\{not a tag\\}";
    } else if (pick < 22) {
      out += "{{card|title=";
      out += word(r);
      out += "|x}}";
    } else if (pick < 23) {
      out += "{br}";
    } else if (pick < 24) {
      out += "{mark}{small}";
      out += word(r);
      out += "{/small}{/mark}";
    } else {
      out += word(r);
    }
  }
  out += '\n';
}

// Sections are added whole until the size is reached, so the result usually runs a little past
// `target_bytes`. A target of 0 gives just the title and description lines.
inline std::string make_corpus(size_t target_bytes, uint32_t seed = 7) {
  Random r{seed};
  std::string out;
  out.reserve(target_bytes + 4096);
  out += "@title Generated corpus\n@description A document built from every construct.\n\n";
  for (int section = 1; out.size() < target_bytes; ++section) {
    out += ":: Section " + std::to_string(section) + "\n\n";
    // Makes 2 to 4 paragraphs of 3 to 6 lines, and each line draws its own target of 60 to 89
    // bytes.
    for (uint32_t p = 2 + r.below(3); p > 0; --p) {
      for (uint32_t l = 3 + r.below(4); l > 0; --l) prose_line(out, r, 60 + r.below(30));
      out += '\n';
    }
    // Each optional block is drawn on its own, so a section may hold all of them or nothing but
    // its paragraphs.
    if (r.chance(60)) {
      for (uint32_t k = 3 + r.below(4); k > 0; --k) {
        // A quarter of the items get `::** `. Of the other 75 percent, 30 in 100 get `::# `, which
        // is 22.5 percent of all, and 52.5 percent are left for `::* `.
        out += r.chance(25) ? "::** " : (r.chance(30) ? "::# " : "::* ");
        prose_line(out, r, 30 + r.below(30));
        if (r.chance(15)) {
          out += "  continued ";
          prose_line(out, r, 20);
        }
      }
      out += '\n';
    }
    if (r.chance(40)) {
      out += "::: Table\n\n::table\n| Name | Value | Notes |\n|:---|:---:|---:|\n";
      for (uint32_t k = 2 + r.below(4); k > 0; --k) {
        out += "| ";
        out += word(r);
        out += " | " + std::to_string(r.below(10000)) + " | {b}";
        out += word(r);
        // The literal puts `y \| z` in the text: an escaped bar within a link, in a row where
        // plain bars part the cells.
        out += "{/b} and {link:x|y \\| z} |\n";
      }
      out += "::end\n\n";
    }
    if (r.chance(35)) {
      out += "::code cpp\n";
      // `k` counts down, so a block of four lines runs from value_4 to value_1; each line ends in
      // a {b} that is not closed.
      for (uint32_t k = 4 + r.below(6); k > 0; --k)
        out += "  int value_" + std::to_string(k) + " = compute(" + std::to_string(r.below(100)) + "); // {b}\n";
      out += "::end\n\n";
    }
    if (r.chance(20)) {
      out +=
          "<div class=\"box\" onclick=\"evil()\">\n<p>Some <b>raw</b> HTML with <a href=\"/x\">a link</a>.</p>\n"
          "</div>\n\n";
    }
    if (r.chance(25)) {
      out += "::> ";
      prose_line(out, r, 70);
      out += "::> ";
      prose_line(out, r, 50);
      out += '\n';
    }
    if (r.chance(15)) out += "::---\n\n";
  }
  return out;
}

}  // namespace bench_corpus
}  // namespace tovelmark
