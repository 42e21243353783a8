// The registry of running servers: one small JSON file per server in the
// state directory. There is no lock and no central process; every reader
// drops the records of servers that are gone.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "json/json.h"
#include "server/server.h"

namespace tovelmark {

namespace {

bool is_record_name(const char* name) { return text_starts_with(name, "server-") && text_ends_with(name, ".json"); }

// Shared by two passes over the directory: count_record raises capacity, then read_record fills
// records up to that capacity and raises count.
struct RecordWalk {
  Arena* arena;
  const char* directory;
  ServerRecord* records;
  int32_t capacity;
  int32_t count;
};

int count_record(const char* name, void* user) {
  if (is_record_name(name)) ++static_cast<RecordWalk*>(user)->capacity;
  return 0;
}

int read_record(const char* name, void* user) {
  RecordWalk* walk = static_cast<RecordWalk*>(user);
  if (!is_record_name(name)) return 0;
  // A file created since the count is left for the next reader.
  if (walk->count >= walk->capacity) return 1;
  const char* path = arena_printf(*walk->arena, "%s/%s", walk->directory, name);
  // The count moves only on success, so the slot of a rejected record is used again for the next
  // file and the array has no gaps.
  if (registry_read(*walk->arena, path, &walk->records[walk->count])) ++walk->count;
  return 0;
}

// Missing, non-numeric and non-finite values give 0, as do those outside the limit. Casting a
// double that int64_t cannot hold is undefined, and 9.2e18 lies just below its maximum of about
// 9.223e18.
int64_t json_seconds(const JsonValue* value) {
  if (!value || value->kind != JSON_NUMBER || !std::isfinite(value->number)) return 0;
  double t = std::trunc(value->number);
  if (t < -9.2e18 || t > 9.2e18) return 0;
  return static_cast<int64_t>(t);
}

// An empty string gets the fallback just like a missing member. The copy goes into the caller's
// arena, because the parsed object lives in a scratch arena that ends with registry_read.
const char* member_text(Arena& arena, const JsonValue* object, const char* name, const char* fallback) {
  const char* value = json_string(json_get(object, name), nullptr);
  return arena_strdup(arena, value && value[0] ? value : fallback);
}

}  // namespace

// A non-empty environment variable wins; otherwise the state directory is the one holding the
// user's global configuration file. Null means neither gave a place.
const char* registry_dir(Arena& arena) {
  char* state = env_get("TOVELMARK_STATE_DIR");
  if (state && state[0]) {
    const char* dir = path_full(arena, state);
    std::free(state);
    return dir;
  }
  std::free(state);
  const char* global = config_user_global_path(arena);
  return global ? path_dirname(arena, global) : nullptr;
}

// Returns the path of the record, which the caller needs for registry_remove later, or null on
// failure. The name comes from the pid, so pid 42 uses server-42.json and one process has one
// record per directory.
const char* registry_write(Arena& arena, const char* directory, const ServerRecord* record) {
  if (!directory || !directory[0] || record->pid <= 0 || record->port <= 0) return nullptr;
  if (make_directories(directory, true) != 0) return nullptr;
  const char* path = arena_printf(arena, "%s/server-%ld.json", directory, static_cast<long>(record->pid));
  int64_t started = record->started ? record->started : static_cast<int64_t>(std::time(nullptr));
  TextBuf line;
  textbuf_init(&line);
  textbuf_printf(&line, "{\"pid\":%ld,\"port\":%d,\"started\":%lld,\"host\":", static_cast<long>(record->pid),
                 record->port, static_cast<long long>(started));
  // Host, root and page go through the JSON writer instead of a plain %s, because a path may
  // contain quotes or backslashes that need escaping.
  json_write_string(&line, record->host);
  textbuf_puts(&line, ",\"root\":");
  json_write_string(&line, record->root);
  textbuf_puts(&line, ",\"page\":");
  json_write_string(&line, record->page);
  textbuf_puts(&line, "}\n");
  int written = write_whole_file(path, line.data, line.length, nullptr);
  textbuf_free(&line);
  return written == 0 ? path : nullptr;
}

void registry_remove(const char* path) {
  if (path && path[0]) remove_file(path);
}

// Fills the output only after every check has passed, so it is unchanged when the result is false.
// Reading can also delete: a JSON object with an unusable pid or port, or one whose process is
// gone, loses its file.
bool registry_read(Arena& arena, const char* path, ServerRecord* out) {
  size_t length = 0;
  char* text = read_whole_file(path, &length, nullptr);
  if (!text) return false;
  ScopedArena scratch;
  const JsonValue* object = json_parse(scratch.arena, text, length, nullptr);
  std::free(text);
  // Foreign or half-written files are not ours to delete.
  if (!object || object->kind != JSON_OBJECT) return false;
  // A missing member becomes 0, which the range check below rejects.
  int32_t pid = json_int(json_get(object, "pid"), 0);
  int32_t port = json_int(json_get(object, "port"), 0);
  if (pid <= 0 || port < 1 || port > 65535) {
    registry_remove(path);
    return false;
  }
  // A record naming this very process is stale: its pid has been reused,
  // and treating it as a server would make stop end itself.
  int alive = static_cast<uint32_t>(pid) == current_pid() ? 0 : process_is_server_program(pid);
  if (alive == 0) {
    registry_remove(path);
    return false;
  }
  // A negative answer settles nothing about the process, so the record is not reported but its
  // file stays.
  if (alive < 0) return false;
  out->pid = pid;
  out->port = port;
  out->started = json_seconds(json_get(object, "started"));
  out->host = member_text(arena, object, "host", "127.0.0.1");
  out->root = member_text(arena, object, "root", "");
  out->page = member_text(arena, object, "page", "");
  out->file = arena_strdup(arena, path);
  return true;
}

// The array and its strings belong to the arena. The pointer can be non-null with a count of 0
// when every candidate file was rejected, so callers must test the count.
ServerRecord* registry_list(Arena& arena, const char* directory, int32_t* count) {
  *count = 0;
  if (!directory || !directory[0] || !is_directory(directory)) return nullptr;
  RecordWalk walk{&arena, directory, nullptr, 0, 0};
  list_directory(directory, count_record, &walk);
  if (walk.capacity == 0) return nullptr;
  walk.records = arena_array<ServerRecord>(arena, static_cast<size_t>(walk.capacity));
  list_directory(directory, read_record, &walk);
  // Newest first; the pid orders servers started in the same second.
  std::sort(walk.records, walk.records + walk.count, [](const ServerRecord& a, const ServerRecord& b) {
    return a.started != b.started ? a.started > b.started : a.pid > b.pid;
  });
  *count = walk.count;
  return walk.records;
}

// The list is sorted newest first, so the most recently started server wins if several records
// name the port. The strings in the copied record still live in the arena.
bool registry_find_by_port(Arena& arena, const char* directory, int32_t port, ServerRecord* out) {
  int32_t count = 0;
  ServerRecord* records = registry_list(arena, directory, &count);
  for (int32_t i = 0; i < count; ++i) {
    if (records[i].port == port) {
      *out = records[i];
      return true;
    }
  }
  return false;
}

// The deepest root wins: for /a/b/c.tovel, a server on /a/b is preferred to one on /a. Between
// equal roots the newer server stays, since only a strictly longer root replaces the best so far.
bool registry_find_for_path(Arena& arena, const char* directory, const char* path, ServerRecord* out) {
  int32_t count = 0;
  ServerRecord* records = registry_list(arena, directory, &count);
  const ServerRecord* best = nullptr;
  size_t best_length = 0;
  for (int32_t i = 0; i < count; ++i) {
    const ServerRecord& r = records[i];
    // A record without a root says nothing about what it serves, so it cannot match a path.
    if (!r.root[0] || !path_has_prefix(path, r.root)) continue;
    size_t length = std::strlen(r.root);
    if (!best || length > best_length) {
      best = &r;
      best_length = length;
    }
  }
  if (best) *out = *best;
  return best != nullptr;
}

}  // namespace tovelmark
