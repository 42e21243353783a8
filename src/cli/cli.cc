#include <cstdio>

#include "cli/cli.h"

namespace tovelmark {

// Placeholder until the command line is built: refuses every run.
int cli_main(int, char**) {
  install_out_of_memory_handler();
  std::fputs("tovelmark: no commands are available yet\n", stderr);
  return 2;
}

}  // namespace tovelmark
