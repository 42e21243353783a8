// The config command (where settings come from, and what they are) and the
// init command (a starter configuration file).
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "platform/platform.h"

namespace tovelmark {

namespace {

// Loaded back, this gives the built-in defaults except the site title.
constexpr char kStarterConfig[] =
    "{\n"
    "  \"site\": {\n"
    "    \"title\": \"My Tovelmark site\"\n"
    "  },\n"
    "  \"templates\": {\n"
    "    \"paths\": [\"templates\"],\n"
    "    \"extensions\": [\".tovel\", \".html\"],\n"
    "    \"prefixes\": {}\n"
    "  },\n"
    "  \"modules\": {},\n"
    "  \"serve\": {\n"
    "    \"host\": \"127.0.0.1\",\n"
    "    \"port\": 32919,\n"
    "    \"index\": [\"index.tovel\", \"index.html\"],\n"
    "    \"static\": \"allow\",\n"
    "    \"list\": true\n"
    "  }\n"
    "}\n";
// sizeof counts the closing NUL, so one less is the text's length, the same count cmd_init writes.
// Any edit that changes the length of the text must change this number too, or the build stops
// here.
static_assert(sizeof kStarterConfig - 1 == 324, "the starter file is 324 bytes");

// A null path prints as unavailable. Any other path is printed whether or not something is there,
// and only a regular file earns the mark, so a folder of that name does not.
void print_candidate(const char* label, const char* path) {
  if (!path) {
    print_message(stdout, "%s(unavailable)\n", label);
    return;
  }
  print_message(stdout, "%s%s%s\n", label, path, is_regular_file(path) ? " [found]" : "");
}

// Leaves the line open, so the caller ends it. With a count of 0 only the label is printed.
void print_list(const char* label, const char* const* items, int32_t count) {
  std::fputs(label, stdout);
  for (int32_t i = 0; i < count; ++i) {
    if (i) std::fputs(", ", stdout);
    print_message(stdout, "%s", items[i]);
  }
}

}  // namespace

// Prints the candidate paths and the chosen file before loading anything, so a configuration that
// fails to load still shows which file was picked.
int cmd_config(const char* start_path, const char* explicit_config_path) {
  ScopedArena scope;
  Arena& arena = scope.arena;
  const char* start = start_path && *start_path ? start_path : ".";

  // An explicit path skips the search altogether. Without one the result may be null, which is
  // reported below as the defaults and handed to config_load as it is.
  const char* effective = explicit_config_path ? path_full(arena, explicit_config_path) : config_find(arena, start);
  const char* user = config_user_global_path(arena);
  const char* system = config_system_global_path(arena);
  print_candidate("user-global:   ", user);
  print_candidate("system-global: ", system);
  if (explicit_config_path) {
    print_message(stdout, "effective:     %s (%s)\n", effective, "explicit");
  } else if (!effective) {
    std::fputs("effective:     defaults (no config file found)\n", stdout);
  } else {
    // The source is told by comparing path text, with the user-global path tried first. Either
    // global path may be null, hence the guards; a found file that equals neither counts as the
    // project's.
    const char* source = user && text_equal(effective, user)       ? "user-global"
                         : system && text_equal(effective, system) ? "system-global"
                                                                   : "project";
    print_message(stdout, "effective:     %s (%s)\n", effective, source);
  }

  char* start_full = path_full(arena, start);
  // The start may be a file: for "docs/a.tovel" the folder "docs" is used, in its full form. A
  // path that does not exist is treated the same way and gives its parent.
  const char* start_dir = is_directory(start_full) ? start_full : path_dirname(arena, start_full);
  const char* error = nullptr;
  const Config* config = config_load(arena, effective, start_dir, &error);
  if (!config) {
    // Flushed first so the paths above come out ahead of the error when both streams go to one
    // place.
    std::fflush(stdout);
    print_message(stderr, "tovelmark: config: %s\n", error ? error : "invalid configuration");
    return kExitFailed;
  }

  print_message(stdout, "site title:    %s\n", config->site_title ? config->site_title : "");
  print_list("templates:     ", config->template_paths, config->template_path_count);
  std::fputs("\n", stdout);
  print_message(stdout, "modules:       %d\n", config->module_count);
  print_message(stdout, "symbols:       %d\n", config->symbol_count);
  print_message(stdout, "static:        %s\n", config->static_allow == 1 ? "allow" : "tovel only");
  if (config->static_extension_count > 0) {
    print_list("static exts:   ", config->static_extensions, config->static_extension_count);
    std::fputs("\n", stdout);
  }
  print_message(stdout, "listing:       %s\n", config->list ? "on" : "off");
  print_message(stdout, "workers:       %d\n", config->workers);
  print_message(stdout, "denied:        %d\n", config->denied_status);
  print_message(stdout, "redirect:      %d\n", config->redirect_status);
  std::fflush(stdout);
  return kExitOk;
}

int cmd_init(const char* directory, int force) {
  ScopedArena scope;
  Arena& arena = scope.arena;
  const char* dir = directory && *directory ? directory : ".";
  const char* path = path_join(arena, path_full(arena, dir), "tovelmark.config.json");
  // Whatever stands at the path counts, a link too (one that points nowhere
  // included), and the file is made there without following a link: a link
  // planted in the folder never leads the write elsewhere.
  auto already_exists = [&]() {
    print_message(stderr, "tovelmark: %s already exists (use --force to overwrite)\n", path);
    return kExitErrors;
  };
  // A negative status means nothing stands at the path. This early look cannot rule out a file
  // that appears before the write, so WRITE_NO_REPLACE below covers that gap and ends in the same
  // message and exit code.
  if (!force && link_status(path, nullptr) >= 0) return already_exists();
  // Force drops only the ban on replacing; links are not followed in either case.
  int32_t flags = WRITE_NO_FOLLOW | (force ? 0 : WRITE_NO_REPLACE);
  int32_t outcome = write_file_replacing(path, kStarterConfig, sizeof kStarterConfig - 1, flags);
  if (outcome == WRITE_EXISTS) return already_exists();
  if (outcome != WRITE_DONE) {
    print_message(stderr, "tovelmark: %s\n",
                  outcome == WRITE_FAILED ? "cannot write file" : "cannot open file for writing");
    return kExitFailed;
  }
  print_message(stdout, "wrote %s\n", path);
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace tovelmark
