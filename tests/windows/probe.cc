// Shows the Windows program's question window or a message for
// tests/windows/windows.sh and prints what it answered.
//
//   windows_probe choice <title> <message> [button...]
//   windows_probe message <text>
//   windows_probe copy                 standard input to standard output
//   windows_probe args <argument>...   the arguments, each in brackets
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "message") == 0) {
    tovelmark::show_message(argv[2]);
    std::printf("shown\n");
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "copy") == 0) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "args") == 0) {
    for (int i = 2; i < argc; ++i) std::printf("[%s]", argv[i]);
    std::printf("\n");
    return 0;
  }
  if (argc < 4 || std::strcmp(argv[1], "choice") != 0) {
    std::fprintf(stderr, "usage: windows_probe choice <title> <message> [button...] | message <text>\n");
    return 2;
  }
  int result = tovelmark::choice_dialog(argv[2], argv[3], argv + 4, argc - 4);
  std::printf("%d\n", result);
  std::fflush(stdout);
  return 0;
}
