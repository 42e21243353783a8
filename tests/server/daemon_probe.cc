// Socket-level checks of a running `tovelmark daemon` that a case file cannot
// express: a table of hostile frames over TCP and a socket file, 16 MiB
// bodies of hostile markup, more large frames at once than the daemon's
// memory budget holds, thousands of mixed frames from several clients, and
// stalled connections that must be closed after 30 s without an answer;
// meanwhile ordinary clients must keep being answered, and afterwards the
// daemon's open files, threads and memory must be back at their idle level.
//
//   daemon_probe <path to tovelmark> hostile
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace {

namespace fs = std::filesystem;

// Built with a sanitizer, the daemon under test is too: its allocator keeps
// freed memory in quarantine (no figure of resident memory means anything),
// and it runs many times slower, so the hostile bodies are smaller and the
// bound on the bystanders' waits is wider.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::atomic<int> g_passed{0};
std::atomic<int> g_failed{0};
// The slowest of the 16 MiB renders: a machine busy enough to slow those
// slows the bystanders' answers too.
std::atomic<uint64_t> g_slowest_large_ms{0};
std::mutex g_print;

void check(bool ok, const std::string& what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::lock_guard<std::mutex> lock(g_print);
    std::fprintf(stderr, "FAIL %s\n", what.c_str());
  }
}

std::string u32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

std::string frame(const std::string& header, const std::string& body = "") {
  return "TM01" + u32(static_cast<uint32_t>(header.size())) + header + u32(static_cast<uint32_t>(body.size())) + body;
}

std::string repeat(const std::string& piece, size_t size) {
  std::string s;
  s.reserve(size + piece.size());
  while (s.size() < size) s += piece;
  s.resize(size);
  return s;
}

// Where a daemon listens: a port, or a socket file.
struct Target {
  int port = 0;
  std::string path;
  const char* name() const { return path.empty() ? "tcp" : "unix"; }
  int connect() const { return path.empty() ? harness::connect_local(port, 5000) : harness::connect_unix(path); }
};

// A daemon in the background, ended on every way out.
class Daemon {
 public:
  Daemon(const std::string& program, const std::string& dir, const std::string& name,
         const std::vector<std::string>& listen) {
    std::vector<std::string> argv = {program, "daemon", dir, "--workers", "4"};
    argv.insert(argv.end(), listen.begin(), listen.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    process_ = harness::start_background(argv, dir, env, dir + "/" + name + ".out", dir + "/" + name + ".err");
    if (!process_.wait_first_line(20000)) {
      std::fprintf(stderr, "the daemon did not start:\n%s%s", process_.out().c_str(), process_.err().c_str());
      return;
    }
    ready_ = true;
  }
  ~Daemon() { process_.kill_now(); }
  bool ready() const { return ready_; }
  pid_t pid() const { return process_.pid; }
  bool running() { return !process_.poll_end(); }

 private:
  harness::Background process_;
  bool ready_ = false;
};

struct Answer {
  bool ended = false;     // the daemon closed the connection
  bool answered = false;  // a whole response frame came, and nothing after it
  uint32_t status = 0;
  std::string payload;
  size_t raw_size = 0;
};

Answer read_answer(int fd, int timeout_ms) {
  Answer a;
  std::string raw = harness::read_until_close(fd, timeout_ms, &a.ended);
  a.raw_size = raw.size();
  if (raw.size() < 12 || raw.compare(0, 4, "TM01") != 0) return a;
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(raw[i])); };
  a.status = at(4) << 24 | at(5) << 16 | at(6) << 8 | at(7);
  uint32_t length = at(8) << 24 | at(9) << 16 | at(10) << 8 | at(11);
  a.payload = raw.substr(12);
  a.answered = a.ended && a.payload.size() == length;
  return a;
}

// One connection: the bytes, optionally our close, then the answer.
Answer ask(const Target& t, const std::string& bytes, bool close_after = false, int timeout_ms = 120000) {
  Answer a;
  int fd = t.connect();
  if (fd < 0) return a;
  harness::send_bytes(fd, bytes);
  if (close_after) shutdown(fd, SHUT_WR);
  a = read_answer(fd, timeout_ms);
  close(fd);
  return a;
}

struct Row {
  std::string name;
  std::string bytes;
  bool close_after;  // the client closes its sending side after the bytes
  // No answer at all (the daemon just closes), or this status with a
  // payload equal to `payload`, or merely starting with it when `prefix`.
  bool silent;
  uint32_t status;
  std::string payload;
  bool prefix;
};

Row answered(std::string name, std::string bytes, uint32_t status, std::string payload, bool prefix = false) {
  return Row{std::move(name), std::move(bytes), false, false, status, std::move(payload), prefix};
}

Row silent(std::string name, std::string bytes) {
  return Row{std::move(name), std::move(bytes), true, true, 0, "", false};
}

// Frames that cost little to answer: every row may run thousands of times.
std::vector<Row> small_rows() {
  const std::string links_object = "links must be an object";
  const std::string link_a = "link 'a' must be a string or null";
  std::vector<Row> rows = {
      answered("control: a render", frame("{}", "hello {b}world{/b}"), 0, "<p>hello <strong>world</strong></p>"),
      answered("bad magic", "TM02" + u32(2) + "{}" + u32(0), 2, "bad magic"),
      answered("magic in lower case", "tm01" + u32(2) + "{}" + u32(0), 2, "bad magic"),
      answered("an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 2, "bad magic"),
      answered("header one past its limit, nothing after it", "TM01" + u32(1048577), 2, "header too large"),
      answered("header length 2^32-1", "TM01" + u32(0xffffffffu), 2, "header too large"),
      answered("body one past its limit, nothing after it", "TM01" + u32(2) + "{}" + u32(16777217), 2,
               "body too large"),
      answered("body length 2^32-1", "TM01" + u32(2) + "{}" + u32(0xffffffffu), 2, "body too large"),
      answered("empty header", frame(""), 2, "unexpected end of input at line 1, column 1"),
      answered("header null", frame("null"), 2, "header must be a JSON object"),
      answered("header a string", frame("\"ping\""), 2, "header must be a JSON object"),
      answered("header not UTF-8", frame("\xff\xfe"), 2, "", true),
      answered("header with a NUL byte", frame(std::string("{\"op\":\"pi\0ng\"}", 14)), 2,
               "control character in string at line 1, column 10"),
      answered("header nested 100000 deep", frame(std::string(100000, '[')), 2, "nesting too deep", true),
      answered("links nested 100000 deep", frame("{\"links\":{\"a\":" + std::string(100000, '[')), 2,
               "nesting too deep", true),
      answered("links a number", frame("{\"links\":1}"), 2, links_object),
      answered("links a string", frame("{\"links\":\"x\"}"), 2, links_object),
      answered("links an array", frame("{\"links\":[]}"), 2, links_object),
      answered("links true", frame("{\"links\":true}"), 2, links_object),
      answered("links false", frame("{\"links\":false}"), 2, links_object),
      answered("a link to a number", frame("{\"links\":{\"a\":1}}"), 2, link_a),
      answered("a link to an array", frame("{\"links\":{\"a\":[]}}"), 2, link_a),
      answered("a link to an object", frame("{\"links\":{\"a\":{}}}"), 2, link_a),
      answered("a link to true", frame("{\"links\":{\"a\":true}}"), 2, link_a),
      answered("a bad link after a good one", frame("{\"links\":{\"b\":\"/b\",\"c\":null,\"a\":2}}"), 2, link_a),
      answered("links null", frame("{\"links\":null}", "{link:a}"), 0, "<p><span class=\"tm-redlink\">a</span></p>"),
      answered("op an object renders", frame("{\"op\":{}}", "x"), 0, "<p>x</p>"),
      answered("op in mixed case", frame("{\"op\":\"PiNg\"}"), 0, "pong"),
      answered("op given twice: the first counts", frame("{\"op\":\"ping\",\"op\":\"version\"}"), 0, "pong"),
      answered("a second frame on the connection is not read", frame("{\"op\":\"ping\"}") + frame("{}", "x"), 0,
               "pong"),
      answered("a megabyte of junk after the frame", frame("{\"op\":\"version\"}") + std::string(1 << 20, 'j'), 0,
               "3.5"),
      answered("a body of NUL bytes and broken UTF-8", frame("{}", std::string("a\0b\xff\xc3(\x80", 7)), 0, "", true),
      silent("nothing at all", ""),
      silent("five bytes", "TM01" + std::string(1, '\0')),
      silent("a header cut short", "TM01" + u32(100) + "{\"op\":"),
      silent("a body length cut short", "TM01" + u32(2) + "{}" + std::string(2, '\0')),
      silent("a body cut short", "TM01" + u32(2) + "{}" + u32(1000) + std::string(500, 'x')),
  };
  return rows;
}

bool matches(const Row& row, const Answer& a) {
  if (row.silent) return a.ended && a.raw_size == 0;
  if (!a.answered || a.status != row.status) return false;
  return row.prefix ? a.payload.compare(0, row.payload.size(), row.payload) == 0 : a.payload == row.payload;
}

std::string describe(const Answer& a) {
  if (!a.ended) return "no end";
  if (!a.answered) return std::to_string(a.raw_size) + " bytes, not one whole frame";
  return "status " + std::to_string(a.status) + ", \"" + a.payload.substr(0, 80) + "\"";
}

void run_rows(const Target& t, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    Answer a = ask(t, row.bytes, row.close_after);
    check(matches(row, a), std::string(t.name()) + ": " + row.name + ": got " + describe(a));
  }
}

