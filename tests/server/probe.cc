// Socket-level checks of a running `tovelmark serve` that a case file cannot
// express: a table of hostile requests, the rule on links that leave the
// served folder, thousands of hostile requests followed by a count of the
// server's open files and threads, and idle and dripping connections that
// must not starve the workers.
//
//   server_probe <path to tovelmark> hostile
//   server_probe <path to tovelmark> idle [--report]
//
// "idle --report" prints the figures for the benchmark script instead of
// checking them against the test's (generous) bounds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace {

namespace fs = std::filesystem;

int g_passed = 0;
int g_failed = 0;

void check(bool ok, const std::string& what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::fprintf(stderr, "FAIL %s\n", what.c_str());
  }
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A served folder and a server on it, ended on every way out.
class Server {
 public:
  Server(const std::string& program, int workers) {
    char tmpl[] = "/tmp/tovelmark-probe-XXXXXX";
    if (char* made = mkdtemp(tmpl)) dir_ = made;
    if (dir_.empty()) return;
    fs::path d(dir_);
    write_file(d / "site/page.tovel", "@title Probe\n:: Probe\nA page with {b}bold{/b} text.\n");
    write_file(d / "site/sub/page.tovel", "Sub.\n");
    write_file(d / "site/style.css", "p{}\n");
    write_file(d / "site/.env", "SECRET=1\n");
    write_file(d / "site/.git/config", "secret\n");
    write_file(d / "site/tovelmark.config.json", "{\"title\": \"probe\"}\n");
    write_file(d / "outside/secret.txt", "secret\n");
    fs::create_directory_symlink("../outside", d / "site/own-link");
    fs::create_directory_symlink("../outside", d / "site/foreign-link");
    fs::create_directory_symlink("sub", d / "site/foreign-inner");
    // A link that someone else planted: only root can make one here.
    foreign_links_ = lchown((d / "site/foreign-link").c_str(), 65534, 65534) == 0 &&
                     lchown((d / "site/foreign-inner").c_str(), 65534, 65534) == 0;
    port_ = harness::free_port();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back("TOVELMARK_STATE_DIR=" + dir_ + "/state");
    process_ = harness::start_background(
        {program, "serve", "site", "--port", std::to_string(port_), "--workers", std::to_string(workers)}, dir_, env,
        dir_ + "/out.log", dir_ + "/err.log");
    if (!process_.wait_first_line(20000)) {
      std::fprintf(stderr, "the server did not start:\n%s%s", process_.out().c_str(), process_.err().c_str());
      return;
    }
    ready_ = true;
  }
  ~Server() {
    process_.kill_now();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  bool ready() const { return ready_; }
  bool foreign_links() const { return foreign_links_; }
  int port() const { return port_; }
  pid_t pid() const { return process_.pid; }
  bool running() { return !process_.poll_end(); }

 private:
  std::string dir_;
  harness::Background process_;
  int port_ = 0;
  bool ready_ = false;
  bool foreign_links_ = false;
};

struct Reply {
  bool ended = false;
  int status = 0;
  std::string head, body;
  long content_length = -1;
};

Reply ask(int port, const std::string& request, int timeout_ms = 15000) {
  Reply r;
  std::string raw = harness::exchange(port, request, timeout_ms, &r.ended);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  if (r.head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.head.c_str() + 9);
  size_t cl = r.head.find("\r\nContent-Length: ");
  if (cl != std::string::npos) r.content_length = std::atol(r.head.c_str() + cl + 18);
  return r;
}

// The answer is whole: it ends, its length is right, it says it closes.
bool well_formed(const Reply& r, bool head_only) {
  if (!r.ended || r.status == 0 || r.head.find("\r\nConnection: close\r\n") == std::string::npos) return false;
  return head_only ? r.body.empty() : r.content_length == static_cast<long>(r.body.size());
}

struct Row {
  const char* name;
  std::string request;
  int status;
  bool needs_foreign_links = false;
};

std::vector<Row> hostile_rows() {
  auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  return {
      {"plain page", get("/page.tovel"), 200},
      {"encoded dots", get("/%2e%2e/outside/secret.txt"), 404},
      {"encoded dots, capitals", get("/%2E%2E/outside/secret.txt"), 404},
      {"dots inside the path", get("/sub/../../outside/secret.txt"), 404},
      {"double encoding stays literal", get("/%252e%252e/outside/secret.txt"), 404},
      {"backslashes", get("/..\\outside\\secret.txt"), 404},
      {"encoded backslashes", get("/%5c..%5coutside%5csecret.txt"), 404},
      {"NUL byte dropped", get("/pa%00ge.tovel"), 200},
      {"NUL byte before an extension", get("/page.tovel%00.txt"), 404},
      {"overlong target", get("/" + std::string(6000, 'a')), 404},
      {"two slashes: an absolute path", get("//etc/passwd"), 403},
      {"three slashes", get("///etc/passwd"), 403},
      {"drive letter", get("/C:/Windows/win.ini"), 403},
      {"drive letter with a backslash", get("/C:\\Windows\\win.ini"), 403},
      {".git", get("/.git/config"), 404},
      {"encoded .git", get("/%2egit/config"), 404},
      {".env", get("/.env"), 404},
      {"configuration file", get("/tovelmark.config.json"), 404},
      {"configuration file, mixed case", get("/ToVeLmArK.CoNfIg.JsOn"), 404},
      {"configuration file, encoded dots", get("/tovelmark%2Econfig%2Ejson"), 404},
      {"configuration file in a folder", get("/sub/tovelmark.config.json"), 404},
      {"single dot segment", get("/./page.tovel"), 200},
      {"dots in the query", get("/page.tovel?../../etc/passwd"), 200},
      {"encoded question mark", get("/page.tovel%3F/../../etc/passwd"), 200},
      {"absolute URL", get("http://127.0.0.1/page.tovel"), 400},
      {"unknown method", "DELETE /page.tovel HTTP/1.1\r\n\r\n", 405},
      {"overlong method", "GETGETGETGETGETGET /page.tovel HTTP/1.1\r\n\r\n", 405},
      {"no version", "GET /page.tovel\r\n\r\n", 400},
      {"line feeds only", "GET /page.tovel HTTP/1.1\n\n", 200},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"binary words", std::string("\x01\x02 \xff\xfe \x80\r\n\r\n", 12), 405},
      {"own link out of the folder", get("/own-link/secret.txt"), 200},
      {"foreign link out of the folder", get("/foreign-link/secret.txt"), 403, true},
      {"foreign link to a listing", get("/foreign-link/"), 403, true},
      {"foreign link inside the folder", get("/foreign-inner/page.tovel"), 200, true},
  };
}

