// Stand-ins so the library links while the document parser is written; each
// is replaced by the real code and this file removed.
#include "doc/doc.h"

namespace tovelmark {

const char* block_kind_name(int32_t) { return "unknown"; }
const char* inline_kind_name(int32_t) { return "unknown"; }
DocContext* doc_context_new(Arena& arena, const Config* config, const char* path) {
  DocContext* ctx = arena_new<DocContext>(arena);
  ctx->arena = &arena;
  ctx->config = config;
  ctx->path = path;
  return ctx;
}
void doc_report(DocContext*, uint32_t, uint32_t, int32_t, const char*, ...) {}
void doc_error(DocContext*, uint32_t, int32_t, const char*, ...) {}
void doc_warning(DocContext*, uint32_t, int32_t, const char*, ...) {}
Document* doc_parse_text(DocContext* ctx, const char*, size_t) { return arena_new<Document>(*ctx->arena); }
Document* doc_parse_file(DocContext*, const char*) { return nullptr; }
void split_args(DocContext*, const char*, size_t, ArgList*, bool) {}
int is_valid_url(const char*) { return 0; }
void check_references(DocContext*, const Document*) {}

}  // namespace tovelmark
