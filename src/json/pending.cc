// Stand-ins so the library links while the JSON module is written; each is
// replaced by the real code and this file removed.
#include "json/json.h"

namespace tovelmark {

JsonValue* json_parse(Arena& arena, const char*, size_t, const char** error) {
  if (error) *error = arena_strdup(arena, "JSON parsing is not available yet");
  return nullptr;
}
JsonValue* json_get(const JsonValue*, const char*) { return nullptr; }
int32_t json_array_len(const JsonValue*) { return 0; }
JsonValue* json_array_at(const JsonValue*, int32_t) { return nullptr; }
int json_bool(const JsonValue*, int fallback) { return fallback; }
int32_t json_int(const JsonValue*, int32_t fallback) { return fallback; }
const char* json_string(const JsonValue*, const char* fallback) { return fallback; }
bool json_is_null(const JsonValue*) { return true; }
void json_write_string(TextBuf*, const char*) {}
void json_write_indent(TextBuf*, int) {}

}  // namespace tovelmark
