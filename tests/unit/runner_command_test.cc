/*
 * Starts real programs through run_command() and checks the status, the captured output, the error
 * text, the time limit, and which descriptors and processes remain afterwards. Most tests go
 * through run(), which times the call and turns its heap results into an Outcome; shell() adds
 * /bin/sh around a script. Some tests change state of the whole process, such as the descriptor
 * limit, the SIGPIPE action or the subreaper flag, and put it back because later tests may share
 * the process.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "render/render.h"

namespace tovelmark {
namespace {

// The has_ flags record whether a pointer came back at all, since a null result and an empty
// string would both leave the text empty.
struct Outcome {
  int status = 0;
  bool has_output = false;
  std::string output;
  size_t output_length = 0;
  bool has_error = false;
  std::string error;
  uint64_t elapsed_ms = 0;
};

// Takes argv by value so that the terminating null can be added here: {"/bin/true"} becomes
// {"/bin/true", nullptr}.
Outcome run(std::vector<const char*> argv, const std::string& input = "", int timeout_ms = 10000,
            const char* dir = nullptr) {
  argv.push_back(nullptr);
  Outcome r;
  char* output = nullptr;
  char* error = nullptr;
  uint64_t start = tick_ms();
  r.status = run_command(dir, argv.data(), input.data(), input.size(), timeout_ms, &output, &r.output_length, &error);
  r.elapsed_ms = tick_ms() - start;
  r.has_output = output != nullptr;
  // Copies by the reported length, so a NUL inside the output would show up in the comparison. The
  // error is read as a C string.
  if (output) r.output.assign(output, r.output_length);
  r.has_error = error != nullptr;
  if (error) r.error = error;
  std::free(output);
  std::free(error);
  return r;
}

Outcome shell(const char* script, const std::string& input = "", int timeout_ms = 10000) {
  return run({"/bin/sh", "-c", script}, input, timeout_ms);
}

std::string numbers(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\n";
  return s;
}

int open_fd_count() {
  int n = 0;
  // Opening the directory uses a descriptor that is counted too. It adds one to every count, so
  // comparing two counts still works.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Orphans of the programs these tests start are handed to this process, so
// that a test can see whether they were ended and reap them. Whatever was
// handed over is reaped before the test ends (the killed ones end quickly).
struct Subreaper {
  // Without this flag an orphan would go to init or another subreaper, and waitpid() here could
  // not reap it.
  Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    uint64_t start = tick_ms();
    while (tick_ms() - start < 2000) {
      int status = 0;
      // A pid means one child was reaped and the next is tried at once, 0 means some are still
      // running, and a negative result normally means none are left.
      pid_t got = waitpid(-1, &status, WNOHANG);
      if (got < 0) break;
      if (got == 0) sleep_ms(10);
    }
  }
};

// True when the process ended (and was reaped here) within the wait.
bool ended_within(pid_t pid, int ms) {
  uint64_t start = tick_ms();
  while (tick_ms() - start < static_cast<uint64_t>(ms)) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    // ECHILD means the process is not our child, either because it is gone or because it has not
    // been handed over yet. It counts as ended only when signal 0 finds no such process; otherwise
    // polling goes on.
    if (got == pid || (got < 0 && errno == ECHILD && kill(pid, 0) != 0)) return kill(pid, 0) != 0 && errno == ESRCH;
    sleep_ms(10);
  }
  return false;
}

TEST(RunCommand, ResultsOutputsAndErrors) {
  // One mebibyte is far more than a Linux pipe holds by default (64 KiB), so the cat row passes
  // only if the runner reads output while it is still writing input.
  std::string big_input(1 << 20, 'x');
  for (size_t i = 0; i < big_input.size(); i += 97) big_input[i] = '\n';
  // In these rows a program that started has an output, even if empty, and an error only when its
  // status is not 0, again possibly empty. Signal 9 gives 128 + 9 = 137. A program that cannot be
  // started gives -1 and no output; error 2 is ENOENT.
  struct Row {
    const char* what;
    std::vector<const char*> argv;
    std::string input;
    int status;
    bool has_output;
    std::string output;
    bool has_error;
    std::string error;
  } rows[] = {
      {"plain success", {"/bin/sh", "-c", "printf hello"}, "", 0, true, "hello", false, ""},
      {"nothing written", {"/bin/true"}, "", 0, true, "", false, ""},
      {"argv runs directly, PATH searched",
       {"printf", "%s|", "a b", "$(x)", ";"},
       "",
       0,
       true,
       "a b|$(x)|;|",
       false,
       ""},
      {"more than 10 000 bytes",
       {"/bin/sh", "-c", "i=1; while [ $i -le 3000 ]; do echo $i; i=$((i+1)); done"},
       "",
       0,
       true,
       numbers(1, 3000),
       false,
       ""},
      {"input comes back through cat", {"/bin/cat"}, big_input, 0, true, big_input, false, ""},
      {"exit 3 with standard error",
       {"/bin/sh", "-c", "printf bad >&2; printf out; exit 3"},
       "",
       3,
       true,
       "out",
       true,
       "bad"},
      {"non-zero exit without standard error", {"/bin/sh", "-c", "exit 7"}, "", 7, true, "", true, ""},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, "", 128 + 9, true, "", true, ""},
      {"output ends at its first NUL", {"/bin/sh", "-c", "printf 'ab\\000cd'"}, "", 0, true, "ab", false, ""},
      {"input not read at all", {"/bin/true"}, big_input, 0, true, "", false, ""},
      {"missing program", {"/nonexistent/program"}, "", -1, false, "", true, "posix_spawn failed (error 2)"},
      {"program not on PATH", {"tovelmark-no-such-program"}, "", -1, false, "", true, "posix_spawn failed (error 2)"},
  };
  for (const Row& row : rows) {
    Outcome r = run(row.argv, row.input);
    EXPECT_EQ(r.status, row.status) << row.what;
    EXPECT_EQ(r.has_output, row.has_output) << row.what;
    EXPECT_EQ(r.output.size(), row.output.size()) << row.what;
    // Compared as a bool so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(r.output == row.output) << row.what;
    EXPECT_EQ(r.output_length, row.output.size()) << row.what;
    EXPECT_EQ(r.has_error, row.has_error) << row.what;
    EXPECT_EQ(r.error, row.error) << row.what;
  }
}

TEST(RunCommand, EmptyCommand) {
  // The junk pointer and the length of 5 show that both are reset on failure.
  char* output = reinterpret_cast<char*>(1);
  char* error = nullptr;
  size_t length = 5;
  EXPECT_EQ(run_command(nullptr, nullptr, nullptr, 0, 0, &output, &length, &error), -1);
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "empty command");
  std::free(error);
  const char* none[] = {nullptr};
  EXPECT_EQ(run_command(nullptr, none, nullptr, 0, 0, nullptr, nullptr, &error), -1);
  EXPECT_STREQ(error, "empty command");
  std::free(error);
}

// With no descriptor left for the pipes nothing is started and every end
// that was made is closed again.
TEST(RunCommand, PipesThatCannotBeMade) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // open() returns the lowest free number, so probe is the next descriptor anyone will get.
  int probe = open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  close(probe);
  // Room for one pipe end at most: the first pipe already fails.
  struct rlimit low = old;
  // The limit is one above the highest number allowed. If probe is 3, the limit is 4 and only
  // descriptor 3 is left, while a pipe needs two; error 24 is EMFILE.
  low.rlim_cur = static_cast<rlim_t>(probe) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Outcome r = run({"/bin/true"});
  // Restored before the checks, so the rest of the process has descriptors again whatever they
  // find.
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(r.has_output);
  EXPECT_EQ(r.error, "pipe failed (error 24)");
  // Getting the same number again shows that no lower descriptor was freed and probe was not left
  // open.
  int after = open("/dev/null", O_RDONLY);
  EXPECT_EQ(after, probe);
  if (after >= 0) close(after);
}

TEST(RunCommand, LengthWithoutAPlaceForTheOutput) {
  const char* argv[] = {"/bin/sh", "-c", "printf 'abc\\000de'", nullptr};
  size_t length = 99;
  EXPECT_EQ(run_command(nullptr, argv, nullptr, 0, 10000, nullptr, &length, nullptr), 0);
  // Six bytes are written, but the length counts only the three before the NUL.
  EXPECT_EQ(length, 3u);
}

TEST(RunCommand, StandardErrorIsCutTo2047Bytes) {
  // The start of the text is kept: 1 to 538 with their newlines take 2044 bytes, so the cut falls
  // right after the digits of 539.
  std::string expected = numbers(1, 5000).substr(0, 2047);
  Outcome r = shell("i=1; while [ $i -le 5000 ]; do echo $i >&2; i=$((i+1)); done; exit 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error, expected);
}

// A program that fills its output pipes before it reads anything would stall
// a runner that writes all input first.
TEST(RunCommand, WritesBeforeReadingWithoutDeadlock) {
  std::string input(600000, 'i');
  // The loop writes 168894 bytes to each output before wc reads any input, more than a default
  // pipe holds. The exit status is 0, so the text on standard error is not reported as an error.
  Outcome r = shell("i=1; while [ $i -le 30000 ]; do echo $i; echo $i >&2; i=$((i+1)); done; wc -c | tr -d ' '; exit 0",
                    input, 60000);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.has_error);
  std::string expected = numbers(1, 30000) + "600000\n";
  EXPECT_EQ(r.output.size(), expected.size());
  EXPECT_TRUE(r.output == expected);
}

TEST(RunCommand, WorkingDirectory) {
  std::string dir = std::filesystem::temp_directory_path() / ("tovelmark-runner-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Outcome r = run({"/bin/sh", "-c", "pwd -P"}, "", 10000, dir.c_str());
  EXPECT_EQ(r.status, 0);
  // pwd -P prints the path with symbolic links resolved, so the expected path must be resolved as
  // well.
  EXPECT_EQ(r.output, std::filesystem::canonical(dir).string() + "\n");
  std::filesystem::remove_all(dir);
  // The directory is gone by now. A missing directory gives the same message as a missing program.
  Outcome missing = run({"/bin/true"}, "", 10000, dir.c_str());
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.error, "posix_spawn failed (error 2)");
}

TEST(RunCommand, TimeLimit) {
  // The limit falls inside the sleep, so what was printed before it is kept and "late" never
  // appears. The upper bound below shows that the runner does not sit out the five seconds.
  Outcome slow = shell("printf early; sleep 5; printf late", "", 200);
  EXPECT_EQ(slow.status, -1);
  EXPECT_EQ(slow.error, "module timed out");
  EXPECT_EQ(slow.output, "early");
  EXPECT_GE(slow.elapsed_ms, 200u);
  EXPECT_LT(slow.elapsed_ms, 2000u);

  // 0 and below mean no limit at all.
  for (int none : {0, -1}) {
    // If 0 were taken as a real limit, the program would be ended before it prints anything.
    Outcome r = shell("sleep 0.3; printf done", "", none);
    EXPECT_EQ(r.status, 0) << none;
    EXPECT_EQ(r.output, "done") << none;
    EXPECT_GE(r.elapsed_ms, 300u) << none;
  }
}

// The time-out ends the whole process group: also what the program started.
TEST(RunCommand, TimeOutEndsTheProcessGroup) {
  // Must exist before the run, because a process is handed over at the moment its parent ends.
  Subreaper reaper;
  std::string dir = std::filesystem::temp_directory_path() / ("tovelmark-group-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The shell writes the pid of its background sleep to a file in dir, then sleeps itself until
  // the limit of 300 ms ends it.
  Outcome r = run({"/bin/sh", "-c", "sleep 30 & echo $! > pid; sleep 30"}, "", 300, dir.c_str());
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.error, "module timed out");
  std::ifstream in(dir + "/pid");
  long background = 0;
  in >> background;
  std::filesystem::remove_all(dir);
  // Guards the kill() below: pid 0 would signal our own process group, and 1 is init.
  ASSERT_GT(background, 1);
  bool gone = ended_within(static_cast<pid_t>(background), 3000);
  // Ends a survivor so that it does not sleep on after the test. The result is already stored in
  // gone, so the test still fails.
  if (!gone) {
    kill(static_cast<pid_t>(background), SIGKILL);
    ended_within(static_cast<pid_t>(background), 3000);
  }
  EXPECT_TRUE(gone) << "background child " << background << " survived the time-out";
}

// The program's end is noticed even while a child it left behind keeps the
// output pipe open.
TEST(RunCommand, EndNoticedWhileChildHoldsThePipe) {
  Subreaper reaper;
  // The shell exits right after echo, but the sleep inherited its standard output. Waiting for end
  // of file would take five seconds.
  Outcome r = shell("sleep 5 & echo $!", "", 20000);
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.elapsed_ms, 2000u);
  long background = std::atol(r.output.c_str());
  ASSERT_GT(background, 1);
  kill(static_cast<pid_t>(background), SIGKILL);
  EXPECT_TRUE(ended_within(static_cast<pid_t>(background), 3000));
}

TEST(RunCommand, NoLeakedDescriptorsOrZombies) {
  // A descriptor of ours without close-on-exec must not reach the program.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // dup2() makes a copy without close-on-exec, at a fixed number the script can look for.
  int high = dup2(stray, 57);
  ASSERT_EQ(high, 57);
  close(stray);
  Outcome seen = shell("if [ -e /proc/self/fd/57 ]; then echo leaked; else echo clean; fi");
  EXPECT_EQ(seen.output, "clean\n");
  close(high);

  // The runs below cover success, a failing exit, a time-out, a failed start, input that is read
  // and input that is ignored. Each must close all its pipe ends.
  int before = open_fd_count();
  shell("printf x; exit 0");
  shell("exit 4");
  shell("sleep 5", "", 100);
  run({"/nonexistent/program"});
  run({"/bin/cat"}, std::string(300000, 'c'));
  run({"/bin/true"}, std::string(300000, 'c'));
  EXPECT_EQ(open_fd_count(), before);
  int status = 0;
  // -1 with ECHILD means there are no children at all, neither running nor waiting to be reaped; a
  // result of 0 would mean one is still running.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A server ignores SIGPIPE and the runner blocks it while it writes; the
// program starts with neither, so a pipeline in a module ends as usual.
TEST(RunCommand, ProgramStartsWithDefaultSignals) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, so the program would inherit this unless the
  // runner resets it.
  sigaction(SIGPIPE, &ignore, &old);
  // grep reads the status of its own process, so the masks are those the started program really
  // has.
  Outcome r = run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, "input");
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.status, 0);
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r.output;
  EXPECT_EQ(blocked, 0u);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so bit 12, or 0x1000, must be
  // clear. Other ignored signals are not checked.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(RunCommand, OsErrorMessage) {
  // The message takes its number from errno, so it must be set right before the call.
  errno = 24;
  char* text = os_error_message("pipe");
  EXPECT_STREQ(text, "pipe failed (error 24)");
  std::free(text);
}

}  // namespace
}  // namespace tovelmark
