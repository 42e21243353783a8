// Stand-in so the library links while the syntax-tree writer is written;
// replaced by the real code and this file removed.
#include "render/render.h"

namespace tovelmark {

char* write_syntax_tree(DocContext*, const Document*) { return heap_strdup(""); }

}  // namespace tovelmark