// 16 MiB bodies of hostile markup, and a header at its 1 MiB limit: each is
// rendered (or answered) in whole, whatever it holds.
void run_large(const Target& t) {
  const size_t kBody = 16777216;
  std::string header = "{\"op\":\"ping\"" + std::string(1048576 - 13, ' ') + "}";
  Answer a = ask(t, frame(header));
  check(a.answered && a.status == 0 && a.payload == "pong", "a header of exactly 1 MiB: got " + describe(a));
  struct Body {
    const char* name;
    std::string text;
  };
  std::string binary(kBody, '\0');
  uint32_t state = 7;
  for (char& c : binary) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  const size_t markup = kSanitized ? kBody / 4 : kBody;
  const Body bodies[] = {
      {"unclosed tags", repeat("{b}{i}", markup)},
      {"unterminated template calls", repeat("{{x|", markup)},
      {"every construct half-open", repeat("::code\n{link:a|{{#m:{/b}[[x]]\n\\{|a|b\n:: h\n- a\n> q\n", markup)},
      {"random bytes", binary},
  };
  for (const Body& body : bodies) {
    uint64_t start = harness::now_ms();
    a = ask(t, frame("{}", body.text));
    std::string size = std::to_string(body.text.size() >> 20) + " MiB of ";
    check(a.answered && (a.status == 0 || a.status == 1) && !a.payload.empty(),
          size + body.name + ": got " + describe(a));
    uint64_t took = harness::now_ms() - start;
    if (took > g_slowest_large_ms.load()) g_slowest_large_ms.store(took);
    std::printf("%s%s: status %u, %zu bytes of HTML in %.1f s\n", size.c_str(), body.name, a.status, a.payload.size(),
                (harness::now_ms() - start) / 1000.0);
  }
  // Every quote becomes "&quot;": 16 MiB of them make 96 MiB of HTML, past
  // the 64 MiB a reply may hold. Under a sanitizer that much HTML takes
  // minutes to write, and no smaller body gets past the limit.
  if (kSanitized) return;
  a = ask(t, frame("{}", std::string(kBody, '"')));
  check(a.answered && a.status == 2 && a.payload == "response too large",
        "16 MiB of quotes (96 MiB of HTML): got " + describe(a));
}

// More 16 MiB frames at once than the memory budget holds (256 MiB): some
// wait unread until others are answered, and every one is answered.
void run_budget(const Target& t) {
  const std::string big = frame("{\"op\":\"ping\"}", std::string(16777216, 'b'));
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&] {
      Answer a = ask(t, big);
      if (a.answered && a.status == 0 && a.payload == "pong") ++good;
    });
  for (std::thread& c : clients) c.join();
  check(good.load() == 20, "20 frames of 16 MiB at once: " + std::to_string(good.load()) + " answered");
}

