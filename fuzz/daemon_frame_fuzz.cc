// The daemon's frame reader and header handling over arbitrary bytes in
// arbitrary pieces: the first byte of the input chooses the piece size, the
// rest is what a client sends. Read as the hub reads (never past what the
// reader asks for), the frame must be decided exactly when it is complete or
// refused, the reader's wish must only grow and stay within the limits, and
// the answer must be one of the three statuses with a payload of its kind.
// The configuration is the built-in one: no module ever runs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "config/config.h"
#include "server/server_internal.h"

using namespace tovelmark;

namespace {

Arena g_config_arena;
const Config* g_config = nullptr;

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (!g_config) g_config = config_defaults(g_config_arena, "/nonexistent-tovelmark-fuzz");
  size_t piece = data[0] % 64 + 1;
  const uint8_t* bytes = data + 1;
  size_t total = size - 1;

  HubScan scan{0, 8};
  size_t length = 0;
  bool decided = false;
  while (!decided && length < total && length < scan.want) {
    size_t n = total - length < piece ? total - length : piece;
    if (n > scan.want - length) n = scan.want - length;
    length += n;
    size_t before = scan.want;
    decided = daemon_frame_examine(reinterpret_cast<const char*>(bytes), length, &scan);
    if (!decided && (scan.want < before || scan.want < length)) __builtin_trap();
    if (!decided && scan.want > 12 + kMaxFrameHeader + kMaxFrameBody) __builtin_trap();
  }

  // What the bytes say, worked out here independently.
  bool magic = length >= 4 && std::memcmp(bytes, "TM01", 4) == 0;
  bool refused = length >= 8 && (!magic || be32(bytes + 4) > kMaxFrameHeader);
  size_t body_at = length >= 8 && !refused ? 12 + size_t{be32(bytes + 4)} : 0;
  if (body_at && length >= body_at && be32(bytes + body_at - 4) > kMaxFrameBody) refused = true;
  bool complete = body_at && length >= body_at && !refused && length == body_at + be32(bytes + body_at - 4);
  if (decided != (refused || complete)) __builtin_trap();

  // The buffer the hub hands over: the bytes and a NUL.
  std::string_view frame(reinterpret_cast<const char*>(bytes), length);
  char* copy = static_cast<char*>(heap_alloc(length + 1));
  std::memcpy(copy, frame.data(), length);
  copy[length] = '\0';
  ScopedArena scope;
  FrameAnswer answer;
  bool answered = daemon_answer(g_config, scope.arena, copy, length, &answer);
  std::free(copy);
  if (answered != decided) __builtin_trap();
  if (answered) {
    if (answer.status > 2 || (answer.length > 0 && !answer.payload)) __builtin_trap();
    if (refused && answer.status != 2) __builtin_trap();
    if (answer.status == 2 && (answer.length == 0 || answer.owned)) __builtin_trap();
    if (answer.payload && std::strlen(answer.payload) != answer.length) __builtin_trap();
    std::free(answer.owned);
  }
  return 0;
}
