// Template expansion: looking a template up, filling its "{{{…}}}"
// parameters from the call, and parsing source templates (and module output)
// as sub-documents whose diagnostics are passed on to the calling document.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.h"
#include "render/render.h"
#include "render/render_internal.h"

namespace tovelmark {

namespace {

constexpr std::string_view kWhite = " \t\n\v\f\r";

// The result is a view into the bytes of `s` and lives no longer than they do. Blank input gives
// an empty view whose data() is null, so callers must go by its size.
std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhite);
  return s.substr(b, e - b + 1);
}

bool same(const char* a, std::string_view b) { return a && std::string_view(a) == b; }

// The argument that fills parameter `name`, or null. A name of digits N > 0
// also takes the N-th argument without a name; arguments are tried in order.
const Arg* find_argument(const Inline* call, std::string_view name) {
  // Both "{{{}}}" and "{{{|x}}}" arrive here with an empty name, which matches no argument, so the
  // second falls back to its default.
  if (name.empty()) return nullptr;
  uint64_t number = 0;
  bool digits = true;
  for (char c : name) {
    if (!ascii_is_digit(static_cast<unsigned char>(c))) {
      digits = false;
      break;
    }
    // Saturates: no call has that many arguments anyway.
    if (number < (uint64_t{1} << 40)) number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  // Counts only arguments without a name. For the name "2" and the arguments a, 2=b, c, the named
  // b is reached first and wins; with a, x=b, c the answer is c, the second unnamed one. The name
  // "0" can match only an argument literally named so.
  uint64_t unnamed = 0;
  for (const Arg* a = inline_extra(call).args.head; a; a = a->next) {
    if (a->name) {
      if (same(a->name, name)) return a;
    } else if (digits && number > 0 && ++unnamed == number) {
      return a;
    }
  }
  return nullptr;
}

// Fills the parameters into `out`; false as soon as the result grows past
// `limit` bytes (a template's argument may itself be the result of many
// substitutions further up, so one call can produce a great deal).
bool substitute_within(DocContext* ctx, const Inline* call, const char* text, size_t length, int escape, uint64_t limit,
                       TextBuf* out) {
  std::string_view src(text ? text : "", text ? length : 0);
  size_t i = 0;
  while (i < src.size()) {
    // Checked once per parameter, so `out` may overshoot by one stretch of text and one value
    // before the loop stops; the return statement catches an overrun in the last round.
    if (out->length > limit) return false;
    size_t open = src.find("{{{", i);
    if (open == std::string_view::npos) break;
    size_t close = src.find("}}}", open + 3);
    textbuf_append(out, src.data() + i, open - i);
    if (close == std::string_view::npos) {
      // An unclosed parameter leaves the rest of the template as it is.
      i = open;
      break;
    }
    std::string_view inner = trimmed(src.substr(open + 3, close - open - 3));
    std::string_view name = inner;
    std::string_view fallback;
    bool has_default = false;
    // Only the first bar separates, so a default may contain bars itself. "{{{a|}}}" has an empty
    // default, which expands to nothing without the warning that "{{{a}}}" would give.
    size_t bar = inner.find('|');
    if (bar != std::string_view::npos) {
      name = trimmed(inner.substr(0, bar));
      fallback = trimmed(inner.substr(bar + 1));
      has_default = true;
    }
    const char* value = nullptr;
    size_t value_length = 0;
    if (const Arg* arg = find_argument(call, name)) {
      // An argument that is present but has no value counts as an empty string, and it still takes
      // precedence over the default.
      value = arg->value ? arg->value : "";
      value_length = std::strlen(value);
    } else if (has_default) {
      value = fallback.data();
      value_length = fallback.size();
    } else {
      std::string name_copy(name);
      doc_warning(ctx, call->line, static_cast<int32_t>(call->col), "template parameter '%s' is not defined",
                  name_copy.c_str());
    }
    if (value_length) {
      // Escaping covers arguments and defaults alike, but never the template's own text.
      if (escape) {
        html_escape(out, value, value_length);
      } else {
        textbuf_append(out, value, value_length);
      }
    }
    // Scanning goes on in the template text, not in `out`, so braces inside an inserted value are
    // not expanded again.
    i = close + 3;
  }
  textbuf_append(out, src.data() + i, src.size() - i);
  return out->length <= limit;
}

const char* arena_copy_of(DocContext* ctx, const TextBuf& buf) {
  return arena_strndup(*ctx->arena, buf.data ? buf.data : "", static_cast<size_t>(buf.length));
}

}  // namespace