// Mixed small rows from 8 clients at once.
void run_flood(const Target& t, int total) {
  std::vector<Row> rows = small_rows();
  std::atomic<int> next{0}, wrong{0};
  std::mutex mutex;
  std::string first_wrong;
  auto client = [&] {
    for (int i; (i = next.fetch_add(1)) < total;) {
      const Row& row = rows[static_cast<size_t>(i) % rows.size()];
      if (i % 13 == 12) {  // ask, then leave without reading the answer
        int fd = t.connect();
        if (fd >= 0) {
          harness::send_bytes(fd, row.bytes);
          close(fd);
        }
        continue;
      }
      Answer a = ask(t, row.bytes, row.close_after);
      if (!matches(row, a) && wrong.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        first_wrong = row.name + ": " + describe(a);
      }
    }
  };
  uint64_t start = harness::now_ms();
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) clients.emplace_back(client);
  for (std::thread& c : clients) c.join();
  check(wrong.load() == 0, std::string(t.name()) + ": " + std::to_string(wrong.load()) + " of " +
                               std::to_string(total) + " mixed frames answered wrongly, first: " + first_wrong);
  std::printf("%s: %d mixed hostile frames from 8 clients in %llu ms\n", t.name(), total,
              static_cast<unsigned long long>(harness::now_ms() - start));
}

// Connections that stop sending: closed 30 s after their start, without a
// byte of answer, whatever part of a frame they sent (a drip of a byte every
// 5 s is no progress either).
class Stalls {
 public:
  void open(const Target& t) {
    const std::string partial[] = {"", "TM01" + std::string(1, '\0'), "TM01" + u32(100) + "{\"op\"",
                                   "TM01" + u32(2) + "{}" + u32(1000) + std::string(100, 'x')};
    for (int i = 0; i < 8; ++i) {
      int fd = t.connect();
      if (fd < 0) {
        check(false, std::string(t.name()) + ": cannot open a stalled connection");
        continue;
      }
      harness::send_bytes(fd, partial[i % 4]);
      stalled_.push_back({fd, harness::now_ms(), 0, false, t.name()});
    }
    int fd = t.connect();
    if (fd >= 0) stalled_.push_back({fd, harness::now_ms(), 0, true, t.name()});
  }

  // Drips and watches until every connection is closed (or 60 s have
  // passed); runs beside the other checks. The upper bound is loose: on a
  // loaded machine the close comes late, but it must come.
  void watch() {
    uint64_t deadline = harness::now_ms() + 60000;
    const std::string drip = frame("{}", repeat("a", 1000));
    size_t dripped = 0;
    uint64_t next_drip = 0;
    size_t open = stalled_.size();
    while (open > 0 && harness::now_ms() < deadline) {
      uint64_t now = harness::now_ms();
      if (now >= next_drip) {
        for (Stalled& s : stalled_)
          if (s.drips && !s.closed) send(s.fd, drip.data() + dripped % drip.size(), 1, MSG_NOSIGNAL);
        ++dripped;
        next_drip = now + 5000;
      }
      for (Stalled& s : stalled_) {
        if (s.closed) continue;
        char sink[64];
        ssize_t got = recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got > 0) s.bytes += static_cast<size_t>(got);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          s.closed = harness::now_ms();
          --open;
        }
      }
      harness::pause_ms(50);
    }
    uint64_t first = UINT64_MAX, last = 0;
    for (Stalled& s : stalled_) {
      uint64_t took = s.closed ? s.closed - s.opened : 0;
      check(s.closed != 0 && took >= 29500 && took <= 45000 && s.bytes == 0,
            std::string(s.transport) + ": a stalled connection" + (s.drips ? " (dripping)" : "") + " closed after " +
                std::to_string(took) + " ms with " + std::to_string(s.bytes) + " bytes of answer");
      if (s.closed) {
        first = std::min(first, took);
        last = std::max(last, took);
      }
      close(s.fd);
    }
    std::printf("%zu stalled connections closed %.2f s to %.2f s after their start, without an answer\n",
                stalled_.size(), first / 1000.0, last / 1000.0);
  }

 private:
  struct Stalled {
    int fd;
    uint64_t opened;
    uint64_t closed;
    bool drips;
    const char* transport;
    size_t bytes = 0;
  };
  std::vector<Stalled> stalled_;
};

