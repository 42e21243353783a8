#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/foundation.h"
#include "platform/platform.h"

namespace tovelmark {

namespace {
constexpr uint64_t kChunkSize = 8192;
constexpr uint64_t kTextBufStart = 256;
// Text buffers from this size on are backed by huge pages where possible.
constexpr uint64_t kHugeBuffer = uint64_t{4} << 20;
// From this size on the allocator maps fresh storage.
constexpr uint64_t kMappedBuffer = kHeapMappedSize;

void new_handler_stop() { out_of_memory(); }

}  // namespace

void out_of_memory() {
  static const char message[] = "tovelmark: out of memory\n";
  // One write, nothing buffered: the stop must work with no memory left.
  exit_at_once(message, sizeof message - 1, 1);
}

void install_out_of_memory_handler() { std::set_new_handler(new_handler_stop); }

void* heap_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) out_of_memory();
  return p;
}

void* heap_alloc_zeroed(size_t n) {
  void* p = std::calloc(1, n == 0 ? 1 : n);
  if (!p) out_of_memory();
  return p;
}

void* heap_realloc(void* p, size_t n) {
  void* q = std::realloc(p, n == 0 ? 1 : n);
  if (!q) out_of_memory();
  return q;
}

char* heap_strdup(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(heap_alloc(n));
  std::memcpy(p, s, n);
  return p;
}

// ---------------------------------------------------------------------------

void arena_init(Arena& arena) {
  arena.newest = nullptr;
  arena.held = 0;
}

void* arena_alloc(Arena& arena, size_t n) {
  if (n > SIZE_MAX - 64) out_of_memory();
  uint64_t size = n == 0 ? 16 : (static_cast<uint64_t>(n) + 15) & ~uint64_t{15};
  ArenaChunk* chunk = arena.newest;
  if (!chunk || chunk->capacity - chunk->used < size) {
    uint64_t capacity = size > kChunkSize ? size : kChunkSize;
    // Fresh chunks come zeroed, and space is never handed out twice, so the
    // zeroing of each allocation is done here once per chunk.
    chunk = static_cast<ArenaChunk*>(std::calloc(1, sizeof(ArenaChunk) + capacity));
    if (!chunk) out_of_memory();
    chunk->prev = arena.newest;
    chunk->capacity = capacity;
    chunk->used = 0;
    arena.newest = chunk;
    arena.held += capacity;
  }
  char* p = reinterpret_cast<char*>(chunk + 1) + chunk->used;
  chunk->used += size;
  return p;
}

char* arena_strdup(Arena& arena, const char* s) { return arena_strndup(arena, s, std::strlen(s)); }

char* arena_strndup(Arena& arena, const char* p, size_t n) {
  char* copy = static_cast<char*>(arena_alloc(arena, n + 1));
  if (n) std::memcpy(copy, p, n);
  copy[n] = '\0';
  return copy;
}

char* arena_vprintf(Arena& arena, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int count = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (count < 0) count = 0;
  char* out = static_cast<char*>(arena_alloc(arena, static_cast<size_t>(count) + 1));
  if (count > 0) std::vsnprintf(out, static_cast<size_t>(count) + 1, format, args);
  return out;
}

char* arena_printf(Arena& arena, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* out = arena_vprintf(arena, format, args);
  va_end(args);
  return out;
}

void arena_free(Arena& arena) {
  ArenaChunk* chunk = arena.newest;
  while (chunk) {
    ArenaChunk* prev = chunk->prev;
    std::free(chunk);
    chunk = prev;
  }
  arena.newest = nullptr;
  arena.held = 0;
}

ArenaMark arena_mark(const Arena& arena) { return ArenaMark{arena.newest, arena.newest ? arena.newest->used : 0}; }

void arena_release(Arena& arena, ArenaMark mark) {
  while (arena.newest && arena.newest != mark.chunk) {
    ArenaChunk* prev = arena.newest->prev;
    arena.held -= arena.newest->capacity;
    std::free(arena.newest);
    arena.newest = prev;
  }
  if (!arena.newest) return;
  // Handed out zeroed: the bytes given back are cleared for the next time.
  char* data = reinterpret_cast<char*>(arena.newest + 1);
  std::memset(data + mark.used, 0, static_cast<size_t>(arena.newest->used - mark.used));
  arena.newest->used = mark.used;
}

// ---------------------------------------------------------------------------

void textbuf_init(TextBuf* b) {
  b->data = nullptr;
  b->length = 0;
  b->capacity = 0;
}

void textbuf_free(TextBuf* b) {
  std::free(b->data);
  textbuf_init(b);
}

void textbuf_grow(TextBuf* b, size_t n) {
  if (n > UINT64_MAX / 4 - b->length) out_of_memory();
  uint64_t needed = b->length + n + 1;
  if (b->capacity >= needed) return;
  uint64_t capacity = b->capacity ? b->capacity : kTextBufStart;
  while (capacity < needed) capacity *= 2;
  if (capacity > SIZE_MAX) out_of_memory();
  bool fresh = b->data == nullptr;
  if (capacity >= kMappedBuffer) {
    // The allocator maps storage this large afresh; it is marked before
    // anything is written to it, and the old storage is copied whole, as a
    // reallocation would.
    char* data = static_cast<char*>(heap_alloc(static_cast<size_t>(capacity)));
    heap_prefer_huge_pages(data, static_cast<size_t>(capacity));
    if (!fresh) std::memcpy(data, b->data, static_cast<size_t>(b->capacity));
    std::free(b->data);
    b->data = data;
  } else {
    // Smaller storage mostly grows in place at the end of the heap, which
    // costs no copy and keeps no second buffer; the part not yet written
    // is marked.
    b->data = static_cast<char*>(heap_realloc(b->data, static_cast<size_t>(capacity)));
    if (capacity >= kHugeBuffer) heap_prefer_huge_pages(b->data, static_cast<size_t>(capacity));
  }
  b->capacity = capacity;
  // Storage, once there, always holds a NUL after the contents.
  if (fresh) b->data[b->length] = '\0';
}

void textbuf_append_growing(TextBuf* b, const void* p, size_t n) {
  // Bytes from the buffer itself are found again at their offset once the
  // storage has moved.
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto start = reinterpret_cast<uintptr_t>(b->data);
  const bool own = b->data && at >= start && at < start + b->capacity;
  const size_t offset = own ? static_cast<size_t>(at - start) : 0;
  textbuf_grow(b, n);
  const void* from = own ? b->data + offset : p;
  std::memmove(b->data + b->length, from, n);
  b->length += n;
  b->data[b->length] = '\0';
}

int textbuf_printf(TextBuf* b, const char* format, ...) {
  // Formatted apart from the buffer, then appended: an argument may point
  // into the buffer's own storage, which growing moves and the formatter
  // would overwrite while reading it. Short texts need one formatting pass.
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int count = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (count < 0) {
    va_end(again);
    return -1;
  }
  if (static_cast<size_t>(count) < sizeof small) {
    va_end(again);
    textbuf_append(b, small, static_cast<size_t>(count));
    return count;
  }
  char* text = static_cast<char*>(heap_alloc(static_cast<size_t>(count) + 1));
  int written = std::vsnprintf(text, static_cast<size_t>(count) + 1, format, again);
  va_end(again);
  textbuf_append(b, text, static_cast<size_t>(count));
  std::free(text);
  return written;
}

char* textbuf_take(TextBuf* b) {
  if (!b->data) {
    char* empty = static_cast<char*>(heap_alloc(1));
    empty[0] = '\0';
    return empty;
  }
  char* data = b->data;
  textbuf_init(b);
  return data;
}

}  // namespace tovelmark
