// Stand-ins so the library links while the configuration module is written;
// each is replaced by the real code and this file removed.
#include "config/config.h"

namespace tovelmark {

Config* config_defaults(Arena&, const char*) { return nullptr; }
const char* config_find(Arena&, const char*) { return nullptr; }
const char* config_user_global_path(Arena&) { return nullptr; }
const char* config_system_global_path(Arena&) { return nullptr; }
Config* config_load(Arena& arena, const char*, const char*, const char** error) {
  if (error) *error = arena_strdup(arena, "configuration is not available yet");
  return nullptr;
}
int config_load_links(Config*, const char*, const char**) { return -1; }
int config_apply_links(Config*, const JsonValue*, const char**) { return -1; }
int config_find_template(const Config*, const char*, const char**, int*) { return 0; }
const ModuleSpec* config_find_module(const Config*, const char*) { return nullptr; }
int config_module_accepts(const ModuleSpec*, const char*, size_t) { return 0; }
int config_find_link(const Config*, const char*, const char**) { return 0; }
int config_in_template_dir(const Config*, const char*) { return 0; }
int cmd_config(const char*, const char*) { return 2; }
int cmd_init(const char*, int) { return 2; }

}  // namespace tovelmark
