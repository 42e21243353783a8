// The registry of running servers: the record line, where the directory is,
// which records count as live, their order, and the lookups by port and by
// path. Live servers are stood in for by children of this test program,
// which run the same executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/server.h"

namespace tovelmark {
namespace {

namespace fs = std::filesystem;

// Tests the registry of running servers against a real directory and real processes. The fixture
// makes a temporary directory for each test, live() forks a child whose pid stands for a server,
// and write() stores a record for a pid through registry_write. The tests then read, list or look
// up those records and check both the results and the files left on disk. A record must name a
// living process other than the test itself to be listed, so tests call live() before write().
// TearDown ends the children and removes the directory.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tovelmark-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      // Reaps the killed child; without this it would stay behind as a zombie until the test
      // program ends.
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // A process that runs this program and waits to be killed.
  pid_t live() {
    pid_t pid = fork();
    if (pid == 0) {
      // pause returns after a handled signal, hence the loop. The child must not leave it, or it
      // would go on running the test body as a second copy.
      for (;;) pause();
    }
    children_.push_back(pid);
    return pid;
  }
  // Fills in a fixed host and page so that tests vary only the members they examine.
  std::string write(pid_t pid, int port, int64_t started, const char* root) {
    ServerRecord r{};
    r.pid = pid;
    r.port = port;
    r.started = started;
    r.host = "0.0.0.0";
    r.root = root;
    r.page = "/";
    const char* path = registry_write(arena_.arena, dir_.c_str(), &r);
    // A refused write gives null, turned into "" here so that tests can compare strings.
    return path ? path : "";
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::vector<pid_t> children_;
  // Passed to each registry call and kept until the fixture is destroyed, so it outlasts the
  // records that the tests compare.
  ScopedArena arena_;
};

TEST_F(Registry, RecordLineAndReadBack) {
  pid_t pid = live();
  // The quotes in the root check that the value is escaped in the JSON line and comes back
  // unescaped.
  std::string path = write(pid, 8080, 1700000000, "/srv/a \"b\"");
  ASSERT_EQ(path, dir_ + "/server-" + std::to_string(pid) + ".json");
  EXPECT_EQ(contents(path), "{\"pid\":" + std::to_string(pid) +
                                ",\"port\":8080,\"started\":1700000000,\"host\":\"0.0.0.0\",\"root\":\"/srv/a "
                                "\\\"b\\\"\",\"page\":\"/\"}\n");
  ServerRecord r{};
  ASSERT_TRUE(registry_read(arena_.arena, path.c_str(), &r));
  EXPECT_EQ(r.pid, pid);
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.started, 1700000000);
  EXPECT_STREQ(r.host, "0.0.0.0");
  EXPECT_STREQ(r.root, "/srv/a \"b\"");
  // The record line has no such member: file is the path that the record was read from.
  EXPECT_STREQ(r.file, path.c_str());

  // Members in any order, missing ones filled in, others ignored.
  std::ofstream(path) << "{\"extra\":[1],\"port\":9,\"pid\":" << pid << "}";
  ASSERT_TRUE(registry_read(arena_.arena, path.c_str(), &r));
  EXPECT_STREQ(r.host, "127.0.0.1");
  EXPECT_STREQ(r.root, "");
  EXPECT_STREQ(r.page, "");
  // The same ServerRecord is read into twice, so a 0 here also shows that the earlier 1700000000
  // was overwritten and not left standing.
  EXPECT_EQ(r.started, 0);
}

TEST_F(Registry, WritesNothingWithoutPidPortOrDirectory) {
  EXPECT_EQ(write(0, 8080, 1, "/x"), "");
  EXPECT_EQ(write(123, 0, 1, "/x"), "");
  // A regular file where a folder is needed: "/file/sub" below it cannot be created as a
  // directory, so the write fails.
  std::ofstream(dir_ + "/file") << "x";
  ServerRecord r{};
  r.pid = 5;
  r.port = 5;
  EXPECT_EQ(registry_write(arena_.arena, (dir_ + "/file/sub").c_str(), &r), nullptr);
  EXPECT_EQ(registry_write(arena_.arena, "", &r), nullptr);
}

TEST_F(Registry, ListKeepsLiveRecordsNewestFirst) {
  // Started at 100, 300 and 200, these must come back as b, c, a, which is neither the order of
  // writing nor that of the ports.
  pid_t a = live(), b = live(), c = live();
  write(a, 1001, 100, "/one");
  write(b, 1002, 300, "/two");
  write(c, 1003, 200, "/three");
  pid_t gone = fork();
  // _exit skips the exit handlers and stdio flushing that the child inherited from the test
  // program.
  if (gone == 0) _exit(0);
  // The child has to be reaped before its record is written, since a zombie still holds its pid
  // and would answer a signal probe as if alive.
  waitpid(gone, nullptr, 0);
  std::string stale = write(gone, 1004, 400, "/gone");
  // Has the newest start time, so it would head the list if the caller's own pid were not
  // excluded.
  std::string self = write(getpid(), 1005, 500, "/self");
  std::ofstream(dir_ + "/server-77.json") << "{\"pid\": 77, \"port\": 0}";
  std::ofstream(dir_ + "/server-78.json") << "not json";
  std::ofstream(dir_ + "/SERVER-79.json") << "{}";

  int32_t count = 0;
  ServerRecord* records = registry_list(arena_.arena, dir_.c_str(), &count);
  // Fatal on a mismatch, because the lines below index three records.
  ASSERT_EQ(count, 3);
  EXPECT_EQ(records[0].pid, b);
  EXPECT_EQ(records[1].pid, c);
  EXPECT_EQ(records[2].pid, a);
  // Dead, self-naming and invalid records are deleted; foreign files stay.
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(self));
  EXPECT_FALSE(fs::exists(dir_ + "/server-77.json"));
  EXPECT_TRUE(fs::exists(dir_ + "/server-78.json"));
  EXPECT_TRUE(fs::exists(dir_ + "/SERVER-79.json"));

