// The option loop and the number readers on arbitrary arguments: the input
// is split at NUL bytes into the words after the program name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_internal.h"

using namespace tovelmark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words{"tovelmark"};
  size_t start = 0;
  // Input "a\0\0b" gives the words "a", "" and "b"; empty input still adds one empty word, so argv
  // holds at least two entries.
  for (;;) {
    size_t nul = text.find('\0', start);
    words.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  // These pointers reach into the strings of words, so words must not grow or change while argv is
  // in use.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  std::vector<const char*> positionals(argv.size());
  CliOptions options;
  int result = parse_options(static_cast<int>(argv.size()), argv.data(), &options, positionals.data());
  if (result < 0 && options.positional_count > static_cast<int>(argv.size())) __builtin_trap();
  // Checked only when the result is negative; a workers value of 0 passes as well as 1 to 64.
  if (result < 0 && options.workers != 0 && (options.workers < 1 || options.workers > 64)) __builtin_trap();

  for (const std::string& w : words) {
    (void)read_number(w.c_str());
    int64_t pid = 0;
    if (read_pid(w.c_str(), &pid) && pid <= 0) __builtin_trap();
  }

  Arena arena;
  arena_init(arena);
  Config config{};
  config.arena = &arena;
  // c_str() ends at the first NUL, so the extension list is taken from the first piece of the
  // input only.
  apply_static_ext(&config, text.c_str());
  for (int i = 0; i < config.static_extension_count; ++i) {
    if (config.static_extensions[i][0] != '.') __builtin_trap();
  }
  arena_free(arena);
  return 0;
}
