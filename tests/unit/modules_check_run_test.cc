// The run command's OK line ends with the elapsed milliseconds, so it is
// checked here by pattern; the end-to-end cases pin everything else.
#include <fcntl.h>
#include <gtest/gtest.h>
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

// Runs cmd_run with standard output sent to a file.
Captured run_and_capture(const std::string& path, const CliOptions& options) {
  std::fflush(stdout);
  std::string capture = path + ".stdout";
  int saved = dup(1);
  int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  Captured c;
  c.exit_code = cmd_run(path.c_str(), &options);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(capture);
  c.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(capture);
  return c;
}

std::string escape_regex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

CliOptions base_options() {
  CliOptions options{};
  options.static_mode = -1;
  options.listing = -1;
  return options;
}

TEST(RunCommandLine, SummaryCountsAndRedirect) {
  fs::path dir = fs::temp_directory_path() / ("tovelmark-run-" + std::to_string(getpid()));
  fs::create_directories(dir);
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
    ASSERT_TRUE(std::regex_match(c.out, m, std::regex(pattern))) << row.what << "\n" << c.out;
    EXPECT_GE(std::stoul(m[1].str()), row.min_ms) << row.what;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovelmark
