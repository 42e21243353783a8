// What the render daemon saves: the same ~17 KB document rendered (a) by
// starting `tovelmark render` once per document and (b) through a running
// daemon, over TCP and over a Unix socket, one client after another and with
// 8 clients at once. The rounds alternate, so a noisy machine slows every
// side alike; the figures are medians over all rounds.
//
//   daemon_load <path to tovelmark> [rounds, default 5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corpus_gen.h"
#include "support/harness.h"

// Handed to each render process and copied into `env` for the daemons, so both sides are given the
// same environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The monotonic clock does not jump when the system time is set, so the difference of two readings
// is a true duration.
double now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Sorts a copy, so the caller's times keep their order. For an even count it takes the upper of
// the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `p` is a fraction: for 2000 times, 0.99 takes index 1980 of the sorted copy. The cap at size - 1
// keeps p = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p))];
}

// Four bytes, highest first, whatever the machine's own byte order: 2 becomes 00 00 00 02.
std::string u32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// An empty `path` selects TCP on `port`; with a path set, the Unix socket is used and `port` is
// ignored.
struct Target {
  int port = 0;
  std::string path;
  int connect() const { return path.empty() ? harness::connect_local(port, 5000) : harness::connect_unix(path); }
};

// One round trip: connect, frame, render, reply, close. The reply's length
// or -1.
long round_trip(const Target& t, const std::string& frame) {
  int fd = t.connect();
  if (fd < 0) return -1;
  bool ended = false;
  long size = -1;
  if (harness::send_bytes(fd, frame)) {
    std::string reply = harness::read_until_close(fd, 30000, &ended);
    // A reply counts only if `ended` is set and at least 12 bytes came, starting with TM01;
    // otherwise `size` stays -1, as it does when sending fails.
    if (ended && reply.size() >= 12 && reply.compare(0, 4, "TM01") == 0) size = static_cast<long>(reply.size());
  }
  close(fd);
  return size;
}

// `tovelmark render doc -o /dev/null`, start to end, in microseconds.
double process_render(const std::string& program, const std::string& doc) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {program, "render", doc, "-o", "/dev/null"};
  std::vector<char*> argv;
  // `argv` points into the strings of `args`, so these must stay alive and unchanged until the
  // spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Read after the lists are built, so the time covers just the spawn and the wait for the exit.
  double start = now_us();
  pid_t pid = -1;
  int status = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  double took = now_us() - start;
  posix_spawn_file_actions_destroy(&actions);
  // A document with errors exits 1 and is still rendered.
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? took : -1;
}

