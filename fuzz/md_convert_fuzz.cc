// Any bytes through the Markdown converter: it must finish, stay within
// bounds, and end its output with exactly one line feed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "convert/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovelmark::Arena arena;
  const char* out = tovelmark::md_to_source(arena, reinterpret_cast<const char*>(data), size);
  size_t n = std::strlen(out);
  if (n == 0 || out[n - 1] != '\n') __builtin_trap();
  if (n > 1 && (out[n - 2] == '\n' || out[n - 2] == ' ')) __builtin_trap();
  tovelmark::arena_free(arena);
  return 0;
}
