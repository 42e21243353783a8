// Stand-ins so the library links while the check and run commands are
// written; each is replaced by the real code and this file removed.
#include "cli/cli.h"

namespace tovelmark {

int cmd_check(const CliOptions*) { return 2; }
int check_file(const char*, const CliOptions*) { return 1; }
int cmd_run(const char*, const CliOptions*) { return 2; }

}  // namespace tovelmark
