// Stand-ins so the library links while the sanitizer is written; each is
// replaced by the real code and this file removed. They let nothing through.
#include "sanitize/sanitize.h"

namespace tovelmark {

int html_block_start(const char*, size_t, char*, size_t, HtmlBlockKind*) { return 0; }
char* sanitize_html_block(Arena& arena, const char*, size_t) { return arena_strdup(arena, ""); }
TagOutcome read_inline_tag(const char*, size_t, TextBuf*, size_t*, TagShape*, char*, size_t, bool*, TagScanMemo*) {
  return TAG_NOT_A_TAG;
}

}  // namespace tovelmark
