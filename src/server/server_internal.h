// Pieces of the server shared by its files, its tests and its fuzz targets:
// the connection hub that keeps waiting off the workers, and the steps of a
// request that need no socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "server/server.h"

namespace tovelmark {

// ---------------------------------------------------------------------------
// Connection hub. One thread accepts connections and collects their heads
// with non-blocking sockets; a worker gets a connection only once its head
// is complete, so idle and slow peers hold no worker. A head must be complete
// within `head_deadline_ms` of the accept, or the connection is closed
// without a word.

struct HubOptions {
  Socket listener;  // non-blocking
  int workers;      // threads that answer; one more thread waits on sockets
  size_t buffer_size;
  int head_deadline_ms;
  int io_timeout_ms;  // receive and send time-outs while a worker answers
  // Whether the bytes so far are a whole head. `scan_from` is where the
  // previous call stopped looking; the callback moves it on.
  bool (*head_complete)(const char* data, size_t length, size_t* scan_from);
  // Answers one connection; the hub closes it afterwards.
  void (*answer)(Socket s, const char* head, size_t length, void* user);
  void* user;
  const std::atomic<int>* stop;
};

// Runs until *stop is set; every connection is closed when it returns. -1
// when it cannot start.
int run_connection_hub(const HubOptions& options);

// ---------------------------------------------------------------------------
// HTTP steps.

inline constexpr size_t kHttpHeadBuffer = 16384;

// The head rule: a blank line ("\r\n\r\n" or "\n\n") anywhere in the bytes so
// far, or a buffer full to within two bytes.
bool http_head_complete(const char* data, size_t length, size_t* scan_from);

struct RequestLine {
  char method[16];
  char target[4096];
  char version[32];
};
// The first three white-space separated words of the text before any NUL
// byte, each cut at its limit (the rest of a long word is the next word).
bool read_request_line(const char* head, size_t length, RequestLine* line);

// "%XX" decoded (a decoded NUL dropped), "\" made "/", cut at the first "?".
char* decode_request_target(Arena& arena, const char* target);
// False for a segment such as ".." or ".git", or the configuration file.
bool request_segments_allowed(const char* decoded_path);

enum RouteKind : int32_t {
  ROUTE_TEXT = 0,  // a status with a short plain-text body
  ROUTE_DOCUMENT,  // render file_path
  ROUTE_STATIC,    // send file_path as it is
  ROUTE_LISTING,   // list the directory file_path
};

struct HttpRoute {
  int32_t kind;
  bool head_only;
  int32_t status;
  const char* reason;
  const char* body;
  const char* file_path;
  const char* decoded_path;
  const char* page_url;  // documents, when the server has a base URL
};

// Decides the answer to a head from the request line and the file system;
// sends nothing.
void route_request(const ServerContext* context, Arena& arena, const char* head, size_t length, HttpRoute* route);

}  // namespace tovelmark
