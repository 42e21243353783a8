/*
 * Checks how command-line words turn into numbers, process ids and CliOptions fields. The first
 * tests call read_number and read_pid directly on tables of text. The option tests build a Parsed,
 * whose constructor assembles an argv and runs parse_options at once, and then read its result,
 * options and positionals. An accepted command line gives -1, while an unknown option gives 2 and
 * a message on stderr.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_internal.h"

namespace tovelmark {
namespace {

// Runs the option loop over "tovelmark <words...>".
struct Parsed {
  // Owns the characters that argv points into, so the list must not grow or be reordered once argv
  // is filled.
  std::vector<std::string> words;
  std::vector<char*> argv;
  // Gets one slot per word, program name included, which is enough room even if every argument
  // turns out to be positional.
  std::vector<const char*> positionals;
  CliOptions options{};
  int result = 0;

  // The program name goes in before the pointers are taken, because inserting moves the strings
  // and would leave earlier pointers stale. argv gets no closing null pointer, so parse_options
  // has to go by argc.
  explicit Parsed(std::vector<std::string> w) : words(std::move(w)) {
    words.insert(words.begin(), "tovelmark");
    for (std::string& s : words) argv.push_back(s.data());
    positionals.resize(words.size());
    result = parse_options(static_cast<int>(argv.size()), argv.data(), &options, positionals.data());
  }
  // Copies the pointers into strings so that tests compare text and not addresses. A count of 0
  // gives an empty list.
  std::vector<std::string> positional_list() const {
    return std::vector<std::string>(options.positionals, options.positionals + options.positional_count);
  }
};

// Reading is lenient: an optional sign, then digits up to the first other character, so "12abc"
// gives 12. Without a digit the result is 0, and a leading blank is not skipped, so " 4" also
// gives 0. Leading zeros stay decimal, and values beyond int32_t stop at its limits.
TEST(CliNumbers, ReadNumber) {
  struct Row {
    const char* text;
    int32_t expected;
  } rows[] = {
      {"42", 42},
      {"+7", 7},
      {"-5", -5},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {" 4", 0},
      {"-", 0},
      {"0064", 64},
      {"2147483647", INT32_MAX},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  for (const Row& r : rows) EXPECT_EQ(read_number(r.text), r.expected) << "input: '" << r.text << "'";
}

// Reading is strict: leading blanks and a plus sign may stand before the digits, but nothing may
// follow them. Zero, negative and overflowing input is refused and not clamped, so INT64_MAX
// passes and the next number fails.
TEST(CliNumbers, ReadPid) {
  struct Row {
    const char* text;
    int ok;
    int64_t pid;
  } rows[] = {
      {"4242", 1, 4242},
      {"  17", 1, 17},
      {"\t+3", 1, 3},
      {"12x", 0, 0},
      {"0", 0, 0},
      {"-4", 0, 0},
      {" -4", 0, 0},
      {"", 0, 0},
      {"+", 0, 0},
      {"12 ", 0, 0},
      {"1 2", 0, 0},
      {"99999999999999999999", 0, 0},
      {"9223372036854775807", 1, INT64_MAX},
      {"9223372036854775808", 0, 0},
  };
  for (const Row& r : rows) {
    int64_t pid = 0;
    EXPECT_EQ(read_pid(r.text, &pid), r.ok) << "input: '" << r.text << "'";
    // The output is compared on success only; what read_pid leaves in pid after a refusal is not
    // fixed here.
    if (r.ok) {
      EXPECT_EQ(pid, r.pid) << "input: '" << r.text << "'";
    }
  }
}

// Gives the value options recognisable arguments, so a value stored in the wrong field shows up.
// The command word "serve" is not reported as a positional.
TEST(CliOptions, EveryOptionLandsInItsField) {
  Parsed p({"serve",
            "site",
            "--config",
            "c.json",
            "--out",
            "o.html",
            "--host",
            "0.0.0.0",
            "--port",
            "8080",
            "--socket",
            "d.sock",
            "--workers",
            "12",
            "--strict",
            "--quiet",
            "--full",
            "--force",
            "--safe",
            "--allow-modules",
            "--allow-html",
            "--links",
            "l.json",
            "--no-browser",
            "--gui",
            "--another",
            "--static",
            "DENY",
            "--static-ext",
            ".css,png",
            "--list",
            "Off",
            "--deny-status",
            "403",
            "--deny-body",
            "-gone-",
            "--redirect-status",
            "301",
            "-"});
  ASSERT_EQ(p.result, -1);
  const CliOptions& o = p.options;
  EXPECT_STREQ(o.config_path, "c.json");
  EXPECT_STREQ(o.out_path, "o.html");
  EXPECT_STREQ(o.host, "0.0.0.0");
  EXPECT_EQ(o.port, 8080);
  EXPECT_STREQ(o.socket_path, "d.sock");
  EXPECT_EQ(o.workers, 12);
  // With flags of 0 or 1, the sum reaches 7 only when all seven are set.
  EXPECT_EQ(o.strict + o.quiet + o.full + o.force + o.safe + o.allow_modules + o.allow_html, 7u);
  EXPECT_STREQ(o.links_path, "l.json");
  EXPECT_EQ(o.no_browser, 1u);
  // Set by --gui here and by --desktop in the next test.
  EXPECT_EQ(o.dialog, 1u);
  EXPECT_EQ(o.another, 1u);
  EXPECT_EQ(o.restart, 0u);
  // 0 is a real setting, distinct from the unset -1. The argument was "DENY", so the word is
  // matched without regard to case, as is "Off" for --list.
  EXPECT_EQ(o.static_mode, 0);
  EXPECT_STREQ(o.static_ext, ".css,png");
  EXPECT_EQ(o.listing, 0);
  EXPECT_EQ(o.deny_status, 403);
  // A value may begin with a dash: the word after --deny-body is taken as it stands and not read
  // as an option.
  EXPECT_STREQ(o.deny_body, "-gone-");
  EXPECT_EQ(o.redirect_status, 301);
  // A lone "-" counts as a positional, and positionals keep their order even with options between
  // them.
  EXPECT_EQ(p.positional_list(), (std::vector<std::string>{"site", "-"}));
}

TEST(CliOptions, DefaultsOverridesAndDanglingValues) {
  Parsed defaults({"render"});
  ASSERT_EQ(defaults.result, -1);
  // -1 means the command line said nothing, which leaves 0 and 1 free for an explicit choice.
  EXPECT_EQ(defaults.options.static_mode, -1);
  EXPECT_EQ(defaults.options.listing, -1);
  EXPECT_EQ(defaults.options.port, 0);
  EXPECT_EQ(defaults.options.out_path, nullptr);
  EXPECT_EQ(defaults.options.positional_count, 0);

  // Later occurrences win; --no-static and --no-list count as occurrences.
  Parsed later({"serve", "--static", "deny", "--static", "yes", "--list", "on", "--no-list", "-o", "a", "-o", "b",
                "--desktop", "x", "--port", "abc"});
  ASSERT_EQ(later.result, -1);
  EXPECT_EQ(later.options.static_mode, 1);
  EXPECT_EQ(later.options.listing, 0);
  EXPECT_STREQ(later.options.out_path, "b");
  // --desktop takes no value, so the "x" after it ends up among the positionals.
  EXPECT_EQ(later.options.dialog, 1u);
  // "abc" has no digits and leaves 0, the same value as a port that was not given.
  EXPECT_EQ(later.options.port, 0);
  EXPECT_EQ(later.positional_list(), (std::vector<std::string>{"x"}));

  // A value option at the end is ignored and leaves its field unset.
  Parsed dangling({"render", "a.tovel", "-o"});
  ASSERT_EQ(dangling.result, -1);
  EXPECT_EQ(dangling.options.out_path, nullptr);
  EXPECT_EQ(dangling.positional_list(), (std::vector<std::string>{"a.tovel"}));

  // ... except --config, which is then an unknown option.
  testing::internal::CaptureStderr();
  // Parsing happens in the constructor, so stderr has to be captured before this object is built.
  Parsed config({"render", "a.tovel", "--config"});
  EXPECT_EQ(config.result, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tovelmark: unknown option --config\n");
}

}  // namespace
}  // namespace tovelmark
