// The server's head reader over arbitrary bytes in arbitrary pieces: the
// first byte of the input chooses the piece size. The head must be complete
// exactly when a blank line has arrived or the buffer is full, however the
// bytes were split; the request line and the target decoding that follow
// must stay within their limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "server/server_internal.h"

using namespace tovelmark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 64 + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t total = size - 1 < kHttpHeadBuffer - 1 ? size - 1 : kHttpHeadBuffer - 1;

  // What a reader does: append a piece, ask whether the head is complete.
  size_t length = 0, scan_from = 0;
  bool complete = false;
  while (length < total && !complete) {
    size_t n = total - length < piece ? total - length : piece;
    length += n;
    complete = http_head_complete(bytes, length, &scan_from);
  }
  std::string_view seen(bytes, length);
  bool blank = seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos;
  if (complete != (blank || length + 2 >= kHttpHeadBuffer)) __builtin_trap();
  // It stops at the first piece that completes the head.
  if (complete && length > piece) {
    std::string_view before(bytes, length - piece);
    if (before.find("\r\n\r\n") != std::string_view::npos || before.find("\n\n") != std::string_view::npos)
      __builtin_trap();
  }

  RequestLine line;
  if (read_request_line(bytes, length, &line)) {
    if (std::strlen(line.method) > 15 || std::strlen(line.target) > 4095 || std::strlen(line.version) > 31)
      __builtin_trap();
    ScopedArena scope;
    const char* decoded = decode_request_target(scope.arena, line.target);
    if (std::strlen(decoded) > std::strlen(line.target) || std::strchr(decoded, '?') || std::strchr(decoded, '\\'))
      __builtin_trap();
    (void)request_segments_allowed(decoded);
  }
  return 0;
}
