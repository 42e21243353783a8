// JSON values in an arena, the strict parser with located messages, and the
// two helpers every JSON writer of the program uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/foundation.h"

namespace tovelmark {

enum JsonKind : int32_t {
  JSON_NULL = 0,
  JSON_BOOL = 1,
  JSON_NUMBER = 2,
  JSON_STRING = 3,
  JSON_ARRAY = 4,
  JSON_OBJECT = 5,
};

struct JsonMember;

struct JsonValue {
  int32_t kind;
  uint32_t boolean;
  double number;
  const char* string;
  JsonValue** items;
  int32_t count;
  JsonMember* members;
};

struct JsonMember {
  const char* name;
  JsonValue* value;
  JsonMember* next;
};

// Parses exactly `length` bytes. On failure returns null and, when `error` is
// given, stores "<message> at line L, column C" (allocated in the arena).
JsonValue* json_parse(Arena& arena, const char* text, size_t length, const char** error);

// Accessors: all accept null and fall back instead of failing.
JsonValue* json_get(const JsonValue* value, const char* name);
int32_t json_array_len(const JsonValue* value);
JsonValue* json_array_at(const JsonValue* value, int32_t index);
int json_bool(const JsonValue* value, int fallback);
int32_t json_int(const JsonValue* value, int32_t fallback);
const char* json_string(const JsonValue* value, const char* fallback);
bool json_is_null(const JsonValue* value);

// Appends `text` as a quoted JSON string literal; null writes "".
void json_write_string(TextBuf* out, const char* text);
// Appends 2 * level spaces.
void json_write_indent(TextBuf* out, int level);

}  // namespace tovelmark
