/*
 * Runs the command line's input and output code inside the test process, with real descriptors in
 * place of standard input and output. Redirect swaps the descriptor beneath a stdio stream for one
 * block, and the blocks close before results are checked, so the test framework's own output goes
 * to the usual place. The cases cover reading text to its end or first NUL, failed reads and
 * writes, output files, printed diagnostics and the splitting of extension lists.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_internal.h"

namespace tovelmark {
namespace {

namespace fs = std::filesystem;

// Puts `fd` in the place of standard input or output for one scope.
class Redirect {
 public:
  // The flush comes before dup2 so that text already buffered goes to the old target. The caller
  // keeps ownership of `fd`, as dup2 only duplicates it. Clearing the stream's marks keeps an
  // earlier end-of-file or error from affecting this scope.
  Redirect(FILE* stream, int fd) : stream_(stream), target_(fileno(stream)) {
    std::fflush(stream_);
    saved_ = dup(target_);
    dup2(fd, target_);
    clearerr(stream_);
  }
  // For standard input the purge also discards what was read ahead, which the next row would
  // otherwise receive as its own input.
  ~Redirect() {
    // Drop whatever a failed write left in the buffer before going back.
    __fpurge(stream_);
    // A write to a full device leaves the error mark set, and a later check of the stream would
    // report that old failure again.
    clearerr(stream_);
    dup2(saved_, target_);
    close(saved_);
  }

 private:
  FILE* stream_;
  int target_;
  int saved_ = -1;
};

// Takes the words by value because argv needs writable strings. The pointers are collected after
// the insert, which may move the strings.
int run_cli(std::vector<std::string> words) {
  words.insert(words.begin(), "tovelmark");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return cli_main(static_cast<int>(argv.size()), argv.data());
}

fs::path scratch_dir() {
  fs::path dir = fs::temp_directory_path() / ("tovelmark-cli-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CliStdin, ReadsLargeInputWhole) {
  // 100 MB through a pipe, in blocks of a size that is no multiple of the
  // reader's, so every block boundary is crossed somewhere.
  constexpr size_t kTotal = 100u * 1024 * 1024;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe holds far less than 100 MB, so writing on the reading thread would block for good.
  std::thread writer([fd = fds[1]] {
    std::string block(10007, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    size_t sent = 0;
    while (sent < kTotal) {
      // Cuts the last block: 104857600 bytes are 10478 blocks of 10007 and a rest of 4254.
      size_t n = std::min(block.size(), kTotal - sent);
      ssize_t w = write(fd, block.data(), n);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    // The reader sees the end of input only once the write end is closed.
    close(fd);
  });
  Arena arena;
  arena_init(arena);
  char* text = nullptr;
  bool failed = true;
  size_t length = 0;
  {
    Redirect in(stdin, fds[0]);
    text = read_stdin_checked(arena, &failed, &length);
  }
  writer.join();
  close(fds[0]);
  EXPECT_FALSE(failed);
  EXPECT_EQ(length, kTotal);
  // strlen agrees with the length only if the text is terminated and has no NUL inside.
  ASSERT_EQ(std::strlen(text), kTotal);
  EXPECT_EQ(text[0], 'a');
  // The letters restart with each block. Had they run on, 10007 % 26 = 23 would give 'x' here, so
  // a lost or doubled byte shows up.
  EXPECT_EQ(text[10007], 'a');
  // The last byte is at offset 4253 of its block, and 4253 % 26 = 15 gives 'p'.
  EXPECT_EQ(text[kTotal - 1], static_cast<char>('a' + (kTotal - 1) % 10007 % 26));
  arena_free(arena);
}

TEST(CliStdin, NulEndsTheTextAndEmptyInputIsEmpty) {
  // Inputs with a NUL inside are built with an explicit length, since a plain literal would stop
  // at it. Carriage returns and the bytes ff fe must come back unchanged.
  struct Row {
    std::string input;
    std::string expected;
  } rows[] = {
      {std::string("abc\0def", 7), "abc"},
      {std::string("\0x", 2), ""},
      {"", ""},
      {"line\r\n\xff\xfe", "line\r\n\xff\xfe"},
      {std::string(9000, 'x') + std::string(1, '\0') + std::string(20000, 'y'), std::string(9000, 'x')},
  };
  for (const Row& r : rows) {
    FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    std::fwrite(r.input.data(), 1, r.input.size(), tmp);
    // Redirect hands over the descriptor, not this stream, so the bytes must have left the buffer
    // and the shared file offset must be back at 0.
    std::fflush(tmp);
    std::rewind(tmp);
    Arena arena;
    arena_init(arena);
    std::string got;
    {
      Redirect in(stdin, fileno(tmp));
      got = read_stdin(arena);
    }
    EXPECT_EQ(got, r.expected);
    arena_free(arena);
    std::fclose(tmp);
  }
}

TEST(CliStdin, InputAfterANulIsStillDrained) {
  // A writer on a pipe must not be left blocked once the text has ended.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    // The 300000 bytes after the NUL are more than a pipe holds by default, so a reader that
    // stopped at the NUL would leave the writer blocked and the join below waiting.
    std::string data = std::string(10000, 'x') + std::string(1, '\0') + std::string(300000, 'y');
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t w = write(fd, data.data() + sent, data.size() - sent);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    close(fd);
  });
  Arena arena;
  arena_init(arena);
  std::string got;
  {
    Redirect in(stdin, fds[0]);
    got = read_stdin(arena);
  }
  writer.join();
  close(fds[0]);
  EXPECT_EQ(got, std::string(10000, 'x'));
  arena_free(arena);
}

TEST(CliStdin, ReadErrorIsNotTakenForTheEndOfInput) {
  // Reading a directory fails: neither flow may go on with what it has.
  struct Row {
    std::vector<std::string> words;
    int result;
    std::string message;
  } rows[] = {
      {{"from-md", "-"}, 2, "tovelmark: -: cannot read standard input\n"},
      {{"ast", "-", "--safe"}, 1, "-:1:1: error: -: cannot read standard input\n"},
  };
  for (const Row& r : rows) {
    // Opening a directory for reading succeeds; it is the read that fails, which tells an error
    // apart from an empty input.
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    int result = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      Redirect in(stdin, dir);
      result = run_cli(r.words);
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    close(dir);
    EXPECT_EQ(result, r.result) << r.words[0];
    EXPECT_EQ(err, r.message) << r.words[0];
    // Nothing may reach standard output, not even the result of an empty document.
    EXPECT_EQ(out, "") << r.words[0];
  }
}

TEST(CliStdout, FailedStandardOutputIsAFailedWrite) {
  fs::path dir = scratch_dir();
  std::ofstream(dir / "empty.md").close();
  const std::string input = (dir / "empty.md").string();
  struct Row {
    std::vector<std::string> words;
  } rows[] = {
      {{"version"}},  // printed text checked at the end of the run
      {{"help", "render"}},
      {{"from-md", input}},  // write_output itself
      {{"from-md", input, "-o", "-"}},
  };
  // The device opens normally and refuses every write for lack of space. As stdout is buffered,
  // short text may fail only when it is flushed.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (const Row& r : rows) {
    int result = 0;
    testing::internal::CaptureStderr();
    {
      Redirect out(stdout, full);
      result = run_cli(r.words);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 2) << r.words[0];
    // Reported once, even when both write_output and the final check see it.
    EXPECT_EQ(err, "tovelmark: write failed\n") << r.words[0];
  }
  close(full);
  fs::remove_all(dir);
}

TEST(CliOutput, WriteOutputTargets) {
  fs::path dir = scratch_dir();
  const std::string good = (dir / "out.html").string();
  const std::string missing = (dir / "missing" / "out.html").string();
  struct Row {
    std::string out_path;
    int result;
    std::string message;
  } rows[] = {
      {good, 0, ""},
      {missing, -1, "tovelmark: cannot open file for writing\n"},
      {dir.string(), -1, "tovelmark: cannot open file for writing\n"},
      {"/dev/full", -1, "tovelmark: cannot write file\n"},
  };
  // A directory fails at opening, /dev/full only at writing, hence the two different messages.
  for (const Row& r : rows) {
    CliOptions options{};
    options.out_path = r.out_path.c_str();
    testing::internal::CaptureStderr();
    // The length is passed separately: "<p>x</p>" is 8 bytes and the newline makes 9.
    int result = write_output(&options, "<p>x</p>\n", 9);
    EXPECT_EQ(result, r.result) << r.out_path;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message) << r.out_path;
  }
  EXPECT_EQ(read_file(good), "<p>x</p>\n");
  // The failed write did not create the parent directory either.
  EXPECT_FALSE(fs::exists(missing));

  // An empty result still creates (and truncates) the file.
  CliOptions options{};
  options.out_path = good.c_str();
  // The file holds 9 bytes from the first row, so a size of 0 proves the truncation.
  EXPECT_EQ(write_output(&options, "", 0), 0);
  EXPECT_TRUE(fs::exists(good));
  EXPECT_EQ(fs::file_size(good), 0u);
  fs::remove_all(dir);
}

TEST(CliDiagnostics, PrintsInReportOrderAndQuietHidesWarnings) {
  // Built from last to first, because each entry points to the one after it.
  Diagnostic third{SEVERITY_ERROR, 9, 1, "unclosed {b}", nullptr};
  Diagnostic second{SEVERITY_WARNING, 3, 12, "unknown directive '@x'", &third};
  Diagnostic first{SEVERITY_ERROR, 1, 4, "bad heading", &second};
  DocContext ctx{};
  ctx.diagnostics = &first;
  ctx.diagnostics_tail = &third;

  testing::internal::CaptureStderr();
  print_diagnostics("-", &ctx, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "-:1:4: error: bad heading\n"
            "-:3:12: warning: unknown directive '@x'\n"
            "-:9:1: error: unclosed {b}\n");

  testing::internal::CaptureStderr();
  // Quiet drops the warning from the middle of the list and must still reach the error behind it.
  print_diagnostics("docs/a b.tovel", &ctx, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "docs/a b.tovel:1:4: error: bad heading\n"
            "docs/a b.tovel:9:1: error: unclosed {b}\n");
}

TEST(CliStaticExt, SplitsTrimsAndDots) {
  // Only the ends of a piece are trimmed, so "x y" keeps its blank, and a dot is added only in
  // front: "tar.gz" gives ".tar.gz", while "." stays as it is.
  struct Row {
    const char* text;
    std::vector<std::string> expected;
  } rows[] = {
      {" css, .png,,", {".css", ".png"}},
      {"", {}},
      {" ,\t, ,", {}},
      {".a,b\t, .C ", {".a", ".b", ".C"}},
      {"tar.gz", {".tar.gz"}},
      {".", {"."}},
      {"x y", {".x y"}},
  };
  for (const Row& r : rows) {
    Arena arena;
    arena_init(arena);
    Config config{};
    config.arena = &arena;
    // An older list must be replaced, not extended.
    const char* old_list[] = {".old"};
    config.static_extensions = old_list;
    config.static_extension_count = 1;
    // For the rows that expect nothing the count must drop from 1 to 0; leaving the old list in
    // place would fail.
    apply_static_ext(&config, r.text);
    // Copied into strings, so the comparison does not depend on where the entries are stored.
    std::vector<std::string> got;
    for (int i = 0; i < config.static_extension_count; ++i) got.push_back(config.static_extensions[i]);
    EXPECT_EQ(got, r.expected) << "input: '" << r.text << "'";
    arena_free(arena);
  }
}

}  // namespace
}  // namespace tovelmark
