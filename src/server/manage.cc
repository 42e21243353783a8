// The stop and status commands. Both see only the servers in the registry.
#include <cstdio>

#include "server/server.h"

namespace tovelmark {

namespace {

// A null result means the message is already on stderr, so callers just return kExitFailed.
const char* registry_or_complain(Arena& arena) {
  const char* directory = registry_dir(arena);
  if (!directory) std::fputs("tovelmark: cannot locate the state directory\n", stderr);
  return directory;
}

}  // namespace

// A record must pass both filters, and a value of zero or less switches its filter off. With pid 0
// and port 8080 only servers on 8080 are stopped; with 0 and 0 every listed server is.
int stop_servers(int64_t pid, int32_t port) {
  ScopedArena scope;
  const char* directory = registry_or_complain(scope.arena);
  if (!directory) return kExitFailed;
  int32_t count = 0;
  ServerRecord* records = registry_list(scope.arena, directory, &count);
  int matched = 0;
  bool failed = false;
  for (int32_t i = 0; i < count; ++i) {
    const ServerRecord& r = records[i];
    if ((pid > 0 && r.pid != pid) || (port > 0 && r.port != port)) continue;
    // Counted before the attempt, so a server that could not be stopped ends in kExitFailed and
    // not in the "no server" messages below.
    ++matched;
    // A stopped server runs no clean-up of its own, so its record goes here.
    switch (terminate_process(r.pid)) {
      case 0:
        print_message(stdout, "stopped server %ld\n", static_cast<long>(r.pid));
        registry_remove(r.file);
        break;
      // The process ended after the list was read. That counts as success, and only the record is
      // left to remove.
      case 1:
        print_message(stdout, "server %ld is not running\n", static_cast<long>(r.pid));
        registry_remove(r.file);
        break;
      // The record stays, so a later stop can find the server again, and the loop goes on with the
      // others.
      default:
        print_message(stderr, "tovelmark: cannot stop server %ld\n", static_cast<long>(r.pid));
        failed = true;
        break;
    }
    // Buffered stdout lines would otherwise appear after stderr lines printed for later servers.
    std::fflush(stdout);
  }
  if (matched > 0) return failed ? kExitFailed : kExitOk;
  if (pid > 0)
    print_message(stderr, "tovelmark: no server with pid %ld\n", static_cast<long>(pid));
  else if (port <= 0)
    std::fputs("tovelmark: no running server\n", stderr);
  else
    print_message(stderr, "tovelmark: no server on port %d\n", port);
  return kExitErrors;
}

int print_status() {
  ScopedArena scope;
  const char* directory = registry_or_complain(scope.arena);
  if (!directory) return kExitFailed;
  int32_t count = 0;
  ServerRecord* records = registry_list(scope.arena, directory, &count);
  if (count == 0) {
    std::fputs("no running servers\n", stdout);
    return kExitOk;
  }
  for (int32_t i = 0; i < count; ++i) {
    const ServerRecord& r = records[i];
    print_message(stdout, "pid %ld  http://%s:%d/  %s\n", static_cast<long>(r.pid), display_host(r.host), r.port,
                  r.root[0] ? r.root : ".");
  }
  return kExitOk;
}

}  // namespace tovelmark
