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
// Connection hub. One thread accepts connections and collects their messages
// (an HTTP head, a daemon frame) with non-blocking sockets; a worker gets a
// connection only once its message is complete, so idle and slow peers hold
// no worker. A message must be complete within `deadline_ms` of the accept,
// or the connection is closed without a word.

// What a reader makes of the bytes that have arrived on one connection.
struct HubScan {
  size_t scan_from;  // the reader's own bookmark between calls
  size_t want;       // the most bytes the message can hold, as far as known
};

struct HubOptions {
  Socket listener;  // non-blocking
  int workers;      // threads that answer; one more thread waits on sockets
  // Bytes to read before the reader is first asked.
  size_t first_want;
  // True when the connection goes to a worker now: the message is complete,
  // or the bytes so far already decide the answer. Otherwise it may raise
  // scan->want; the hub never reads more than that.
  bool (*examine)(const char* data, size_t length, HubScan* scan);
  int deadline_ms;
  // When above 0, the deadline starts again each time this many more bytes
  // have arrived: a large message only has to keep moving.
  size_t progress_bytes;
  // Bytes that the messages being read or answered may hold together (0: no
  // limit). A connection whose buffer would go beyond waits, unread, until
  // others are answered. A message's first 16 KiB never wait, so small
  // messages pass large ones; and one connection may go beyond the budget
  // when nothing but waiting connections holds the room, so every wait ends.
  size_t memory_budget;
  // After a message this large is answered, the memory freed goes back to
  // the system (0: never), so a long-running process returns to its idle
  // size after a burst of large messages.
  size_t trim_after;
  int io_timeout_ms;  // receive and send time-outs while a worker answers
  // Answers one connection; the hub closes it afterwards. `data` holds
  // `length` bytes and a NUL after them.
  void (*answer)(Socket s, const char* data, size_t length, void* user);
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
// Whether `path` lies in `root` (exact bytes, at a "/" boundary).
bool path_within_root(const char* root, const char* path);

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

// ---------------------------------------------------------------------------
// Daemon frames.

inline constexpr size_t kFrameMagicSize = 4;
inline constexpr size_t kMaxFrameHeader = 1048576;
inline constexpr size_t kMaxFrameBody = 16777216;
inline constexpr size_t kMaxFrameResponse = 67108864;

enum FrameStatus : uint32_t {
  FRAME_OK = 0,
  FRAME_DOCUMENT_ERRORS = 1,
  FRAME_REQUEST_ERROR = 2,
};

// The hub's reader for frames: complete once the body has arrived, or as
// soon as the magic or a length is refused (before the bytes it announces
// are read).
bool daemon_frame_examine(const char* data, size_t length, HubScan* scan);

// The answer to a frame as the hub hands it over. `payload` lives in the
// arena or in `owned` (a heap string, freed by the caller).
struct FrameAnswer {
  uint32_t status;
  const char* payload;
  size_t length;
  char* owned;
};
// False when the bytes are not yet a frame to answer (the connection then
// closes without a word).
bool daemon_answer(const Config* config, Arena& arena, const char* frame, size_t length, FrameAnswer* answer);

}  // namespace tovelmark
