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
  // A plain file, links followed: a pipe or a device is not one, and
  // opening it as a document or configuration file would block or never end.
  return is_plain_file(path);
}

char* read_text_file(const char* path, size_t* out_length, size_t* out_size, char** out_error) {
  int32_t status = READ_CANNOT_OPEN;
  FILE* f = open_plain_file(path, &status);
  if (!f) {
    if (out_error) {
      *out_error = heap_strdup(status == READ_DIRECTORY   ? "cannot read file"
                               : status == READ_NOT_PLAIN ? "not a regular file"
                                                          : "cannot open file");
    }
    return nullptr;
  }
  // Straight into a buffer of the file's size (and one byte, which shows
  // whether the file has grown since), without the stream's own buffer;
  // a file that grows is read on in doubling steps.
  std::setvbuf(f, nullptr, _IONBF, 0);
  const int64_t expected = open_file_size(f);
  size_t capacity =
      expected > 0 && static_cast<uint64_t>(expected) < SIZE_MAX / 2 ? static_cast<size_t>(expected) + 2 : 8192;
  size_t length = 0;
  char* data = static_cast<char*>(heap_alloc(capacity));
  for (;;) {
    if (capacity - length < 2) {
      if (capacity > SIZE_MAX / 2) out_of_memory();
      capacity *= 2;
      data = static_cast<char*>(heap_realloc(data, capacity));
    }
    const size_t want = capacity - length - 1;
    size_t got = std::fread(data + length, 1, want, f);
    length += got;
    if (got < want) break;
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
  if (out_size) *out_size = length;
  return data;
}

char* read_whole_file(const char* path, size_t* out_length, char** out_error) {
  return read_text_file(path, out_length, nullptr, out_error);
}

int write_whole_file(const char* path, const void* bytes, size_t n, char** out_error) {
  // Complete or not at all: a failed write leaves the old file in place.
  int32_t outcome = write_file_replacing(path, bytes, n, 0);
  if (outcome == WRITE_DONE) return 0;
  if (out_error)
    *out_error = heap_strdup(outcome == WRITE_FAILED ? "cannot write file" : "cannot open file for writing");
  return -1;
}

}  // namespace tovelmark
