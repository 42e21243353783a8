// End-to-end case runner.
//
//   case_runner <path to tovelmark> <file.case>... [--filter TEXT] [--system windows]
//               [--timeout-factor N] [--retries N]
//
// --system names the system the program was built for (default posix); cases
// marked for the other one are skipped. For the Windows program the path is
// a script that starts tovelmark.exe under wine.
// --timeout-factor multiplies every time limit; --retries runs a failing case
// up to N more times, and one that then passes is named (RETRY) but does not
// fail the run.
//
// A case file holds any number of cases. Lines before the first case and
// lines starting with "#" between sections are comments.
//
//   === name of the case
//   --- file: a.tovel [exec] [noeol] [escapes]   input file (parents created;
//                                               "a b.tovel" in quotes for spaces)
//   ...content...
//   --- dir: some/dir                           an empty directory
//   --- env: NAME=value                         extra environment (repeatable)
//   --- unset: NAME                             remove a variable
//   --- before: init                            a run whose output is ignored
//   --- stdin [noeol] [escapes]
//   --- args: render a.tovel -o "out file.html"
//   --- stdout [noeol] [blank] [escapes] [ignore] [match]  expected standard output
//   --- stderr [noeol] [blank] [escapes] [ignore] [match]  expected standard error
//   --- exit: 1                                  expected exit code (default 0)
//   --- output: out.html [noeol] [escapes] [match]  expected content of a file
//   --- absent: path                            a file that must not exist
//   --- timeout: 30                             seconds (default 30)
//   ("match" in stdout, stderr and output: "{*}" stands for any bytes, as below)
//   --- system: posix                           only on that system (posix or
//                                               windows; see --system)
//
// A section's content is its lines, each followed by a line feed. Empty lines
// at the end of a section are not content (they separate cases); "blank"
// adds one empty line at the end, "noeol" drops the last line feed.
// "escapes" reads \n \r \t \0 \e \\ \xHH and \- (a "-", so a content line
// can begin with "\---"). Standard output and error
// that a case does not name must be empty. "{TMP}" in arguments, environment,
// file contents and expected texts stands for the case's directory (the
// program's working directory), "{CASES}" for the folder of the case file.
//
// Each case runs in a fresh temporary directory with HOME and
// TOVELMARK_STATE_DIR inside it; USERPROFILE, HOMEDRIVE, HOMEPATH and
// SystemDrive are removed.
//
// Cases with servers. A case with any of the sections below ("start",
// "listen", "request" ...) runs its steps in the order they stand, instead of
// the one run above:
//
//   --- start: serve site --port {PORT}        the program in the background
//   --- start-sh: exec ./fake 30                a shell command in the background
//   --- ready: Page:                            wait for a line of its standard
//                                               output holding this text ("start"
//                                               waits for its first line anyway)
//   --- ready-connect: {PORT}                   or until a connection to the port
//                                               (or socket file) succeeds
//   --- listen: 2                               the runner itself holds {PORT2}
//   --- request [crlf] [drip] [close] [port2]   raw bytes sent to 127.0.0.1:{PORT}
//           [unix=PATH]                         or to the Unix socket PATH (in the case's directory)
//   --- reply [crlf] [match] ...                the whole reply until the close
//   --- args: status                            a run in the foreground, followed
//   --- stdout / stderr / exit / stdin          by what it must give
//   --- signal: TERM [2]                        a signal to background process 1 (2)
//   --- wait: 1                                 its end (bounded), followed by
//   --- stdout / stderr / exit                  its whole output and exit code
//   --- output / absent / before                checked or run at that point
//
// "{PORT}", "{PORT2}" and "{PORT3}" are distinct free ports, chosen before the
// files are written; "{PID1}" ("{PID}") and "{PID2}" are the pids of the
// background processes once started (with --system windows: the pid in the
// name of the record the program wrote, as wine gives it another one). "crlf" makes every line end of the head
// (up to and including its first empty line) a CR LF; "drip" sends one byte
// per packet; "close" ends the sending half after the bytes; "match" lets "{*}" in an expected text stand for any
// bytes (in every case, also on the stdout and stderr of a plain one). A reply, standard output or error that a step
// does not name must be empty. Every wait is bounded by the case's timeout; the first step that fails ends the case;
// every background process is killed (its whole process group) at the end of the case, whatever happened.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Section {
  std::string kind;   // file, dir, env, ...
  std::string value;  // the text after ":" on the header line
  std::vector<std::string> flags;
  std::string content;
  int line = 0;
  bool has(const char* flag) const {
    for (const std::string& f : flags)
      if (f == flag) return true;
    return false;
  }
};

