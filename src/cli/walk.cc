// The walk over a folder's files that check and render of a folder share.
#include <string>
#include <unordered_set>

#include "cli/cli_internal.h"
#include "platform/platform.h"

namespace tovelmark {

namespace {

// Levels of directories below the named one that are still walked.
constexpr int kMaxDepth = 32;

bool skipped_directory(const char* name) {
  return text_equal_nocase(name, "node_modules") || text_equal_nocase(name, "vendor") ||
         text_equal_nocase(name, ".git");
}

struct Walk {
  Arena* arena;
  const SourceVisitor* visit;
  // Directories already entered, by their resolved path: a link back to a
  // parent would otherwise repeat the walk down to the depth limit, and two
  // such links would double it at every level.
  std::unordered_set<std::string> entered;
};

bool enter_once(Walk& walk, const char* directory) {
  const char* real = platform_real_path(*walk.arena, directory);
  if (!real) return true;  // not resolvable: the listing decides
  return walk.entered.insert(real).second;
}

void walk_directory(Walk& walk, const char* directory, int level) {
  struct Visit {
    Walk* walk;
    const char* directory;
    int level;
  } visit{&walk, directory, level};
  // Listed in the system's order and entered where met, depth first.
  list_directory(
      directory,
      [](const char* name, void* user) -> int {
        Visit& v = *static_cast<Visit*>(user);
        if (name[0] == '.') return 0;
        const char* full = path_join(*v.walk->arena, v.directory, name);
        int is_dir = 0;
        if (file_status(full, &is_dir) != 0) return 0;
        SourceEntry entry{full, name, v.directory, is_dir != 0, v.level};
        if (!is_dir) {
          (*v.walk->visit)(entry);
        } else if (v.level < kMaxDepth && !skipped_directory(name) && enter_once(*v.walk, full) &&
                   (*v.walk->visit)(entry)) {
          walk_directory(*v.walk, full, v.level + 1);
        }
        return 0;
      },
      &visit);
}

}  // namespace

void walk_sources(Arena& arena, const char* directory, const SourceVisitor& visit) {
  Walk walk{&arena, &visit, {}};
  enter_once(walk, directory);
  walk_directory(walk, directory, 0);
}

}  // namespace tovelmark
