// The effective settings of one command: defaults, discovery of
// "tovelmark.config.json", file and link-map loading, the lookups that the
// parser and renderers make, and the config and init commands.
#pragma once

#include <cstdint>

#include "foundation/foundation.h"
#include "json/json.h"

namespace tovelmark {

struct StringPair {
  const char* name;
  const char* value;  // may be null in the link map: the target is missing
};

struct ModuleSpec {
  const char* name;
  const char* command_line;  // run through the shell, or null
  const char** argv;         // program and arguments ending with null, or null
  int32_t argc;
  const char* output;   // "text", "html", "tovel" or "markdown", as written
  const char* trigger;  // "function", "pattern" or "line", as written
  const char* pattern_prefix;
  const char* pattern_suffix;
  const char* allow;
  const char* prefix;
  uint32_t timeout_ms;
};

struct Config {
  Arena* arena;
  const char* config_path;
  const char* base_dir;
  const char** template_paths;
  int32_t template_path_count;
  const char** template_extensions;
  int32_t template_extension_count;
  StringPair* template_prefixes;
  int32_t template_prefix_count;
  ModuleSpec* modules;
  int32_t module_count;
  StringPair* symbols;
  int32_t symbol_count;
  StringPair* links;
  int32_t link_count;
  int32_t modules_enabled;
  int32_t template_depth;
  int32_t allow_html;
  const char* site_title;
  const char** index_names;
  int32_t index_count;
  const char* host;
  int32_t port;
  int32_t workers;
  int32_t static_allow;
  int32_t list;
  const char** static_extensions;
  int32_t static_extension_count;
  int32_t denied_status;
  const char* denied_body;
  int32_t redirect_status;
};

// Settings that the configuration file and the command line both accept.
// Statuses a denied request or a redirect may answer with.
inline bool is_denied_status(int32_t status) { return status >= 400 && status <= 599; }
inline bool is_redirect_status(int32_t status) { return status == 301 || status == 302; }
// The words of the static setting, in any letter case: 1 allows other files
// than documents, 0 denies them, -1 for any other word.
int static_mode_word(const char* word);

// Defaults, rooted at the start directory ("." when null or empty).
Config* config_defaults(Arena& arena, const char* start_dir);
// Path of the configuration file that applies to a document or directory, or
// null when there is none (the defaults then apply).
const char* config_find(Arena& arena, const char* start_path);
const char* config_user_global_path(Arena& arena);
const char* config_system_global_path(Arena& arena);
// With a path: reads and applies that file. Without: the defaults for
// start_dir. Null with *error set (arena string) on failure.
Config* config_load(Arena& arena, const char* path, const char* start_dir, const char** error);
int config_load_links(Config* config, const char* path, const char** error);
int config_apply_links(Config* config, const JsonValue* links, const char** error);

// Lookups.
int config_find_template(const Config* config, const char* name, const char** out_path, int* out_html);
const ModuleSpec* config_find_module(const Config* config, const char* name);
int config_module_accepts(const ModuleSpec* module, const char* text, size_t length);
int config_find_link(const Config* config, const char* target, const char** out_address);
int config_in_template_dir(const Config* config, const char* path);

// The config and init commands; the results are exit codes.
int cmd_config(const char* start_path, const char* explicit_config_path);
int cmd_init(const char* directory, int force);

}  // namespace tovelmark
