// A module's reply is outside input: whatever its program prints must turn
// into a result without a crash, whatever output type it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/config.h"
#include "render/modules_internal.h"

namespace {
const char* const kTypes[] = {"text", "html", "tovel", "markdown"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovelmark;
  if (size == 0) return 0;
  Arena arena;
  arena_init(arena);
  Config* config = config_defaults(arena, ".");
  DocContext* ctx = doc_context_new(arena, config, "fuzz.tovel");
  ctx->page_title = "Fuzz";
  ExpansionResult result;
  module_reply_result(ctx, "fuzz", kTypes[data[0] % 4], reinterpret_cast<const char*>(data + 1), size - 1, &result);
  if (result.kind != EXPANSION_DOCUMENT && result.kind != EXPANSION_HTML && result.kind != EXPANSION_TEXT)
    __builtin_trap();
  if (result.kind == EXPANSION_DOCUMENT) {
    char* html = render_html(ctx, result.document, 0);
    free(html);
  }
  arena_free(arena);
  return 0;
}