struct Case {
  std::string name;
  std::string file;
  int line = 0;
  std::vector<Section> sections;
};

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '\\':
        out += '\\';
        break;
      case '-':
        out += '-';
        break;
      case 'x':
        if (i + 2 < s.size() + 0 && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
          out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// How the program shows the case's directory in what it prints: the
// Windows program under wine sees /tmp as Z:/tmp.
std::string g_tmp_shown_prefix;

// Every time limit is multiplied by this (--timeout-factor): a program
// started through an emulator on a busy machine is slower, never different.
int g_timeout_factor = 1;

// Whether the pids in expected texts are the program's own as it reports
// them (--system windows), not those of the processes the runner started.
bool g_windows_pids = false;

std::string shown(const std::string& expected) { return replace_all(expected, "{TMP}", g_tmp_shown_prefix + "{TMP}"); }

// Steps of a case with servers whose whole value stands on the header line.
bool is_step_line(const std::string& kind) {
  return kind == "start" || kind == "start-sh" || kind == "ready" || kind == "ready-connect" || kind == "listen" ||
         kind == "signal" || kind == "wait";
}

bool parse_case_file(const std::string& path, std::vector<Case>& cases) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::string line;
  int number = 0;
  Case* current = nullptr;
  Section* section = nullptr;
  std::vector<std::string> lines;
  auto finish_section = [&]() {
    if (!section) return;
    std::string content;
    // Blank lines at the end separate cases; they are not content.
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (const std::string& l : lines) {
      content += l;
      content += '\n';
    }
    if (section->has("blank")) content += '\n';
    if (section->has("noeol") && !content.empty()) content.pop_back();
    if (section->has("escapes")) content = unescape(content);
    section->content = content;
    lines.clear();
    section = nullptr;
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("=== ", 0) == 0) {
      finish_section();
      cases.push_back(Case{trim(line.substr(4)), path, number, {}});
      current = &cases.back();
      continue;
    }
    if (line.rfind("--- ", 0) == 0 && current) {
      finish_section();
      std::string header = line.substr(4);
      Section s;
      s.line = number;
      size_t colon = header.find(':');
      size_t space = header.find(' ');
      std::string rest;
      if (colon != std::string::npos && (space == std::string::npos || colon < space)) {
        s.kind = header.substr(0, colon);
        rest = trim(header.substr(colon + 1));
      } else {
        s.kind = space == std::string::npos ? header : header.substr(0, space);
        rest = space == std::string::npos ? "" : trim(header.substr(space + 1));
      }
      // For file-like sections the value is the first word and flags follow;
      // args/env/before keep the whole rest as their value.
      if (s.kind == "args" || s.kind == "env" || s.kind == "before" || s.kind == "unset" || s.kind == "exit" ||
          s.kind == "timeout" || s.kind == "system" || is_step_line(s.kind)) {
        s.value = rest;
      } else {
        bool takes_value = s.kind == "file" || s.kind == "dir" || s.kind == "output" || s.kind == "absent";
        bool first = true;
        // A quoted name may hold spaces.
        size_t close_quote = rest.find('"', 1);
        if (takes_value && rest.size() > 1 && rest[0] == '"' && close_quote != std::string::npos) {
          s.value = rest.substr(1, close_quote - 1);
          rest = rest.substr(close_quote + 1);
          first = false;
        }
        std::istringstream words(rest);
        std::string w;
        while (words >> w) {
          if (first && takes_value) {
            s.value = w;
          } else {
            s.flags.push_back(w);
          }
          first = false;
        }
      }
      current->sections.push_back(s);
      section = &current->sections.back();
      continue;
    }
    if (!current) continue;
    if (!section) continue;  // text between a case header and its first section
    if (line.rfind("#", 0) == 0 &&
        (section->kind == "args" || section->kind == "env" || section->kind == "exit" || section->kind == "before" ||
         section->kind == "unset" || section->kind == "dir" || section->kind == "absent" ||
         section->kind == "timeout" || section->kind == "system" || is_step_line(section->kind))) {
      continue;  // comments after one-line sections
    }
    lines.push_back(line);
  }
  finish_section();
  return true;
}