  ServerRecord found{};
  ASSERT_TRUE(registry_find_by_port(arena_.arena, dir_.c_str(), 1003, &found));
  EXPECT_EQ(found.pid, c);
  EXPECT_FALSE(registry_find_by_port(arena_.arena, dir_.c_str(), 1004, &found));
  EXPECT_EQ(registry_list(arena_.arena, (dir_ + "/missing").c_str(), &count), nullptr);
  // count still held 3 from the earlier call, so a missing directory must reset it as well as
  // return null.
  EXPECT_EQ(count, 0);
}

TEST_F(Registry, FindForPathTakesTheLongestRoot) {
  write(live(), 1001, 1, "/srv/site");
  pid_t docs = live();
  write(docs, 1002, 2, "/srv/site/docs");
  // A record with an empty root must match no path; otherwise "/elsewhere" would find this server.
  write(live(), 1003, 3, "");
  struct Row {
    const char* path;
    const char* root;  // null: none
  } rows[] = {
      {"/srv/site/docs/a.tovel", "/srv/site/docs"},
      {"/srv/site/b.tovel", "/srv/site"},
      {"/SRV/Site/b.tovel", "/srv/site"},
      {"/srv/site", "/srv/site"},
      {"/srv/sitemap/c.tovel", nullptr},
      {"/elsewhere", nullptr},
  };
  for (const Row& r : rows) {
    ServerRecord found{};
    // Case is ignored here, so "/SRV/Site/b.tovel" finds "/srv/site", but a root matches only at a
    // folder boundary, which leaves "/srv/sitemap" without a server.
    bool ok = registry_find_for_path(arena_.arena, dir_.c_str(), r.path, &found);
    EXPECT_EQ(ok, r.root != nullptr) << r.path;
    if (ok && r.root) {
      EXPECT_STREQ(found.root, r.root) << r.path;
    }
  }
}

TEST_F(Registry, DirectoryFromTheEnvironment) {
  const char* saved_state = std::getenv("TOVELMARK_STATE_DIR");
  const char* saved_home = std::getenv("HOME");
  // The values are copied before any setenv, which may invalidate what getenv returned. After that
  // the two pointers serve only to tell whether a variable was set.
  std::string keep_state = saved_state ? saved_state : "", keep_home = saved_home ? saved_home : "";
  setenv("TOVELMARK_STATE_DIR", "rel/state", 1);
  // A relative directory is resolved against the current one.
  EXPECT_EQ(std::string(registry_dir(arena_.arena)), fs::current_path().string() + "/rel/state");
  // An empty variable counts as unset, so the lookup moves on to HOME.
  setenv("TOVELMARK_STATE_DIR", "", 1);
  setenv("HOME", "/home/ada", 1);
  EXPECT_STREQ(registry_dir(arena_.arena), "/home/ada/.tovel/tovelmark");
  unsetenv("HOME");
  unsetenv("TOVELMARK_STATE_DIR");
  EXPECT_EQ(registry_dir(arena_.arena), nullptr);
  // Both variables are unset by now, so restoring only those that existed gives back the original
  // environment.
  if (saved_state) setenv("TOVELMARK_STATE_DIR", keep_state.c_str(), 1);
  if (saved_home) setenv("HOME", keep_home.c_str(), 1);
}

}  // namespace
}  // namespace tovelmark