void run_table(const Server& server) {
  for (const Row& row : hostile_rows()) {
    if (row.needs_foreign_links && !server.foreign_links()) {
      std::printf("skipped (needs root to plant a foreign link): %s\n", row.name);
      continue;
    }
    Reply r = ask(server.port(), row.request);
    check(well_formed(r, false) && r.status == row.status,
          std::string(row.name) + ": expected " + std::to_string(row.status) + ", got " + std::to_string(r.status));
  }

  // HEAD: the same length as GET, no body.
  Reply get = ask(server.port(), "GET /page.tovel HTTP/1.1\r\n\r\n");
  Reply head = ask(server.port(), "HEAD /page.tovel HTTP/1.1\r\n\r\n");
  check(well_formed(head, true) && head.content_length == get.content_length && head.content_length > 0,
        "HEAD carries GET's length and no body");

  // Malformed heads.
  bool ended = false;
  int fd = harness::connect_local(server.port(), 5000);
  harness::send_bytes(fd, "GET /page.tovel HTTP/1.1\r\nHost: x");
  shutdown(fd, SHUT_WR);
  std::string reply = harness::read_until_close(fd, 15000, &ended);
  close(fd);
  check(ended && reply.empty(), "a head without its end, then the close: no answer");

  std::string huge = "GET /page.tovel HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n";
  Reply r = ask(server.port(), huge);
  check(well_formed(r, false) && r.status == 200, "16 KB of headers: answered from the first 16 KB");

  fd = harness::connect_local(server.port(), 5000);
  harness::send_bytes(fd, "GET /page.tovel HTTP/1.1\r\n\r\n", true);
  reply = harness::read_until_close(fd, 15000, &ended);
  close(fd);
  check(ended && reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, "a request line split over many packets");

  // A body after the head is never read; the answer still arrives whole.
  Reply post =
      ask(server.port(), "POST /page.tovel HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'));
  check(well_formed(post, false) && post.status == 405, "a large body after a refused method");
}

// Many hostile requests from several clients at once, with peers that close
// early or never finish; afterwards the server still answers and holds no
// more files or threads than when it was idle.
void run_flood(Server& server, int total) {
  std::vector<Row> rows = hostile_rows();
  std::atomic<int> next{0}, wrong{0};
  std::mutex mutex;
  std::string first_wrong;
  auto client = [&] {
    for (int i; (i = next.fetch_add(1)) < total;) {
      const Row& row = rows[static_cast<size_t>(i) % rows.size()];
      switch (i % 10) {
        case 7: {  // connect and leave at once
          int fd = harness::connect_local(server.port(), 5000);
          if (fd >= 0) close(fd);
          continue;
        }
        case 8: {  // half a head, then gone
          int fd = harness::connect_local(server.port(), 5000);
          if (fd >= 0) {
            harness::send_bytes(fd, row.request.substr(0, row.request.size() / 2));
            close(fd);
          }
          continue;
        }
        case 9: {  // ask, then leave without reading the answer
          int fd = harness::connect_local(server.port(), 5000);
          if (fd >= 0) {
            harness::send_bytes(fd, row.request);
            close(fd);
          }
          continue;
        }
        default:
          break;
      }
      if (row.needs_foreign_links && !server.foreign_links()) continue;
      Reply r = ask(server.port(), row.request);
      if (!well_formed(r, false) || r.status != row.status) {
        if (wrong.fetch_add(1) == 0) {
          std::lock_guard<std::mutex> lock(mutex);
          first_wrong = std::string(row.name) + ": got " + std::to_string(r.status);
        }
      }
    }
  };
  size_t idle_files = harness::settled_open_files(server.pid());
  size_t idle_threads = harness::thread_count(server.pid());
  uint64_t start = harness::now_ms();
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) clients.emplace_back(client);
  for (std::thread& t : clients) t.join();
  uint64_t spent = harness::now_ms() - start;
  check(wrong.load() == 0, std::to_string(wrong.load()) + " of " + std::to_string(total) +
                               " hostile requests answered wrongly, first: " + first_wrong);

  // Lingering closes and half heads end within their own deadlines.
  uint64_t deadline = harness::now_ms() + 15000;
  while (harness::open_files(server.pid()) > idle_files && harness::now_ms() < deadline) harness::pause_ms(50);
  size_t files = harness::open_files(server.pid());
  // At most as many: a connection of the checks before the flood may still
  // have been draining when the idle count was taken.
  check(files <= idle_files,
        "open files after the flood: " + std::to_string(files) + ", idle: " + std::to_string(idle_files));
  check(harness::thread_count(server.pid()) == idle_threads,
        "threads after the flood: " + std::to_string(harness::thread_count(server.pid())) +
            ", idle: " + std::to_string(idle_threads));
  Reply r = ask(server.port(), "GET /page.tovel HTTP/1.1\r\n\r\n");
  check(server.running() && well_formed(r, false) && r.status == 200, "the server answers after the flood");
  std::printf("flood: %d hostile requests in %llu ms; open files %zu, threads %zu, as when idle\n", total,
              static_cast<unsigned long long>(spent), files, harness::thread_count(server.pid()));
}