const char* substitute_parameters(DocContext* ctx, const Inline* call, const char* text, size_t length, int escape) {
  ScopedTextBuf out;
  textbuf_reserve(&out.buf, length);
  // With this limit the call cannot fail, so its result needs no check.
  substitute_within(ctx, call, text, length, escape, UINT64_MAX, &out.buf);
  return arena_copy_of(ctx, out.buf);
}

// Line and column stay those of the child's text, not of the call; the bracketed name tells the
// reader which text they refer to.
void forward_diagnostics(DocContext* parent, const DocContext* child, const char* name) {
  for (const Diagnostic* d = child->diagnostics; d; d = d->next) {
    doc_report(parent, d->severity, d->line, static_cast<int32_t>(d->col), "[%s] %s", name ? name : "",
               d->message ? d->message : "");
  }
}

namespace {

DocContext* child_context(DocContext* ctx, Arena& arena, const char* path) {
  DocContext* child = doc_context_new(arena, ctx->config, path);
  child->strict = ctx->strict;
  child->page_title = ctx->page_title;
  return child;
}

}  // namespace

// `name` serves both as the path of the child context and as the prefix of its forwarded messages.
// Null text is parsed as an empty document.
int parse_fragment(DocContext* ctx, const char* text, const char* name, ExpansionResult* result) {
  *result = ExpansionResult{};
  DocContext* child = child_context(ctx, *ctx->arena, name);
  const char* src = text ? text : "";
  Document* doc = doc_parse_text(child, src, std::strlen(src));
  forward_diagnostics(ctx, child, name);
  result->kind = EXPANSION_DOCUMENT;
  result->document = doc;
  return 1;
}

int expand_template(DocContext* ctx, const Inline* call, ExpansionResult* result) {
  return expand_template_within(ctx, call, nullptr, result);
}

namespace {

// Looks `name` up and reads its file into `entry`.
void load_template(const Config* config, const char* name, TemplateCache::Entry* entry) {
  const char* path = nullptr;
  int html = 0;
  // Returning early leaves the status untouched, and the caller reads 0 as "not found"; -1 means
  // found but unreadable, 1 loaded.
  if (!config_find_template(config, name, &path, &html)) return;
  size_t length = 0;
  size_t size = 0;
  HeapString error;
  HeapString text(read_text_file(path, &length, &size, error.out()));
  entry->path = path;
  entry->html = html;
  if (!text) {
    entry->status = -1;
    return;
  }
  entry->status = 1;
  entry->text.assign(text.get(), length);
  entry->nul = size > length;
  // Any "{{{" counts, even an unclosed one, so a text without the flag is certain to pass through
  // substitution unchanged.
  entry->parameters = entry->text.find("{{{") != std::string::npos;
}

}  // namespace

TemplateCache::Entry* TemplateCache::find(const DocContext* ctx, const char* name) {
  // The first lookup ties the cache to one configuration and one lasting arena. Kept expansions
  // are allocated in that arena, so a context with another one gets null and loads the file for
  // itself.
  if (entries.empty()) {
    config = ctx->config;
    arena = &doc_lasting_arena(ctx);
  } else if (config != ctx->config || arena != &doc_lasting_arena(ctx)) {
    return nullptr;
  }
  auto it = entries.find(std::string_view(name));
  if (it != entries.end()) return &it->second;
  // The entry is inserted before loading, so a missing or unreadable template is remembered too
  // and not looked up again.
  Entry* entry = &entries[name];
  load_template(ctx->config, name, entry);
  return entry;
}

