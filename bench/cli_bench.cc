// Reading a document from standard input: a file of the given size in MB
// behind file descriptor 0, and the same bytes through a pipe.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_main.h"
#include "cli/cli.h"

namespace {

using namespace tovelmark;

// Repeats one line and cuts the last copy, so the text is exactly `bytes` long. It holds no zero
// byte, which read_from relies on, as it counts with strlen.
std::string make_text(size_t bytes) {
  const std::string line = "A paragraph with some {b}bold{/b} text and a {link:Home|link}.\n";
  std::string text;
  text.reserve(bytes + line.size());
  while (text.size() < bytes) text += line;
  text.resize(bytes);
  return text;
}

// Reads stdin once from `fd`, which replaces descriptor 0 for the call.
size_t read_from(int fd) {
  int saved = dup(0);
  dup2(fd, 0);
  // The end-of-file flag of an earlier read stays set in stdin and could stop the next read at
  // once, so it is cleared here and again after descriptor 0 is restored.
  clearerr(stdin);
  Arena arena;
  arena_init(arena);
  size_t n = std::strlen(read_stdin(arena));
  arena_free(arena);
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  return n;
}

void BM_ReadStdinFile(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  char path[] = "/tmp/tovelmark-stdin-bench-XXXXXX";
  int fd = mkstemp(path);
  std::string text = make_text(bytes);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  for (auto _ : state) {
    // The descriptor made by dup2 shares its offset with `fd`, so the read before this one left it
    // at the end of the file.
    lseek(fd, 0, SEEK_SET);
    if (read_from(fd) != bytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  close(fd);
  unlink(path);
}
BENCHMARK(BM_ReadStdinFile)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ReadStdinPipe(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  std::string text = make_text(bytes);
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    // A pipe usually holds far less than a megabyte, so writing everything before reading would
    // block for ever; a second thread feeds it while read_from drains it.
    std::thread writer([&text, fd = fds[1]] {
      size_t sent = 0;
      while (sent < text.size()) {
        ssize_t w = write(fd, text.data() + sent, text.size() - sent);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
      // The reader sees the end of its input only once the write end is closed.
      close(fd);
    });
    if (read_from(fds[0]) != bytes) state.SkipWithError("short read");
    writer.join();
    close(fds[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadStdinPipe)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the namespace, as main must; the redeclaration of main that ends the macro takes
// the semicolon.
TOVELMARK_BENCHMARK_MAIN();