bool split_args(const std::string& text, std::vector<std::string>& out) {
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else if (c == '\'') {
      in_word = true;
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) return false;
      cur += text.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      in_word = true;
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size()) {
          ++j;
          switch (text[j]) {
            case 'n':
              cur += '\n';
              break;
            case 't':
              cur += '\t';
              break;
            case 'x':
              if (j + 2 < text.size()) {
                cur += static_cast<char>(std::stoi(text.substr(j + 1, 2), nullptr, 16));
                j += 2;
              }
              break;
            default:
              cur += text[j];
          }
        } else {
          cur += text[j];
        }
      }
      if (j >= text.size()) return false;
      i = j;
    } else if (c == '\\' && i + 1 < text.size()) {
      in_word = true;
      cur += text[++i];
    } else {
      in_word = true;
      cur += c;
    }
  }
  if (in_word) out.push_back(cur);
  return true;
}

struct RunResult {
  std::string out, err;
  int exit_code = -1;
  bool timed_out = false;
  std::string failure;  // the runner itself could not run it
};

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::string>& env, const std::string& input, int timeout_s) {
  RunResult r;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    r.failure = "pipe failed";
    return r;
  }
  std::vector<char*> argv;
  std::vector<std::string> storage;
  storage.push_back(program);
  for (const std::string& a : args) storage.push_back(a);
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = env;
  std::vector<char*> envp;
  for (std::string& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    r.failure = "fork failed";
    return r;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  set_nonblock(in_pipe[1]);
  size_t written = 0;
  if (input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  uint64_t start = now_ms();
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    struct pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_pipe[1] >= 0) fds[n++] = {in_pipe[1], POLLOUT, 0};
    int rc = poll(fds, static_cast<nfds_t>(n), 100);
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == in_pipe[1]) {
        ssize_t w = write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          close(in_pipe[1]);
          in_pipe[1] = -1;
        }
        continue;
      }
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        (fd == out_fd ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        close(fd);
        if (fd == out_fd)
          out_fd = -1;
        else
          err_fd = -1;
      }
    }
    if (now_ms() - start > static_cast<uint64_t>(timeout_s) * 1000) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
  }
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.exit_code = 128 + WTERMSIG(status);
  return r;
}

// Shows a text with control bytes made visible, cut to a readable length.
std::string visible(const std::string& s) {
  std::string out;
  size_t limit = 6000;
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes in all)";
  if (s.empty()) out = "(empty)";
  return out;
}

std::string first_difference(const std::string& expected, const std::string& actual) {
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  size_t line = 1;
  for (size_t k = 0; k < i; ++k)
    if (expected[k] == '\n') ++line;
  return "first difference at byte " + std::to_string(i) + " (line " + std::to_string(line) + ")";
}

std::string read_file(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of every run of a case: the runner's own, with the home and
// state directories inside the case's directory.
std::map<std::string, std::string> case_environment(const std::string& tmp) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : {"USERPROFILE", "HOMEDRIVE", "HOMEPATH", "SystemDrive"}) env.erase(name);
  env["HOME"] = tmp + "/home";
  env["TOVELMARK_STATE_DIR"] = tmp + "/state";
  return env;
}

// The sections that prepare a case (files, directories, environment); false
// for any other section.
template <class Subst>
bool setup_section(const Section& s, const std::string& tmp, const Subst& subst,
                   std::map<std::string, std::string>& env, std::string& problem) {
  if (s.kind == "file") {
    fs::path p = fs::path(tmp) / s.value;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    std::string body = subst(s.content);
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
    f.close();
    if (s.has("exec")) chmod(p.c_str(), 0755);
  } else if (s.kind == "dir") {
    fs::create_directories(fs::path(tmp) / s.value);
  } else if (s.kind == "env") {
    std::string kv = subst(s.value);
    size_t eq = kv.find('=');
    if (eq == std::string::npos)
      problem = "env needs NAME=value";
    else
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
  } else if (s.kind == "unset") {
    env.erase(s.value);
  } else {
    return false;
  }
  return true;
}

