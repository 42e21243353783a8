// The HTML renderer: one fixed form per block and inline kind, page-unique
// heading ids, links through the link map, and template and module results
// rendered where their calls stand.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "config/config.h"
#include "render/render.h"
#include "render/render_internal.h"

namespace tovelmark {

namespace {

// What write_escaped does with line breaks. The mode is a template argument, so the scan and the
// replacement table are both chosen at compile time.
enum LineBreaks { BREAKS_KEPT, BREAKS_AS_SPACE, BREAKS_AS_BR };

// What each byte that escaped text stops at becomes, padded to eight bytes so
// that one fixed-size copy writes any of them.
struct Replacement {
  // The longest replacement, "&quot;", takes six bytes. There is no terminator to rely on: only
  // length tells how much of the array counts.
  char text[8];
  uint8_t length;
};
struct Replacements {
  // A zeroed entry has length 0, which makes its byte vanish from the output. Every byte a scan
  // can stop at, other than NUL, therefore needs an entry unless it is meant to be dropped.
  Replacement of[256] = {};
  constexpr Replacements() {
    set('&', "&amp;");
    set('<', "&lt;");
    set('>', "&gt;");
    set('"', "&quot;");
    set('\'', "&#39;");
  }
  // Copies up to the NUL and leaves the count in length: "&lt;" gives 4. The tables are built at
  // compile time, so a text longer than eight bytes fails to compile instead of overrunning the
  // array.
  constexpr void set(char c, const char* text) {
    Replacement& r = of[static_cast<unsigned char>(c)];
    for (r.length = 0; text[r.length]; ++r.length) r.text[r.length] = text[r.length];
  }
};
// A line feed in running text is a space; in text shown with <br> it is a
// <br>, and a carriage return there is left out. The other control bytes
// that the scan stops at with the line breaks stay as they are.
constexpr Replacements make_replacements(LineBreaks mode) {
  Replacements r;
  if (mode != BREAKS_KEPT) {
    // Each control byte first maps to itself. This must come before the line-break entries below,
    // which overwrite those for line feed and carriage return.
    for (char c = 1; c < ' '; ++c) r.of[static_cast<unsigned char>(c)] = Replacement{{c}, 1};
  }
  if (mode == BREAKS_AS_SPACE) r.set('\n', " ");
  if (mode == BREAKS_AS_BR) {
    r.set('\n', "<br>");
    // Length 0 drops the carriage return, so "a\r\nb" becomes "a<br>b" with no stray byte.
    r.of[static_cast<unsigned char>('\r')] = Replacement{};
  }
  return r;
}
template <LineBreaks Mode>
inline constexpr Replacements kReplacements = make_replacements(Mode);

// The NUL-terminated `s`, escaped, in one pass: runs of plain bytes are
// copied in blocks, each stop byte is replaced. Inlined into the loop over
// inline nodes, where most text goes through; other callers use the
// functions below.
template <LineBreaks Mode>
[[gnu::always_inline]] inline void write_escaped(TextBuf* buf, const char* s) {
  OutCursor out(buf);
  for (;;) {
    if (Mode == BREAKS_KEPT) {
      s = out_until<HtmlStops>(out, s);
    } else if (Mode == BREAKS_AS_SPACE) {
      s = out_until<HtmlBreakStops<'\n'>>(out, s);
    } else {
      s = out_until<HtmlBreakStops<'\r'>>(out, s);
    }
    if (*s == '\0') break;
    // The scan has stopped at a byte other than NUL, and the entry for it is looked up in the
    // table of the same mode; scan and table must agree on the stop bytes.
    const Replacement& r = kReplacements<Mode>.of[static_cast<unsigned char>(*s)];
    // Room for all eight bytes, though fewer may count: "&lt;" is written as eight bytes and
    // advances the length by four, and the next write covers the surplus.
    out.room(sizeof r.text);
    std::memcpy(out.data + out.length, r.text, sizeof r.text);
    out.length += r.length;
    ++s;
  }
  out.done();
}

template <size_t N>
inline void put_lit(TextBuf* out, const char (&literal)[N]) {
  out_lit(out, literal);
}

// Line breaks stay as they are, which code blocks need. Both kinds of quote are escaped too, so
// the result also fits inside a quoted attribute. Null writes nothing.
[[gnu::noinline]] void put_escaped(TextBuf* out, const char* s) {
  if (s) write_escaped<BREAKS_KEPT>(out, s);
}

[[gnu::noinline]] void put_text(TextBuf* out, const char* s) {
  if (s) write_escaped<BREAKS_AS_SPACE>(out, s);
}

// Unlike its two neighbours this one does not test for null; expansion_out passes "" in that case.
[[gnu::noinline]] void put_text_with_breaks(TextBuf* out, const char* s) { write_escaped<BREAKS_AS_BR>(out, s); }

void put_uint(TextBuf* out, uint32_t v) {
  if (v < 10) {
    out_char(out, static_cast<char>('0' + v));
    return;
  }
  // Ten digits hold the largest uint32_t, 4294967295. They are produced lowest first and copied
  // back to front: 42 is stored as '2', '4' and written as "42".
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  textbuf_reserve(out, static_cast<size_t>(n));
  while (n) out->data[out->length++] = digits[--n];
}

// Declared ahead because blocks, inlines and expansion results call each other: a paragraph can
// hold a call whose result is a document with further paragraphs.
void block_out(HtmlRenderState* state, const Block* block, TextBuf* out);
void inline_out(HtmlRenderState* state, const Inline* node, TextBuf* out);
void expansion_out(HtmlRenderState* state, const ExpansionResult* result, TextBuf* out, bool block_placement);
void call_source_out(TextBuf* out, const Inline* call, bool escape);

void render_inlines(HtmlRenderState* state, const Inline* first, TextBuf* out) {
  for (const Inline* n = first; n; n = n->next) {
    // Text is most of the nodes: it is written here, without the call.
    if (n->kind == INLINE_TEXT) {
      // Must give the same output as the INLINE_TEXT case of inline_out, which serves callers that
      // render a single node.
      if (n->value) write_escaped<BREAKS_AS_SPACE>(out, n->value);
    } else {
      inline_out(state, n, out);
    }
  }
}

// Blocks of a list, separated by one line feed.
void render_block_list(HtmlRenderState* state, const Block* first, TextBuf* out) {
  for (const Block* b = first; b; b = b->next) {
    block_out(state, b, out);
    if (b->next) out_char(out, '\n');
  }
}

// Without a config the answer is no, and an unfiltered HTML block is then shown as source.
bool config_allows_html(const DocContext* ctx) { return ctx->config && ctx->config->allow_html; }

// The link map is asked first, so an entry there wins even for a name such as "plugin:x" or
// "#top". Only unknown targets are then judged by their form, and what fits none of the forms
// becomes a red link that still shows its label.
[[gnu::noinline]] void render_link(HtmlRenderState* state, const Inline* node, TextBuf* out) {
  const char* target = node->value ? node->value : "";
  const char* address = nullptr;
  bool red = false;
  const char* plugin = nullptr;
  // Without a LinkIndex the config is searched directly; both ways return non-zero for a known
  // name and set address.
  const int known = state->links ? state->links->find(state->ctx->config, target, &address)
                                 : config_find_link(state->ctx->config, target, &address);
  if (known) {
    // A name that is in the map with a null address counts as known but has nowhere to lead, so it
    // is red.
    red = address == nullptr;
  } else if (target[0] == 'p' && std::strncmp(target, "plugin:", 7) == 0) {
    // The first byte rules out most targets without a library call.
    plugin = target + 7;
  } else if (target[0] == '#' || target[0] == '?' ||
             (target[0] == '/' && !address_is_protocol_relative(target, std::strlen(target)))) {
    // "//host" and "/\\host" would take the reader to another host.
    address = target;
  } else {
    red = true;
  }
  if (red) {
    put_lit(out, "<span class=\"tm-redlink\">");
    render_inlines(state, node->children, out);
    put_lit(out, "</span>");
    return;
  }
  put_lit(out, "<a href=\"");
  if (plugin) {
    // The target "plugin:clock" becomes "/special/plugins#plugin-clock"; only the part after the
    // colon is escaped and appended.
    put_lit(out, "/special/plugins#plugin-");
    put_escaped(out, plugin);
  } else {
    put_escaped(out, address);
  }
  put_lit(out, "\" class=\"tm-internal\">");
  render_inlines(state, node->children, out);
  put_lit(out, "</a>");
}

void write_module_marker(TextBuf* out, const char* name) {
  put_lit(out, "<span class=\"tm-error\">{{#");
  put_escaped(out, name);
  put_lit(out, "}}</span>");
}

// A template or module call in running text: its result in place, else the
// call's source (a template call) or a marker (a module call).
[[gnu::noinline]] void render_call(HtmlRenderState* state, const Inline* call, TextBuf* out) {
  ExpansionResult result;
  // The result is read only after SINGLE_CALL_EXPANDED. Here a call that is too deep and one that
  // failed look alike, since both leave the source or the marker in the sentence.
  if (expand_single_call(state->ctx, state->depth, state->budget, call, &result) == SINGLE_CALL_EXPANDED) {
    expansion_out(state, &result, out, false);
  } else if (call->kind == INLINE_TEMPLATE) {
    call_source_out(out, call, true);
  } else {
    write_module_marker(out, call->value);
  }
}

void write_alignment(TextBuf* out, const Block* table, int32_t column) {
  // A row may have more cells than the table has columns; the extra cells get no style, and the
  // test keeps the index inside the align array.
  if (!table->align || column >= table->column_count) return;
  switch (table->align[column]) {
    case ALIGN_LEFT:
      put_lit(out, " style=\"text-align:left\"");
      break;
    case ALIGN_CENTER:
      put_lit(out, " style=\"text-align:center\"");
      break;
    case ALIGN_RIGHT:
      put_lit(out, " style=\"text-align:right\"");
      break;
    default:
      break;
  }
}

// The first row is the header and the rest form the body. A table without rows writes nothing,
// while one with only a header still gets an empty tbody.
[[gnu::noinline]] void render_table(HtmlRenderState* state, const Block* table, TextBuf* out) {
  const TableRow* header = table->rows;
  if (!header) return;
  put_lit(out, "<div class=\"tm-table\"><table><thead><tr>");
  int32_t column = 0;
  for (const TableCell* c = header->cells; c; c = c->next, ++column) {
    put_lit(out, "<th");
    write_alignment(out, table, column);
    out_char(out, '>');
    render_inlines(state, c->inlines, out);
    put_lit(out, "</th>");
  }
  put_lit(out, "</tr></thead><tbody>");
  for (const TableRow* r = header->next; r; r = r->next) {
    put_lit(out, "<tr>");
    // The count starts again for each row because it is the index into the table's alignments.
    column = 0;
    for (const TableCell* c = r->cells; c; c = c->next, ++column) {
      put_lit(out, "<td");
      write_alignment(out, table, column);
      out_char(out, '>');
      render_inlines(state, c->inlines, out);
      put_lit(out, "</td>");
    }
    put_lit(out, "</tr>");
  }
  put_lit(out, "</tbody></table></div>");
}

// A paragraph that is nothing but one template or module call shows the
// call's result as a block; when the call fails the paragraph shows the
// call's source or marker.
void render_paragraph(HtmlRenderState* state, const Block* para, TextBuf* out) {
  // Non-null only when everything around the call is white space, so showing the result without
  // the paragraph loses no text.
  const Inline* call = single_call_of(para->inlines);
  if (call) {
    ExpansionResult result;
    switch (expand_single_call(state->ctx, state->depth, state->budget, call, &result)) {
      case SINGLE_CALL_EXPANDED:
        expansion_out(state, &result, out, true);
        return;
      // Arises for template calls only; a module call over its limit comes back as
      // SINGLE_CALL_FAILED and gets the marker below.
      case SINGLE_CALL_TOO_DEEP:
        put_lit(out, "<p>");
        call_source_out(out, call, true);
        put_lit(out, "</p>");
        return;
      case SINGLE_CALL_FAILED:
        // Reported once: the paragraph shows what a failed call leaves,
        // without running the call a second time.
        put_lit(out, "<p>");
        for (const Inline* n = para->inlines; n; n = n->next) {
          // The other nodes are white-space text, as single_call_of has checked, so inline_out
          // cannot start another call here.
          if (n != call) {
            inline_out(state, n, out);
          } else if (call->kind == INLINE_TEMPLATE) {
            call_source_out(out, call, true);
          } else {
            write_module_marker(out, call->value);
          }
        }
        put_lit(out, "</p>");
        return;
    }
  }
  put_lit(out, "<p>");
  render_inlines(state, para->inlines, out);
  put_lit(out, "</p>");
}

void render_list(HtmlRenderState* state, const Block* list, TextBuf* out) {
  const bool ordered = list->ordered != 0;
  if (ordered) {
    put_lit(out, "<ol>");
  } else {
    put_lit(out, "<ul>");
  }
  for (const ListItem* item = list->items; item; item = item->next) {
    put_lit(out, "<li>");
    render_inlines(state, item->inlines, out);
    // Nested blocks follow the item's text directly; line feeds go only between the child blocks
    // themselves.
    render_block_list(state, item->children, out);
    put_lit(out, "</li>");
  }
  if (ordered) {
    put_lit(out, "</ol>");
  } else {
    put_lit(out, "</ul>");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers.

int32_t render_template_depth(const DocContext* ctx) {
  return ctx->config ? ctx->config->template_depth : kDefaultTemplateDepth;
}

// The limit itself still passes here, while expand_single_call stops templates on reaching it:
// with a limit of 3, modules run at depths 0 to 3 and templates at 0 to 2.
bool module_depth_exceeded(const DocContext* ctx, int32_t depth) { return depth > render_template_depth(ctx); }

void report_template_depth(DocContext* ctx, const Inline* call) {
  doc_error(ctx, call->line, static_cast<int32_t>(call->col), "template recursion limit reached at '%s'",
            call->value ? call->value : "");
}

// Checks the depth before running anything and reports an exceeded limit itself, so callers only
// choose what to show. The result may be used only after SINGLE_CALL_EXPANDED.
SingleCallOutcome expand_single_call(DocContext* ctx, int32_t depth, ExpansionBudget* budget, const Inline* call,
                                     ExpansionResult* result) {
  int ok = 0;
  if (call->kind == INLINE_TEMPLATE) {
    if (depth >= render_template_depth(ctx)) {
      report_template_depth(ctx, call);
      return SINGLE_CALL_TOO_DEEP;
    }
    ok = expand_template_within(ctx, call, budget, result);
  } else if (module_depth_exceeded(ctx, depth)) {
    // Leaves ok at 0, so the outcome is SINGLE_CALL_FAILED.
    report_module_depth(ctx, call->value, call->line, call->col);
  } else {
    const InlineExtra& extra = inline_extra(call);
    ok = run_module_within(ctx, call->value, extra.match, extra.text, &extra.args, call->line, call->col, budget,
                           result);
  }
  return ok ? SINGLE_CALL_EXPANDED : SINGLE_CALL_FAILED;
}

void report_module_depth(DocContext* ctx, const char* name, uint32_t line, uint32_t col) {
  doc_error(ctx, line, static_cast<int32_t>(col), "module recursion limit reached at '%s'", name ? name : "");
}

void report_expansion_limit(DocContext* ctx, const char* kind, const char* name, uint32_t line, uint32_t col) {
  doc_error(ctx, line, static_cast<int32_t>(col), "%s expansion limit reached at '%s'", kind, name ? name : "");
}

// Finds the one template or module call of a list whose other nodes are blank text. " {{a}} "
// gives the call; "see {{a}}", two calls in a row, or a call inside bold text give null, as does
// an empty list.
const Inline* single_call_of(const Inline* first) {
  const Inline* call = nullptr;
  for (const Inline* n = first; n; n = n->next) {
    if (n->kind == INLINE_TEXT) {
      const char* v = n->value ? n->value : "";
      while (ascii_is_space(static_cast<unsigned char>(*v))) ++v;
      if (*v == '\0') continue;
      return nullptr;
    }
    // A second call fails the test on call and falls through to the null return.
    if ((n->kind == INLINE_TEMPLATE || n->kind == INLINE_MODULE) && !call) {
      call = n;
      continue;
    }
    return nullptr;
  }
  return call;
}

// Strips line breaks at the end so that a result can stand inside a sentence: "12\r\n" becomes
// "12", while trailing spaces stay. Without any to strip the same pointer comes back; otherwise
// the copy lives in the context's arena, so the caller never frees the result.
const char* inline_result_text(DocContext* ctx, const char* text) {
  if (!text) return text;
  size_t n = std::strlen(text), k = n;
  while (k > 0 && (text[k - 1] == '\n' || text[k - 1] == '\r')) --k;
  return k == n ? text : arena_strndup(*ctx->arena, text, k);
}

void set_page_title(DocContext* ctx, const Document* doc) {
  if (doc && doc->title) {
    ctx->page_title = doc->title;
  } else {
    ctx->page_title = ctx->config ? ctx->config->site_title : nullptr;
  }
}

// Closes the buffer after the inner function, which leaves that to its caller; the renderer itself
// closes once, at the outermost level.
void write_call_source(TextBuf* out, const Inline* call, bool escape) {
  call_source_out(out, call, escape);
  out_close(out);
}

namespace {

// Rebuilds the call from its parsed parts rather than from the page text: a name "box" with the
// arguments "a" and size=2 gives "{{box|a|size=2}}". Null parts are skipped, though the bar before
// an argument is still written.
void call_source_out(TextBuf* out, const Inline* call, bool escape) {
  auto piece = [&](const char* s) {
    if (!s) return;
    if (escape) {
      put_escaped(out, s);
    } else {
      out_str(out, s);
    }
  };
  put_lit(out, "{{");
  piece(call->value);
  for (const Arg* a = inline_extra(call).args.head; a; a = a->next) {
    out_char(out, '|');
    if (a->name) {
      piece(a->name);
      out_char(out, '=');
    }
    piece(a->value);
  }
  put_lit(out, "}}");
}

}  // namespace

// ---------------------------------------------------------------------------
// Heading ids.

HeadingIds::HeadingIds() {
  // Both buffers are scratch space reused for each heading, so they are set up once and freed with
  // the table.
  textbuf_init(&plain);
  textbuf_init(&slug);
}
HeadingIds::~HeadingIds() {
  textbuf_free(&plain);
  textbuf_free(&slug);
}

size_t HeadingIds::hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Probes from the hash onward until an empty slot, marked by a null key. The slot count is a power
// of two, so the mask wraps the index, and insert keeps at least half the slots empty, so the loop
// ends. The hash passed in must be hash_of(key).
HeadingIds::Entry* HeadingIds::find(std::string_view key, size_t hash) {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Entry& e = slots[i];
    if (!e.key) return nullptr;
    if (e.hash == hash && e.length == key.size() && std::memcmp(e.key, key.data(), key.size()) == 0) return &e;
  }
}

// Returns the entry that exists, unchanged, or adds one with both flags off. The table keeps the
// pointer stable and not a copy, so it must start with the bytes of key and outlive the table.
// Growing moves the entries, so a pointer from an earlier find or insert must not be used
// afterwards.
HeadingIds::Entry* HeadingIds::insert(std::string_view key, size_t hash, const char* stable) {
  if (Entry* e = find(key, hash)) return e;
  // At most half full, so probes stay short.
  if ((used + 1) * 2 > slots.size()) {
    std::vector<Entry> old = std::move(slots);
    // 64 slots at first, then double: the 33rd entry makes (32 + 1) * 2 = 66 exceed 64, and the
    // table grows to 128.
    slots.assign(old.empty() ? 64 : old.size() * 2, Entry{});
    const size_t mask = slots.size() - 1;
    for (const Entry& e : old) {
      if (!e.key) continue;
      // The stored hash places the entry again without reading its key. Keys are unique already,
      // so the first empty slot will do.
      size_t i = e.hash & mask;
      while (slots[i].key) i = (i + 1) & mask;
      slots[i] = e;
    }
  }
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i].key) i = (i + 1) & mask;
  slots[i] = Entry{stable, static_cast<uint32_t>(key.size()), 0, hash, false, false};
  ++used;
  return &slots[i];
}

// Collects the text that heading_slug turns into an id. Template and module calls add nothing, so
// computing an id runs no call and uses no budget.
void heading_plain_text(const Inline* first, TextBuf* out) {
  for (const Inline* n = first; n; n = n->next) {
    switch (n->kind) {
      case INLINE_TEXT:
      case INLINE_CODE:
        if (n->value) textbuf_puts(out, n->value);
        break;
      case INLINE_IMAGE:
        if (const char* alt = inline_extra(n).alt) textbuf_puts(out, alt);
        break;
      case INLINE_BR:
        textbuf_putc(out, ' ');
        break;
      case INLINE_RAW: {
        // Drops tags and keeps what stands between them: "a<b>c" gives "ac". A '<' that is never
        // closed drops the rest of this node, but the flag starts afresh at the next.
        bool inside = false;
        for (const char* p = n->value ? n->value : ""; *p; ++p) {
          if (inside) {
            if (*p == '>') inside = false;
          } else if (*p == '<') {
            inside = true;
          } else {
            textbuf_putc(out, *p);
          }
        }
        break;
      }
      case INLINE_TEMPLATE:
      case INLINE_MODULE:
        break;
      default:
        // Nodes such as links and bold text contribute through their children.
        heading_plain_text(n->children, out);
        break;
    }
  }
}

namespace {

// What a byte gives in a slug: itself or its lower-case letter, nothing
// (SLUG_DROP), or a separator that may become a hyphen (SLUG_SEPARATOR).
constexpr char SLUG_DROP = 0;
// 0 and 1 can serve as marks because no kept byte maps to them: the kept ones are digits,
// lower-case letters and bytes from 0x80 up.
constexpr char SLUG_SEPARATOR = 1;
struct SlugBytes {
  char of[256] = {};
  constexpr SlugBytes() {
    // Bytes of multi-byte UTF-8 sequences pass unchanged, so non-ASCII letters stay whole but are
    // not lower-cased.
    for (unsigned c = 0x80; c < 256; ++c) of[c] = static_cast<char>(c);
    for (unsigned c = '0'; c <= '9'; ++c) of[c] = static_cast<char>(c);
    for (unsigned c = 'a'; c <= 'z'; ++c) of[c] = static_cast<char>(c);
    for (unsigned c = 'A'; c <= 'Z'; ++c) of[c] = static_cast<char>(c + 32);
    for (unsigned char c : {' ', '\t', '\n', '\r', '-', '_'}) of[c] = SLUG_SEPARATOR;
  }
};
constexpr SlugBytes kSlugBytes;

}  // namespace

// Appends the slug of text to out: "Hello, World!" becomes "hello-world". The comma and the
// exclamation mark are dropped, and the space becomes the hyphen.
void heading_slug(const char* text, size_t length, TextBuf* out) {
  // At most a hyphen before every copied byte.
  textbuf_reserve(out, 2 * length);
  // The slug's own start, not the buffer's, so that text already in the buffer does not cause a
  // leading hyphen.
  char* const start = out->data + out->length;
  char* d = start;
  bool pending = false;
  for (size_t i = 0; i < length; ++i) {
    const char copied = kSlugBytes.of[static_cast<unsigned char>(text[i])];
    if (copied == SLUG_DROP) continue;
    if (copied == SLUG_SEPARATOR) {
      pending = true;
      continue;
    }
    // The hyphen waits for the next kept byte, so a run such as " - " gives one hyphen and
    // separators at either end give none.
    if (pending && d > start) *d++ = '-';
    pending = false;
    *d++ = copied;
  }
  out->length += static_cast<uint64_t>(d - start);
  *d = '\0';
}

// Picks the id and marks it taken in one step, so it must be called once per heading, in page
// order. Three headings "Intro" get intro, intro-1 and intro-2; a later heading "Intro 1" finds
// intro-1 taken and becomes intro-1-1.
const char* heading_id(HtmlRenderState* state, const Block* heading) {
  HeadingIds& ids = *state->heading_ids;
  // The ids are keys of the table for the whole render.
  Arena& arena = doc_lasting_arena(state->ctx);
  ids.plain.length = 0;
  heading_plain_text(heading->inlines, &ids.plain);
  TextBuf* buf = &ids.slug;
  buf->length = 0;
  heading_slug(ids.plain.data ? ids.plain.data : "", static_cast<size_t>(ids.plain.length), buf);
  if (buf->length == 0) textbuf_append(buf, "section", 7);
  const size_t slug_length = static_cast<size_t>(buf->length);
  const size_t slug_hash = HeadingIds::hash_of(std::string_view(buf->data, slug_length));

  const HeadingIds::Entry* counter = ids.find(std::string_view(buf->data, slug_length), slug_hash);
  // An entry can exist without a counter: intro-1 may be taken as an id before any heading has had
  // it as its slug. The search then starts at 0, the bare slug.
  uint32_t n = counter && counter->has_counter ? counter->next_suffix : 0;
  size_t hash = 0;  // the hash of the candidate the loop settles on
  for (;;) {
    // Cuts off the suffix of the previous try before the next one is added.
    buf->length = slug_length;
    if (n > 0) {
      out_char(buf, '-');
      put_uint(buf, n);
    }
    // Built anew in each round, since adding a suffix may move the buffer.
    const std::string_view candidate(buf->data, static_cast<size_t>(buf->length));
    hash = n > 0 ? HeadingIds::hash_of(candidate) : slug_hash;
    const HeadingIds::Entry* e = ids.find(candidate, hash);
    if (!e || !e->taken) break;
    ++n;
  }
  const size_t id_length = static_cast<size_t>(buf->length);
  // The table keeps pointers to its keys and the slug buffer is reused for the next heading, so
  // the id needs a lasting copy.
  char* id = arena_strndup(arena, buf->data, id_length);
  ids.insert(std::string_view(id, id_length), hash, id)->taken = true;
  // The slug's own entry exists already when n is 0 (it is the id itself).
  HeadingIds::Entry* slug_entry = ids.insert(std::string_view(id, slug_length), slug_hash, id);
  slug_entry->has_counter = true;
  // Remembers the number just used, so the next heading with this slug starts there and steps past
  // it instead of trying every suffix from 0.
  slug_entry->next_suffix = n;
  return id;
}

// ---------------------------------------------------------------------------
// Link map index.

namespace {
// Small maps, and the first lookups of a pass, go through the map in order:
// indexing costs about as much as a few such lookups.
constexpr int32_t kLinksScanned = 8;
constexpr uint32_t kLookupsBeforeIndex = 8;

// Cut to 32 bits to match the slot; names that share a hash are told apart by strcmp.
uint32_t link_hash(const char* name) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(std::string_view(name)));
}
}  // namespace

