/* Renders a Markdown file to HTML with cmark, in process.
 *   cmark_driver FILE          writes the HTML to standard output
 *   cmark_driver -n N FILE     renders N times and prints microseconds per run */
#include <cmark.h>

#include "driver.h"

int main(int argc, char** argv) {
  long runs = driver_runs(argc, argv);
  if (runs < 0) return 2;
  size_t n = 0;
  char* text = driver_slurp(argv[argc - 1], &n);
  if (!text) return 1;
  if (!runs) {
    char* html = cmark_markdown_to_html(text, n, CMARK_OPT_DEFAULT);
    fputs(html, stdout);
    free(html);
    return 0;
  }
  double start = driver_now_us();
  for (long i = 0; i < runs; ++i) free(cmark_markdown_to_html(text, n, CMARK_OPT_DEFAULT));
  printf("%.2f\n", (driver_now_us() - start) / runs);
  return 0;
}
