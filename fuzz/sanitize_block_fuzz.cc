// The block filter on arbitrary bytes: its output must be sound HTML by the
// checks of sanitize_check.h, balanced, and unchanged by a second filtering
// apart from URLs, which may lose one more level of references.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sanitize/sanitize.h"
#include "sanitize_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovelmark;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Arena arena;
  std::string first = sanitize_html_block(arena, input.data(), input.size());
  if (const char* fault = sanitize_check::check_html(first, true)) sanitize_check::fail(fault, input, first);
  std::string second = sanitize_html_block(arena, first.data(), first.size());
  if (const char* fault = sanitize_check::check_html(second, true)) sanitize_check::fail(fault, first, second);
  if (sanitize_check::without_urls(first) != sanitize_check::without_urls(second)) {
    sanitize_check::fail("a second filtering changed the output", first, second);
  }
  arena_free(arena);
  return 0;
}
