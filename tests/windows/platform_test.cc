// The platform operations of the Windows build, run under wine by
// scripts/test-windows.sh: wide paths, folders, the command runner through
// the command interpreter with its time limit, processes by pid, threads and
// sockets.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/foundation.h"
#include "render/render.h"

namespace tovelmark {
namespace {

// A fresh folder under the system's temporary folder, named in UTF-8 with
// letters outside ASCII and a space.
std::string fresh_folder(const char* tag) {
  char* temp = env_get("TEMP");
  std::string base = temp ? temp : "C:/windows/temp";
  std::free(temp);
  std::string path =
      base + "/tovelmark ü-" + tag + "-" + std::to_string(current_pid()) + "-" + std::to_string(tick_ms());
  EXPECT_EQ(make_directories(path.c_str()), 0) << path;
  return path;
}

void write_file(const std::string& path, const std::string& text) {
  FILE* f = open_file_utf8(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

TEST(WindowsFiles, WidePathsFoldersAndListing) {
  std::string dir = fresh_folder("files");
  std::string deep = dir + "/a/b/c";
  EXPECT_EQ(make_directories(deep.c_str()), 0);
  EXPECT_EQ(make_directories(deep.c_str()), 0) << "a second call succeeds too";
  int is_dir = -1;
  EXPECT_EQ(file_status(deep.c_str(), &is_dir), 0);
  EXPECT_EQ(is_dir, 1);
  EXPECT_EQ(file_status((deep + "/").c_str(), &is_dir), 0) << "a trailing separator names the same folder";
  EXPECT_EQ(file_status((deep + "\\").c_str(), &is_dir), 0);

  std::string file = dir + "/Grüße ✓.tovel";
  write_file(file, "x\r\n");
  EXPECT_EQ(file_status(file.c_str(), &is_dir), 0);
  EXPECT_EQ(is_dir, 0);
  EXPECT_TRUE(is_plain_file(file.c_str()));
  EXPECT_FALSE(is_plain_file(dir.c_str()));
  EXPECT_EQ(make_directories(file.c_str()), -1) << "a file in the way of a folder";

  std::vector<std::string> names;
  auto collect = [](const char* name, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(name);
    return 0;
  };
  EXPECT_EQ(list_directory(dir.c_str(), collect, &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Grüße ✓.tovel", "a"}));
  names.clear();
  EXPECT_EQ(list_directory((dir + "/").c_str(), collect, &names), 0);
  EXPECT_EQ(names.size(), 2u);
  auto stop = [](const char*, void*) { return 7; };
  EXPECT_EQ(list_directory(dir.c_str(), stop, nullptr), 1);
  EXPECT_EQ(list_directory((dir + "/missing").c_str(), stop, nullptr), -1);
  EXPECT_EQ(list_directory((dir + "/a/b/c").c_str(), stop, nullptr), 0) << "empty folder";

  EXPECT_EQ(remove_file(file.c_str()), 0);
  EXPECT_EQ(file_status(file.c_str(), &is_dir), -1);
  EXPECT_EQ(open_file_utf8("bad \xff name", "rb"), nullptr);
  EXPECT_EQ(file_status("bad \xff name", &is_dir), -1);
}

TEST(WindowsFiles, FullPathsKeepTheDrive) {
  Arena arena;
  arena_init(arena);
  EXPECT_STREQ(platform_full_path(arena, "C:\\site\\"), "C:/site");
  EXPECT_STREQ(platform_full_path(arena, "C:\\"), "C:/");
  EXPECT_STREQ(platform_full_path(arena, "C:/a/./b/../c"), "C:/a/c");
  const char* relative = platform_full_path(arena, "x/y.tovel");
  ASSERT_TRUE(relative[0] && relative[1] == ':') << relative;
  EXPECT_NE(std::strstr(relative, "/x/y.tovel"), nullptr) << relative;
  EXPECT_EQ(std::strchr(relative, '\\'), nullptr) << relative;
  arena_free(arena);
}

TEST(WindowsFiles, ConversionsAndEnvironment) {
  wchar_t* wide = utf8_to_wide("aü✓");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::wcscmp(wide, L"a\u00fc\u2713"), 0);
  char* back = wide_to_utf8(wide);
  EXPECT_STREQ(back, "aü✓");
  std::free(wide);
  std::free(back);
  EXPECT_EQ(utf8_to_wide("\xc3"), nullptr);
  const wchar_t lone[] = {0xd800, 0};
  EXPECT_EQ(wide_to_utf8(lone), nullptr);

  _wputenv(L"TOVELMARK_TEST_VALUE=ä b");
  char* value = env_get("TOVELMARK_TEST_VALUE");
  EXPECT_STREQ(value, "ä b");
  std::free(value);
  EXPECT_EQ(env_get("TOVELMARK_TEST_NOT_SET_AT_ALL"), nullptr);
  const char* system = system_config_path();
  ASSERT_NE(system, nullptr);
  EXPECT_NE(std::strstr(system, ":/tovel/tovelmark/config.json"), nullptr) << system;
}

std::string read_file(const std::string& path) {
  FILE* f = open_file_utf8(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// What a published folder is built with: a build folder filled beside the
// output, files shared with the published site by second names, copies that
// keep their time, and the finished folder moved over the old one.
TEST(WindowsFiles, PublishedFolderOperations) {
  std::string dir = fresh_folder("publish");
  std::string out = dir + "/out site ✓";
  std::string build = dir + "/.out site ✓.build";
  int is_dir = -1;

  // One folder at a time: made, already there, parent missing.
  EXPECT_EQ(make_directory(out.c_str()), 0);
  EXPECT_EQ(make_directory(out.c_str()), 1);
  EXPECT_EQ(make_directory((dir + "/no parent/child").c_str()), -1);
  EXPECT_EQ(make_directory(build.c_str()), 0);
  write_file(out + "/old.html", "old");
  write_file(build + "/Grüße.html", "new page");

  // Copies keep their time; the stamp names size and time.
  write_file(dir + "/pic é.png", std::string(3000, 'p'));
  HeapString error;
  ASSERT_EQ(copy_file((dir + "/pic é.png").c_str(), (build + "/pic é.png").c_str(), error.out()), 0);
  int64_t size_a = -1, size_b = -1, time_a = 0, time_b = 0;
  ASSERT_EQ(file_stamp((dir + "/pic é.png").c_str(), &size_a, &time_a), 0);
  ASSERT_EQ(file_stamp((build + "/pic é.png").c_str(), &size_b, &time_b), 0);
  EXPECT_EQ(size_a, 3000);
  EXPECT_EQ(size_b, 3000);
  EXPECT_EQ(time_a, time_b);
  // Nanoseconds since 1970: some time after 2020 and before 2100.
  EXPECT_GT(time_a, 1577836800LL * 1000000000LL);
  EXPECT_LT(time_a, 4102444800LL * 1000000000LL);
  EXPECT_EQ(file_stamp((dir + "/missing").c_str(), &size_a, &time_a), -1);
  // A copy replaces a file already there.
  write_file(dir + "/short.txt", "s");
  ASSERT_EQ(copy_file((dir + "/short.txt").c_str(), (build + "/pic é.png").c_str(), nullptr), 0);
  EXPECT_EQ(read_file(build + "/pic é.png"), "s");
  EXPECT_EQ(copy_file((dir + "/missing").c_str(), (build + "/x").c_str(), error.out()), -1);
  EXPECT_NE(std::strstr(error.get(), "CopyFile failed (error 2)"), nullptr) << error.get();

  // A second name of one file; a copy of the same bytes is another file.
  ASSERT_EQ(make_hard_link((out + "/old.html").c_str(), (build + "/shared.html").c_str()), 0);
  EXPECT_EQ(same_file((out + "/old.html").c_str(), (build + "/shared.html").c_str()), 1);
  EXPECT_EQ(read_file(build + "/shared.html"), "old");
  write_file(dir + "/twin.html", "old");
  EXPECT_EQ(same_file((out + "/old.html").c_str(), (dir + "/twin.html").c_str()), 0);
  EXPECT_EQ(same_file((out + "/old.html").c_str(), (dir + "/missing").c_str()), -1);
  EXPECT_EQ(make_hard_link((dir + "/missing").c_str(), (build + "/none.html").c_str()), -1);
  EXPECT_EQ(make_hard_link((out + "/old.html").c_str(), (build + "/shared.html").c_str()), -1)
      << "a name already taken";
  // Removing one name leaves the other intact.
  EXPECT_EQ(remove_file((build + "/shared.html").c_str()), 0);
  EXPECT_EQ(read_file(out + "/old.html"), "old");

  // The system swaps no two names in one step: the caller moves twice.
  EXPECT_EQ(exchange_paths(build.c_str(), out.c_str()), -1);
  std::string aside = build + ".old";
  ASSERT_EQ(rename_path(out.c_str(), aside.c_str()), 0);
  ASSERT_EQ(rename_path(build.c_str(), out.c_str()), 0);
  EXPECT_EQ(read_file(out + "/Grüße.html"), "new page");
  EXPECT_EQ(read_file(aside + "/old.html"), "old");
  EXPECT_EQ(file_status(build.c_str(), &is_dir), -1);

  // A folder moves onto an empty folder, never onto a full one; a file
  // replaces a file.
  std::string empty = dir + "/empty";
  ASSERT_EQ(make_directory(empty.c_str()), 0);
  EXPECT_EQ(rename_path(aside.c_str(), empty.c_str()), 0);
  EXPECT_EQ(read_file(empty + "/old.html"), "old");
  EXPECT_EQ(rename_path(empty.c_str(), out.c_str()), -1);
  EXPECT_EQ(read_file(out + "/Grüße.html"), "new page") << "the full folder is left as it was";
  EXPECT_EQ(rename_path((dir + "/twin.html").c_str(), (dir + "/short.txt").c_str()), 0);
  EXPECT_EQ(read_file(dir + "/short.txt"), "old");
  EXPECT_EQ(rename_path((dir + "/missing").c_str(), (dir + "/other").c_str()), -1);

  // A whole tree goes, read-only files and deep wide names included; the
  // file a removed name shared stays.
  std::string deep = empty + "/a b/ü/✓";
  ASSERT_EQ(make_directories(deep.c_str()), 0);
  write_file(deep + "/page.html", "x");
  ASSERT_EQ(make_hard_link((out + "/Grüße.html").c_str(), (empty + "/a b/link.html").c_str()), 0);
  wchar_t* wide = utf8_to_wide((deep + "/page.html").c_str());
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(_wchmod(wide, _S_IREAD), 0);
  std::free(wide);
  EXPECT_EQ(remove_tree(empty.c_str()), 0);
  EXPECT_EQ(file_status(empty.c_str(), &is_dir), -1);
  EXPECT_EQ(read_file(out + "/Grüße.html"), "new page");
  EXPECT_EQ(remove_tree((dir + "/missing").c_str()), -1);

  EXPECT_GE(processor_count(), 1);
  EXPECT_LE(processor_count(), 1024);
  EXPECT_EQ(remove_tree(dir.c_str()), 0);
}

struct Outcome {
  int status = 0;
  std::string output;
  std::string error;
  uint64_t elapsed_ms = 0;
};

Outcome run(std::vector<const char*> argv, const std::string& input = "", int timeout_ms = 20000,
            const char* dir = nullptr) {
  argv.push_back(nullptr);
  Outcome r;
  char* output = nullptr;
  char* error = nullptr;
  size_t length = 0;
  uint64_t start = tick_ms();
  r.status = run_command(dir, argv.data(), input.data(), input.size(), timeout_ms, &output, &length, &error);
  r.elapsed_ms = tick_ms() - start;
  if (output) r.output.assign(output, length);
  if (error) r.error = error;
  std::free(output);
  std::free(error);
  return r;
}

}  // namespace
}  // namespace tovelmark

// Declared here: windows.h would clash with the program's own names.
extern "C" __declspec(dllimport) unsigned long __stdcall GetModuleFileNameW(void* module, wchar_t* path,
                                                                            unsigned long size);

namespace tovelmark {
namespace {

std::string program_folder() {
  std::vector<wchar_t> path(32768);
  unsigned long n = GetModuleFileNameW(nullptr, path.data(), static_cast<unsigned long>(path.size()));
  path[n < path.size() ? n : 0] = 0;
  char* text = wide_to_utf8(path.data());
  std::string folder = text ? text : "";
  std::free(text);
  return folder.substr(0, folder.find_last_of('\\'));
}

Outcome shell(const char* command, const std::string& input = "", int timeout_ms = 20000) {
  const char* argv[4];
  shell_command_argv(command, argv);
  return run({argv[0], argv[1], argv[2]}, input, timeout_ms);
}

TEST(WindowsRunner, CommandInterpreterOutputErrorsAndInput) {
  Outcome r = shell("echo a \"b c\" & echo d");
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.output, "a \"b c\" \r\nd\r\n") << "the command line reaches the interpreter as written";

  r = shell("echo bad>&2& exit /b 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.error, "bad\r\n");

  // The probe beside this program copies its input to its output.
  std::string probe = program_folder() + "/windows_probe.exe";
  r = run({probe.c_str(), "copy"}, "one\ntwo\n");
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.output, "one\ntwo\n") << "the input arrives and ends";
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of a long input\n";
  r = run({probe.c_str(), "copy"}, big);
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.output, big) << "a large input goes through while output comes back";
  r = run({probe.c_str(), "args", "a b\\", "x\"y", ""});
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.output, "[a b\\][x\"y][]\r\n") << "the arguments arrive as they were given";

  r = run({"no-such-program-here.exe"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.error, "CreateProcess failed (error 2)");
  r = run({"cmd.exe", "/c", "cd"}, "", 20000, "C:/windows");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "C:\\windows\r\n") << "the working folder";
}

TEST(WindowsRunner, TimeLimitEndsTheWholeTree) {
  // The interpreter starts a second one that waits on its own; the time
  // limit ends both, and nothing keeps the pipes open afterwards.
  Outcome r = shell("cmd /c ping -n 30 127.0.0.1 >nul & ping -n 30 127.0.0.1", "", 1500);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.error, "module timed out");
  EXPECT_LT(r.elapsed_ms, 8000u);
}

TEST(WindowsProcesses, PidsAndTermination) {
  EXPECT_EQ(process_is_server_program(0), 0);
  EXPECT_EQ(process_is_server_program(-5), 0);
  EXPECT_EQ(process_is_server_program(current_pid()), 0) << "this test program is not tovelmark.exe";
  EXPECT_EQ(terminate_process(0), 1);
  EXPECT_EQ(terminate_process(0x7ffffff0), 1) << "no such process";
}

TEST(WindowsThreads, PoolCapsAt64) {
  std::atomic<int> ran{0};
  auto count = [](void* user) {
    static_cast<std::atomic<int>*>(user)->fetch_add(1);
    sleep_ms(20);
  };
  EXPECT_EQ(run_worker_pool(100, count, &ran), 0);
  EXPECT_EQ(ran.load(), 64);
  ran = 0;
  EXPECT_EQ(run_worker_pool(0, count, &ran), 0);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(run_worker_pool(3, nullptr, nullptr), -1);
  // The system's tick counts in steps of 10 to 16 ms (under wine, steps
  // were seen to read a 50 ms sleep as 39 ms): well below, but not nothing.
  uint64_t start = tick_ms();
  sleep_ms(50);
  EXPECT_GE(tick_ms() - start, 25u);
}

TEST(WindowsSockets, ExclusiveListenersAndPairs) {
  ASSERT_EQ(network_start(), 0);
  int port = 0;
  Socket first = listen_tcp("127.0.0.1", 0, &port);
  ASSERT_NE(first, kNoSocket);
  EXPECT_GT(port, 0);
  int again = 0;
  Socket second = listen_tcp("127.0.0.1", port, &again);
  EXPECT_EQ(second, kNoSocket) << "a second listener on a port in use";
  close_socket(second);

  Socket pair[2];
  ASSERT_EQ(socket_pair(pair), 0);
  EXPECT_EQ(send_all(pair[0], "ping", 4), 0);
  SocketWait wait[1] = {{pair[1], false}};
  EXPECT_EQ(wait_readable(wait, 1, 2000), 1);
  EXPECT_TRUE(input_pending(pair[1]));
  char got[4];
  EXPECT_EQ(set_blocking_mode(pair[1], 0), 0);
  EXPECT_EQ(recv_exact(pair[1], got, 4), 0);
  EXPECT_EQ(std::memcmp(got, "ping", 4), 0);
  EXPECT_EQ(set_io_timeouts(pair[1], 100), 0);
  EXPECT_EQ(recv_exact(pair[1], got, 1), -1) << "time-out";
  close_socket(pair[0]);
  close_socket(pair[1]);
  close_socket(first);
  network_stop();
}

TEST(WindowsDialog, BadButtonCountsNeedNoWindow) {
  const char* buttons[] = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(choice_dialog(nullptr, "x", buttons, 0), -2);
  EXPECT_EQ(choice_dialog(nullptr, "x", buttons, 5), -2);
  EXPECT_EQ(choice_dialog(nullptr, "x", nullptr, 2), -2);
  const char* bad[] = {"ok \xff"};
  EXPECT_EQ(choice_dialog(nullptr, "x", bad, 1), -2);
}

}  // namespace
}  // namespace tovelmark
