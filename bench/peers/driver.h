/* What the two peer drivers share: the command line, reading the file and
 * timing the loop. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* "FILE" gives 0 runs (render once to standard output), "-n N FILE" gives N;
 * -1 on anything else. */
static long driver_runs(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "-n") == 0) return atol(argv[2]);
  return argc == 2 ? 0 : -1;
}

static char* driver_slurp(const char* path, size_t* n) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* text = malloc((size_t)size + 1);
  *n = fread(text, 1, (size_t)size, f);
  fclose(f);
  return text;
}

static double driver_now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}
