// Shows the program's windows for the scripted dialog tests and prints what
// they answered.
//
//   dialog_probe choice <title> <message> [button...]   the question window
//   dialog_probe core <title> <message> [button...]     the same in core fonts
//   dialog_probe message <text>                         show_message
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace tovelmark {
int choice_dialog_core_fonts(const char* title, const char* message, const char* const* buttons, int count);
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "message") == 0) {
    tovelmark::show_message(argv[2]);
    std::printf("shown\n");
    return 0;
  }
  if (argc < 4 || (std::strcmp(argv[1], "choice") != 0 && std::strcmp(argv[1], "core") != 0)) {
    std::fprintf(stderr, "usage: dialog_probe choice|core <title> <message> [button...] | message <text>\n");
    return 2;
  }
  const char* const* buttons = argv + 4;
  int count = argc - 4;
  int result = std::strcmp(argv[1], "core") == 0 ? tovelmark::choice_dialog_core_fonts(argv[2], argv[3], buttons, count)
                                                 : tovelmark::choice_dialog(argv[2], argv[3], buttons, count);
  std::printf("%d\n", result);
  return 0;
}