// Renders per second with `clients` clients asking one after another for
// `seconds`; *bad counts failed round trips.
double throughput(const Target& t, const std::string& frame, int clients, double seconds, int* bad) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  double start = now_us();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      // The flag is read between round trips, so a trip under way when it drops is still finished
      // and counted.
      while (go.load()) {
        if (round_trip(t, frame) > 0)
          ++done;
        else
          ++failed;
      }
    });
  harness::pause_ms(static_cast<int>(seconds * 1000));
  go = false;
  for (std::thread& th : threads) th.join();
  // Taken after the joins, because `done` includes the trips that finish after the pause; dividing
  // by the pause alone would give too high a rate.
  double took = (now_us() - start) / 1e6;
  *bad += static_cast<int>(failed.load());
  return done.load() / took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: daemon_load <tovelmark> [rounds]\n");
    return 2;
  }
  // Without this, writing to a connection the daemon has closed would end the whole program; now
  // the write just fails.
  signal(SIGPIPE, SIG_IGN);
  // posix_spawn does not search PATH, so the argument has to be a path; a bare name is taken from
  // the current directory.
  std::string program = fs::absolute(argv[1]).string();
  // atoi gives 0 for text that is not a number, and max turns that into one round.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  // An array rather than a pointer to a literal, since mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/tovelmark-daemon-load-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) return 1;
  std::string dir = made;
  std::string source = tovelmark::bench_corpus::make_corpus(15 * 1024, 7);
  std::string doc = dir + "/doc.tovel";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // process reads it.
  std::ofstream(doc, std::ios::binary) << source;
  // The request is TM01, the length of the next part, that part (the two bytes {}), the length of
  // the source and the source: 14 bytes come before the source.
  const std::string frame = "TM01" + u32(2) + "{}" + u32(static_cast<uint32_t>(source.size())) + source;

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  Target tcp, local;
  tcp.port = harness::free_port();
  local.path = dir + "/d.sock";
  harness::Background daemons[2] = {
      harness::start_background({program, "daemon", dir, "--port", std::to_string(tcp.port), "--quiet"}, dir, env,
                                dir + "/tcp.out", dir + "/tcp.err"),
      harness::start_background({program, "daemon", dir, "--socket", local.path, "--quiet"}, dir, env,
                                dir + "/unix.out", dir + "/unix.err")};
  // Ready once both answer.
  uint64_t deadline = harness::now_ms() + 20000;
  long reply_size = -1;
  // The socket is tried only when TCP has answered, so the loop ends after a pass in which both
  // replied, and `reply_size` is the length of a TCP reply.
  while ((reply_size = round_trip(tcp, frame)) < 0 || round_trip(local, frame) < 0) {
    if (harness::now_ms() > deadline) {
      std::fprintf(stderr, "the daemons did not start\n");
      for (harness::Background& d : daemons) d.kill_now();
      return 1;
    }
    harness::pause_ms(20);
  }

  std::vector<double> process, over_tcp, over_unix;
  std::vector<double> tcp8, unix8;
  int bad = 0;
  // Both counts are per round: 5 rounds make 2000 round trips for each kind of connection and 300
  // process starts.
  const int kSequential = 400;
  const int kStarts = 60;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < kStarts; ++i) {
      double us = process_render(program, doc);
      if (us < 0) ++bad;
      process.push_back(us);
    }
    // The pairs hold pointers, so the times land in the vectors declared above and not in copies.
    for (auto [target, times] : {std::pair{&tcp, &over_tcp}, std::pair{&local, &over_unix}}) {
      for (int i = 0; i < kSequential; ++i) {
        double start = now_us();
        if (round_trip(*target, frame) < 0) ++bad;
        times->push_back(now_us() - start);
      }
    }
    tcp8.push_back(throughput(tcp, frame, 8, 2.0, &bad));
    unix8.push_back(throughput(local, frame, 8, 2.0, &bad));
  }
  // The daemons are stopped first, as their socket and output files lie in the directory that is
  // removed next.
  for (harness::Background& d : daemons) d.kill_now();
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("document: %zu bytes of source, %ld bytes of reply; %d rounds\n", source.size(), reply_size - 12, rounds);
  std::printf("%-34s %10s %10s %10s\n", "one render", "median", "p90", "p99");
  auto line = [](const char* name, const std::vector<double>& v) {
    std::printf("%-34s %8.0f us %8.0f us %8.0f us\n", name, median(v), percentile(v, 0.9), percentile(v, 0.99));
  };
  line("process start (tovelmark render)", process);
  line("daemon over TCP, one client", over_tcp);
  line("daemon over a Unix socket", over_unix);
  // Medians of 3000 us and 200 us would print 15.0x and 1/15.
  std::printf("process start / Unix socket round trip: %.1fx (the Unix round trip is 1/%.0f of a start)\n",
              median(process) / median(over_unix), median(process) / median(over_unix));
  std::printf("process start / TCP round trip: %.1fx\n", median(process) / median(over_tcp));
  std::printf("8 clients at once: TCP %.0f renders/s, Unix socket %.0f renders/s (medians of %d rounds of 2 s)\n",
              median(tcp8), median(unix8), rounds);
  // A single client waits for each result, so its rate is a million divided by the median in
  // microseconds: 250 us gives 4000/s.
  std::printf("one client after another: process %.0f/s, TCP %.0f/s, Unix %.0f/s\n", 1e6 / median(process),
              1e6 / median(over_tcp), 1e6 / median(over_unix));
  if (bad) std::printf("failed runs or round trips: %d\n", bad);
  // A single failure makes the exit status 1, so a script can tell that not every run behind the
  // figures succeeded.
  return bad ? 1 : 0;
}
