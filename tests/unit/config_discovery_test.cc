/*
 * Checks where a configuration file is looked for: the user-global and system-wide paths, the walk
 * up from a start path, and the order in which these are tried. The fixture unsets the variables
 * that name a home directory and makes an empty tree under the temp directory, so results depend
 * on what a test sets and creates. The last test covers pipes and devices that carry the
 * configuration file's name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/config.h"

namespace tovelmark {
namespace {

namespace fs = std::filesystem;

// SystemDrive is on the list because a test sets it, so it needs saving and restoring like the
// others.
constexpr const char* kHomeVariables[] = {"USERPROFILE", "HOMEDRIVE", "HOMEPATH", "HOME", "SystemDrive"};

// Saves the variables that locate the global files and puts them back after
// each test.
class ConfigDiscovery : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kHomeVariables) {
      const char* v = std::getenv(name);
      // The value is copied before unsetenv, since the pointer from getenv may not outlive the
      // change. An unset variable is stored as nullopt, which keeps it apart from an empty one.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    root_ = (fs::temp_directory_path() / ("tovelmark_config_discovery_" + std::to_string(getpid()))).string();
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // A variable that was unset before the test is unset again, so a value set by one test does
    // not reach the next.
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    arena_free(arena_);
    fs::remove_all(root_);
  }
  // Creates a small file with its parent directories and returns its path in the form that find
  // results are compared with.
  std::string touch(const std::string& relative) {
    fs::path p = fs::path(root_) / relative;
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p) << "{}";
    return p.string();
  }
  // Null unsets the variable, while "" sets it to an empty value; the table below needs both
  // cases.
  static void set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Turns a null result into "(none)", so that a failed comparison prints readable text on both
  // sides.
  std::string find(const std::string& start) {
    const char* found = config_find(arena_, start.c_str());
    return found ? found : "(none)";
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string root_;
  Arena arena_;
};

// USERPROFILE comes first, then HOMEDRIVE joined with HOMEPATH, then HOME, and an empty value
// counts as missing. In the second row USERPROFILE is empty, so "D:" and "\Users\x" join, and the
// backslashes become slashes: D:/Users/x.
TEST_F(ConfigDiscovery, UserGlobalCandidate) {
  struct Row {
    const char* userprofile;
    const char* homedrive;
    const char* homepath;
    const char* home;
    const char* expected;  // null: no candidate
  } rows[] = {
      {"C:\\Users\\me", "D:", "\\x", "/home/h", "C:/Users/me/.tovel/tovelmark/config.json"},
      {"", "D:", "\\Users\\x", "/home/h", "D:/Users/x/.tovel/tovelmark/config.json"},
      {nullptr, "D:", "/Users/x", nullptr, "D:/Users/x/.tovel/tovelmark/config.json"},
      // Without a complete HOMEDRIVE and HOMEPATH, HOME is the home here.
      {"", "D:", nullptr, "/home/h/", "/home/h/.tovel/tovelmark/config.json"},
      {nullptr, "", "\\x", "/home/h", "/home/h/.tovel/tovelmark/config.json"},
      {"", "D:", nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, "", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Row& r : rows) {
    set("USERPROFILE", r.userprofile);
    set("HOMEDRIVE", r.homedrive);
    set("HOMEPATH", r.homepath);
    set("HOME", r.home);
    const char* path = config_user_global_path(arena_);
    // Spells out the four variables, because the expected path alone would not tell which row
    // failed.
    std::string row = std::string("USERPROFILE=") + (r.userprofile ? r.userprofile : "(unset)") +
                      " HOMEDRIVE=" + (r.homedrive ? r.homedrive : "(unset)") +
                      " HOMEPATH=" + (r.homepath ? r.homepath : "(unset)") + " HOME=" + (r.home ? r.home : "(unset)");
    if (r.expected)
      EXPECT_STREQ(path, r.expected) << row;
    else
      EXPECT_EQ(path, nullptr) << row;
  }
  set("SystemDrive", "E:");
  // The system-wide path stays under /etc even with SystemDrive set.
  EXPECT_STREQ(config_system_global_path(arena_), "/etc/tovel/tovelmark/config.json");
}

TEST_F(ConfigDiscovery, ProjectFileIsFoundWalkingUp) {
  std::string project = touch("proj/tovelmark.config.json");
  // Makes a directory that bears the configuration file's name, which the search below has to pass
  // over.
  fs::create_directories(root_ + "/proj/docs/deep/tovelmark.config.json");
  touch("proj/docs/page.tovel");
  std::string nested = touch("proj/docs/inner/tovelmark.config.json");

  // The start is a document, so the search begins in proj/docs, finds nothing there and goes on to
  // proj.
  EXPECT_EQ(find(root_ + "/proj/docs/page.tovel"), project);
  EXPECT_EQ(find(root_ + "/proj/docs"), project);
  // A directory with the file's name is not a configuration file.
  EXPECT_EQ(find(root_ + "/proj/docs/deep"), project);
  // A document that does not exist still starts in its directory.
  EXPECT_EQ(find(root_ + "/proj/docs/inner/missing.tovel"), nested);
  // The ".." is resolved before the walk starts. Otherwise the search would begin in inner and
  // return the nested file.
  EXPECT_EQ(find(root_ + "/proj/docs/inner/../page.tovel"), project);

  // The project file wins over the user-global one.
  setenv("HOME", (root_ + "/home").c_str(), 1);
  std::string global = touch("home/.tovel/tovelmark/config.json");
  EXPECT_EQ(find(root_ + "/proj/docs/page.tovel"), project);
  // No project file lies above this path inside the tree, so the search falls back to the
  // user-global file.
  EXPECT_EQ(find(root_ + "/elsewhere/page.tovel"), global);
  // USERPROFILE outranks HOME, so the user-global candidate now lies under a directory without
  // such a file, and the one under HOME is no longer considered.
  setenv("USERPROFILE", (root_ + "/nobody").c_str(), 1);
  // The machine running the test may have a real system-wide file, so the expected result is
  // worked out from the disk.
  bool system_file = fs::is_regular_file("/etc/tovel/tovelmark/config.json");
  EXPECT_EQ(find(root_ + "/elsewhere/page.tovel"), system_file ? "/etc/tovel/tovelmark/config.json" : "(none)");
}

TEST_F(ConfigDiscovery, OnlyPlainFilesAreCandidates) {
  // A pipe or a device named like the file is passed over, never opened:
  // reading one would block or never end.
  std::string project = touch("proj/tovelmark.config.json");
  fs::create_directories(root_ + "/proj/pipe/dev");
  ASSERT_EQ(mkfifo((root_ + "/proj/pipe/tovelmark.config.json").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", root_ + "/proj/pipe/dev/tovelmark.config.json");
  EXPECT_EQ(find(root_ + "/proj/pipe/page.tovel"), project);
  // This start passes two obstacles on its way up, the link to the device and then the pipe,
  // before it reaches proj.
  EXPECT_EQ(find(root_ + "/proj/pipe/dev/page.tovel"), project);

  // Named directly, they are refused with a message instead of read.
  for (const char* name : {"/proj/pipe/tovelmark.config.json", "/proj/pipe/dev/tovelmark.config.json"}) {
    std::string path = root_ + name;
    const char* error = nullptr;
    EXPECT_EQ(config_load(arena_, path.c_str(), root_.c_str(), &error), nullptr);
    EXPECT_EQ(std::string(error ? error : ""), "cannot read " + path + ": not a regular file");
    Config* config = config_defaults(arena_, root_.c_str());
    // Cleared so that the message checked next cannot be the one left by config_load.
    error = nullptr;
    EXPECT_EQ(config_load_links(config, path.c_str(), &error), -1);
    EXPECT_EQ(std::string(error ? error : ""), "cannot read " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace tovelmark
