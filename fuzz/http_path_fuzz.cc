// The mapping of a request onto the served folder over arbitrary request
// lines, against a small folder made once: whatever is decided, a file to
// serve or a folder to list lies inside the root, and a refused segment or
// path never reaches the file system.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/server_internal.h"

using namespace tovelmark;

namespace {

struct Fixture {
  Arena arena;
  Config* config = nullptr;
  ServerContext context{};
  Fixture() {
    arena_init(arena);
    char tmpl[] = "/tmp/tovelmark-fuzz-XXXXXX";
    const char* root = mkdtemp(tmpl);
    if (!root) std::abort();
    std::string r = root;
    for (const char* dir : {"/sub", "/sub/deeper", "/.git"}) make_directories((r + dir).c_str());
    for (const char* file : {"/index.tovel", "/page.tovel", "/style.css", "/sub/index.html", "/tovelmark.config.json",
                             "/.git/config", "/notes.txt"})
      write_whole_file((r + file).c_str(), "x\n", 2, nullptr);
    config = config_defaults(arena, root);
    context.config = config;
    context.root = arena_strdup(arena, root);
    context.base_url = "http://127.0.0.1:1";
    context.real_root = context.root;
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(context.root, ec);
    arena_free(arena);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  std::string head(reinterpret_cast<const char*>(data), size < kHttpHeadBuffer - 1 ? size : kHttpHeadBuffer - 1);
  ScopedArena scope;
  HttpRoute route;
  route_request(&fixture.context, scope.arena, head.data(), head.size(), &route);
  if (route.kind != ROUTE_TEXT) {
    if (!route.file_path || !path_within_root(fixture.context.root, route.file_path)) __builtin_trap();
    if (!route.decoded_path || !request_segments_allowed(route.decoded_path)) __builtin_trap();
    if (std::strstr(route.file_path, "/.")) __builtin_trap();
  } else if (route.status < 400 || !route.reason || !route.body) {
    __builtin_trap();
  }
  return 0;
}
