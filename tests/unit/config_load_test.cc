/*
 * Checks how JSON text becomes a Config: the defaults, each section of the file, the limits, the
 * error messages and the link maps. Most tests pass text through load or must_load, which write it
 * to a file in the test's own directory and call config_load, then compare the fields. Two kinds
 * of bad input are kept apart: some values are dropped or replaced by defaults without a word,
 * others make loading return null with a message. Configs from several loads in one test share the
 * fixture's arena and stay usable until TearDown.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace tovelmark {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test and an arena for what is loaded from it.
class ConfigLoad : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs and neighbouring tests out of
    // each other's files.
    dir_ = fs::temp_directory_path() / ("tovelmark_config_load_" + std::to_string(getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    arena_free(arena_);
    fs::remove_all(dir_);
  }

  // Returns the full path, which tests also use to build the expected messages. Parent directories
  // are made on the way, so a name such as "site/conf/x.json" works.
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    // Binary mode keeps the bytes as given, which matters for the byte order mark and for the
    // columns in error messages. The unnamed stream closes here, so the file is complete before it
    // is loaded.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // Loads `text` as dir/tovelmark.config.json; on failure error_ holds the message.
  Config* load(const std::string& text) {
    path_ = write("tovelmark.config.json", text);
    // Cleared on each call, so a message from an earlier row cannot pass for the result of this
    // one.
    error_ = nullptr;
    return config_load(arena_, path_.c_str(), nullptr, &error_);
  }

  // Reports a failed load together with the text that caused it, but still returns null. EXPECT is
  // used because ASSERT cannot leave a function that returns a value, so callers check the pointer
  // before using it.
  Config* must_load(const std::string& text) {
    Config* c = load(text);
    EXPECT_NE(c, nullptr) << "config: " << text << "\nerror: " << (error_ ? error_ : "");
    return c;
  }

  // Copies a counted array so that it can be compared whole, which covers the count, the order and
  // the text at once.
  static std::vector<std::string> strings(const char* const* items, int32_t count) {
    return std::vector<std::string>(items, items + count);
  }

  fs::path dir_;
  Arena arena_;
  // The file written by the last load; Messages puts it in place of "{path}".
  std::string path_;
  const char* error_ = nullptr;
};

// With a null file path, config_load skips reading and returns the defaults for the start
// directory.
TEST_F(ConfigLoad, DefaultsAreRootedAtTheStartDirectory) {
  // "sub" is never created, so cleaning up "/./sub/.." must not depend on the directory being
  // there. The result is dir_ itself.
  std::string start = dir_.string() + "/./sub/..";
  Config* c = config_load(arena_, nullptr, start.c_str(), &error_);
  ASSERT_NE(c, nullptr);
  // The Config remembers its arena, which is how config_load_links can do without an arena
  // argument.
  EXPECT_EQ(c->arena, &arena_);
  EXPECT_EQ(c->config_path, nullptr);
  EXPECT_EQ(std::string(c->base_dir), dir_.string());
  EXPECT_EQ(strings(c->template_paths, c->template_path_count), std::vector<std::string>{dir_.string() + "/templates"});
  EXPECT_EQ(strings(c->template_extensions, c->template_extension_count),
            (std::vector<std::string>{".tovel", ".html"}));
  EXPECT_EQ(c->template_prefix_count, 0);
  EXPECT_EQ(c->module_count, 0);
  EXPECT_EQ(c->symbol_count, 0);
  EXPECT_EQ(c->link_count, 0);
  EXPECT_EQ(c->modules_enabled, 0);
  EXPECT_EQ(c->template_depth, 16);
  EXPECT_EQ(c->allow_html, 0);
  EXPECT_STREQ(c->site_title, "Tovelmark");
  EXPECT_EQ(strings(c->index_names, c->index_count), (std::vector<std::string>{"index.tovel", "index.html"}));
  EXPECT_STREQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, 32919);
  EXPECT_EQ(c->workers, 4);
  EXPECT_EQ(c->static_allow, 1);
  EXPECT_EQ(c->list, 1);
  EXPECT_EQ(c->static_extension_count, 0);
  EXPECT_EQ(c->denied_status, 404);
  EXPECT_STREQ(c->denied_body, "Not Found\n");
  EXPECT_EQ(c->redirect_status, 302);

  // No start directory means the current one.
  char cwd[4096];
  // Both an empty and a null start directory are compared with this path.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_STREQ(config_defaults(arena_, "")->base_dir, cwd);
  EXPECT_STREQ(config_defaults(arena_, nullptr)->base_dir, cwd);
}

// Every message config_load can give, and which one wins when a file has
// several problems: keys are applied in a fixed order, not in file order.
TEST_F(ConfigLoad, Messages) {
  // Columns count from 1: in {"title": "a",} the comma is character 14 and the brace that should
  // have been a string is character 15. Syntax and top-level messages carry the path, while
  // messages about a module, symbol or serve key do not. Several rows hold two mistakes to fix
  // which one is reported.
  struct Row {
    std::string text;
    std::string message;  // "{path}" stands for the file
  } rows[] = {
      {"[]", "{path}: top level must be an object"},
      {"\"x\"", "{path}: top level must be an object"},
      {"{\"title\": \"a\",}", "{path}: expected string at line 1, column 15"},
      {"", "{path}: unexpected end of input at line 1, column 1"},
      {R"({"templates": {"prefixes": {"ui": "c", "x": 1}}})", "template prefix 'x' must be a string"},
      {R"({"modules": {"m": 1}})", "module 'm' must be an object"},
      {R"({"modules": {"m": {}}})", "module 'm' has no command"},
      {R"({"modules": {"m": {"command": 5}}})", "module 'm' has no command"},
      {R"({"modules": {"m": {"command": null}}})", "module 'm' has no command"},
      {R"({"modules": {"m": {"command": []}}})", "module 'm' has an empty command"},
      {R"({"modules": {"m": {"command": ["a", 1]}}})", "module 'm' command must be strings"},
      {R"({"modules": {"m": {"command": "x", "output": "pdf"}}})", "module 'm' has unknown output type 'pdf'"},
      {R"({"modules": {"m": {"command": "x", "trigger": {"pattern": "a*b*c"}}}})",
       "module 'm' pattern must contain exactly one '*'"},
      {R"({"modules": {"m": {"command": "x", "trigger": {"type": "pattern", "pattern": "ab"}}}})",
       "module 'm' pattern must contain exactly one '*'"},
      {R"({"modules": {"m": {"command": "x", "trigger": "pattern"}}})", "module 'm' needs a pattern"},
      {R"({"modules": {"m": {"command": "x", "trigger": {"type": "PATTERN", "pattern": 5}}}})",
       "module 'm' needs a pattern"},
      {R"({"modules": {"m": {"command": "x", "trigger": {"type": "line"}}}})", "module 'm' needs a line prefix"},
      {R"({"modules": {"m": {"command": "x", "trigger": {"type": "Line", "prefix": ""}}}})",
       "module 'm' needs a line prefix"},
      {R"({"modules": {"m": {"command": "x", "trigger": "line"}}})", "module 'm' needs a line prefix"},
      {R"({"modules": {"m": {"command": "x", "trigger": "loop"}}})", "module 'm' has unknown trigger 'loop'"},
      {R"({"modules": {"m": {"command": "x", "trigger": {"type": ""}}}})", "module 'm' has unknown trigger ''"},
      // Within a module: command, then output, then the pattern, then the type.
      {R"({"modules": {"m": {"command": [], "output": "pdf"}}})", "module 'm' has an empty command"},
      {R"({"modules": {"m": {"command": "x", "output": "pdf", "trigger": {"pattern": "**"}}}})",
       "module 'm' has unknown output type 'pdf'"},
      {R"({"modules": {"m": {"command": "x", "trigger": {"type": "odd", "pattern": "x"}}}})",
       "module 'm' pattern must contain exactly one '*'"},
      // The first bad module stops loading.
      {R"({"modules": {"ok": {"command": "x"}, "bad": [], "worse": 1}})", "module 'bad' must be an object"},
      {R"j({"symbols": {"(c)": "x", "a": 1}})j", "symbol 'a' must map to a string"},
      {R"({"symbols": {"": null}})", "symbol '' must map to a string"},
      {R"({"serve": {"static": 1}})", "serve.static must be a boolean or a string"},
      {R"({"serve": {"static": []}})", "serve.static must be a boolean or a string"},
      {R"({"serve": {"static": {}}})", "serve.static must be a boolean or a string"},
      {R"({"serve": {"static": "maybe"}})", "serve.static must be allow, deny, tovel, or a boolean"},
      {R"({"serve": {"static": ""}})", "serve.static must be allow, deny, tovel, or a boolean"},
      {R"({"serve": {"denied_status": "404"}})", "serve.denied_status must be 400-599"},
      {R"({"serve": {"denied_status": 399}})", "serve.denied_status must be 400-599"},
      {R"({"serve": {"denied_status": 600}})", "serve.denied_status must be 400-599"},
      {R"({"serve": {"denied_status": true}})", "serve.denied_status must be 400-599"},
      {R"({"serve": {"redirect_status": 303}})", "serve.redirect_status must be 301 or 302"},
      {R"({"serve": {"redirect_status": "301"}})", "serve.redirect_status must be 301 or 302"},
      {R"({"serve": {"redirect_status": 1e999}})", "serve.redirect_status must be 301 or 302"},
      // Sections in their fixed order, wherever they stand in the file.
      {R"({"symbols": {"a": 1}, "modules": {"m": 1}})", "module 'm' must be an object"},
      {R"({"modules": {"m": 1}, "templates": {"prefixes": {"a": 1}}})", "template prefix 'a' must be a string"},
      {R"({"serve": {"static": 5}, "symbols": {"a": 1}})", "symbol 'a' must map to a string"},
      {R"({"serve": {"redirect_status": 1, "denied_status": 1, "static": 5}})",
       "serve.static must be a boolean or a string"},
      {R"({"serve": {"redirect_status": 1, "denied_status": 1}})", "serve.denied_status must be 400-599"},
  };
  for (const Row& r : rows) {
    Config* c = load(r.text);
    std::string expected = r.message;
    // Searching from position 0 matches the marker only at the very start, and 6 is its length.
    // The replacement comes after load, which sets path_.
    if (expected.rfind("{path}", 0) == 0) expected.replace(0, 6, path_);
    EXPECT_EQ(c, nullptr) << r.text;
    // A load that fails without a message shows up as "(none)" and does not crash the comparison.
    EXPECT_EQ(error_ ? std::string(error_) : "(none)", expected) << r.text;
  }

  std::string missing = (dir_ / "none.json").string();
  EXPECT_EQ(config_load(arena_, missing.c_str(), nullptr, &error_), nullptr);
  EXPECT_EQ(std::string(error_), "cannot read " + missing + ": cannot open file");
  // A directory opens but cannot be read.
  fs::create_directories(dir_ / "d.json");
  std::string as_dir = (dir_ / "d.json").string();
  EXPECT_EQ(config_load(arena_, as_dir.c_str(), nullptr, &error_), nullptr);
  // A directory gets this message, unlike a pipe or device, which is refused as not a regular
  // file.
  EXPECT_EQ(std::string(error_), "cannot read " + as_dir + ": cannot read file");
}

// When a file is named, its own directory becomes the base and the start directory argument has no
// effect, so "/elsewhere" appears nowhere in the result.
TEST_F(ConfigLoad, PathAndBaseDirectoryComeFromTheFile) {
  // Three bytes of UTF-8 byte order mark stand before the object, and the parser has to step over
  // them.
  std::string path = write("site/conf/x.json", "\xEF\xBB\xBF{}");
  Config* c = config_load(arena_, path.c_str(), "/elsewhere", &error_);
  ASSERT_NE(c, nullptr) << error_;
  EXPECT_EQ(std::string(c->config_path), path);
  EXPECT_EQ(std::string(c->base_dir), (dir_ / "site/conf").string());
  EXPECT_EQ(std::string(c->template_paths[0]), (dir_ / "site/conf/templates").string());
}

TEST_F(ConfigLoad, TitleAndTemplates) {
  // A string "title" at the top level decides the matter even when empty: the second row gives the
  // default and not "Docs". A "title" of another type is passed over in favour of site.title. Of
  // two equal keys the first counts.
  struct TitleRow {
    const char* text;
    const char* title;
  } titles[] = {
      {R"({"title": "T", "site": {"title": "S"}})", "T"},
      {R"({"title": "", "site": {"title": "Docs"}})", "Tovelmark"},
      {R"({"title": 5, "site": {"title": "S"}})", "S"},
      {R"({"site": {"title": ""}})", "Tovelmark"},
      {R"({"site": "S"})", "Tovelmark"},
      {R"({"title": "first", "title": "second"})", "first"},
  };
  for (const TitleRow& r : titles) {
    Config* c = must_load(r.text);
    // must_load has already reported a failure; this check lets the remaining rows run without
    // reading through null.
    if (c) {
      EXPECT_STREQ(c->site_title, r.title) << r.text;
    }
  }

  const std::string base = dir_.string();
  // An array here is a list of paths. The empty string and the number are dropped, relative
  // entries are joined to the base, and paths are tidied: the trailing slash goes, backslashes
  // turn into slashes and "a/../b" becomes "b". "C:\x\y" counts as absolute even on this platform.
  Config* c = must_load(R"({"templates": ["layouts", "", 3, "/shared/tpl/", "C:\\x\\y", "a/../b"]})");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(strings(c->template_paths, c->template_path_count),
            (std::vector<std::string>{base + "/layouts", "/shared/tpl", "C:/x/y", base + "/b"}));

  // Covers the object form. A path list without a usable entry keeps the default directory, and 64
  // is the largest depth accepted.
  c = must_load(R"({"templates": {"paths": [1, ""], "extensions": ["tovel", "", 2, ".HTM"],
                    "prefixes": {"ui": "components", "": "x", "abs": "/srv/t"}, "depth": 64}})");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(strings(c->template_paths, c->template_path_count), std::vector<std::string>{base + "/templates"});
  // Template extensions are stored as written: "tovel" gets no dot, unlike entries of
  // serve.static_extensions.
  EXPECT_EQ(strings(c->template_extensions, c->template_extension_count), (std::vector<std::string>{"tovel", ".HTM"}));
  ASSERT_EQ(c->template_prefix_count, 3);
  EXPECT_STREQ(c->template_prefixes[0].name, "ui");
  EXPECT_STREQ(c->template_prefixes[0].value, "components");
  // An empty prefix name is kept, whereas an empty symbol name is skipped.
  EXPECT_STREQ(c->template_prefixes[1].name, "");
  EXPECT_STREQ(c->template_prefixes[2].value, "/srv/t");
  EXPECT_EQ(c->template_depth, 64);

  // Depths from 1 to 64 are accepted with the fraction cut off, so 3.9 gives 3. Zero, negative,
  // too large, quoted and infinite values leave the default of 16 without an error.
  struct DepthRow {
    const char* depth;
    int32_t expected;
  } depths[] = {{"1", 1}, {"3.9", 3}, {"0", 16}, {"65", 16}, {"-2", 16}, {"\"8\"", 16}, {"1e999", 16}};
  for (const DepthRow& r : depths) {
    c = must_load(std::string(R"({"templates": {"depth": )") + r.depth + "}}");
    if (c) {
      EXPECT_EQ(c->template_depth, r.expected) << r.depth;
    }
  }
  // Other shapes of "templates" leave everything as it was.
  c = must_load(R"({"templates": "layouts", "modules": [], "symbols": [], "serve": 5})");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->template_path_count, 1);
  EXPECT_EQ(c->module_count, 0);
  // "serve" was a number, so the whole section is ignored and the port keeps its default.
  EXPECT_EQ(c->port, 32919);
}

TEST_F(ConfigLoad, Modules) {
  // Each module tries a different mix of shapes, and the checks below go by index, so the order in
  // this text matters.
  Config* c = must_load(R"({"modules": {
      "shell": {"command": ""},
      "chart": {"command": ["node", "", "chart.js"], "output": "HTML", "timeout_ms": 2500.7,
                "trigger": {"type": "Pattern", "pattern": "[[*]]", "allow": "a-z0-9_"}},
      "tag": {"command": "t", "output": "", "timeout_ms": 5, "trigger": {"type": "line", "prefix": "%%"}},
      "plain": {"command": "p", "output": 7, "timeout_ms": 10000000,
                "trigger": {"pattern": "*", "allow": "", "prefix": "x"}},
      "str": {"command": "s", "timeout_ms": "9", "trigger": ""},
      "neg": {"command": "n", "timeout_ms": -1e999, "trigger": {"type": 3}}
    }, "modules_enabled": true})");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->module_count, 6);
  EXPECT_EQ(c->modules_enabled, 1);

  const ModuleSpec& shell = c->modules[0];
  EXPECT_STREQ(shell.name, "shell");
  // An empty string is accepted as a command, although an empty array is an error. A string lands
  // in command_line and an array in argv; the other field stays null.
  EXPECT_STREQ(shell.command_line, "");
  EXPECT_EQ(shell.argv, nullptr);
  EXPECT_STREQ(shell.output, "text");
  EXPECT_STREQ(shell.trigger, "function");
  // 5000 is the timeout when the key is absent.
  EXPECT_EQ(shell.timeout_ms, 5000u);
  EXPECT_EQ(shell.pattern_prefix, nullptr);

  const ModuleSpec& chart = c->modules[1];
  EXPECT_EQ(chart.command_line, nullptr);
  ASSERT_EQ(chart.argc, 3);
  EXPECT_STREQ(chart.argv[0], "node");
  EXPECT_STREQ(chart.argv[1], "");
  EXPECT_STREQ(chart.argv[2], "chart.js");
  // A null pointer ends argv and is not counted in argc.
  EXPECT_EQ(chart.argv[3], nullptr);
  // Output and trigger keep the spelling from the file although case is ignored when they are
  // checked, so code that compares them later must ignore case too.
  EXPECT_STREQ(chart.output, "HTML");
  EXPECT_STREQ(chart.trigger, "Pattern");
  // The pattern is split at its star: "[[*]]" gives "[[" before it and "]]" after it.
  EXPECT_STREQ(chart.pattern_prefix, "[[");
  EXPECT_STREQ(chart.pattern_suffix, "]]");
  EXPECT_STREQ(chart.allow, "a-z0-9_");
  EXPECT_EQ(chart.timeout_ms, 2500u);

  const ModuleSpec& tag = c->modules[2];
  // An empty output name falls back to "text", and so does one that is not a string.
  EXPECT_STREQ(tag.output, "text");
  EXPECT_STREQ(tag.trigger, "line");
  EXPECT_STREQ(tag.prefix, "%%");
  // Timeouts are clamped and not refused: 5 is raised to 100 here, and 10000000 is lowered to
  // 600000 for the next module.
  EXPECT_EQ(tag.timeout_ms, 100u);

  // A function module may carry the pattern keys; they are kept, unused.
  const ModuleSpec& plain = c->modules[3];
  EXPECT_STREQ(plain.trigger, "function");
  // A pattern of just "*" leaves an empty string on both sides, which differs from the null of a
  // module without a pattern.
  EXPECT_STREQ(plain.pattern_prefix, "");
  EXPECT_STREQ(plain.pattern_suffix, "");
  EXPECT_STREQ(plain.allow, "");
  EXPECT_STREQ(plain.prefix, "x");
  EXPECT_EQ(plain.timeout_ms, 600000u);

  // An empty string as the whole trigger means "function", while an object with an empty "type" is
  // an error in Messages. The quoted timeout is ignored.
  EXPECT_STREQ(c->modules[4].trigger, "function");
  EXPECT_EQ(c->modules[4].timeout_ms, 5000u);
  EXPECT_STREQ(c->modules[5].trigger, "function");
  // -1e999 overflows to negative infinity and still ends at the lower limit. A "type" that is not
  // a string counts as absent.
  EXPECT_EQ(c->modules[5].timeout_ms, 100u);

  // Only a literal true switches modules on; 1 and "yes" leave them off without an error.
  struct EnabledRow {
    const char* value;
    int32_t expected;
  } enabled[] = {{"true", 1}, {"false", 0}, {"\"yes\"", 0}, {"1", 0}, {"null", 0}};
  for (const EnabledRow& r : enabled) {
    c = must_load(std::string(R"({"modules_enabled": )") + r.value + "}");
    if (c) {
      EXPECT_EQ(c->modules_enabled, r.expected) << r.value;
    }
  }
}

TEST_F(ConfigLoad, AtMost256Modules) {
  // Builds a config with n modules named m0, m1 and so on, with a comma before each one but the
  // first.
  auto modules = [](int n) {
    std::string text = "{\"modules\": {";
    for (int i = 0; i < n; ++i) text += (i ? ", \"m" : "\"m") + std::to_string(i) + "\": {\"command\": \"x\"}";
    return text + "}}";
  };
  Config* c = must_load(modules(256));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->module_count, 256);
  EXPECT_STREQ(c->modules[255].name, "m255");

  // One module above the limit rejects the whole file; the list is not cut to 256.
  EXPECT_EQ(load(modules(257)), nullptr);
  EXPECT_STREQ(error_, "too many modules");
}

TEST_F(ConfigLoad, Symbols) {
  // The raw string needs its own delimiter because (c)" contains the two characters that would end
  // a plain one. The empty name is skipped, but only if its value is a string: Messages shows that
  // a null there is still an error. The empty value of "->" is kept.
  Config* c = must_load(R"j({"symbols": {"(c)": "\u00a9", "": "skipped", "->": ""}})j");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->symbol_count, 2);
  EXPECT_STREQ(c->symbols[0].name, "(c)");
  EXPECT_STREQ(c->symbols[0].value, "\xC2\xA9");
  EXPECT_STREQ(c->symbols[1].name, "->");
  EXPECT_STREQ(c->symbols[1].value, "");
}

TEST_F(ConfigLoad, Serve) {
  Config* c = must_load(R"({"serve": {"host": "0.0.0.0", "port": 8080.9, "workers": 64,
      "index": ["", "home.tovel", 1], "static": "Only-Tovel",
      "static_extensions": ["css", ".PNG", "", 5], "list": false,
      "denied_status": 403, "denied_body": "", "redirect_status": 301}})");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->host, "0.0.0.0");
  // Fractions are cut off, so 8080.9 gives 8080.
  EXPECT_EQ(c->port, 8080);
  EXPECT_EQ(c->workers, 64);
  EXPECT_EQ(strings(c->index_names, c->index_count), std::vector<std::string>{"home.tovel"});
  EXPECT_EQ(c->static_allow, 0);
  // A missing dot is added, so "css" becomes ".css"; the case stays as written, and the empty
  // string and the number are dropped.
  EXPECT_EQ(strings(c->static_extensions, c->static_extension_count), (std::vector<std::string>{".css", ".PNG"}));
  EXPECT_EQ(c->list, 0);
  EXPECT_EQ(c->denied_status, 403);
  // An empty body is a valid choice and replaces the default, whereas an empty host is ignored.
  EXPECT_STREQ(c->denied_body, "");
  EXPECT_EQ(c->redirect_status, 301);

  // Unusable values keep the defaults without a message.
  c = must_load(R"({"serve": {"host": "", "port": 70000, "workers": 65, "index": [1], "static": null,
      "static_extensions": [""], "list": "no", "denied_status": null, "denied_body": 1,
      "redirect_status": null}})");
  ASSERT_NE(c, nullptr);
  // The three null values count as not given. Other wrong types for static, denied_status and
  // redirect_status stop the load, so this text uses null for them.
  EXPECT_STREQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, 32919);
  EXPECT_EQ(c->workers, 4);
  // The list held nothing usable, so both default names remain; an empty list does not replace
  // them.
  EXPECT_EQ(c->index_count, 2);
  EXPECT_EQ(c->static_allow, 1);
  EXPECT_EQ(c->static_extension_count, 0);
  EXPECT_EQ(c->list, 1);
  EXPECT_EQ(c->denied_status, 404);
  EXPECT_STREQ(c->denied_body, "Not Found\n");
  EXPECT_EQ(c->redirect_status, 302);

  // Words are matched without regard to case. "tovel", "documents" and "only-tovel" give the same
  // result as "deny".
  struct StaticRow {
    const char* value;
    int32_t expected;
  } words[] = {{"\"allow\"", 1},     {"\"ON\"", 1},         {"\"True\"", 1},  {"\"yes\"", 1}, {"true", 1},
               {"\"deny\"", 0},      {"\"Off\"", 0},        {"\"false\"", 0}, {"\"NO\"", 0},  {"\"tovel\"", 0},
               {"\"documents\"", 0}, {"\"only-tovel\"", 0}, {"false", 0}};
  for (const StaticRow& r : words) {
    c = must_load(std::string(R"({"serve": {"static": )") + r.value + "}}");
    if (c) {
      EXPECT_EQ(c->static_allow, r.expected) << r.value;
    }
  }
  // Ports from 1 to 65535 are taken. Anything else, a quoted number included, falls back to the
  // default without an error, unlike denied_status, where such values stop the load.
  struct PortRow {
    const char* value;
    int32_t expected;
  } ports[] = {{"1", 1}, {"65535", 65535}, {"0", 32919}, {"65536", 32919}, {"-80", 32919}, {"\"80\"", 32919}};
  for (const PortRow& r : ports) {
    c = must_load(std::string(R"({"serve": {"port": )") + r.value + "}}");
    if (c) {
      EXPECT_EQ(c->port, r.expected) << r.value;
    }
  }
  c = must_load(R"({"serve": {"denied_status": 599.9, "redirect_status": 302}})");
  ASSERT_NE(c, nullptr);
  // 599.9 passes and is stored as 599, while Messages shows 600 refused.
  EXPECT_EQ(c->denied_status, 599);
}

TEST_F(ConfigLoad, HugeAndDeepFilesFailCleanly) {
  // The parser must give up at a fixed depth here, so that input alone cannot drive its nesting
  // without bound.
  EXPECT_EQ(load(std::string(100000, '[')), nullptr);
  // Each bracket takes one column, so column 513 is the 513th bracket: 512 levels are accepted and
  // the next is refused.
  EXPECT_EQ(std::string(error_), path_ + ": nesting too deep at line 1, column 513");

  // A large but ordinary file loads.
  std::string big = "{\"symbols\": {";
  for (int i = 0; i < 50000; ++i) big += (i ? ", \"s" : "\"s") + std::to_string(i) + "\": \"v\"";
  // The unknown key "junk" is ignored, but the parser still has to get through its 1048576 spaces.
  big += "}, \"junk\": [" + std::string(1 << 20, ' ') + "]}";
  Config* c = must_load(big);
  ASSERT_NE(c, nullptr);
  // The cap of 256 applies to modules; symbols go far beyond it.
  EXPECT_EQ(c->symbol_count, 50000);
}

TEST_F(ConfigLoad, LinkMaps) {
  Config* c = config_defaults(arena_, dir_.c_str());
  const char* error = nullptr;
  // Repeats "Home" and maps "Archive" to null to show that neither is dropped.
  std::string links = write("links.json", R"({"Home": "/index.html", "Archive": null, "Home": "/other"})");
  ASSERT_EQ(config_load_links(c, links.c_str(), &error), 0) << error;
  // Both "Home" entries are stored in file order, so the count is 3 and the first one found by a
  // forward scan is "/index.html".
  ASSERT_EQ(c->link_count, 3);
  EXPECT_STREQ(c->links[0].name, "Home");
  EXPECT_STREQ(c->links[0].value, "/index.html");
  EXPECT_STREQ(c->links[1].name, "Archive");
  // A null in the file stays a null pointer, so code that reads link values must allow for it.
  EXPECT_EQ(c->links[1].value, nullptr);

  // An empty map adds nothing and keeps what was there.
  std::string empty = write("empty.json", "{}");
  EXPECT_EQ(config_load_links(c, empty.c_str(), &error), 0);
  EXPECT_EQ(c->link_count, 3);

  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {R"({"a": "x", "b": 1})", "link 'b' must be a string or null"},
      {R"({"a": []})", "link 'a' must be a string or null"},
      {"[]", "{path}: links must be an object"},
      {"{\"a\"}", "{path}: expected ':' at line 1, column 5"},
  };
  // The same file is overwritten on each pass. In {"a"} the brace at column 5 stands where the
  // colon was expected.
  for (const Row& r : rows) {
    std::string path = write("bad.json", r.text);
    std::string expected = r.message;
    if (expected.rfind("{path}", 0) == 0) expected.replace(0, 6, path);
    // Cleared so that a message from the previous row cannot satisfy this one.
    error = nullptr;
    EXPECT_EQ(config_load_links(c, path.c_str(), &error), -1) << r.text;
    EXPECT_EQ(error ? std::string(error) : "(none)", expected) << r.text;
  }
  std::string missing = (dir_ / "missing.json").string();
  EXPECT_EQ(config_load_links(c, missing.c_str(), &error), -1);
  EXPECT_EQ(std::string(error), "cannot read " + missing + ": cannot open file");

  // Already parsed maps, as the render daemon hands them over.
  Arena json;
  const char* text = R"({"Start": "/s.html"})";
  // The parsed values live in their own arena, which is freed only after the last use of v and of
  // the config built from it.
  JsonValue* v = json_parse(json, text, std::strlen(text), nullptr);
  Config* fresh = config_defaults(arena_, dir_.c_str());
  EXPECT_EQ(config_apply_links(fresh, v, &error), 0);
  ASSERT_EQ(fresh->link_count, 1);
  EXPECT_STREQ(fresh->links[0].value, "/s.html");
  // Passes the string "/s.html" where an object is needed. The message has no path in front, since
  // this function is given a value and not a file.
  EXPECT_EQ(config_apply_links(fresh, json_get(v, "Start"), &error), -1);
  EXPECT_STREQ(error, "links must be an object");
  // A null value is refused with -1 as well and does not count as an empty map.
  EXPECT_EQ(config_apply_links(fresh, nullptr, &error), -1);
  arena_free(json);
}

}  // namespace
}  // namespace tovelmark
