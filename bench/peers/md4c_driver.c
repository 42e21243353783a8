/* Renders a Markdown file to HTML with md4c, in process.
 *   md4c_driver FILE           writes the HTML to standard output
 *   md4c_driver -n N FILE      renders N times and prints microseconds per run */
#include <md4c-html.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
  Buf out = {0};
  if (!runs) {
    /* md4c streams: the HTML goes out piece by piece, as md2html's would. */
    return md_html(text, (MD_SIZE)n, to_stdout, NULL, 0, 0) != 0;
  }
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (long i = 0; i < runs; ++i) {
    out.length = 0;
    md_html(text, (MD_SIZE)n, append, &out, 0, 0);
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("%.2f\n", ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e3 / runs);
  return 0;
}
