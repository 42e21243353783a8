#include "cli/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Set here, not by the library: tests and other programs that link it keep
  // the allocator as they found it.
  tovelmark::heap_keep_freed_memory();
  // Ctrl-C ends the programs modules started, not only this one.
  tovelmark::install_interrupt_cleanup();
  return tovelmark::cli_main(argc, argv);
}
