/* Renders a Markdown file to HTML with cmark, in process.
 *   cmark_driver FILE          writes the HTML to standard output
 *   cmark_driver -n N FILE     renders N times and prints microseconds per run */
#include <cmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static char* slurp(const char* path, size_t* n) {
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

int main(int argc, char** argv) {
  long runs = 0;
  if (argc == 4 && strcmp(argv[1], "-n") == 0)
    runs = atol(argv[2]);
  else if (argc != 2)
    return 2;
  size_t n = 0;
  char* text = slurp(argv[argc - 1], &n);
  if (!text) return 1;
  if (!runs) {
    char* html = cmark_markdown_to_html(text, n, CMARK_OPT_DEFAULT);
    fputs(html, stdout);
    free(html);
    return 0;
  }
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (long i = 0; i < runs; ++i) free(cmark_markdown_to_html(text, n, CMARK_OPT_DEFAULT));
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("%.2f\n", ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e3 / runs);
  return 0;
}
