// Template expansion: looking a template up, filling its "{{{…}}}"
// parameters from the call, and parsing source templates (and module output)
// as sub-documents whose diagnostics are passed on to the calling document.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.h"
#include "render/render.h"

namespace tovelmark {

namespace {

constexpr std::string_view kWhite = " \t\n\v\f\r";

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
  uint64_t unnamed = 0;
  for (const Arg* a = call->args.head; a; a = a->next) {
    if (a->name) {
      if (same(a->name, name)) return a;
    } else if (digits && number > 0 && ++unnamed == number) {
      return a;
    }
  }
  return nullptr;
}

}  // namespace

const char* substitute_parameters(DocContext* ctx, const Inline* call, const char* text, size_t length, int escape) {
  TextBuf out;
  textbuf_init(&out);
  textbuf_reserve(&out, length);
  std::string_view src(text ? text : "", text ? length : 0);
  size_t i = 0;
  while (i < src.size()) {
    size_t open = src.find("{{{", i);
    if (open == std::string_view::npos) break;
    size_t close = src.find("}}}", open + 3);
    textbuf_append(&out, src.data() + i, open - i);
    if (close == std::string_view::npos) {
      // An unclosed parameter leaves the rest of the template as it is.
      i = open;
      break;
    }
    std::string_view inner = trimmed(src.substr(open + 3, close - open - 3));
    std::string_view name = inner;
    std::string_view fallback;
    bool has_default = false;
    size_t bar = inner.find('|');
    if (bar != std::string_view::npos) {
      name = trimmed(inner.substr(0, bar));
      fallback = trimmed(inner.substr(bar + 1));
      has_default = true;
    }
    const char* value = nullptr;
    size_t value_length = 0;
    if (const Arg* arg = find_argument(call, name)) {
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
      if (escape) {
        html_escape(&out, value, value_length);
      } else {
        textbuf_append(&out, value, value_length);
      }
    }
    i = close + 3;
  }
  textbuf_append(&out, src.data() + i, src.size() - i);
  const char* result = arena_strndup(*ctx->arena, out.data ? out.data : "", static_cast<size_t>(out.length));
  textbuf_free(&out);
  return result;
}

void forward_diagnostics(DocContext* parent, const DocContext* child, const char* name) {
  for (const Diagnostic* d = child->diagnostics; d; d = d->next) {
    doc_report(parent, d->severity, d->line, static_cast<int32_t>(d->col), "[%s] %s", name ? name : "",
               d->message ? d->message : "");
  }
}

namespace {

TemplateMemo* template_memo_of(DocContext* ctx);

DocContext* child_context(DocContext* ctx, const char* path) {
  DocContext* child = doc_context_new(*ctx->arena, ctx->config, path);
  child->template_memo = template_memo_of(ctx);
  child->strict = ctx->strict;
  child->page_title = ctx->page_title;
  return child;
}

enum TemplateState { TEMPLATE_MISSING, TEMPLATE_UNREADABLE, TEMPLATE_READ };

struct TemplateFile {
  const char* name;  // as the call wrote it; lives in the document's arena
  uint64_t hash;
  int state;
  int html;
  const char* path;
  const char* text;
  size_t length;
};

}  // namespace

// Every template name a render has called, with its file's text: a document
// that calls one template a thousand times asks the file system once.
// Open addressing, at most half full.
struct TemplateMemo {
  TemplateFile* slots;
  size_t capacity;  // a power of two
  size_t used;
};

namespace {

uint64_t name_hash(const char* name) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = (h ^ *p) * 1099511628211ull;
  }
  return h;
}

TemplateFile* memo_slot(TemplateFile* slots, size_t capacity, const char* name, uint64_t hash) {
  for (size_t i = hash & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
    TemplateFile* slot = &slots[i];
    if (!slot->name || (slot->hash == hash && std::strcmp(slot->name, name) == 0)) return slot;
  }
}

void memo_grow(Arena& arena, TemplateMemo* memo) {
  size_t capacity = memo->capacity ? memo->capacity * 2 : 16;
  TemplateFile* slots = arena_array<TemplateFile>(arena, capacity);
  std::memset(slots, 0, sizeof(TemplateFile) * capacity);
  for (size_t i = 0; i < memo->capacity; ++i) {
    const TemplateFile& old = memo->slots[i];
    if (old.name) *memo_slot(slots, capacity, old.name, old.hash) = old;
  }
  memo->slots = slots;
  memo->capacity = capacity;
}

TemplateMemo* template_memo_of(DocContext* ctx) {
  if (!ctx->template_memo) {
    ctx->template_memo = arena_new<TemplateMemo>(*ctx->arena);
    *ctx->template_memo = TemplateMemo{};
  }
  return ctx->template_memo;
}

// The template `name` names, looked up and read on its first call only.
const TemplateFile* remembered_template(DocContext* ctx, const char* name) {
  Arena& arena = *ctx->arena;
  TemplateMemo* memo = template_memo_of(ctx);
  if ((memo->used + 1) * 2 > memo->capacity) memo_grow(arena, memo);
  const uint64_t hash = name_hash(name);
  TemplateFile* file = memo_slot(memo->slots, memo->capacity, name, hash);
  if (file->name) return file;
  ++memo->used;
  file->name = name;
  file->hash = hash;
  file->state = TEMPLATE_MISSING;
  const char* path = nullptr;
  if (!config_find_template(ctx->config, name, &path, &file->html)) return file;
  file->path = path;
  size_t length = 0;
  char* error = nullptr;
  char* text = read_whole_file(path, &length, &error);
  if (!text) {
    file->state = TEMPLATE_UNREADABLE;
    std::free(error);
    return file;
  }
  file->text = arena_strndup(arena, text, length);
  file->length = length;
  file->state = TEMPLATE_READ;
  std::free(text);
  return file;
}

}  // namespace

int parse_fragment(DocContext* ctx, const char* text, const char* name, ExpansionResult* result) {
  *result = ExpansionResult{};
  DocContext* child = child_context(ctx, name);
  const char* src = text ? text : "";
  Document* doc = doc_parse_text(child, src, std::strlen(src));
  forward_diagnostics(ctx, child, name);
  result->kind = EXPANSION_DOCUMENT;
  result->document = doc;
  return 1;
}

int expand_template(DocContext* ctx, const Inline* call, ExpansionResult* result) {
  *result = ExpansionResult{};
  const char* name = call->value ? call->value : "";
  const TemplateFile* file = remembered_template(ctx, name);
  if (file->state == TEMPLATE_MISSING) {
    doc_error(ctx, call->line, static_cast<int32_t>(call->col), "template '%s' was not found", name);
    return 0;
  }
  if (file->state == TEMPLATE_UNREADABLE) {
    doc_error(ctx, call->line, static_cast<int32_t>(call->col), "cannot read template '%s'", name);
    return 0;
  }
  if (file->html) {
    result->kind = EXPANSION_HTML;
    result->text = substitute_parameters(ctx, call, file->text, file->length, 1);
    return 1;
  }
  const char* source = substitute_parameters(ctx, call, file->text, file->length, 0);
  DocContext* child = child_context(ctx, file->path);
  Document* doc = doc_parse_text(child, source, std::strlen(source));
  forward_diagnostics(ctx, child, name);
  ctx->template_count += child->template_count;
  ctx->module_count += child->module_count;
  result->kind = EXPANSION_DOCUMENT;
  result->document = doc;
  return 1;
}

}  // namespace tovelmark
