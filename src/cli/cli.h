// The command line of tovelmark: options, help texts, dispatch, and the
// shared document and converter flows, plus the check and run commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "config/config.h"
#include "doc/doc.h"
#include "foundation/foundation.h"

namespace tovelmark {

struct CliOptions {
  const char* config_path;
  const char* out_path;
  const char* host;
  const char* links_path;
  const char* static_ext;
  const char* deny_body;
  const char* socket_path;
  const char* base_url;  // --base-url: the published site's address (render of a folder)
  int32_t port;
  int32_t workers;
  int32_t static_mode;  // -1 not given, 1 allow, 0 deny
  int32_t listing;      // -1 not given, 1 on, 0 off
  int32_t deny_status;
  int32_t redirect_status;
  uint32_t strict;
  uint32_t quiet;
  uint32_t full;
  uint32_t force;
  uint32_t safe;
  uint32_t allow_modules;
  uint32_t allow_html;
  uint32_t no_browser;
  uint32_t dialog;
  uint32_t another;
  uint32_t restart;
  const char** positionals;
  int positional_count;
};

// The process: argv as given to main. Returns the exit code.
int cli_main(int argc, char** argv);

// Writes one command's help text; 0 (and nothing written) for a non-command.
int print_command_help(FILE* stream, const char* command);

char* read_stdin(Arena& arena);
int write_output(const CliOptions* options, const char* bytes, size_t length);
void apply_static_ext(Config* config, const char* text);
Config* load_effective_config(const CliOptions* options, Arena& arena, const char* path);
void print_diagnostics(const char* path, const DocContext* ctx, bool quiet);

// check and run.
int cmd_check(const CliOptions* options);
int check_file(const char* path, const CliOptions* options);
int cmd_run(const char* path, const CliOptions* options);

}  // namespace tovelmark
