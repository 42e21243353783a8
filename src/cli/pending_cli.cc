// Stand-ins so the library links while the command line is written; each is
// replaced by the real code and this file removed.
#include "cli/cli.h"

namespace tovelmark {

int print_command_help(FILE*, const char*) { return 0; }
char* read_stdin(Arena& arena) { return arena_strdup(arena, ""); }
int write_output(const CliOptions*, const char*, size_t) { return -1; }
void apply_static_ext(Config*, const char*) {}
Config* load_effective_config(const CliOptions*, Arena&, const char*) { return nullptr; }
void print_diagnostics(const char*, const DocContext*, bool) {}

}  // namespace tovelmark
