// Stand-ins so the library links while the HTML and Markdown renderers and
// templates are written; each is replaced by the real code and this file
// removed.
#include "render/render.h"

namespace tovelmark {

char* render_html(DocContext*, const Document*, int) { return heap_strdup(""); }
char* render_markdown(DocContext*, const Document*) { return heap_strdup(""); }
void write_call_source(TextBuf*, const Inline*, bool) {}
int expand_template(DocContext*, const Inline*, ExpansionResult* result) {
  *result = ExpansionResult{};
  return 0;
}
const char* substitute_parameters(DocContext* ctx, const Inline*, const char* text, size_t length, int) {
  return arena_strndup(*ctx->arena, text, length);
}
int parse_fragment(DocContext*, const char*, const char*, ExpansionResult* result) {
  *result = ExpansionResult{};
  return 0;
}
void forward_diagnostics(DocContext*, const DocContext*, const char*) {}

}  // namespace tovelmark
