// Memory, text buffers and the small text, path, encoding and file helpers
// that every other part of tovelmark stands on.
//
// Error texts, everywhere in tovelmark. A function that can fail says in its
// comment which of these it uses:
//  - `char** error` (or `out_error`): a heap string made by the function and
//    handed to the caller, who frees it (hold it in a HeapString). It is set
//    only on failure and may stay null when there is nothing to say.
//  - `const char** error`: a string in the arena the function was given (or a
//    static text); it lives as long as that arena and is never freed alone.
//  - A command prints its own message to standard error and returns an exit
//    code (kExit*).
// A null error pointer means the caller does not want the text. Heap results
// that are no error (file contents, rendered output, textbuf_take) follow the
// first rule: the caller owns and frees them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovelmark {

// ---------------------------------------------------------------------------
// Limits, defaults and exit codes that several parts of the program share.

// The HTTP server's port when neither the command line nor the configuration
// names one.
constexpr int32_t kDefaultPort = 32919;
// Worker threads of a server or daemon, the calling thread included.
constexpr int32_t kDefaultWorkers = 4;
constexpr int32_t kMaxWorkers = 64;
// Levels of template and module expansion inside one another.
constexpr int32_t kDefaultTemplateDepth = 16;
constexpr int32_t kMaxTemplateDepth = 64;
// The ";" that ends a character reference is looked for only this many bytes
// after its "&", so a stray "&" never scans the rest of the text.
constexpr size_t kEntityWindow = 33;

// Exit codes of every command.
constexpr int kExitOk = 0;
// The command ran, but did not succeed: errors in what it read, nothing to act
// on (no such server), or a refusal (a file it will not overwrite).
constexpr int kExitErrors = 1;
// The command could not do its work: a bad command line, a configuration that
// does not load, input that cannot be read or output that cannot be written.
constexpr int kExitFailed = 2;
// serve and open: the port is taken and the conflict was reported, not
// resolved.
constexpr int kExitPortBusy = 3;

// ---------------------------------------------------------------------------
// Out-of-memory stop and heap wrappers. None of these ever return null.

// Writes "tovelmark: out of memory\n" to standard error and exits with code 1.
[[noreturn]] void out_of_memory();
// Makes failed `new` (and so every standard container) take the same stop.
void install_out_of_memory_handler();

void* heap_alloc(size_t n);
void* heap_alloc_zeroed(size_t n);
void* heap_realloc(void* p, size_t n);
char* heap_strdup(const char* s);

// A heap string owned by a scope: freed when the scope ends, on every way
// out. `out()` lends its slot to a function that hands over a heap string.
class HeapString {
 public:
  HeapString() = default;
  explicit HeapString(char* text) : text_(text) {}
  ~HeapString() { std::free(text_); }
  HeapString(const HeapString&) = delete;
  HeapString& operator=(const HeapString&) = delete;
  HeapString(HeapString&& other) noexcept : text_(other.release()) {}
  HeapString& operator=(HeapString&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  char* get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }
  void reset(char* text = nullptr) {
    std::free(text_);
    text_ = text;
  }
  // The string leaves the holder; the caller frees it.
  char* release() {
    char* text = text_;
    text_ = nullptr;
    return text;
  }
  char** out() {
    reset();
    return &text_;
  }

 private:
  char* text_ = nullptr;
};

// ---------------------------------------------------------------------------
// Arena: a bump allocator owning every node and string of one command run,
// one document or one request. Allocations are zeroed, 16-byte multiples and
// never move until arena_free.

struct ArenaChunk {
  ArenaChunk* prev;
  uint64_t capacity;
  uint64_t used;
  // `capacity` bytes of data follow the header.
};

struct Arena {
  ArenaChunk* newest = nullptr;
  uint64_t held = 0;  // bytes in its chunks, for a holder that clears it once it has grown
};

