/*
 * Checks how a Config resolves template names, modules, links and template directories, using a
 * small tree of files built on disk. The fixture makes the tree and a Config that points at it
 * before each test and discards both afterwards, so a test may overwrite fields of config_ freely.
 * Template names mostly go through find(), which folds the path and the HTML flag into one string
 * that a table row can state; the other lookups are called directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"

namespace tovelmark {
namespace {

namespace fs = std::filesystem;

// Two template directories, "one" and "two", under a fresh directory, and a
// Config that searches them.
class ConfigLookup : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's trees. A
    // process id can come round again, so leftovers under the same name are removed first.
    root_ = (fs::temp_directory_path() / ("tovelmark_config_lookup_" + std::to_string(getpid()) + "_" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::remove_all(root_);
    for (const char* f : {"one/nav.tovel", "one/nav.html", "two/nav.tovel", "two/only2.html", "one/a/..b.tovel",
                          "one/x.tovel", "one/dir.tovel/keep", "two/x.tovel", "one/comp/button.tovel", "two/NAV2.HTM",
                          "abs/x.tovel", "abs/..x.tovel", "one/.tovel", "one/sub/page.tovel", "secret.tovel"})
      touch(f);
    config_ = config_defaults(arena_, root_.c_str());
    config_->template_paths = arena_array<const char*>(arena_, 2);
    // Array order is search order: nav.tovel exists in both directories and the one under "one"
    // must win. The joined strings are temporaries, so the arena has to hold copies.
    config_->template_paths[0] = arena_strdup(arena_, (root_ + "/one").c_str());
    config_->template_paths[1] = arena_strdup(arena_, (root_ + "/two").c_str());
    config_->template_path_count = 2;
    config_->template_extensions = arena_array<const char*>(arena_, 3);
    // Order matters here too: "nav" has to give one/nav.tovel although one/nav.html lies beside
    // it.
    config_->template_extensions[0] = ".tovel";
    config_->template_extensions[1] = ".html";
    config_->template_extensions[2] = ".HTM";
    config_->template_extension_count = 3;
  }
  void TearDown() override {
    arena_free(arena_);
    fs::remove_all(root_);
  }
  void touch(const std::string& relative) {
    fs::path p = fs::path(root_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // Replaces the whole prefix list. The names are stored as bare pointers and must outlive the
  // lookups, which string literals do; the values are copied because the strings in the list die
  // with the call.
  void set_prefixes(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    config_->template_prefixes = arena_array<StringPair>(arena_, pairs.size());
    int32_t i = 0;
    for (const auto& p : pairs) {
      config_->template_prefixes[i].name = p.first;
      config_->template_prefixes[i].value = arena_strdup(arena_, p.second.c_str());
      ++i;
    }
    config_->template_prefix_count = i;
  }
  // The found path relative to the root, "-" when nothing is found; "+html"
  // marks the HTML flag.
  std::string find(const char* name) {
    // Both outputs start with values no lookup should leave behind, so a miss that forgets to
    // reset them to null and 0 fails the test.
    const char* path = "stale";
    int html = 7;
    if (!config_find_template(config_, name, &path, &html)) {
      EXPECT_EQ(path, nullptr) << name;
      EXPECT_EQ(html, 0) << name;
      return "-";
    }
    std::string p = path;
    // A path outside the root stays whole, so a mismatch shows where the lookup went.
    if (p.rfind(root_ + "/", 0) == 0) p = p.substr(root_.size() + 1);
    return html ? p + " +html" : p;
  }

  std::string root_;
  Arena arena_;
  Config* config_ = nullptr;
};

TEST_F(ConfigLookup, Templates) {
  // A relative value is taken below a template directory: "ui/button" matches both "u" and "ui",
  // the longer one turns it into comp/button, and the search finds one/comp/button.tovel.
  set_prefixes({{"u", "one"}, {"ui", "comp"}, {"", "ignored"}, {"abs", root_ + "/abs"}, {"ui", "later"}});
  struct Row {
    const char* name;
    const char* found;
  } rows[] = {
      // Directories outside, extensions inside: the first directory wins.
      {"nav", "one/nav.tovel"},
      {" \tnav\n", "one/nav.tovel"},
      {"only2", "two/only2.html +html"},
      {"NAV2", "two/NAV2.HTM +html"},
      {"sub/page", "one/sub/page.tovel"},
      {"sub//page", "one/sub/page.tovel"},
      {"./sub/./page", "one/sub/page.tovel"},
      {"a/..b", "one/a/..b.tovel"},
      // A directory named like a candidate is not a template.
      {"dir", "-"},
      {"missing", "-"},
      // Names that could leave the template directories.
      {"", "-"},
      {"   ", "-"},
      {"../secret", "-"},
      {"a/../x", "-"},
      {"sub/..", "-"},
      {"/abs", "-"},
      {" /x", "-"},
      {"C:/x", "-"},
      {"c:x", "-"},
      {"sub\\page", "-"},
      // The longest prefix wins; the earlier one on equal length.
      {"ui/button", "one/comp/button.tovel"},
      {"uibutton", "one/comp/button.tovel"},
      {"u/x", "one/one/x.tovel"},
      {"ux", "one/one/x.tovel"},
      // An absolute prefix directory is used as it stands.
      {"abs/x", "abs/x.tovel"},
      {"absx", "abs/x.tovel"},
      {"abs..x", "abs/..x.tovel"},
      {"abs..x", "abs/..x.tovel"},
      // A prefix that ends inside a segment cannot leave ".." behind.
      {"abs../secret", "-"},
      {"abs..", "-"},
      {"u../x", "-"},
      {"abs..x", "abs/..x.tovel"},
      // A name must lie strictly inside a template directory: "." alone, or a
      // prefix alone, would name the file beside the directory.
      {".", "-"},
      {"./", "-"},
      {" . /. ", "-"},
      {"abs", "-"},
      {"abs/", "-"},
      {"abs/.", "-"},
      {"ui", "-"},
      {"u", "-"},
  };
  touch("one/one/x.tovel");
  // These are the files that ".", "abs", "ui" and "u" would reach if the extension were glued
  // straight onto the directory, as in one + .tovel. Without them those rows would pass merely
  // because nothing is there.
  for (const char* beside : {"one.tovel", "two.tovel", "abs.tovel", "one/comp.tovel", "one/one.tovel"}) touch(beside);
  for (const Row& r : rows) EXPECT_EQ(find(r.name), r.found) << "name: [" << r.name << "]";

  // Null arguments and places are fine.
  EXPECT_EQ(config_find_template(nullptr, "nav", nullptr, nullptr), 0);
  EXPECT_EQ(config_find_template(config_, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(config_find_template(config_, "nav", nullptr, nullptr), 1);

  // Without template directories nothing is found, absolute prefixes included.
  config_->template_path_count = 0;
  EXPECT_EQ(find("nav"), "-");
  EXPECT_EQ(find("abs/x"), "-");
}

TEST_F(ConfigLookup, TemplateLookupsFromManyThreadsAgree) {
  // Server workers look templates up concurrently in one shared Config.
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed; the vector is read after every
  // join.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        const char* path = nullptr;
        int html = 0;
        // The order of the test matters: path becomes a std::string only after a successful
        // lookup, since building one from null is undefined. "nav" stops at the first candidate,
        // while "only2" has to go on to the second directory.
        if (!config_find_template(config_, i % 2 ? "nav" : "only2", &path, &html) ||
            std::string(path) != root_ + (i % 2 ? "/one/nav.tovel" : "/two/only2.html"))
          failures[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST_F(ConfigLookup, ModulesAndPatterns) {
  ModuleSpec modules[2] = {};
  modules[0].name = "chart";
  modules[1].name = "Chart";
  // The Config borrows this local array, so it must not be used for module lookups once the test
  // body ends.
  config_->modules = modules;
  config_->module_count = 2;
  // Case is ignored, so both entries match and the first one wins; "char" shows that a partial
  // name does not.
  EXPECT_EQ(config_find_module(config_, "CHART"), &modules[0]);
  EXPECT_EQ(config_find_module(config_, "char"), nullptr);
  EXPECT_EQ(config_find_module(config_, nullptr), nullptr);
  EXPECT_EQ(config_find_module(nullptr, "chart"), nullptr);

  struct Row {
    const char* allow;  // null: no allow set
    std::string text;
    int accepted;
  } rows[] = {
      {"a-z0-9_", "abc_1", 1},
      {"a-z0-9_", "ABC", 0},
      {"a-z0-9_", "a-b", 0},
      {"a-z-", "a-b", 1},
      {"-a", "-a-", 1},
      {"a-c-e", "a-", 1},
      {"a-c-e", "d", 0},
      {"a-", "-", 1},
      {"\x80-\xff", "\xC3\xA4", 1},
      {"", "a", 0},
      {nullptr, "abc", 1},
      {nullptr, "a b", 0},
      {nullptr, "a\x7f", 0},
      {nullptr, "\xC3\xA4\xC3\xB6", 1},
      {nullptr, "", 0},
      {nullptr, std::string(64, 'x'), 1},
      {nullptr, std::string(65, 'x'), 0},
      {"x", std::string(65, 'x'), 0},
  };
  // A dash is literal where it cannot form a range: "a-c-e" reads as a to c, then "-", then "e",
  // so "a-" passes and "d" does not. The limit of 64 bytes holds with and without an allow set.
  for (const Row& r : rows) {
    ModuleSpec m{};
    m.allow = r.allow;
    EXPECT_EQ(config_module_accepts(&m, r.text.data(), r.text.size()), r.accepted)
        << "allow [" << (r.allow ? r.allow : "(none)") << "] text [" << r.text << "]";
  }
  EXPECT_EQ(config_module_accepts(nullptr, "a", 1), 0);
  // Only the given length counts.
  ModuleSpec any{};
  // The space at index 2 would be refused if it were read.
  EXPECT_EQ(config_module_accepts(&any, "ab cd", 2), 1);
}

TEST_F(ConfigLookup, LinksAndTemplateDirectories) {
  StringPair links[] = {{"Home", "/index.html"}, {"Archive", nullptr}, {"Home", "/later"}};
  config_->links = links;
  config_->link_count = 3;
  const char* address = "stale";
  EXPECT_EQ(config_find_link(config_, "Home", &address), 1);
  EXPECT_STREQ(address, "/index.html");
  // Set again before each call; otherwise a null left by the previous lookup could hide a missing
  // write.
  address = "stale";
  // A link without an address still counts as found, so callers must tell it from a miss by the
  // return value, not by the pointer.
  EXPECT_EQ(config_find_link(config_, "Archive", &address), 1);
  EXPECT_EQ(address, nullptr);
  address = "stale";
  EXPECT_EQ(config_find_link(config_, "home", &address), 0);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(config_find_link(config_, nullptr, nullptr), 0);

  config_->template_paths[1] = "rel/tpl";
  struct Row {
    std::string path;
    int inside;
  } rows[] = {
      {root_ + "/one/page.tovel", 1},   {root_ + "/one", 1},          {root_ + "/one/", 1},
      {root_ + "/x/../one/a.tovel", 1}, {root_ + "/onex/a.tovel", 0}, {root_ + "/on", 0},
      {"rel/tpl/a.tovel", 1},           {"./rel//tpl/a.tovel", 1},    {"rel/tplx", 0},
  };
  // Paths are compared by whole segments after textual clean-up: "/onex" is not inside "/one", and
  // "/x/../one" is, although no directory x exists under the root.
  for (const Row& r : rows) EXPECT_EQ(config_in_template_dir(config_, r.path.c_str()), r.inside) << r.path;
  EXPECT_EQ(config_in_template_dir(config_, nullptr), 0);

  // The root directory already ends in a slash, so appending another before comparing would match
  // nothing.
  config_->template_paths[1] = "/";
  EXPECT_EQ(config_in_template_dir(config_, "/any/file.tovel"), 1);
}

}  // namespace
}  // namespace tovelmark
