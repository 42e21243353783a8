// The open command: one document in the browser, through a server that
// already serves its directory when there is one, else through a server
// started here. Port conflicts are reported on the console, or asked about in
// a window when the desktop launched us.
#include <cstdio>
#include <cstring>

#include "server/server.h"

namespace tovelmark {

namespace {

constexpr size_t kUrlSize = 4096;
constexpr size_t kMessageSize = 4200;
constexpr size_t kDialogTextSize = 4096;

enum ConflictChoice : int {
  CHOICE_ANOTHER_PORT = 0,
  CHOICE_REPLACE = 1,
};

bool present(const char* s) { return s && s[0]; }

void open_page(const char* page_url) {
  if (open_url(page_url) == 0) return;
  char message[kMessageSize];
  std::snprintf(message, sizeof message, "Could not open a browser. Open %s", page_url);
  show_message(message);
}

// The page on a running server whose root holds the document.
int reuse_server(Arena& arena, const ServerRecord& server, const char* full, bool is_dir, const char* root,
                 const OpenOptions& o) {
  const char* shown = display_host(server.host);
  const char* page = page_path_for(arena, full, server.root);
  // A folder below the served root needs its closing "/", or the links of
  // its listing would point one level up.
  if (is_dir && std::strcmp(page, "/") != 0) page = arena_printf(arena, "%s/", page);
  char page_url[kUrlSize];
  std::snprintf(page_url, sizeof page_url, "http://%s:%d%s", shown, server.port, page);
  if (!o.quiet) {
    print_message(stdout, "Using the server already running at http://%s:%d/ (root: %s)\n", shown, server.port,
                  present(server.root) ? server.root : root);
    print_message(stdout, "Page: %s\n", page_url);
    std::fflush(stdout);
  }
  if (o.open_browser) open_page(page_url);
  return kExitOk;
}

// Another directory's server holds the port. The conflict mode the user
// chose, or -1 with *result set when the run ends here.
int resolve_conflict(const ServerRecord& holder, const char* path, const OpenOptions& o, int* result) {
  const char* shown = display_host(holder.host);
  const long pid = static_cast<long>(holder.pid);
  if (!o.dialog) {
    // One line at a time: each ends with its own line feed.
    print_message(stderr, "tovelmark: http://%s:%d/ is already serving %s (pid %ld)\n", shown, holder.port,
                  present(holder.root) ? holder.root : ".", pid);
    print_message(stderr, "  keep it and use another port:   tovelmark open \"%s\" --another\n", path);
    print_message(stderr, "  replace it with this document:  tovelmark open \"%s\" --restart\n", path);
    print_message(stderr, "  stop it first:                  tovelmark stop %ld\n", pid);
    *result = kExitPortBusy;
    return -1;
  }
  char message[kDialogTextSize];
  std::snprintf(message, sizeof message,
                "Tovelmark is already running at http://%s:%d/ and serves:\n  %s\n\nThe document you opened is in "
                "another directory:\n  %s\n\nThe running server stays as it is unless you replace it.",
                shown, holder.port, present(holder.root) ? holder.root : "(unknown)", path);
  const char* const buttons[] = {"Use another port", "Replace server", "Cancel"};
  int choice = choice_dialog("Tovelmark is already running", message, buttons, 3);
  if (choice == CHOICE_ANOTHER_PORT) return CONFLICT_ANOTHER;
  if (choice == CHOICE_REPLACE) return CONFLICT_RESTART;
  if (choice == -2) {
    show_message("Tovelmark is already running. Use 'tovelmark open <file> --another' or '--restart'.");
    *result = kExitPortBusy;
  } else {
    *result = kExitErrors;
  }
  return -1;
}

}  // namespace

const char* page_path_for(Arena& arena, const char* file, const char* root) {
  const char* part = file;
  if (path_has_prefix(file, root)) {
    part = file + std::strlen(root);
    while (*part == '/') ++part;
  }
  ScopedTextBuf encoded;
  textbuf_putc(&encoded.buf, '/');
  url_encode_path(&encoded.buf, part);
  return arena_strndup(arena, encoded.buf.data, encoded.buf.length);
}

int open_document(const Config* config, const char* path, const OpenOptions* options) {
  OpenOptions none{};
  const OpenOptions& o = options ? *options : none;
  ScopedArena scope;
  Arena& arena = scope.arena;

  if (!present(path)) path = ".";
  const char* full = path_full(arena, path);
  int is_dir = 0;
  if (file_status(full, &is_dir) != 0) {
    print_message(stderr, "tovelmark: %s: no such file or directory\n", path);
    return kExitFailed;
  }
  const char* host = present(o.host) ? o.host : nullptr;
  const int port = o.port > 0 ? o.port : kDefaultPort;
  const char* root = is_dir ? full : path_dirname(arena, full);
  const char* page = is_dir ? "/" : page_path_for(arena, full, root);
  int mode = o.conflict_mode;

  const char* registry = registry_dir(arena);
  if (registry) {
    ServerRecord server;
    if (mode != CONFLICT_ANOTHER && registry_find_for_path(arena, registry, full, &server))
      return reuse_server(arena, server, full, is_dir != 0, root, o);
    if (mode == CONFLICT_NONE && registry_find_by_port(arena, registry, port, &server)) {
      int result = kExitOk;
      mode = resolve_conflict(server, path, o, &result);
      if (mode < 0) return result;
    }
  }

  ServeOptions serve{};
  serve.host = host;
  serve.port = port;
  serve.workers = 0;
  serve.conflict_mode = mode;
  serve.quiet = o.quiet;
  serve.page_path = page;
  serve.open_browser = o.open_browser;
  serve.state_dir = registry;
  int result = serve_start(config, root, &serve);
  if (result != kExitPortBusy || !o.dialog) return result;

  if (mode == CONFLICT_NONE) {
    // The port is held by a program that is not one of our servers.
    const char* const buttons[] = {"Use another port", "Cancel"};
    if (choice_dialog("Port is already in use",
                      "The port is used by another program. Start Tovelmark on a free port instead?", buttons,
                      2) == CHOICE_ANOTHER_PORT) {
      serve.conflict_mode = CONFLICT_ANOTHER;
      result = serve_start(config, root, &serve);
    }
  } else if (mode == CONFLICT_RESTART) {
    show_message("Cannot replace the server: the port is used by another program. Use --another or a different port.");
  }
  return result;
}

}  // namespace tovelmark
