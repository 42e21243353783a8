/*
 * Runs cmd_init in a scratch directory, checks what it prints and writes, then loads the file and
 * compares it field by field with config_defaults for the same directory. A built-in default that
 * changes without the starter text, or the other way round, makes the comparison fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"

namespace tovelmark {
namespace {

namespace fs = std::filesystem;

// The starter file that init writes loads back as the built-in defaults,
// apart from the site title.
TEST(ConfigInit, StarterFileReproducesTheDefaults) {
  // The process id keeps parallel runs apart, and the removal below clears what an earlier run
  // with the same id left behind.
  fs::path dir = fs::temp_directory_path() / ("tovelmark_config_init_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  testing::internal::CaptureStdout();
  int code = cmd_init(dir.c_str(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0);
  std::string path = (dir / "tovelmark.config.json").string();
  EXPECT_EQ(out, "wrote " + path + "\n");
  // Fixes the length of the starter text in bytes, so an edit that changes its length must update
  // this number too.
  EXPECT_EQ(fs::file_size(path), 324u);

  // Both configs are built with this arena, so arena_free has to wait until the last comparison.
  Arena arena;
  const char* error = nullptr;
  Config* loaded = config_load(arena, path.c_str(), nullptr, &error);
  ASSERT_NE(loaded, nullptr) << error;
  // Uses the directory that holds the file, because base_dir and the template path depend on it.
  Config* defaults = config_defaults(arena, dir.c_str());
  EXPECT_STREQ(loaded->site_title, "My Tovelmark site");
  EXPECT_STREQ(loaded->base_dir, defaults->base_dir);
  // Counts are asserted before entries are read, so a short list ends the test before an index
  // runs past it.
  ASSERT_EQ(loaded->template_path_count, 1);
  EXPECT_STREQ(loaded->template_paths[0], defaults->template_paths[0]);
  ASSERT_EQ(loaded->template_extension_count, 2);
  EXPECT_STREQ(loaded->template_extensions[0], ".tovel");
  EXPECT_STREQ(loaded->template_extensions[1], ".html");
  EXPECT_EQ(loaded->template_prefix_count, 0);
  EXPECT_EQ(loaded->module_count, 0);
  EXPECT_EQ(loaded->modules_enabled, defaults->modules_enabled);
  EXPECT_EQ(loaded->template_depth, defaults->template_depth);
  ASSERT_EQ(loaded->index_count, 2);
  EXPECT_STREQ(loaded->index_names[0], "index.tovel");
  EXPECT_STREQ(loaded->index_names[1], "index.html");
  EXPECT_STREQ(loaded->host, defaults->host);
  EXPECT_EQ(loaded->port, defaults->port);
  EXPECT_EQ(loaded->workers, defaults->workers);
  EXPECT_EQ(loaded->static_allow, defaults->static_allow);
  EXPECT_EQ(loaded->list, defaults->list);
  EXPECT_EQ(loaded->static_extension_count, 0);
  EXPECT_EQ(loaded->denied_status, defaults->denied_status);
  EXPECT_STREQ(loaded->denied_body, defaults->denied_body);
  EXPECT_EQ(loaded->redirect_status, defaults->redirect_status);
  arena_free(arena);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovelmark
