// The render daemon: other programs send one frame per connection (a JSON
// header and a source text) and get the rendered fragment back, without a
// process start per document. Frames are collected by the connection hub, so
// a worker only ever sees a frame that has arrived whole.
#include <cstdio>
#include <cstring>

#include "doc/doc.h"
#include "foundation/version.h"
#include "render/render.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace tovelmark {

std::atomic<int> daemon_stop_requested{0};

namespace {

constexpr char kMagic[] = "TM01";
constexpr size_t kFrameHead = 12;  // magic, status, payload length
// A stalled client is cut off after this; a large frame only has to keep
// moving (kProgressBytes per period).
constexpr int kDaemonTimeoutMs = 30000;
constexpr size_t kProgressBytes = 65536;
// Room for frames being read or answered at once; a frame beyond it waits.
constexpr size_t kFrameBudget = size_t{256} << 20;
// After a request this large the freed memory goes back to the system, so a
// burst of big documents does not leave the daemon at its peak size; an
// ordinary request reuses what the one before it freed.
constexpr size_t kTrimAfter = size_t{1} << 20;
constexpr size_t kKeptMemory = size_t{4} << 20;

uint32_t read_u32(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void write_u32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

bool present(const char* s) { return s && s[0]; }

void refuse(FrameAnswer* answer, const char* message) {
  answer->status = FRAME_REQUEST_ERROR;
  answer->payload = message;
  answer->length = std::strlen(message);
}

void answer_frame(Socket s, const char* frame, size_t length, void* user) {
  handle_daemon_request(s, static_cast<const Config*>(user), frame, length);
}

// The render itself, on a copy of the configuration that carries only this
// request's link map.
void render_request(const Config* config, Arena& arena, const JsonValue* header, const char* body, size_t body_length,
                    FrameAnswer* answer) {
  Config copy = *config;
  copy.arena = &arena;
  copy.links = nullptr;
  copy.link_count = 0;
  const JsonValue* links = json_get(header, "links");
  if (links && !json_is_null(links)) {
    const char* error = nullptr;
    if (config_apply_links(&copy, links, &error) != 0) {
      refuse(answer, present(error) ? error : "links must be an object");
      return;
    }
  }
  DocContext* ctx = doc_context_new(arena, &copy, "inline.tovel");
  Document* doc = doc_parse_text(ctx, body, body_length);
  char* html = render_html(ctx, doc, 0);
  size_t html_length = std::strlen(html);
  if (html_length > kMaxFrameResponse) {
    std::free(html);
    refuse(answer, "response too large");
    return;
  }
  answer->status = ctx->error_count > 0 ? FRAME_DOCUMENT_ERRORS : FRAME_OK;
  answer->payload = html;
  answer->length = html_length;
  answer->owned = html;
}

}  // namespace

bool daemon_frame_examine(const char* data, size_t length, HubScan* scan) {
  if (length < 8) {
    scan->want = 8;
    return false;
  }
  if (std::memcmp(data, kMagic, kFrameMagicSize) != 0) return true;
  uint32_t header = read_u32(data + 4);
  if (header > kMaxFrameHeader) return true;
  size_t body_at = 12 + size_t{header};
  if (length < body_at) {
    scan->want = body_at;
    return false;
  }
  uint32_t body = read_u32(data + body_at - 4);
  if (body > kMaxFrameBody) return true;
  scan->want = body_at + body;
  return length >= scan->want;
}

bool daemon_answer(const Config* config, Arena& arena, const char* frame, size_t length, FrameAnswer* answer) {
  *answer = FrameAnswer{};
  // The checks in the order the bytes arrive; a limit is checked before the
  // bytes it announces are looked at.
  if (length < 8) return false;
  if (std::memcmp(frame, kMagic, kFrameMagicSize) != 0) {
    refuse(answer, "bad magic");
    return true;
  }
  size_t header_length = read_u32(frame + 4);
  if (header_length > kMaxFrameHeader) {
    refuse(answer, "header too large");
    return true;
  }
  size_t body_at = 12 + header_length;
  if (length < body_at) return false;
  size_t body_length = read_u32(frame + body_at - 4);
  if (body_length > kMaxFrameBody) {
    refuse(answer, "body too large");
    return true;
  }
  if (length < body_at + body_length) return false;

  const char* error = nullptr;
  const JsonValue* header = json_parse(arena, frame + 8, header_length, &error);
  if (!header || header->kind != JSON_OBJECT) {
    refuse(answer, present(error) ? error : "header must be a JSON object");
    return true;
  }
  const char* op = json_string(json_get(header, "op"), "render");
  if (text_equal_nocase(op, "ping")) {
    answer->payload = "pong";
    answer->length = 4;
  } else if (text_equal_nocase(op, "version")) {
    answer->payload = TOVELMARK_VERSION;
    answer->length = std::strlen(TOVELMARK_VERSION);
  } else if (text_equal_nocase(op, "render")) {
    render_request(config, arena, header, frame + body_at, body_length, answer);
  } else {
    refuse(answer, "unknown op");
  }
  return true;
}

int send_frame(Socket s, uint32_t status, const char* payload, size_t length) {
  if (length > UINT32_MAX) return -1;
  char head[kFrameHead];
  std::memcpy(head, kMagic, kFrameMagicSize);
  write_u32(head + 4, status);
  write_u32(head + 8, static_cast<uint32_t>(length));
  if (send_all(s, head, sizeof head) != 0) return -1;
  if (length == 0) return 0;
  return send_all(s, payload, length);
}

void handle_daemon_request(Socket s, const Config* config, const char* frame, size_t length) {
  ScopedArena scope;
  FrameAnswer answer;
  if (!daemon_answer(config, scope.arena, frame, length, &answer)) return;
  HeapString owned(answer.owned);
  send_frame(s, answer.status, answer.payload, answer.length);
  // A large frame is trimmed for by the hub once its buffer is gone.
  if (answer.length >= kTrimAfter) {
    arena_free(scope.arena);
    owned.reset();
    heap_return_free_memory();
  }
}

int daemon_start(const Config* config, const char* directory, const DaemonOptions* options) {
  DaemonOptions none{};
  const DaemonOptions& o = options ? *options : none;
  if (network_start() != 0) {
    std::fputs("tovelmark: cannot initialize the network stack\n", stderr);
    return 1;
  }
  install_stop_signals(&daemon_stop_requested);
  heap_keep_at_most(kKeptMemory);
  ScopedArena scope;
  Arena& arena = scope.arena;
  const char* root = path_full(arena, present(directory) ? directory : ".");
  if (!config) config = config_defaults(arena, root);

  Socket listener = kNoSocket;
  const char* description = nullptr;
  LocalSocketFile socket_file{};
  if (present(o.socket_path)) {
    HeapString error;
    listener = listen_local(o.socket_path, &socket_file, error.out());
    if (listener == kNoSocket) {
      print_message(stderr, "tovelmark: %s\n", error ? error.get() : "cannot create the socket");
      network_stop();
      return kExitFailed;
    }
    description = arena_printf(arena, "unix:%s", o.socket_path);
  } else {
    const char* host = present(o.host) ? o.host : "127.0.0.1";
    int bound = o.port;
    listener = listen_tcp(host, o.port, &bound);
    if (listener == kNoSocket) {
      print_message(stderr, "tovelmark: cannot bind %s:%d\n", host, o.port);
      network_stop();
      return kExitFailed;
    }
    description = arena_printf(arena, "tcp://%s:%d", host, bound);
  }

  int workers = o.workers > 0 ? o.workers : config->workers > 0 ? config->workers : kDefaultWorkers;
  if (!o.quiet) {
    print_message(stdout, "Tovelmark render daemon: %s (root: %s, workers: %d)\n", description, root, workers);
    std::fflush(stdout);
  }

  HubOptions hub{};
  hub.listener = listener;
  hub.workers = workers;
  hub.first_want = 8;
  hub.examine = daemon_frame_examine;
  hub.deadline_ms = kDaemonTimeoutMs;
  hub.progress_bytes = kProgressBytes;
  hub.memory_budget = kFrameBudget;
  hub.trim_after = kTrimAfter;
  hub.io_timeout_ms = kDaemonTimeoutMs;
  hub.answer = answer_frame;
  hub.user = const_cast<Config*>(config);
  hub.stop = &daemon_stop_requested;
  set_blocking_mode(listener, 1);
  int result = kExitOk;
  if (run_connection_hub(hub) != 0) {
    std::fputs("tovelmark: cannot initialize the network stack\n", stderr);
    result = 1;
  }

  close_socket(listener);
  if (present(o.socket_path)) remove_local_socket(o.socket_path, socket_file);
  network_stop();
  return result;
}

}  // namespace tovelmark