// Whether `actual` fits `pattern`, where "{*}" stands for any bytes.
bool matches(const std::string& pattern, const std::string& actual) {
  const std::string star = "{*}";
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = pattern.find(star, start)) != std::string::npos; start = at + star.size())
    pieces.push_back(pattern.substr(start, at - start));
  pieces.push_back(pattern.substr(start));
  if (pieces.size() == 1) return pattern == actual;
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  if (actual.size() < first.size() + last.size()) return false;
  if (actual.compare(0, first.size(), first) != 0) return false;
  if (actual.compare(actual.size() - last.size(), last.size(), last) != 0) return false;
  size_t pos = first.size();
  const size_t end = actual.size() - last.size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    size_t at = actual.find(pieces[i], pos);
    if (at == std::string::npos || at + pieces[i].size() > end) return false;
    pos = at + pieces[i].size();
  }
  return true;
}

// Line ends of an HTTP head, up to and including its first empty line,
// become CR LF; the body stays as written.
std::string crlf_head(const std::string& text) {
  std::string out;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
      continue;
    }
    out += "\r\n";
    if (i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      ++i;
      break;
    }
  }
  if (i < text.size()) out += text.substr(i);
  return out;
}

// A report of what differs, or "" when the text is as expected.
std::string compare_text(const std::string& what, const std::string& expected, const std::string& actual,
                         bool pattern) {
  if (pattern ? matches(expected, actual) : expected == actual) return "";
  std::string where = pattern ? "" : ", " + first_difference(expected, actual);
  return "  " + what + " differs" + where + "\n  --- expected " + what + ":\n" + visible(expected) + "\n  --- actual " +
         what + ":\n" + visible(actual) + "\n";
}

int signal_number(const std::string& name) {
  if (name == "INT") return SIGINT;
  if (name == "TERM") return SIGTERM;
  if (name == "KILL") return SIGKILL;
  if (name == "HUP") return SIGHUP;
  return 0;
}

// A case with servers: its steps in order, every background process ended at
// the end.
class Sequence {
 public:
  Sequence(const std::string& program, const Case& c, const std::string& tmp, const std::string& cases_dir,
           std::map<std::string, std::string>& env)
      : program_(program), case_(c), tmp_(tmp), cases_dir_(cases_dir), env_(env) {
    vars_["{PORT}"] = std::to_string(harness::free_port());
    for (int i = 2; i <= 3; ++i) {
      std::string port;
      do port = std::to_string(harness::free_port());
      while (port == vars_["{PORT}"] || (i == 3 && port == vars_["{PORT2}"]));
      vars_["{PORT" + std::to_string(i) + "}"] = port;
    }
    char tmpl[] = "/tmp/tovelmark-logs-XXXXXX";
    if (char* made = mkdtemp(tmpl)) logs_ = made;
  }

  ~Sequence() {
    for (harness::Background& b : procs_) b.kill_now();
    for (int fd : held_) close(fd);
    if (!logs_.empty()) {
      std::error_code ec;
      fs::remove_all(logs_, ec);
    }
  }

  std::string subst(const std::string& text) const {
    std::string out = replace_all(replace_all(text, "{TMP}", tmp_), "{CASES}", cases_dir_);
    for (const auto& [name, value] : vars_) out = replace_all(out, name, value);
    return out;
  }

  // The report of the first failing step, or "" when every step passed.
  std::string execute() {
    std::string problem;
    for (const Section& s : case_.sections) {
      if (s.kind == "timeout") timeout_s_ = std::atoi(s.value.c_str()) * g_timeout_factor;
    }
    auto substitute = [this](const std::string& text) { return subst(text); };
    for (const Section& s : case_.sections) {
      if (setup_section(s, tmp_, substitute, env_, problem) || s.kind == "timeout") continue;
    }
    if (!problem.empty()) return "  bad case: " + problem + "\n";
    if (logs_.empty()) return "  runner: cannot make a log directory\n";
    for (auto& [k, v] : env_) envv_.push_back(k + "=" + v);

    const std::vector<Section>& all = case_.sections;
    for (size_t i = 0; i < all.size(); ++i) {
      const Section& s = all[i];
      if (s.kind == "file" || s.kind == "dir" || s.kind == "env" || s.kind == "unset" || s.kind == "timeout") continue;
      // The sections that belong to this step follow it.
      size_t end = i + 1;
      while (end < all.size() && is_expectation(all[end].kind)) ++end;
      std::vector<const Section*> parts;
      for (size_t k = i + 1; k < end; ++k) parts.push_back(&all[k]);
      std::string report = step(s, parts);
      if (!report.empty())
        return "  step '" + s.kind + (s.value.empty() ? "" : ": " + s.value) + "' at line " + std::to_string(s.line) +
               ":\n" + report;
      i = end - 1;
    }
    return "";
  }

