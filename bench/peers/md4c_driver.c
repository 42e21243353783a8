/* Renders a Markdown file to HTML with md4c, in process.
 *   md4c_driver FILE           writes the HTML to standard output
 *   md4c_driver -n N FILE      renders N times and prints microseconds per run */
#include <md4c-html.h>

#include "driver.h"

typedef struct {
  char* data;
  size_t length, capacity;
} Buf;

static void append(const MD_CHAR* text, MD_SIZE size, void* user) {
  Buf* b = user;
  if (b->length + size > b->capacity) {
    size_t c = b->capacity ? b->capacity : 4096;
    while (c < b->length + size) c *= 2;
    b->data = realloc(b->data, c);
    if (!b->data) exit(3);
    b->capacity = c;
  }
  memcpy(b->data + b->length, text, size);
  b->length += size;
}

static void to_stdout(const MD_CHAR* text, MD_SIZE size, void* user) {
  (void)user;
  fwrite(text, 1, size, stdout);
}

int main(int argc, char** argv) {
  long runs = driver_runs(argc, argv);
  if (runs < 0) return 2;
  size_t n = 0;
  char* text = driver_slurp(argv[argc - 1], &n);
  if (!text) return 1;
  /* md4c streams: the HTML goes out piece by piece, as md2html's would. */
  if (!runs) return md_html(text, (MD_SIZE)n, to_stdout, NULL, 0, 0) != 0;
  Buf out = {0};
  double start = driver_now_us();
  for (long i = 0; i < runs; ++i) {
    out.length = 0;
    md_html(text, (MD_SIZE)n, append, &out, 0, 0);
  }
  printf("%.2f\n", (driver_now_us() - start) / runs);
  return 0;
}
