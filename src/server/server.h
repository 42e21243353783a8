// The HTTP server that serves a directory and renders its documents on every
// request, the registry of running servers in the state directory, and the
// stop and status commands that work from that registry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "foundation/foundation.h"
#include "platform/platform.h"

namespace tovelmark {

// ---------------------------------------------------------------------------
// Starting a server.

enum ConflictMode : int32_t {
  CONFLICT_NONE = 0,     // report a busy port
  CONFLICT_ANOTHER = 1,  // fall back to a free port
  CONFLICT_RESTART = 2,  // stop the registered server on the port first
};

struct ServeOptions {
  const char* host;       // bind address; null or empty: the configuration's
  int32_t port;           // 0 or less: the configuration's
  int32_t workers;        // 0 or less: the configuration's
  int32_t conflict_mode;  // ConflictMode
  uint32_t quiet;         // no start-up lines, no conflict report
  const char* page_path;  // URL path of the page to announce, or null
  uint32_t open_browser;  // open the page URL once serving
  const char* state_dir;  // registry directory; null: no registration
};

// What every request handler reads; never written while requests run.
struct ServerContext {
  Socket listener;
  const Config* config;
  const char* root;       // absolute, normalised, no trailing "/"
  const char* base_url;   // "http://<display host>:<port>"
  const char* real_root;  // root with its links resolved (for the link rule)
};

// Set by SIGINT and SIGTERM; never cleared.
extern std::atomic<int> serve_stop_requested;

// Serves `directory` until the process is asked to stop. 0 after an orderly
// stop, 1 when the network stack cannot start, 3 when no port could be bound.
// `config` and `options` may be null.
int serve_start(const Config* config, const char* directory, const ServeOptions* options);

// The host shown in URLs: "127.0.0.1" for an empty or any-address host.
const char* display_host(const char* host);

// Answers one request whose head has been read; the caller closes the socket.
void handle_http_request(Socket s, const ServerContext* context, const char* head, size_t length);

// Whether a non-document file may be served under the static policy.
bool static_policy_allows(const Config* config, const char* path);
const char* content_type_for(const char* path);
// Escapes " & < > (not the apostrophe).
void html_escape_minimal(TextBuf* out, const char* text);

// ---------------------------------------------------------------------------
// The render daemon: one request frame in, one response frame out, per
// connection, over TCP or a Unix-domain socket.

struct DaemonOptions {
  const char* socket_path;  // a Unix socket file; wins over the port
  const char* host;         // TCP bind address; null or empty: 127.0.0.1
  int32_t port;
  int32_t workers;  // 0 or less: the configuration's, else 4
  uint32_t quiet;
};

// Set by SIGINT and SIGTERM; never cleared.
extern std::atomic<int> daemon_stop_requested;

// Answers frames until the process is asked to stop. 0 after an orderly
// stop, 1 when the network stack cannot start, 2 when there is no listening
// socket.
int daemon_start(const Config* config, const char* directory, const DaemonOptions* options);

// Answers one request frame that has arrived whole (or whose first bytes
// already decide the answer); the caller closes the socket.
void handle_daemon_request(Socket s, const Config* config, const char* frame, size_t length);

// The 12-byte head and the payload. 0, or -1 when it could not all be sent
// (nothing is sent for a payload longer than 4294967295 bytes).
int send_frame(Socket s, uint32_t status, const char* payload, size_t length);

// ---------------------------------------------------------------------------
// The registry: one JSON file per running server, named after its pid.

struct ServerRecord {
  int32_t pid;
  int32_t port;
  int64_t started;   // seconds since 1970
  const char* host;  // bind host as chosen
  const char* root;
  const char* page;
  const char* file;  // the record's own path
};

// TOVELMARK_STATE_DIR made absolute, else the user-global configuration's
// directory; null when neither is known. Strings go into the arena.
const char* registry_dir(Arena& arena);
// Path of the written file, or null.
const char* registry_write(Arena& arena, const char* directory, const ServerRecord* record);
void registry_remove(const char* path);
// Fills *out only for a live server; removes invalid and stale files.
bool registry_read(Arena& arena, const char* path, ServerRecord* out);
// Live records, newest first.
ServerRecord* registry_list(Arena& arena, const char* directory, int32_t* count);
bool registry_find_by_port(Arena& arena, const char* directory, int32_t port, ServerRecord* out);
// The live server with the longest root that contains the path.
bool registry_find_for_path(Arena& arena, const char* directory, const char* path, ServerRecord* out);

// ---------------------------------------------------------------------------
// The open command: one document in the browser through a server that serves
// its directory, reused when one runs already.

struct OpenOptions {
  const char* host;       // bind host; null or empty: the configuration's
  int32_t port;           // 0 or less: the default port
  uint32_t open_browser;  // open the page in the browser
  uint32_t dialog;        // ask in windows instead of reporting on the console
  uint32_t quiet;
  int32_t conflict_mode;  // ConflictMode
};

// 0 when a running server was reused, 1 when the user cancelled, 2 when the
// path does not exist, 3 when a port conflict was reported instead of
// resolved; otherwise the result of the server started in this process.
int open_document(const Config* config, const char* path, const OpenOptions* options);

// URL path of `file` on a server whose root is `root`: "/" and the part below
// the root, percent-encoded (the whole path when it lies outside).
const char* page_path_for(Arena& arena, const char* file, const char* root);

// ---------------------------------------------------------------------------
// The stop and status commands; the results are exit codes.

int stop_servers(int64_t pid, int32_t port);
int print_status();

}  // namespace tovelmark