 private:
  static bool is_expectation(const std::string& kind) {
    return kind == "ready" || kind == "ready-connect" || kind == "reply" || kind == "stdout" || kind == "stderr" ||
           kind == "exit" || kind == "stdin";
  }

  static const Section* part(const std::vector<const Section*>& parts, const char* kind) {
    for (const Section* p : parts)
      if (p->kind == kind) return p;
    return nullptr;
  }

  int timeout_ms() const { return timeout_s_ * 1000; }

  harness::Background* process(const std::string& number) {
    size_t n = number.empty() ? 1 : static_cast<size_t>(std::atoi(number.c_str()));
    return n >= 1 && n <= procs_.size() ? &procs_[n - 1] : nullptr;
  }

  std::string expect_output(const std::vector<const Section*>& parts, const std::string& out, const std::string& err,
                            int exit_code) {
    const Section* so = part(parts, "stdout");
    const Section* se = part(parts, "stderr");
    const Section* ex = part(parts, "exit");
    std::string report;
    int expected_exit = ex ? std::atoi(ex->value.c_str()) : 0;
    if (exit_code != expected_exit)
      report += "  exit code: expected " + std::to_string(expected_exit) + ", got " + std::to_string(exit_code) + "\n";
    if (!so || !so->has("ignore"))
      report += compare_text("stdout", so ? subst(shown(so->content)) : "", out, so && so->has("match"));
    if (!se || !se->has("ignore"))
      report += compare_text("stderr", se ? subst(shown(se->content)) : "", err, se && se->has("match"));
    return report;
  }

  std::string start(const Section& s, const std::vector<const Section*>& parts) {
    std::string report = start_and_wait(s, parts);
    if (report.empty() && g_windows_pids && s.kind == "start") learn_windows_pid(std::to_string(procs_.size()));
    return report;
  }

