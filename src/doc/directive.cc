// Directive lines ("@title" …) and the reference check of templates and
// modules.
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "doc/doc.h"
#include "doc/doc_internal.h"

namespace tovelmark {

namespace {

// The name is a pointer and a length with no terminator, so the lengths are compared first. Both
// "tit" and "titles" fail against "title" before any text is read.
bool name_is(const char* name, size_t n, const char* word) {
  size_t k = std::strlen(word);
  return n == k && text_ncompare_nocase(name, word, k) == 0;
}

// 301, 302, or 0 for a word that names neither.
uint32_t redirect_word(const char* v) {
  if (text_equal_nocase(v, "301") || text_equal_nocase(v, "permanent")) return 301;
  if (text_equal_nocase(v, "302") || text_equal_nocase(v, "temporary")) return 302;
  return 0;
}

// Whether each template name called in the document was found: a name is
// looked up once, however often it is called. The names are the lasting
// arena's (the nodes of a piece go away).
using FoundTemplates = std::unordered_map<std::string_view, bool>;

// A null name goes straight to the lookup, since a string_view key cannot be built from a null
// pointer.
bool template_exists(DocContext* ctx, FoundTemplates& found, const char* name) {
  if (!name) return config_find_template(ctx->config, name, nullptr, nullptr) != 0;
  auto it = found.find(name);
  if (it != found.end()) return it->second;
  const bool exists = config_find_template(ctx->config, name, nullptr, nullptr) != 0;
  // Reached only on a miss, so a name called a thousand times is copied once. Without a lasting
  // arena the key points at the node's own string, which must then outlive the map.
  found.emplace(ctx->lasting ? arena_strdup(*ctx->lasting, name) : name, exists);
  return exists;
}

void check_inlines(DocContext* ctx, FoundTemplates& found, const Inline* in) {
  for (; in; in = in->next) {
    if (in->kind == INLINE_TEMPLATE) {
      if (!template_exists(ctx, found, in->value))
        doc_error(ctx, in->line, static_cast<int32_t>(in->col), "template '%s' was not found", in->value);
    } else if (in->kind == INLINE_MODULE) {
      if (!config_find_module(ctx->config, in->value))
        doc_error(ctx, in->line, static_cast<int32_t>(in->col), "module '%s' is not configured", in->value);
    }
    // Siblings are walked by the loop and children by recursion, so stack depth follows nesting,
    // not the length of the text.
    check_inlines(ctx, found, in->children);
  }
}

void check_blocks(DocContext* ctx, FoundTemplates& found, const Block* b) {
  for (; b; b = b->next) {
    switch (b->kind) {
      case BLOCK_PARAGRAPH:
      case BLOCK_HEADING:
        check_inlines(ctx, found, b->inlines);
        break;
      case BLOCK_LIST:
        // An item holds inline content of its own as well as nested blocks, and both can name
        // templates or modules.
        for (const ListItem* item = b->items; item; item = item->next) {
          check_inlines(ctx, found, item->inlines);
          check_blocks(ctx, found, item->children);
        }
        break;
      case BLOCK_TABLE:
        for (const TableRow* row = b->rows; row; row = row->next)
          for (const TableCell* cell = row->cells; cell; cell = cell->next) check_inlines(ctx, found, cell->inlines);
        break;
      case BLOCK_QUOTE:
        check_blocks(ctx, found, b->children);
        break;
      case BLOCK_MODULE:
        if (!config_find_module(ctx->config, b->name))
          doc_error(ctx, b->line, 1, "module '%s' is not configured", b->name);
        break;
      default:
        break;
    }
  }
}

// The document's metadata outlives the piece its directive is parsed in.
const char* metadata_text(const DocContext* ctx, const char* value) {
  // In pieces, ctx->arena is the scratch arena that DocParser::clear_scratch frees, so the value
  // has to be copied out of it. With no lasting arena set, the value is stored as it stands.
  return ctx->lasting ? arena_strdup(*ctx->lasting, value) : value;
}

}  // namespace

// The text after the name becomes an argument list, one argument is picked as the target, and the
// name then decides its use. The three known directives return without appending to `out`; any
// other name leaves a block there.
void parse_directive(DocParser& p, BlockList& out, const char* name, size_t name_len, const char* rest, size_t rest_len,
                     uint32_t line) {
  DocContext* ctx = p.ctx;
  Arena& arena = *ctx->arena;
  Document* doc = p.doc;

  // Only a "|" right after the name starts an argument list; any other text
  // is one argument, so a title may hold "|" and "=".
  ArgList args = {};
  size_t k = 0;
  while (k < rest_len && is_blank(static_cast<unsigned char>(rest[k]))) ++k;
  if (k < rest_len) {
    if (rest[k] == '|') {
      split_args(ctx, rest + k + 1, rest_len - k - 1, &args, true);
    } else {
      // "@title  A | B = C " becomes one unnamed argument, "A | B = C". If trimming leaves
      // nothing, the value is an empty string, which has_value treats as missing.
      size_t e = rest_len;
      while (k < e && ascii_is_space(static_cast<unsigned char>(rest[k]))) ++k;
      while (e > k && ascii_is_space(static_cast<unsigned char>(rest[e - 1]))) --e;
      Arg* arg = arena_new<Arg>(arena);
      arg->value = arena_strndup(arena, rest + k, e - k);
      args.head = args.tail = arg;
      args.count = 1;
    }
  }

  // A named target wins wherever it stands; only without one does the first unnamed argument
  // serve. A named target with an empty value still wins, so the directive then reports a missing
  // value.
  const Arg* target = nullptr;
  for (const Arg* a = args.head; a && !target; a = a->next)
    if (a->name && text_equal_nocase(a->name, "target")) target = a;
  bool named_target = target != nullptr;
  for (const Arg* a = args.head; a && !target; a = a->next)
    if (!a->name) target = a;
  const char* value = target ? target->value : nullptr;
  bool has_value = value && value[0];

  if (name_is(name, name_len, "title")) {
    if (has_value && doc)
      doc->title = metadata_text(ctx, value);
    else if (!has_value)
      doc_report_fixed(ctx, SEVERITY_ERROR, line, 1, "@title needs a value");
    return;
  }
  if (name_is(name, name_len, "description")) {
    if (has_value && doc)
      doc->description = metadata_text(ctx, value);
    else if (!has_value)
      doc_report_fixed(ctx, SEVERITY_ERROR, line, 1, "@description needs a value");
    return;
  }
  if (name_is(name, name_len, "redirect")) {
    // Stays 0 when no option gives a status. The last valid option decides: 301 followed by
    // "temporary" ends as 302.
    uint32_t status = 0;
    bool first_positional = true;
    for (const Arg* a = args.head; a; a = a->next) {
      if (!a->name) {
        // With "/new" and "permanent" as unnamed arguments, "/new" is skipped as the target and
        // "permanent" gives 301. When the target is named, the first unnamed argument is read as
        // an option too.
        bool is_target = first_positional && !named_target;
        first_positional = false;
        if (is_target) continue;
        if (uint32_t s = redirect_word(a->value))
          status = s;
        else
          doc_warning(ctx, line, 1, "unknown @redirect option '%s'", a->value);
      } else if (text_equal_nocase(a->name, "target")) {
        continue;
      } else if (text_equal_nocase(a->name, "code") || text_equal_nocase(a->name, "status")) {
        if (uint32_t s = redirect_word(a->value))
          status = s;
        else
          doc_report_fixed(ctx, SEVERITY_ERROR, line, 1, "@redirect status must be 301 or 302");
      } else if (text_equal_nocase(a->name, "permanent")) {
        status = 301;
      } else if (text_equal_nocase(a->name, "temporary")) {
        status = 302;
      } else {
        doc_warning(ctx, line, 1, "unknown @redirect option '%s'", a->name);
      }
    }
    if (has_value) {
      // Both fields are replaced together, so a later @redirect without a status sets an earlier
      // 301 back to 0.
      if (doc) {
        doc->redirect = metadata_text(ctx, value);
        doc->redirect_status = status;
      }
    } else {
      doc_report_fixed(ctx, SEVERITY_ERROR, line, 1, "@redirect needs a target");
    }
    return;
  }

  doc_warning(ctx, line, 1, "unknown directive '@%.*s'", static_cast<int>(name_len), name);
  Block* b = arena_new<Block>(arena);
  b->kind = BLOCK_DIRECTIVE;
  b->line = line;
  b->name = arena_strndup(arena, name, name_len);
  // This copies the list's head, tail and count; the Arg nodes themselves are shared.
  b->args = args;
  out.append(b);
}

// Walks doc->blocks, so it needs a document parsed whole. One parsed through a sink has its blocks
// handed out instead and is checked by ReferenceCheckInPieces.
void check_references(DocContext* ctx, const Document* doc) {
  if (!ctx || !doc) return;
  FoundTemplates found;
  check_blocks(ctx, found, doc->blocks);
}

// The map outlives a single take(), so a name met in one piece is not looked up again in the next.
struct ReferenceCheckInPieces::Found {
  FoundTemplates names;
};

ReferenceCheckInPieces::ReferenceCheckInPieces(DocContext* ctx) : ctx_(ctx), found_(new Found) {}

ReferenceCheckInPieces::~ReferenceCheckInPieces() { delete found_; }

// While the check runs, the context's diagnostic list is swapped for own_, which keeps these
// errors out of the parser's list. The counters are not swapped and rise at once. Nothing may keep
// a pointer into the blocks, as the parser can clear their arena after this returns.
void ReferenceCheckInPieces::take(const Document*, Block* first) {
  doc_swap_diagnostics(ctx_, &own_);
  check_blocks(ctx_, found_->names, first);
  doc_swap_diagnostics(ctx_, &own_);
}

// Call after the last piece: the reference errors then follow those of the parse. The append
// empties own_, so a second call adds nothing.
void ReferenceCheckInPieces::finish() { doc_append_diagnostics(ctx_, &own_); }

}  // namespace tovelmark
