// Starting a server: the bind with its conflict modes, the start-up lines,
// the registry record, and the workers until the process is asked to stop.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/server.h"
#include "server/server_internal.h"

namespace tovelmark {

// Settles host, port and root from options, configuration and defaults, binds, announces the
// address, then blocks in run_connection_hub until this flag is set. The hub's polling thread asks
// examine_http whether a head has arrived whole; answer_http then passes it on with the
// ServerContext that travelled as the opaque user pointer. That context and the arena behind its
// strings belong to serve_start's stack frame, so they must outlive the hub call.
std::atomic<int> serve_stop_requested{0};

namespace {

constexpr int kIoTimeoutMs = 10000;
// With the pause below, a restart sleeps at most 20 x 100 ms, two seconds in all, for the old port
// to come free.
constexpr int kRestartAttempts = 20;
constexpr int kRestartPauseMs = 100;
constexpr size_t kUrlSize = 4096;
// Must exceed kUrlSize by the longest sentence around a URL: with a five-digit port the fallback
// text adds 63 characters to at most 4095, and 4158 still fits.
constexpr size_t kMessageSize = 4200;

bool present(const char* s) { return s && s[0]; }

void answer_http(Socket s, const char* head, size_t length, void* user) {
  handle_http_request(s, static_cast<const ServerContext*>(user), head, length);
}

// A head may fill the whole buffer but one byte.
bool examine_http(const char* data, size_t length, HubScan* scan) {
  // The hub closes a connection unanswered if it reaches this size while the answer is still no.
  // The byte left over holds the hub's NUL.
  scan->want = kHttpHeadBuffer - 1;
  return http_head_complete(data, length, &scan->scan_from);
}

// The bind of the chosen conflict mode; *fell_back when --another had to
// take a free port.
Socket bind_port(Arena& arena, const char* host, int port, int mode, const char* registry, int* bound,
                 bool* fell_back) {
  *fell_back = false;
  if (mode == CONFLICT_RESTART) {
    bool stopped = false;
    ServerRecord running;
    // Only a server found in the registry is stopped and waited for; if anything else holds the
    // port, the single bind below decides.
    if (registry && registry_find_by_port(arena, registry, port, &running)) {
      terminate_process(running.pid);
      registry_remove(running.file);
      stopped = true;
    }
    Socket s = listen_tcp(host, port, bound);
    // The stopped server's socket may take a moment to go.
    for (int attempt = 0; s == kNoSocket && stopped && attempt < kRestartAttempts; ++attempt) {
      sleep_ms(kRestartPauseMs);
      s = listen_tcp(host, port, bound);
    }
    return s;
  }
  Socket s = listen_tcp(host, port, bound);
  if (s == kNoSocket && mode == CONFLICT_ANOTHER) {
    // Port 0 lets the system pick a free port, which the caller learns only through bound.
    s = listen_tcp(host, 0, bound);
    *fell_back = s != kNoSocket;
  }
  return s;
}

void report_conflict(Arena& arena, const char* host, int port, int mode, const char* registry) {
  ServerRecord holder;
  bool registered = registry && registry_find_by_port(arena, registry, port, &holder);
  if (registered) {
    print_message(stderr, "tovelmark: %s:%d is already serving %s (pid %ld)\n", host, port,
                  present(holder.root) ? holder.root : ".", static_cast<long>(holder.pid));
  } else {
    print_message(stderr, "tovelmark: cannot bind %s:%d\n", host, port);
  }
  // The other modes have already tried their remedy, so hints would not help. Restart is offered
  // only for a registered holder, the only kind it can stop.
  if (mode != CONFLICT_NONE) return;
  std::fputs("  start another server:  --another\n", stderr);
  if (registered) std::fputs("  replace the server:    --restart\n", stderr);
  std::fputs("  use another port:      --port <port>\n", stderr);
}

}  // namespace

const char* display_host(const char* host) {
  // A wildcard address can be bound but is no destination for a browser, so loopback is shown; the
  // registry record keeps the host as given.
  if (!present(host) || std::strcmp(host, "0.0.0.0") == 0 || std::strcmp(host, "::") == 0 ||
      std::strcmp(host, "[::]") == 0)
    return "127.0.0.1";
  return host;
}

int serve_start(const Config* config, const char* directory, const ServeOptions* options) {
  ServeOptions none{};
  const ServeOptions& o = options ? *options : none;
  if (network_start() != 0) {
    std::fputs("tovelmark: cannot initialize the network stack\n", stderr);
    return 1;
  }
  install_stop_signals(&serve_stop_requested);
  ScopedArena scope;
  Arena& arena = scope.arena;

  const char* host = present(o.host) ? o.host : config && present(config->host) ? config->host : "127.0.0.1";
  int port = o.port > 0 ? o.port : config && config->port > 0 ? config->port : kDefaultPort;
  char* root = path_full(arena, present(directory) ? directory : ".");
  size_t root_length = std::strlen(root);
  // "C:/" must keep its slash, since "C:" means the current directory on that drive; "/srv/docs/"
  // becomes "/srv/docs".
  bool drive_root = root_length == 3 && root[1] == ':';
  if (root_length > 1 && root[root_length - 1] == '/' && !drive_root) root[root_length - 1] = '\0';
  // Host and port above still test config for null; everything below relies on it being set.
  if (!config) config = config_defaults(arena, root);

  const char* registry = present(o.state_dir) ? o.state_dir : nullptr;
  // Restart mode looks for the server to replace even without registration.
  const char* lookup = registry ? registry : o.conflict_mode == CONFLICT_RESTART ? registry_dir(arena) : nullptr;

  int bound = port;
  bool fell_back = false;
  Socket listener = bind_port(arena, host, port, o.conflict_mode, lookup, &bound, &fell_back);
  if (listener == kNoSocket) {
    if (!o.quiet) report_conflict(arena, host, port, o.conflict_mode, lookup);
    network_stop();
    return kExitPortBusy;
  }

  const char* shown = display_host(host);
  char page_url[kUrlSize] = "";
  // The path follows the port directly, so it needs its own leading slash. An empty page_url later
  // means that no page was asked for.
  if (present(o.page_path)) std::snprintf(page_url, sizeof page_url, "http://%s:%d%s", shown, bound, o.page_path);

  // The record goes in before the start-up line, so whoever reads that line
  // also finds the server in the registry.
  const char* record_file = nullptr;
  if (registry) {
    ServerRecord record{};
    record.pid = static_cast<int32_t>(current_pid());
    // The port really bound, not the one requested, so a later lookup by port finds this server
    // after a fallback too.
    record.port = bound;
    record.started = static_cast<int64_t>(std::time(nullptr));
    record.host = host;
    record.root = root;
    record.page = present(o.page_path) ? o.page_path : "/";
    record_file = registry_write(arena, registry, &record);
  }

  if (!o.quiet) {
    print_message(stdout, "Tovelmark server: http://%s:%d/  (root: %s)\n", shown, bound, root);
    if (page_url[0]) print_message(stdout, "Page: %s\n", page_url);
    std::fflush(stdout);
  }
  char message[kMessageSize];
  if (fell_back) {
    if (page_url[0])
      std::snprintf(message, sizeof message, "Port %d is already in use. Tovelmark is serving on %s instead.", port,
                    page_url);
    else
      std::snprintf(message, sizeof message, "Port %d is already in use. Tovelmark is serving on port %d instead.",
                    port, bound);
    show_message(message);
  }
  if (o.open_browser && page_url[0] && open_url(page_url) != 0) {
    std::snprintf(message, sizeof message, "Could not open a browser. Open %s", page_url);
    show_message(message);
  }

  ServerContext context{};
  context.listener = listener;
  context.config = config;
  context.root = root;
  context.base_url = arena_printf(arena, "http://%s:%d", shown, bound);
  context.real_root = platform_real_path(arena, root);

  // Memory budget and trimming are left unset; the hub treats zero there as off.
  HubOptions hub{};
  hub.listener = listener;
  hub.workers = o.workers > 0 ? o.workers : config->workers > 0 ? config->workers : kDefaultWorkers;
  hub.first_want = kHttpHeadBuffer - 1;
  hub.examine = examine_http;
  // One deadline for the whole head, however it trickles in.
  hub.deadline_ms = kIoTimeoutMs;
  hub.io_timeout_ms = kIoTimeoutMs;
  hub.answer = answer_http;
  hub.user = &context;
  hub.stop = &serve_stop_requested;
  // The poller accepts until nothing is pending; on a blocking listener that last accept would
  // stall every connection.
  set_blocking_mode(listener, 1);
  int result = 0;
  if (run_connection_hub(hub) != 0) {
    std::fputs("tovelmark: cannot initialize the network stack\n", stderr);
    result = 1;
  }

  close_socket(listener);
  registry_remove(record_file);
  network_stop();
  return result;
}

}  // namespace tovelmark
