#include <cstdio>
#include <cstdlib>

#include "foundation/foundation.h"
#include "platform/platform.h"

namespace tovelmark {

char* path_full(Arena& arena, const char* path) { return platform_full_path(arena, path); }

bool file_exists(const char* path) {
  int dir = 0;
  return file_status(path, &dir) == 0;
}

bool is_directory(const char* path) {
  int dir = 0;
  return file_status(path, &dir) == 0 && dir;
}

bool is_regular_file(const char* path) {
  int dir = 0;
  return file_status(path, &dir) == 0 && !dir;
}

char* read_whole_file(const char* path, size_t* out_length, char** out_error) {
  FILE* f = open_file_utf8(path, "rb");
  if (!f) {
    if (out_error) *out_error = heap_strdup("cannot open file");
    return nullptr;
  }
  size_t capacity = 256;
  size_t length = 0;
  char* data = static_cast<char*>(heap_alloc(capacity));
  for (;;) {
    while (capacity < length + 8192 + 1) {
      if (capacity > SIZE_MAX / 2) out_of_memory();
      capacity *= 2;
      data = static_cast<char*>(heap_realloc(data, capacity));
    }
    size_t got = std::fread(data + length, 1, 8192, f);
    length += got;
    if (got < 8192) break;
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    std::free(data);
    if (out_error) *out_error = heap_strdup("cannot read file");
    return nullptr;
  }
  data[length] = '\0';
  // Text readers see the contents up to the first NUL byte.
  if (out_length) *out_length = std::strlen(data);
  return data;
}

int write_whole_file(const char* path, const void* bytes, size_t n, char** out_error) {
  FILE* f = open_file_utf8(path, "wb");
  if (!f) {
    if (out_error) *out_error = heap_strdup("cannot open file for writing");
    return -1;
  }
  if (n > 0 && std::fwrite(bytes, 1, n, f) != n) {
    std::fclose(f);
    if (out_error) *out_error = heap_strdup("cannot write file");
    return -1;
  }
  if (std::fclose(f) != 0) {
    if (out_error) *out_error = heap_strdup("cannot write file");
    return -1;
  }
  return 0;
}

}  // namespace tovelmark
