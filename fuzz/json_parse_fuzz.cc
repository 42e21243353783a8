// json_parse over arbitrary bytes, then every accessor over the result: a
// parse must end with a value or a located message, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json/json.h"

namespace {

using namespace tovelmark;

// Walks the tree with the accessors the configuration loader uses and writes
// each string back out, so a malformed result would show up here.
void walk(const JsonValue* v, TextBuf* out, int depth) {
  if (!v || depth > 600) return;
  (void)json_bool(v, 0);
  (void)json_int(v, 0);
  (void)json_is_null(v);
  json_write_string(out, json_string(v, nullptr));
  int32_t n = json_array_len(v);
  for (int32_t i = 0; i < n; ++i) walk(json_array_at(v, i), out, depth + 1);
  if (v->kind == JSON_OBJECT) {
    for (const JsonMember* m = v->members; m; m = m->next) {
      if (json_get(v, m->name) == nullptr) __builtin_trap();
      json_write_string(out, m->name);
      walk(m->value, out, depth + 1);
    }
  }
  out->length = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Arena arena;
  const char* error = nullptr;
  JsonValue* v = json_parse(arena, reinterpret_cast<const char*>(data), size, &error);
  if (!v && (!error || !std::strstr(error, " at line "))) __builtin_trap();
  TextBuf out;
  textbuf_init(&out);
  walk(v, &out, 0);
  // A string written by the writer parses back to a string.
  if (v && v->kind == JSON_STRING) {
    json_write_string(&out, v->string);
    JsonValue* again = json_parse(arena, out.data, out.length, nullptr);
    if (!again || again->kind != JSON_STRING || std::strcmp(again->string, v->string) != 0) __builtin_trap();
  }
  textbuf_free(&out);
  arena_free(arena);
  return 0;
}