// Returns 1 for a known name, whose address may still be null, and 0 for an unknown one. The slots
// hold positions in config->links, so one LinkIndex must stay with one config whose links do not
// change.
int LinkIndex::find(const Config* config, const char* target, const char** out_address) {
  if (!config || !target || config->link_count <= kLinksScanned) return config_find_link(config, target, out_address);
  if (slots.empty()) {
    // Lookups 1 to 8 scan the map; the ninth builds the index.
    if (++lookups <= kLookupsBeforeIndex) return config_find_link(config, target, out_address);
    // A power of two, at least twice the link count, so the mask works and an empty slot always
    // ends a probe: 20 links give 64 slots.
    size_t size = 16;
    while (size < 2 * static_cast<size_t>(config->link_count)) size *= 2;
    slots.assign(size, Slot{0, 0});
    for (int32_t i = 0; i < config->link_count; ++i) {
      const char* name = config->links[i].name;
      // Pairs without a name stay out of the index, so the strcmp calls on indexed names never
      // meet a null.
      if (!name) continue;
      const uint32_t hash = link_hash(name);
      size_t k = hash & (size - 1);
      while (slots[k].pair &&
             !(slots[k].hash == hash && std::strcmp(config->links[slots[k].pair - 1].name, name) == 0)) {
        k = (k + 1) & (size - 1);
      }
      // The probe stops at an equal name as well as at an empty slot, so of two pairs with the
      // same name the first one stays. The position is stored plus one because 0 marks an empty
      // slot.
      if (!slots[k].pair) slots[k] = Slot{hash, i + 1};
    }
  }
  // Cleared before the search so that an unknown name leaves null here.
  if (out_address) *out_address = nullptr;
  const uint32_t hash = link_hash(target);
  for (size_t k = hash & (slots.size() - 1);; k = (k + 1) & (slots.size() - 1)) {
    const Slot& slot = slots[k];
    if (!slot.pair) return 0;
    const StringPair& pair = config->links[slot.pair - 1];
    if (slot.hash == hash && std::strcmp(pair.name, target) == 0) {
      if (out_address) *out_address = pair.value;
      return 1;
    }
  }
}

