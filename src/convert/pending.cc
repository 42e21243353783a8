// Stand-ins so the library links while the converters are written; each is
// replaced by the real code and this file removed.
#include "convert/convert.h"

namespace tovelmark {

char* md_to_source(Arena& arena, const char*, size_t) { return arena_strdup(arena, "\n"); }
char* html_to_source(Arena& arena, const char*, size_t) { return arena_strdup(arena, "\n"); }
HtmlNode* html_parse(Arena& arena, const char*, size_t) {
  HtmlNode* root = arena_new<HtmlNode>(arena);
  root->name = "#root";
  return root;
}

}  // namespace tovelmark