// Ordinary renders, one after another, for as long as the other checks run.
class Bystander {
 public:
  explicit Bystander(const Target& t) : thread_([this, t] { run(t); }) {}
  ~Bystander() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    running_ = false;
    thread_.join();
    check(wrong_ == 0 && count_ > 0, std::string("ordinary renders meanwhile: ") + std::to_string(wrong_) + " of " +
                                         std::to_string(count_) + " wrong");
    // A bystander queued behind a large render would wait about as long as
    // that render took; one that is answered alongside waits far less.
    const double floor = kSanitized ? 30000 : 5000;
    const double bound = std::max(floor, g_slowest_large_ms.load() / 2.0);
    check(worst_ms_ < bound, "ordinary renders answered within " + std::to_string(static_cast<int>(bound)) +
                                 " ms meanwhile, worst " + std::to_string(worst_ms_) + " ms");
    std::printf("ordinary renders meanwhile: %d, slowest %.0f ms (bound %.0f ms)\n", count_, worst_ms_, bound);
  }

 private:
  void run(const Target& t) {
    const std::string request = frame("{\"links\":{\"Home\":\"/h.html\"}}", ":: Title\nSee {link:Home}.\n");
    const std::string expected =
        "<h2 id=\"title\">Title</h2>\n<p>See <a href=\"/h.html\" class=\"tm-internal\">Home</a>.</p>";
    while (running_) {
      uint64_t start = harness::now_ms();
      Answer a = ask(t, request, false, 30000);
      worst_ms_ = std::max(worst_ms_, static_cast<double>(harness::now_ms() - start));
      ++count_;
      if (!a.answered || a.status != 0 || a.payload.compare(0, 10, expected.substr(0, 10)) != 0) ++wrong_;
      harness::pause_ms(20);
    }
  }

  std::atomic<bool> running_{true};
  int count_ = 0;
  int wrong_ = 0;
  double worst_ms_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[2], "hostile") != 0) {
    std::fprintf(stderr, "usage: daemon_probe <tovelmark> hostile\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string program = fs::absolute(argv[1]).string();
  char tmpl[] = "/tmp/tovelmark-daemon-probe-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) return 1;
  std::string dir = made;
  {
    Target tcp, local;
    tcp.port = harness::free_port();
    local.path = dir + "/d.sock";
    Daemon on_tcp(program, dir, "tcp", {"--port", std::to_string(tcp.port)});
    Daemon on_socket(program, dir, "unix", {"--socket", local.path});
    if (!on_tcp.ready() || !on_socket.ready()) return 1;

    // Idle figures after a few requests, so every worker has run once.
    for (int i = 0; i < 8; ++i) ask(tcp, frame("{}", "warm {b}up{/b}"));
    size_t idle_files = harness::settled_open_files(on_tcp.pid());
    size_t idle_threads = harness::thread_count(on_tcp.pid());
    long idle_kb = harness::resident_kb(on_tcp.pid());

    Stalls stalls;
    stalls.open(tcp);
    stalls.open(local);
    std::thread watcher([&stalls] { stalls.watch(); });
    {
      Bystander bystander(tcp);
      run_rows(tcp, small_rows());
      run_rows(local, small_rows());
      run_large(tcp);
      run_budget(tcp);
      run_flood(tcp, 4000);
      run_flood(local, 1000);
    }
    watcher.join();

    size_t files = harness::settled_open_files(on_tcp.pid());
    check(files == idle_files,
          "open files afterwards: " + std::to_string(files) + ", idle: " + std::to_string(idle_files));
    check(harness::thread_count(on_tcp.pid()) == idle_threads,
          "threads afterwards: " + std::to_string(harness::thread_count(on_tcp.pid())) +
              ", idle: " + std::to_string(idle_threads));
    long kb = harness::resident_kb(on_tcp.pid());
    // Generous: a leaked 16 MiB frame, or memory never given back after the
    // large renders (hundreds of MiB at their peak), would show.
    check(kSanitized || (kb >= 0 && kb <= idle_kb + 32768),
          "resident memory afterwards: " + std::to_string(kb) + " KiB, idle: " + std::to_string(idle_kb) + " KiB");
    Answer a = ask(tcp, frame("{\"op\":\"ping\"}"));
    check(on_tcp.running() && a.answered && a.payload == "pong", "the daemon answers afterwards");
    std::printf("afterwards: open files %zu (idle %zu), threads %zu (idle %zu), resident %ld KiB (idle %ld KiB)\n",
                files, idle_files, harness::thread_count(on_tcp.pid()), idle_threads, kb, idle_kb);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("%d passed, %d failed\n", g_passed.load(), g_failed.load());
  return g_failed.load() ? 1 : 0;
}