void arena_init(Arena& arena);
void* arena_alloc(Arena& arena, size_t n);
char* arena_strdup(Arena& arena, const char* s);
char* arena_strndup(Arena& arena, const char* p, size_t n);
char* arena_printf(Arena& arena, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* arena_vprintf(Arena& arena, const char* format, va_list args);
void arena_free(Arena& arena);
// A point to go back to: arena_release gives back (zeroed) everything
// allocated after it. Only for an arena whose chunks arena_alloc made.
struct ArenaMark {
  ArenaChunk* chunk;
  uint64_t used;
};
ArenaMark arena_mark(const Arena& arena);
void arena_release(Arena& arena, ArenaMark mark);

// An arena freed when its scope ends, on every way out.
struct ScopedArena {
  Arena arena;
  ScopedArena() = default;
  ~ScopedArena() { arena_free(arena); }
  ScopedArena(const ScopedArena&) = delete;
  ScopedArena& operator=(const ScopedArena&) = delete;
};

// Typed helpers: one zeroed record, or a zeroed array of n records.
template <class T>
T* arena_new(Arena& arena) {
  return static_cast<T*>(arena_alloc(arena, sizeof(T)));
}
template <class T>
T* arena_array(Arena& arena, size_t n) {
  // T may itself be a pointer: an array of pointers is sized that way.
  return static_cast<T*>(arena_alloc(arena, sizeof(T) * n));  // NOLINT(bugprone-sizeof-expression)
}

// ---------------------------------------------------------------------------
// TextBuf: growable byte buffer, NUL-terminated once written. The bytes belong
// to the buffer until textbuf_take hands them to the caller (who frees them
// with the standard free).

struct TextBuf {
  char* data;
  uint64_t length;
  uint64_t capacity;
};

void textbuf_init(TextBuf* b);
void textbuf_free(TextBuf* b);
void textbuf_grow(TextBuf* b, size_t n);  // slow path of textbuf_reserve
inline void textbuf_reserve(TextBuf* b, size_t n) {
  if (b->capacity < b->length + n + 1) textbuf_grow(b, n);
}
inline void textbuf_putc(TextBuf* b, char c) {
  textbuf_reserve(b, 1);
  b->data[b->length++] = c;
  b->data[b->length] = '\0';
}
// The slow path of textbuf_append: the bytes may lie in the buffer's own
// storage, which growing moves.
void textbuf_append_growing(TextBuf* b, const void* p, size_t n);
inline void textbuf_append(TextBuf* b, const void* p, size_t n) {
  if (n == 0) return;
  if (b->capacity < b->length + n + 1) {
    textbuf_append_growing(b, p, n);
    return;
  }
  std::memcpy(b->data + b->length, p, n);
  b->length += n;
  b->data[b->length] = '\0';
}
inline void textbuf_puts(TextBuf* b, const char* s) { textbuf_append(b, s, std::strlen(s)); }
int textbuf_printf(TextBuf* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* textbuf_take(TextBuf* b);

// A text buffer freed when its scope ends, on every way out.
struct ScopedTextBuf {
  TextBuf buf;
  ScopedTextBuf() { textbuf_init(&buf); }
  ~ScopedTextBuf() { textbuf_free(&buf); }
  ScopedTextBuf(const ScopedTextBuf&) = delete;
  ScopedTextBuf& operator=(const ScopedTextBuf&) = delete;
};

// ---------------------------------------------------------------------------
// ASCII classes and comparisons. A byte of 0x80 or above is never a letter,
// digit or space.

inline bool ascii_is_alpha(unsigned c) { return (c | 0x20) - 'a' < 26u; }
inline bool ascii_is_digit(unsigned c) { return c - '0' < 10u; }
inline bool ascii_is_alnum(unsigned c) { return ascii_is_alpha(c) || ascii_is_digit(c); }
inline bool ascii_is_space(unsigned c) { return c == ' ' || (c >= 9 && c <= 13); }
inline unsigned ascii_to_lower(unsigned c) { return c - 'A' < 26u ? c + 32 : c; }

bool text_equal(const char* a, const char* b);
bool text_equal_nocase(const char* a, const char* b);
bool text_starts_with(const char* s, const char* prefix);
bool text_starts_with_nocase(const char* s, const char* prefix);
bool text_ends_with(const char* s, const char* suffix);
bool text_ends_with_nocase(const char* s, const char* suffix);
int text_ncompare_nocase(const char* a, const char* b, size_t n);
char* text_trim(char* s);

// ---------------------------------------------------------------------------
// Paths: UTF-8, normalised to "/" separators with one of the roots "/", "C:/",
// "C:" or none.

const char* path_basename(const char* path);
const char* path_extension(const char* path);
bool path_is_absolute(const char* path);
char* path_normalize(Arena& arena, const char* path);
char* path_dirname(Arena& arena, const char* path);
char* path_join(Arena& arena, const char* base, const char* path);
char* path_full(Arena& arena, const char* path);
bool path_has_prefix(const char* path, const char* dir);
bool file_exists(const char* path);
bool is_directory(const char* path);
bool is_regular_file(const char* path);

// ---------------------------------------------------------------------------
// Encodings.

int utf8_encode_codepoint(uint32_t cp, char* out);
// Length of the well-formed UTF-8 sequence at s[0] (n bytes available): 1
// to 4, or 0 for a byte that begins none (overlong forms, surrogates and
// values past U+10FFFF are not well-formed).
inline size_t utf8_sequence_length(const unsigned char* s, size_t n) {
  if (n == 0) return 0;
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}
// Offset of the first byte of s[0, n) that is not part of a well-formed
// UTF-8 sequence, or n.
size_t utf8_valid_prefix(const char* s, size_t n);
void html_escape(TextBuf* out, const char* bytes, size_t n);
void html_escape(TextBuf* out, const char* s);
bool html_decode_entities(const char* bytes, size_t n, TextBuf* out);
void url_encode_path(TextBuf* out, const char* s);
// Addresses as a browser reads them: leading spaces and control characters
// skipped, tabs and line breaks anywhere ignored, a backslash taken for a
// slash. True when the address leads to another host without a scheme
// ("//host", "/\host").
bool address_is_protocol_relative(const char* address, size_t n);
// True when the address names a scheme other than http, https and mailto
// ("javascript:", "data:"), which a link must not carry.
bool address_has_unsafe_scheme(const char* address, size_t n);
void advance_position(const char* bytes, size_t n, uint32_t* line, uint32_t* column);
// The line and column just past text[0, n), counted as the document parser
// counts: leading byte-order marks skipped, CR LF and a lone CR one line
// break, columns in characters.
void text_end_position(const char* text, size_t n, uint32_t* line, uint32_t* column);

// ---------------------------------------------------------------------------
// Messages. Everything tovelmark prints about a run (its own messages,
// document diagnostics, the paths and names in them) goes through here:
// control characters (below 0x20 but the tab, and 0x7F) are shown as "\n",
// "\r" or "\x1b", so neither document text nor a file name can forge a line
// of output or drive the terminal.

// Appends the n bytes of s with control characters shown that way.
void escape_controls(TextBuf* out, const char* s, size_t n);
// printf to the stream, the result shown that way except a final line feed.
int print_message(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Whole files. Results and error texts are heap strings owned by the caller.

// Only a plain file is read (links followed): a pipe or a device gives
// "not a regular file" at once.
char* read_whole_file(const char* path, size_t* out_length, char** out_error);
// The same; *out_size counts every byte of the file, also past a NUL byte,
// where the text a reader sees (*out_length) ends.
char* read_text_file(const char* path, size_t* out_length, size_t* out_size, char** out_error);
// Writes through a temporary file renamed over the target once complete:
// a failed write leaves the old file as it was.
int write_whole_file(const char* path, const void* bytes, size_t n, char** out_error);

}  // namespace tovelmark
