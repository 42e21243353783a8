#include "cli/cli.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <cstdlib>
#include <vector>

namespace tovelmark {
namespace {
// The process entry on Windows, where the arguments come as wide strings:
// each becomes UTF-8 (one that cannot be converted, the empty string).
int wide_entry(int argc, wchar_t** argv) {
  console_start();
  // Ctrl+C ends the programs modules started, not only this one.
  install_interrupt_cleanup();
  std::vector<char*> args(static_cast<size_t>(argc) + 1, nullptr);
  for (int i = 0; i < argc; ++i) {
    char* text = wide_to_utf8(argv[i]);
    args[static_cast<size_t>(i)] = text ? text : heap_strdup("");
  }
  int code = cli_main(argc, args.data());
  for (char* text : args) std::free(text);
  return code;
}
}  // namespace
}  // namespace tovelmark

extern "C" int wmain(int argc, wchar_t** argv) {
  tovelmark::heap_keep_freed_memory();
  return tovelmark::wide_entry(argc, argv);
}
#else
int main(int argc, char** argv) {
  // Set here, not by the library: tests and other programs that link it keep
  // the allocator as they found it.
  tovelmark::heap_keep_freed_memory();
  tovelmark::console_start();
  // Ctrl-C ends the programs modules started, not only this one.
  tovelmark::install_interrupt_cleanup();
  return tovelmark::cli_main(argc, argv);
}
#endif
