#include "cli/cli.h"

int main(int argc, char** argv) { return tovelmark::cli_main(argc, argv); }