  // The Windows program under wine has a pid of its own, which it writes
  // into its record's name (server-<pid>.json) before its first line: a new
  // record anywhere in the case's folder names it.
  void learn_windows_pid(const std::string& n) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() <= 12 || name.compare(0, 7, "server-") != 0 || name.compare(name.size() - 5, 5, ".json") != 0)
        continue;
      std::string pid = name.substr(7, name.size() - 12);
      if (pid.find_first_not_of("0123456789") != std::string::npos || known_pids_.count(pid)) continue;
      known_pids_.insert(pid);
      vars_["{PID" + n + "}"] = pid;
      if (n == "1") vars_["{PID}"] = pid;
      return;
    }
  }

  std::string start_and_wait(const Section& s, const std::vector<const Section*>& parts) {
    std::vector<std::string> argv;
    if (s.kind == "start") {
      argv.push_back(program_);
      if (!split_args(subst(s.value), argv)) return "  unbalanced quotes\n";
    } else {
      argv = {"/bin/sh", "-c", subst(s.value)};
    }
    std::string n = std::to_string(procs_.size() + 1);
    procs_.push_back(harness::start_background(argv, tmp_, envv_, logs_ + "/out" + n, logs_ + "/err" + n));
    harness::Background& b = procs_.back();
    if (b.pid <= 0) return "  cannot start it\n";
    vars_["{PID" + n + "}"] = std::to_string(b.pid);
    if (n == "1") vars_["{PID}"] = std::to_string(b.pid);
    if (const Section* connect = part(parts, "ready-connect")) return await_connection(b, subst(connect->value));
    const Section* ready = part(parts, "ready");
    if (!ready && s.kind == "start-sh") return "";
    std::string wanted = ready ? subst(ready->value) : "";
    uint64_t deadline = harness::now_ms() + static_cast<uint64_t>(timeout_ms());
    for (;;) {
      std::string out = b.out();
      size_t from = 0;
      for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
        if (out.substr(from, nl - from).find(wanted) != std::string::npos) return "";
      }
      if (b.poll_end())
        return "  it ended (exit " + std::to_string(b.exit_code) + ") before it was ready\n  --- stdout:\n" +
               visible(b.out()) + "\n  --- stderr:\n" + visible(b.err()) + "\n";
      if (harness::now_ms() >= deadline)
        return "  not ready within " + std::to_string(timeout_s_) + " s\n  --- stdout:\n" + visible(out) +
               "\n  --- stderr:\n" + visible(b.err()) + "\n";
      harness::pause_ms(5);
    }
  }

  // For a program that prints nothing: ready once a connection to the port
  // (a number) or the socket file (a path) succeeds.
  std::string await_connection(harness::Background& b, const std::string& where) {
    bool is_port = !where.empty() && where.find_first_not_of("0123456789") == std::string::npos;
    uint64_t deadline = harness::now_ms() + static_cast<uint64_t>(timeout_ms());
    for (;;) {
      int fd =
          is_port ? harness::connect_local(std::atoi(where.c_str()), 1000) : harness::connect_unix(tmp_ + "/" + where);
      if (fd >= 0) {
        close(fd);
        return "";
      }
      if (b.poll_end())
        return "  it ended (exit " + std::to_string(b.exit_code) + ") before it was ready\n  --- stderr:\n" +
               visible(b.err()) + "\n";
      if (harness::now_ms() >= deadline) return "  nothing to connect to at " + where + "\n";
      harness::pause_ms(5);
    }
  }

  std::string request(const Section& s, const std::vector<const Section*>& parts) {
    std::string port = vars_["{PORT}"];
    for (int i = 2; i <= 3; ++i)
      if (s.has(("port" + std::to_string(i)).c_str())) port = vars_["{PORT" + std::to_string(i) + "}"];
    std::string bytes = subst(s.content);
    if (s.has("crlf")) bytes = crlf_head(bytes);
    std::string unix_path;
    for (const std::string& f : s.flags)
      if (f.rfind("unix=", 0) == 0) unix_path = tmp_ + "/" + subst(f.substr(5));
    int fd = unix_path.empty() ? harness::connect_local(std::atoi(port.c_str()), timeout_ms())
                               : harness::connect_unix(unix_path);
    if (fd < 0) return "  cannot connect to " + (unix_path.empty() ? "port " + port : unix_path) + "\n";
    bool sent = harness::send_bytes(fd, bytes, s.has("drip"));
    if (s.has("close")) shutdown(fd, SHUT_WR);
    bool ended = false;
    std::string reply = harness::read_until_close(fd, timeout_ms(), &ended);
    close(fd);
    if (!sent && reply.empty()) return "  the request could not be sent\n";
    if (!ended) return "  the reply did not end within " + std::to_string(timeout_s_) + " s\n";
    const Section* expected = part(parts, "reply");
    std::string want = expected ? subst(shown(expected->content)) : "";
    if (expected && expected->has("crlf")) want = crlf_head(want);
    return compare_text("reply", want, reply, expected && expected->has("match"));
  }

  std::string step(const Section& s, const std::vector<const Section*>& parts) {
    if (s.kind == "start" || s.kind == "start-sh") return start(s, parts);
    if (s.kind == "request") return request(s, parts);
    if (s.kind == "listen") {
      std::string name = s.value.empty() || s.value == "1" ? "{PORT}" : "{PORT" + s.value + "}";
      int fd = harness::hold_port(std::atoi(vars_[name].c_str()));
      if (fd < 0) return "  cannot listen on " + vars_[name] + "\n";
      held_.push_back(fd);
      return "";
    }
    if (s.kind == "args" || s.kind == "before") {
      std::vector<std::string> args;
      if (!split_args(subst(s.value), args)) return "  unbalanced quotes\n";
      const Section* in = part(parts, "stdin");
      RunResult r = ::run(program_, args, tmp_, envv_, in ? subst(in->content) : "", timeout_s_);
      if (!r.failure.empty()) return "  runner: " + r.failure + "\n";
      if (r.timed_out) return "  timed out after " + std::to_string(timeout_s_) + " s\n";
      if (s.kind == "before") return "";
      return expect_output(parts, r.out, r.err, r.exit_code);
    }
    if (s.kind == "signal" || s.kind == "wait") {
      std::istringstream words(s.value);
      std::string first, second;
      words >> first >> second;
      harness::Background* b = process(s.kind == "wait" ? first : second);
      if (!b) return "  no such background process\n";
      if (s.kind == "signal") {
        int number = signal_number(first);
        if (!number) return "  unknown signal\n";
        kill(b->pid, number);
        return "";
      }
      if (!b->wait_end(timeout_ms())) return "  it did not end within " + std::to_string(timeout_s_) + " s\n";
      return expect_output(parts, b->out(), b->err(), b->exit_code);
    }
    if (s.kind == "output") {
      bool ok = false;
      std::string path = subst(s.value);
      std::string actual = read_file(tmp_ + "/" + path, &ok);
      if (!ok) return "  output file " + path + " was not written\n";
      return compare_text("output file " + path, subst(shown(s.content)), actual, s.has("match"));
    }
    if (s.kind == "absent") {
      std::string path = subst(s.value);
      if (fs::exists(fs::symlink_status(fs::path(tmp_) / path))) return "  " + path + " exists but should not\n";
      return "";
    }
    return "  this section belongs to no step\n";
  }

  const std::string& program_;
  const Case& case_;
  const std::string tmp_;
  const std::string cases_dir_;
  std::map<std::string, std::string>& env_;
  std::vector<std::string> envv_;
  std::map<std::string, std::string> vars_;
  std::vector<harness::Background> procs_;
  std::vector<int> held_;
  std::string logs_;
  int timeout_s_ = 30 * g_timeout_factor;
  std::set<std::string> known_pids_;
};