// 200 connections that send nothing and 20 that drip a byte every 5 s, on a
// server with 4 workers: ordinary requests are still answered at once, and
// every stalled connection is closed within 10 s of its start.
void run_idle(Server& server, bool report) {
  struct Stalled {
    int fd;
    uint64_t opened;
    uint64_t closed = 0;
  };
  std::vector<Stalled> stalled;
  for (int i = 0; i < 220; ++i) {
    // In small groups: the listen queue holds 32, and a connection beyond it
    // would only measure the system's retry of a dropped handshake.
    if (i % 16 == 15) harness::pause_ms(10);
    int fd = harness::connect_local(server.port(), 5000);
    if (fd < 0) break;
    stalled.push_back({fd, harness::now_ms()});
  }
  check(stalled.size() == 220, "220 connections opened");
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    const char* line = "GET /page.tovel HTTP/1.1\r\n";
    for (size_t k = 0; dripping.load(); ++k) {
      for (size_t i = 200; i < stalled.size(); ++i) send(stalled[i].fd, line + k % 26, 1, MSG_NOSIGNAL);
      for (int t = 0; t < 50 && dripping.load(); ++t) harness::pause_ms(100);
    }
  });

  std::vector<double> latencies;
  bool all_ok = true;
  for (int i = 0; i < 50; ++i) {
    uint64_t t0 = harness::now_ms();
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    Reply r = ask(server.port(), "GET /page.tovel HTTP/1.1\r\n\r\n", 15000);
    clock_gettime(CLOCK_MONOTONIC, &b);
    (void)t0;
    all_ok = all_ok && well_formed(r, false) && r.status == 200;
    latencies.push_back((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
    harness::pause_ms(20);
  }
  std::sort(latencies.begin(), latencies.end());
  double median = latencies[latencies.size() / 2];
  double p99 = latencies[latencies.size() * 99 / 100];
  double worst = latencies.back();

  // Watch for the server's close on every stalled connection.
  uint64_t deadline = harness::now_ms() + 20000;
  size_t open = stalled.size();
  while (open > 0 && harness::now_ms() < deadline) {
    std::vector<struct pollfd> fds;
    for (const Stalled& s : stalled)
      if (!s.closed) fds.push_back({s.fd, POLLIN, 0});
    poll(fds.data(), fds.size(), 100);
    uint64_t now = harness::now_ms();
    for (Stalled& s : stalled) {
      if (s.closed) continue;
      char sink[64];
      ssize_t got = recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        s.closed = now;
        --open;
      }
    }
  }
  dripping = false;
  dripper.join();
  uint64_t first = UINT64_MAX, last = 0;
  for (Stalled& s : stalled) {
    if (s.closed) {
      first = std::min(first, s.closed - s.opened);
      last = std::max(last, s.closed - s.opened);
    }
    close(s.fd);
  }
  std::printf(
      "idle: 200 idle + 20 dripping connections, 4 workers; ordinary requests (n=%zu): median %.2f ms, p99 %.2f ms, "
      "max %.2f ms; stalled connections closed %.2f s to %.2f s after their start (%zu left open)\n",
      latencies.size(), median, p99, worst, first / 1000.0, last / 1000.0, open);
  if (report) return;
  check(all_ok, "every ordinary request answered while the connections stall");
  // Generous: the point is that nothing waits for the stalled connections.
  check(worst < 5000, "ordinary requests answered within 5 s while the connections stall");
  // Loose above for a loaded machine: what matters is that they close.
  check(open == 0 && last <= 15000, "every stalled connection closed about 10 s after its start");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: server_probe <tovelmark> hostile|idle [--report]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string program = fs::absolute(argv[1]).string();
  std::string mode = argv[2];
  bool report = argc > 3 && std::strcmp(argv[3], "--report") == 0;
  {
    Server server(program, 4);
    if (!server.ready()) return 1;
    if (mode == "hostile") {
      run_table(server);
      run_flood(server, 10000);
    } else if (mode == "idle") {
      run_idle(server, report);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
  }
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed ? 1 : 0;
}