// ---------------------------------------------------------------------------
// Blocks, inlines and expansion results.

namespace {

void block_out(HtmlRenderState* state, const Block* block, TextBuf* out) {
  switch (block->kind) {
    case BLOCK_PARAGRAPH:
      render_paragraph(state, block, out);
      break;
    case BLOCK_HEADING: {
      // Taken before the heading's inlines are rendered, so a heading inside an expanded call
      // there gets its id later.
      const char* id = heading_id(state, block);
      put_lit(out, "<h");
      put_uint(out, block->level);
      put_lit(out, " id=\"");
      put_escaped(out, id);
      put_lit(out, "\">");
      render_inlines(state, block->inlines, out);
      put_lit(out, "</h");
      put_uint(out, block->level);
      out_char(out, '>');
      break;
    }
    case BLOCK_LIST:
      render_list(state, block, out);
      break;
    case BLOCK_QUOTE:
      put_lit(out, "<blockquote>");
      render_block_list(state, block->children, out);
      put_lit(out, "</blockquote>");
      break;
    case BLOCK_HR:
      put_lit(out, "<hr>");
      break;
    case BLOCK_CODE:
      put_lit(out, "<pre><code");
      if (block->lang && block->lang[0]) {
        put_lit(out, " class=\"language-");
        put_escaped(out, block->lang);
        out_char(out, '"');
      }
      out_char(out, '>');
      // Line feeds are kept, since pre shows them as they are.
      put_escaped(out, block->code);
      put_lit(out, "</code></pre>");
      break;
    case BLOCK_TABLE:
      render_table(state, block, out);
      break;
    case BLOCK_HTML:
      if (!block->html || !block->html[0]) break;
      // Either the block itself is marked as filtered or the config permits HTML; otherwise the
      // reader sees the source, escaped.
      if (block->filtered || config_allows_html(state->ctx)) {
        put_lit(out, "<div class=\"tm-html\">");
        out_str(out, block->html);
        put_lit(out, "</div>");
      } else {
        put_lit(out, "<pre><code>");
        put_escaped(out, block->html);
        put_lit(out, "</code></pre>");
      }
      break;
    case BLOCK_MODULE: {
      ExpansionResult result;
      if (run_module_block_within(state->ctx, state->depth, state->budget, block, &result)) {
        expansion_out(state, &result, out, true);
      } else {
        put_lit(out, "<div class=\"tm-error\">module failed: ");
        put_escaped(out, block->name);
        put_lit(out, "</div>");
      }
      break;
    }
    default:
      break;  // directives write nothing
  }
}

// Start and end tags of the simple inline kinds, from INLINE_STRONG on, with
// their lengths; padded to 16 bytes so that one fixed-size copy writes each.
struct TagPair {
  // The longest tag, "</strong>", has nine characters, so each fits in 16 bytes with its NUL.
  char open[16];
  char close[16];
  uint8_t open_length;
  uint8_t close_length;
};

inline void put_padded(TextBuf* out, const char (&padded)[16], size_t length) {
  // Reserves the full 16 bytes that the copy writes, though only length of them count and the next
  // write covers the rest.
  textbuf_reserve(out, sizeof padded);
  std::memcpy(out->data + out->length, padded, sizeof padded);
  out->length += length;
}
constexpr TagPair kTagPairs[] = {
    {"<strong>", "</strong>", 8, 9}, {"<em>", "</em>", 4, 5},       {"<u>", "</u>", 3, 4},
    {"<del>", "</del>", 5, 6},       {"<sub>", "</sub>", 5, 6},     {"<sup>", "</sup>", 5, 6},
    {"<mark>", "</mark>", 6, 7},     {"<small>", "</small>", 7, 8},
};

void inline_out(HtmlRenderState* state, const Inline* node, TextBuf* out) {
  switch (node->kind) {
    case INLINE_TEXT:
      put_text(out, node->value);
      break;
    case INLINE_STRONG:
    case INLINE_EM:
    case INLINE_U:
    case INLINE_DEL:
    case INLINE_SUB:
    case INLINE_SUP:
    case INLINE_MARK:
    case INLINE_SMALL: {
      // The kind serves as the index, so the eight kinds from INLINE_STRONG on must keep the order
      // of kTagPairs; a new simple kind needs its row at the same place.
      const TagPair& tag = kTagPairs[node->kind - INLINE_STRONG];
      put_padded(out, tag.open, tag.open_length);
      render_inlines(state, node->children, out);
      put_padded(out, tag.close, tag.close_length);
      break;
    }
    case INLINE_CODE:
      put_lit(out, "<code>");
      put_escaped(out, node->value);
      put_lit(out, "</code>");
      break;
    case INLINE_LINK:
      render_link(state, node, out);
      break;
    case INLINE_URL:
      put_lit(out, "<a href=\"");
      put_escaped(out, node->value);
      put_lit(out, "\" rel=\"noopener\">");
      render_inlines(state, node->children, out);
      put_lit(out, "</a>");
      break;
    case INLINE_IMAGE:
      put_lit(out, "<img src=\"");
      put_escaped(out, node->value);
      put_lit(out, "\" alt=\"");
      // An image without alternative text gets an empty alt attribute, because put_escaped writes
      // nothing for null.
      put_escaped(out, inline_extra(node).alt);
      put_lit(out, "\">");
      break;
    case INLINE_BR:
      put_lit(out, "<br>");
      break;
    case INLINE_RAW:
      out_str(out, node->value);
      break;
    case INLINE_TEMPLATE:
    case INLINE_MODULE:
      render_call(state, node, out);
      break;
    default:
      break;
  }
}

// Writes the result of a call in the place where the call stood. With block_placement it forms
// blocks of its own; without it the output has to fit inside a sentence, so line breaks at the end
// of a text or HTML result are removed.
void expansion_out(HtmlRenderState* state, const ExpansionResult* result, TextBuf* out, bool block_placement) {
  switch (result->kind) {
    case EXPANSION_DOCUMENT: {
      if (!result->document) break;
      // One level deeper, which is what stops endless recursion, but with the same heading ids,
      // links and budget: a heading from a template gets an id unique on the whole page.
      HtmlRenderState inner{state->ctx, state->depth + 1, state->heading_ids, state->links, state->budget};
      const Block* only = result->document->blocks;
      // In running text a one-paragraph result is its inline content: a
      // paragraph inside a paragraph would split the sentence.
      if (!block_placement && only && !only->next && only->kind == BLOCK_PARAGRAPH) {
        render_inlines(&inner, only->inlines, out);
      } else {
        render_block_list(&inner, result->document->blocks, out);
      }
      break;
    }
    case EXPANSION_HTML:
      out_str(out, block_placement ? result->text : inline_result_text(state->ctx, result->text));
      break;
    case EXPANSION_TEXT: {
      const char* text = block_placement ? result->text : inline_result_text(state->ctx, result->text);
      // put_text_with_breaks does not accept null, so a missing text becomes an empty one.
      if (!text) text = "";
      if (block_placement) put_lit(out, "<p>");
      put_text_with_breaks(out, text);
      if (block_placement) put_lit(out, "</p>");
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Entry point for a single block. block_out calls itself through nested blocks and leaves the
// buffer open; it is closed here once, after the last write.
void render_block(HtmlRenderState* state, const Block* block, TextBuf* out) {
  block_out(state, block, out);
  out_close(out);
}

void render_inline(HtmlRenderState* state, const Inline* node, TextBuf* out) {
  inline_out(state, node, out);
  out_close(out);
}

void render_expansion(HtmlRenderState* state, const ExpansionResult* result, TextBuf* out, bool block_placement) {
  expansion_out(state, result, out, block_placement);
  out_close(out);
}

// Renders a whole page, or only its body when full is 0. The title is set first, before the head
// and the blocks are written. A null doc gives an empty body, and the caller owns the returned
// string.
char* render_html(DocContext* ctx, const Document* doc, int full) {
  set_page_title(ctx, doc);
  HeadingIds ids;
  LinkIndex links;
  TemplateCache templates;
  ExpansionBudget budget;
  // The budget and the state hold plain pointers to these locals, so neither may outlive this
  // call. Ids, link index and template cache start empty for each page.
  budget.templates = &templates;
  HtmlRenderState state{ctx, 0, &ids, &links, &budget};
  TextBuf out;
  textbuf_init(&out);
  if (full) write_page_head(ctx, doc, &out);
  if (doc) {
    // Every block but the last is followed by a line feed, also one that
    // wrote nothing.
    render_block_list(&state, doc->blocks, &out);
  }
  out_close(&out);
  if (full) write_page_tail(&out);
  return textbuf_take(&out);
}

}  // namespace tovelmark