bool report_case(const Case& c, const std::string& tmp, const std::string& shown_args, const std::string& report) {
  if (!std::getenv("TOVELMARK_KEEP_CASE_DIRS")) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  if (report.empty()) return true;
  std::fprintf(stderr, "FAIL %s:%d: %s\n%s%s\n", c.file.c_str(), c.line, c.name.c_str(), shown_args.c_str(),
               report.c_str());
  return false;
}

bool run_sequence_case(const std::string& program, const Case& c, const std::string& tmp, const std::string& cases_dir,
                       std::map<std::string, std::string>& env) {
  std::string report;
  {
    Sequence sequence(program, c, tmp, cases_dir, env);
    report = sequence.execute();
  }
  return report_case(c, tmp, "", report);
}

bool run_case(const std::string& program, const Case& c) {
  char tmpl[] = "/tmp/tovelmark-case-XXXXXX";
  char* dir = mkdtemp(tmpl);
  if (!dir) {
    std::fprintf(stderr, "mkdtemp failed\n");
    return false;
  }
  const std::string tmp = dir;
  const std::string cases_dir = fs::path(c.file).parent_path().string();
  fs::create_directories(tmp + "/home");
  fs::create_directories(tmp + "/state");
  std::map<std::string, std::string> env = case_environment(tmp);
  for (const Section& s : c.sections) {
    if (is_step_line(s.kind) || s.kind == "request") return run_sequence_case(program, c, tmp, cases_dir, env);
  }
  auto subst = [&](const std::string& s) { return replace_all(replace_all(s, "{TMP}", tmp), "{CASES}", cases_dir); };

  std::vector<std::string> args;
  std::vector<std::vector<std::string>> befores;
  std::string input;
  std::string expected_out, expected_err;
  bool check_out = true, check_err = true;
  bool match_out = false, match_err = false;
  int expected_exit = 0;
  int timeout_s = 30 * g_timeout_factor;
  std::vector<const Section*> outputs, absents;
  std::string problem;

  for (const Section& s : c.sections) {
    if (setup_section(s, tmp, subst, env, problem)) {
    } else if (s.kind == "before") {
      std::vector<std::string> a;
      if (!split_args(subst(s.value), a)) problem = "unbalanced quotes in before";
      befores.push_back(a);
    } else if (s.kind == "stdin") {
      input = subst(s.content);
    } else if (s.kind == "args") {
      if (!split_args(subst(s.value), args)) problem = "unbalanced quotes in args";
    } else if (s.kind == "stdout") {
      expected_out = subst(shown(s.content));
      check_out = !s.has("ignore");
      match_out = s.has("match");
    } else if (s.kind == "stderr") {
      expected_err = subst(shown(s.content));
      check_err = !s.has("ignore");
      match_err = s.has("match");
    } else if (s.kind == "exit") {
      expected_exit = std::atoi(s.value.c_str());
    } else if (s.kind == "timeout") {
      timeout_s = std::atoi(s.value.c_str()) * g_timeout_factor;
    } else if (s.kind == "output") {
      outputs.push_back(&s);
    } else if (s.kind == "absent") {
      absents.push_back(&s);
    } else {
      problem = "unknown section '" + s.kind + "' at line " + std::to_string(s.line);
    }
  }

  std::vector<std::string> envv;
  for (auto& [k, v] : env) envv.push_back(k + "=" + v);

  std::string report;
  if (problem.empty()) {
    for (const auto& b : befores) {
      RunResult pre = run(program, b, tmp, envv, "", timeout_s);
      if (!pre.failure.empty() || pre.timed_out) report += "  a 'before' run failed to run\n";
    }
    RunResult r = run(program, args, tmp, envv, input, timeout_s);
    if (!r.failure.empty()) report += "  runner: " + r.failure + "\n";
    if (r.timed_out) report += "  timed out after " + std::to_string(timeout_s) + " s\n";
    if (r.exit_code != expected_exit)
      report +=
          "  exit code: expected " + std::to_string(expected_exit) + ", got " + std::to_string(r.exit_code) + "\n";
    if (check_out) report += compare_text("stdout", expected_out, r.out, match_out);
    if (check_err) report += compare_text("stderr", expected_err, r.err, match_err);
    for (const Section* s : outputs) {
      bool ok = false;
      std::string actual = read_file(tmp + "/" + s->value, &ok);
      std::string expected = subst(shown(s->content));
      if (!ok)
        report += "  output file " + s->value + " was not written\n";
      else if (s->has("match") ? !matches(expected, actual) : actual != expected)
        report += "  output file " + s->value + " differs, " + first_difference(expected, actual) +
                  "\n  --- expected:\n" + visible(expected) + "\n  --- actual:\n" + visible(actual) + "\n";
    }
    for (const Section* s : absents) {
      if (fs::exists(fs::symlink_status(fs::path(tmp) / s->value)))
        report += "  " + s->value + " exists but should not\n";
    }
  } else {
    report = "  bad case: " + problem + "\n";
  }

  std::string shown_args;
  for (const std::string& a : args) shown_args += " '" + a + "'";
  return report_case(c, tmp, "  command: tovelmark" + shown_args + "\n", report);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: case_runner <tovelmark> <file.case>... [--filter TEXT]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string program = fs::absolute(argv[1]).string();
  std::string filter;
  std::string system = "posix";
  int retries = 0;
  std::vector<Case> cases;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--filter") == 0 && i + 1 < argc) {
      filter = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "--system") == 0 && i + 1 < argc) {
      system = argv[++i];
      if (system == "windows") {
        g_tmp_shown_prefix = "Z:";
        g_windows_pids = true;
      }
      continue;
    }
    if (std::strcmp(argv[i], "--retries") == 0 && i + 1 < argc) {
      retries = std::max(0, std::atoi(argv[++i]));
      continue;
    }
    if (std::strcmp(argv[i], "--timeout-factor") == 0 && i + 1 < argc) {
      g_timeout_factor = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (!parse_case_file(fs::absolute(argv[i]).string(), cases)) return 2;
  }
  int failed = 0, ran = 0, skipped = 0, flaky = 0;
  for (Case& c : cases) {
    if (!filter.empty() && c.name.find(filter) == std::string::npos) continue;
    bool other_system = false;
    for (auto it = c.sections.begin(); it != c.sections.end();) {
      if (it->kind != "system") {
        ++it;
        continue;
      }
      if (it->value != system) other_system = true;
      it = c.sections.erase(it);
    }
    if (other_system) {
      ++skipped;
      continue;
    }
    ++ran;
    bool passed = run_case(program, c);
    for (int attempt = 1; !passed && attempt <= retries; ++attempt) {
      std::printf("RETRY %s (run %d)\n", c.name.c_str(), attempt + 1);
      std::fflush(stdout);
      passed = run_case(program, c);
      if (passed) ++flaky;
    }
    if (!passed) ++failed;
  }
  if (flaky) std::printf("%d case(s) passed only when run again (see RETRY above)\n", flaky);
  if (skipped)
    std::printf("%d case(s), %d failed, %d for another system skipped\n", ran, failed, skipped);
  else
    std::printf("%d case(s), %d failed\n", ran, failed);
  return failed ? 1 : 0;
}
