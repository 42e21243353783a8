// The run command's OK line ends with the elapsed milliseconds, so it is
// checked here by pattern; the end-to-end cases pin everything else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "cli/cli.h"

namespace tovelmark {
namespace {

namespace fs = std::filesystem;

struct Captured {
  int exit_code;
  std::string out;
};

// Runs a command with standard output sent to a file beside `path`.
template <class Command>
Captured capture_stdout(const std::string& path, Command command) {
  // Text still buffered from earlier output must leave before descriptor 1 is redirected, or it
  // would end up in the capture file.
  std::fflush(stdout);
  std::string capture = path + ".stdout";
  // The duplicate keeps the real standard output open while descriptor 1 points at the file;
  // without it there would be nothing to restore.
  int saved = dup(1);
  int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  Captured c;
  c.exit_code = command();
  // This flush must come before the descriptor is restored, or the command's buffered output would
  // go to the real standard output and be missing from the result.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(capture);
  c.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(capture);
  return c;
}

Captured run_and_capture(const std::string& path, const CliOptions& options) {
  return capture_stdout(path, [&] { return cmd_run(path.c_str(), &options); });
}

std::string escape_regex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement, $& stands for the matched character, so "(302)" becomes "\(302\)" and
  // matches literally.
  return std::regex_replace(s, special, R"(\$&)");
}

CliOptions base_options() {
  CliOptions options{};
  // Set explicitly because the empty braces alone need not give these two members the value -1.
  options.static_mode = -1;
  options.listing = -1;
  return options;
}

// `check` of one directory with the default options.
Captured check_directory(const std::string& root) {
  // The options hold only a pointer to this array, which stays valid because the command finishes
  // before the function returns.
  const char* positionals[] = {root.c_str()};
  CliOptions options = base_options();
  options.positionals = positionals;
  options.positional_count = 1;
  // The suffix places the capture file beside the directory, not inside it, so the walk cannot
  // come across it.
  return capture_stdout(root + "-out", [&] { return cmd_check(&options); });
}

TEST(RunCommandLine, SummaryCountsAndRedirect) {
  // The process id keeps test runs that happen at the same time out of each other's directories.
  fs::path dir = fs::temp_directory_path() / ("tovelmark-run-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The unnamed stream is destroyed at the end of the statement, which closes the file and writes
  // its contents before a command reads it.
  std::ofstream(dir / "tovelmark.config.json")
      << R"({"modules_enabled": true, "modules": {"m": {"command": "printf x"}, "slow": {"command": "sleep 0.3"}}})";

  struct Row {
    const char* what;
    const char* source;
    int redirect_option;
    const char* redirect_line;  // before the OK line, or null
    const char* counts;
    unsigned min_ms;
  } rows[] = {
      {"one paragraph", "a\n", 0, nullptr, "1 block(s), 1 inline node(s), 0 template node(s), 0 module call(s)", 0},
      {"a table counts as one block without inlines", "::table\n| a | {b}b{/b} |\n| c | d |\n::end\n", 0, nullptr,
       "1 block(s), 0 inline node(s), 0 template node(s), 0 module call(s)", 0},
      {"nested lists and their item inlines", "::* one {b}x{/b}\n::** two\n", 0, nullptr,
       "2 block(s), 4 inline node(s), 0 template node(s), 0 module call(s)", 0},
      {"quotes and their children", "::> a\n::> ::> {i}b{/i}\n", 0, nullptr,
       "4 block(s), 3 inline node(s), 0 template node(s), 0 module call(s)", 0},
      {"module calls are counted and run", "{{#m}} and {{#m:y}}\n", 0, nullptr,
       "1 block(s), 3 inline node(s), 0 template node(s), 2 module call(s)", 0},
      {"time spent in modules is part of the figure", "{{#slow}}\n", 0, nullptr,
       "1 block(s), 1 inline node(s), 0 template node(s), 1 module call(s)", 300},
      {"redirect with the configured status", "@redirect /there\n", 0, "redirect -> /there (302)",
       "0 block(s), 0 inline node(s), 0 template node(s), 0 module call(s)", 0},
      {"redirect with its own status", "@redirect |/there|permanent\n", 302, "redirect -> /there (301)",
       "0 block(s), 0 inline node(s), 0 template node(s), 0 module call(s)", 0},
      {"redirect with the status of the command line", "@redirect /there\n", 301, "redirect -> /there (301)",
       "0 block(s), 0 inline node(s), 0 template node(s), 0 module call(s)", 0},
  };
  // Inline elements and the text inside them count separately: in the list row, "one ", the bold
  // element, its "x" and "two" make 4. Module calls also count as inline nodes, so two calls with
  // " and " between them give 3. For redirects, a status in the document wins over the command
  // line, which wins over the configuration.
  for (const Row& row : rows) {
    std::string path = (dir / "doc.tovel").string();
    std::ofstream(path) << row.source;
    CliOptions options = base_options();
    options.redirect_status = row.redirect_option;
    Captured c = run_and_capture(path, options);
    EXPECT_EQ(c.exit_code, 0) << row.what;
    std::string pattern;
    if (row.redirect_line) pattern += escape_regex(path + ": " + row.redirect_line) + "\n";
    pattern += escape_regex(path + ": OK - " + row.counts + ", ") + "([0-9]+) ms\n";
    std::smatch m;
    // The pattern must match the entire output, so an extra line fails the row. The match refers
    // to positions inside c.out, which therefore has to stay unchanged while m is read.
    ASSERT_TRUE(std::regex_match(c.out, m, std::regex(pattern))) << row.what << "\n" << c.out;
    // Only a lower bound is tested, since a busy machine can take longer. The slow module sleeps
    // 0.3 seconds, hence 300.
    EXPECT_GE(std::stoul(m[1].str()), row.min_ms) << row.what;
  }
  fs::remove_all(dir);
}

// A link back to a parent directory would otherwise be walked again at every
// level down to the depth limit.
TEST(CheckCommandLine, DirectoryLinkedBackIsWalkedOnce) {
  fs::path dir = fs::temp_directory_path() / ("tovelmark-check-" + std::to_string(getpid()));
  fs::create_directories(dir / "docs");
  std::ofstream(dir / "docs" / "a.tovel") << "fine\n";
  // The relative target is resolved from docs, so the link leads back to the directory being
  // checked.
  fs::create_directory_symlink("..", dir / "docs" / "up");
  std::string root = dir.string();
  Captured c = check_directory(root);
  EXPECT_EQ(c.exit_code, 0);
  // Walking through the link would list the same document again under docs/up and raise the file
  // count.
  EXPECT_EQ(c.out, root + "/docs/a.tovel: OK\n1 file(s) checked, 0 error(s)\n");
  fs::remove_all(dir);
}

// A named pipe that looks like a document is not read: nothing would ever
// write to it, and the check would wait forever.
TEST(CheckCommandLine, NamedPipeInDirectoryIsSkipped) {
  fs::path dir = fs::temp_directory_path() / ("tovelmark-fifo-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.tovel") << "fine\n";
  // The pipe's name has the document extension, so it can only be left out because of its file
  // type.
  ASSERT_EQ(mkfifo((dir / "pipe.tovel").c_str(), 0600), 0);
  std::string root = dir.string();
  Captured c = check_directory(root);
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_EQ(c.out, root + "/a.tovel: OK\n1 file(s) checked, 0 error(s)\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovelmark
