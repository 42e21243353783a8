/*
 * Runs load_effective_config against real files and checks both the Config it returns and the
 * exact text it prints to standard error. The fixture builds a small project tree in a temporary
 * directory for each test; a test then adjusts the options from no_options(), goes through load()
 * and compares the result. Between them the tests fix which configuration file is chosen, which
 * settings the options win over, when modules may run, and which errors give a null Config.
 * Options hold raw pointers, so the strings behind them are kept in locals that outlive the call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cli.h"
#include "config/config.h"

namespace tovelmark {
namespace {

namespace fs = std::filesystem;

// A project with its own configuration file, one document, a link map and a
// second configuration file outside the project.
class EffectiveConfig : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tovelmark-cli-config-" + std::to_string(getpid()));
    // A run that was killed under the same process id may have left files here that the upward
    // search would find.
    fs::remove_all(root_);
    fs::create_directories(root_ / "site" / "sub");
    fs::create_directories(root_ / "other");
    // The file lies one directory above page.tovel, so finding it takes a step upwards. Its serve
    // values all differ from those OptionsOverrideTheFile passes (410 against 451, 301 against
    // 302), so a test can tell where a value came from.
    write("site/tovelmark.config.json",
          R"({"title": "Project", "modules_enabled": true,
              "serve": {"static": "deny", "list": false, "denied_status": 410, "denied_body": "gone",
                        "redirect_status": 301, "static_extensions": ["css"]}})");
    write("site/sub/page.tovel", "text\n");
    write("other/explicit.json", R"({"title": "Explicit"})");
    write("links.json", R"({"Home": "/index.html", "Missing": null})");
    write("bad-links.json", R"({"Home": 1})");
    arena_init(arena_);
  }
  // Also runs after a failed ASSERT or a skip, so the tests leave the directory to it.
  void TearDown() override {
    arena_free(arena_);
    fs::remove_all(root_);
  }
  // The parent directory must exist, since ofstream does not create it. An existing file is
  // replaced, and the temporary stream closes at the end of the statement, so the text is on disk
  // on return.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary) << text;
  }
  // Returns a new string each time; a caller that stores its c_str() in the options must keep the
  // string in a variable first.
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  // load_effective_config with what it printed to standard error.
  Config* load(const CliOptions& options, const std::string& doc, std::string* err) {
    // Each capture is ended before load() returns, so a test can load several times; *err then
    // holds the messages of the last call alone.
    testing::internal::CaptureStderr();
    // All loads of a test share arena_, which is freed only in TearDown, so a Config from an
    // earlier load is not released by a later one.
    Config* config = load_effective_config(&options, arena_, doc.c_str());
    *err = testing::internal::GetCapturedStderr();
    return config;
  }

  // Options as if none were given: -1 says so for static_mode and listing, zero or null for the
  // rest. With deny_status 0, for example, the file's 410 stands.
  static CliOptions no_options() {
    CliOptions o{};
    o.static_mode = -1;
    o.listing = -1;
    return o;
  }

  fs::path root_;
  Arena arena_;
};

TEST_F(EffectiveConfig, DiscoveryFindsTheProjectFile) {
  std::string err;
  Config* c = load(no_options(), path("site/sub/page.tovel"), &err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_EQ(err, "");
  EXPECT_STREQ(c->config_path, path("site/tovelmark.config.json").c_str());
  EXPECT_STREQ(c->site_title, "Project");
  EXPECT_EQ(c->modules_enabled, 1);
  // The file does not mention allow_html, so this is the default.
  EXPECT_EQ(c->allow_html, 0);
  // No option given: the file's serve settings stand.
  EXPECT_EQ(c->static_allow, 0);
  EXPECT_EQ(c->list, 0);
  EXPECT_EQ(c->denied_status, 410);
  EXPECT_STREQ(c->denied_body, "gone");
  EXPECT_EQ(c->redirect_status, 301);
  // The file says "css"; the loaded entry has the dot added.
  ASSERT_EQ(c->static_extension_count, 1);
  EXPECT_STREQ(c->static_extensions[0], ".css");
}

TEST_F(EffectiveConfig, OptionsOverrideTheFile) {
  CliOptions o = no_options();
  o.static_mode = 1;
  o.listing = 1;
  o.deny_status = 451;
  o.deny_body = "blocked";
  o.redirect_status = 302;
  // Splits into " png", " .JS" and two empty pieces. Blanks are trimmed, a missing dot is added,
  // letter case is kept and the empty pieces are dropped, which leaves two entries in place of the
  // file's one.
  o.static_ext = " png, .JS,,";
  o.allow_html = 1;
  std::string err;
  Config* c = load(o, path("site/sub/page.tovel"), &err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_EQ(c->static_allow, 1);
  EXPECT_EQ(c->list, 1);
  EXPECT_EQ(c->denied_status, 451);
  EXPECT_STREQ(c->denied_body, "blocked");
  EXPECT_NE(c->denied_body, o.deny_body);  // a copy in the arena
  EXPECT_EQ(c->redirect_status, 302);
  ASSERT_EQ(c->static_extension_count, 2);
  EXPECT_STREQ(c->static_extensions[0], ".png");
  EXPECT_STREQ(c->static_extensions[1], ".JS");
  EXPECT_EQ(c->allow_html, 1);
}

TEST_F(EffectiveConfig, SafeReadsNoFileAndKeepsModulesAndHtmlOff) {
  CliOptions o = no_options();
  o.safe = 1;
  o.allow_modules = 1;
  o.allow_html = 1;
  o.config_path = "does-not-exist.json";  // not read under --safe
  o.deny_status = 403;                    // other overrides still apply
  std::string err;
  Config* c = load(o, path("site/sub/page.tovel"), &err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(c->config_path, nullptr);
  // The default title instead of "Project" shows that the upward search was skipped too, not just
  // the named file.
  EXPECT_STREQ(c->site_title, "Tovelmark");
  EXPECT_EQ(c->template_path_count, 0);
  EXPECT_EQ(c->modules_enabled, 0);
  EXPECT_EQ(c->allow_html, 0);
  EXPECT_EQ(c->denied_status, 403);
  // With no file to root the project, the base is the document's own directory.
  EXPECT_STREQ(c->base_dir, path("site/sub").c_str());
}

TEST_F(EffectiveConfig, AllowModulesTurnsModulesOn) {
  // Replaces the project file, which has modules on, so that the 1 in the second load can only
  // come from the option.
  write("site/tovelmark.config.json", R"({"modules_enabled": false})");
  CliOptions o = no_options();
  std::string err;
  Config* off = load(o, path("site/sub/page.tovel"), &err);
  ASSERT_NE(off, nullptr) << err;
  EXPECT_EQ(off->modules_enabled, 0);
  o.allow_modules = 1;
  Config* on = load(o, path("site/sub/page.tovel"), &err);
  ASSERT_NE(on, nullptr) << err;
  EXPECT_EQ(on->modules_enabled, 1);
}

TEST_F(EffectiveConfig, DiscoveredFileMustBeTheUsersOwnToRunModules) {
  // A file found by looking upwards that others may change (or that belongs
  // to another user) does not enable modules; the user's own options do.
  fs::create_directories(root_ / "shared" / "docs");
  write("shared/tovelmark.config.json", R"({"modules_enabled": true, "modules": {"m": {"command": "true"}}})");
  write("shared/docs/page.tovel", "text\n");
  const std::string file = path("shared/tovelmark.config.json");
  const std::string doc = path("shared/docs/page.tovel");
  // Owner and content stay as they were, so this one permission bit is what makes the first load
  // refuse modules.
  fs::permissions(file, fs::perms::others_write, fs::perm_options::add);

  std::string err;
  Config* c = load(no_options(), doc, &err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_EQ(c->modules_enabled, 0);
  EXPECT_EQ(c->module_count, 1);  // everything else of the file still applies
  EXPECT_EQ(err, "tovelmark: " + file +
                     ": modules stay disabled, other users may write it (name it with --config to trust it)\n");
  // Said once per file.
  c = load(no_options(), doc, &err);
  // Only the message is limited to once; the refusal itself holds on every load.
  EXPECT_EQ(c->modules_enabled, 0);
  EXPECT_EQ(err, "");

  CliOptions allow = no_options();
  allow.allow_modules = 1;
  c = load(allow, doc, &err);
  EXPECT_EQ(c->modules_enabled, 1);
  EXPECT_EQ(err, "");
  // Naming the file is enough by itself: the writable bit is still set and allow_modules is not.
  CliOptions named = no_options();
  named.config_path = file.c_str();
  c = load(named, doc, &err);
  EXPECT_EQ(c->modules_enabled, 1);
  EXPECT_EQ(err, "");

  // Another user's file, when we may hand one over (CI runs as root).
  fs::permissions(file, fs::perms::others_write, fs::perm_options::remove);
  // The same file is accepted once the bit is gone, so permissions are looked at on each load and
  // an earlier refusal is not remembered.
  c = load(no_options(), doc, &err);
  EXPECT_EQ(c->modules_enabled, 1);
  // The skip leaves the test body at once, so the checks that need root come last.
  if (geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  CliOptions quiet = no_options();
  quiet.quiet = 1;
  c = load(quiet, doc, &err);
  EXPECT_EQ(c->modules_enabled, 0);
  EXPECT_EQ(err, "");  // --quiet
  // A link planted by another user counts as theirs, whatever it points to.
  fs::create_directories(root_ / "planted" / "docs");
  write("planted/docs/page.tovel", "text\n");
  const std::string link = path("planted/tovelmark.config.json");
  write("mine.json", R"({"modules_enabled": true})");
  fs::create_symlink(path("mine.json"), link);
  // lchown changes the link itself, where chown would follow it to mine.json. The target stays
  // ours, so only the link's owner can cause the refusal.
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  c = load(no_options(), path("planted/docs/page.tovel"), &err);
  EXPECT_EQ(c->modules_enabled, 0);
  EXPECT_EQ(err, "tovelmark: " + link +
                     ": modules stay disabled, it belongs to another user (name it with --config to trust it)\n");
}

TEST_F(EffectiveConfig, BaseDirectoryWithoutAnyFile) {
  // Outside the project, with the user's home inside the test's directory,
  // no file applies and the defaults are rooted at the base directory.
  const char* old_home = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved_home = old_home ? old_home : "";
  setenv("HOME", path("home").c_str(), 1);
  for (const char* name : {"USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) unsetenv(name);
  struct Row {
    std::string doc;
    std::string base;
  } rows[] = {
      {path("other"), path("other")},                // a directory is its own base
      {path("other/missing.tovel"), path("other")},  // a missing document: its parent
      {path("other/explicit.json"), path("other")},  // an existing file: its parent
  };
  // explicit.json lies in the directory of every row, yet config_path stays null: the search does
  // not take just any JSON file.
  for (const Row& r : rows) {
    std::string err;
    Config* c = load(no_options(), r.doc, &err);
    ASSERT_NE(c, nullptr) << r.doc << ": " << err;
    EXPECT_EQ(c->config_path, nullptr) << r.doc << " found " << c->config_path;
    EXPECT_STREQ(c->base_dir, r.base.c_str()) << r.doc;
  }
  // A HOME that was unset goes back to unset, not to an empty string.
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(EffectiveConfig, ExplicitFileHasNoFallback) {
  CliOptions o = no_options();
  std::string explicit_path = path("other/explicit.json");
  o.config_path = explicit_path.c_str();
  std::string err;
  // The document lies inside the project, so discovery would have found "Project"; the named file
  // wins over it.
  Config* c = load(o, path("site/sub/page.tovel"), &err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_STREQ(c->site_title, "Explicit");
  EXPECT_STREQ(c->config_path, explicit_path.c_str());

  std::string missing = path("other/missing.json");
  o.config_path = missing.c_str();
  // The project file is still there to be found, but a named file that cannot be read ends the
  // load.
  EXPECT_EQ(load(o, path("site/sub/page.tovel"), &err), nullptr);
  EXPECT_EQ(err, "tovelmark: config: cannot read " + missing + ": cannot open file\n");
}

TEST_F(EffectiveConfig, BrokenProjectFileStopsTheCommand) {
  // Valid JSON of the wrong kind, so the failure comes from the check of the top level, not from
  // the parser.
  write("site/tovelmark.config.json", "[]");
  std::string err;
  EXPECT_EQ(load(no_options(), path("site/sub/page.tovel"), &err), nullptr);
  EXPECT_EQ(err, "tovelmark: config: " + path("site/tovelmark.config.json") + ": top level must be an object\n");
}

TEST_F(EffectiveConfig, LinkMap) {
  CliOptions o = no_options();
  std::string links = path("links.json");
  o.links_path = links.c_str();
  std::string err;
  Config* c = load(o, path("site/sub/page.tovel"), &err);
  ASSERT_NE(c, nullptr) << err;
  // A null target still counts as a link: "Missing" is kept as an entry whose value is null.
  ASSERT_EQ(c->link_count, 2);
  EXPECT_STREQ(c->links[0].name, "Home");
  EXPECT_STREQ(c->links[0].value, "/index.html");
  EXPECT_EQ(c->links[1].value, nullptr);

  std::string bad = path("bad-links.json");
  o.links_path = bad.c_str();
  // One bad entry fails the whole load; the link is not merely left out.
  EXPECT_EQ(load(o, path("site/sub/page.tovel"), &err), nullptr);
  EXPECT_EQ(err, "tovelmark: links: link 'Home' must be a string or null\n");

  // Links are loaded under --safe too: they are no configuration file.
  o.safe = 1;
  o.links_path = links.c_str();
  c = load(o, path("site/sub/page.tovel"), &err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_EQ(c->link_count, 2);
}

}  // namespace
}  // namespace tovelmark