int expand_template_within(DocContext* ctx, const Inline* call, ExpansionBudget* budget, ExpansionResult* result) {
  *result = ExpansionResult{};
  const char* name = call->value ? call->value : "";
  const int32_t column = static_cast<int32_t>(call->col);
  if (budget && budget->calls_left == 0) {
    report_expansion_limit(ctx, "template", name, call->line, call->col);
    return 0;
  }
  TemplateCache::Entry uncached;
  TemplateCache::Entry* file = budget && budget->templates ? budget->templates->find(ctx, name) : nullptr;
  const bool shared = file != nullptr;
  if (!file) {
    load_template(ctx->config, name, &uncached);
    file = &uncached;
  }
  if (file->status == 0) {
    doc_error(ctx, call->line, column, "template '%s' was not found", name);
    return 0;
  }
  if (file->status < 0) {
    doc_error(ctx, call->line, column, "cannot read template '%s'", name);
    return 0;
  }
  // Charged only once the file is loaded, so failed lookups use up no calls.
  if (budget) --budget->calls_left;
  const char* text = file->text.c_str();
  const size_t length = file->text.size();
  const uint64_t limit = budget ? budget->bytes_left : UINT64_MAX;
  // Without parameters the text is its own expansion, the same at every call.
  const bool reuse = shared && !file->parameters && file->source && file->strict == ctx->strict;
  if (!file->parameters) {
    // Without a budget the limit is UINT64_MAX and this cannot hold, so `budget` is not null
    // inside. With 1000 bytes left, a 400-byte text leaves 600; a 700-byte one then fails and
    // zeroes the rest, so a later 300-byte text is refused as well.
    if (length > limit) {
      budget->bytes_left = 0;
      report_expansion_limit(ctx, "template", name, call->line, call->col);
      return 0;
    }
    if (budget) budget->bytes_left -= length;
  }
  const char* source = file->source;
  DocContext* child = file->child;
  Document* doc = file->document;
  if (!reuse) {
    // A shared expansion lives as long as the cache.
    const bool keep = shared && !file->parameters;
    Arena& arena = keep ? doc_lasting_arena(ctx) : *ctx->arena;
    if (file->parameters) {
      ScopedTextBuf substituted;
      textbuf_reserve(&substituted.buf, length);
      if (!substitute_within(ctx, call, text, length, file->html, limit, &substituted.buf)) {
        budget->bytes_left = 0;
        report_expansion_limit(ctx, "template", name, call->line, call->col);
        return 0;
      }
      if (budget) budget->bytes_left -= substituted.buf.length;
      source = arena_copy_of(ctx, substituted.buf);
    } else {
      // The copy is needed because `text` belongs to the entry, which for an uncached load is a
      // local that ends with this call.
      source = arena_strndup(arena, text, length);
    }
    child = nullptr;
    doc = nullptr;
    if (!file->html) {
      child = child_context(ctx, arena, file->path);
      doc = doc_parse_text(child, source, std::strlen(source));
      // Where the template's own text ends, not the substituted one.
      if (file->nul) doc_warn_nul(child, text, length);
    } else if (file->nul) {
      // HTML is not parsed; this context exists only to carry the NUL warning to the forwarding
      // below.
      child = child_context(ctx, arena, file->path);
      doc_warn_nul(child, text, length);
    }
    if (keep) {
      file->source = source;
      file->child = child;
      file->document = doc;
      file->strict = ctx->strict;
    }
  }
  // Runs for reused expansions too, so each call reports the template's diagnostics again.
  if (child) forward_diagnostics(ctx, child, name);
  if (file->html) {
    result->kind = EXPANSION_HTML;
    result->text = source;
    return 1;
  }
  // A source template always has a child by now, fresh or kept. Its counts are added at every
  // call, reused or not.
  ctx->template_count += child->template_count;
  ctx->module_count += child->module_count;
  result->kind = EXPANSION_DOCUMENT;
  // Calls that reuse an expansion receive the same document, so a change made through one result
  // would show in the others.
  result->document = doc;
  return 1;
}

}  // namespace tovelmark
