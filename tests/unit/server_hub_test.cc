// The connection hub on a loopback port with a small budget and short
// deadlines, and the daemon's frame reader that it drives: what is read
// before what, large messages that do not fit the budget together, stalled
// and slowly moving peers. The daemon's answers are pinned by daemon.case and
// the daemon probe.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/server_internal.h"
#include "support/harness.h"

namespace tovelmark {
namespace {

std::string u32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string frame(const std::string& header, const std::string& body) {
  return "TM01" + u32(static_cast<uint32_t>(header.size())) + header + u32(static_cast<uint32_t>(body.size())) + body;
}

TEST(DaemonFrame, ReadsEachPartOnlyAfterItsLengthPassed) {
  const std::string whole = frame("{}", "hello");
  struct Row {
    std::string bytes;
    bool decided;
    size_t want;  // when not decided
  } rows[] = {
      {"", false, 8},
      {"TM0", false, 8},
      {"TM01" + u32(2), false, 14},
      {"TM01" + u32(2) + "{}" + u32(5), false, 19},
      {whole.substr(0, 18), false, 19},
      {whole, true, 0},
      // Decided by what has arrived, before the bytes a length announces.
      {"XM01" + u32(2), true, 0},
      {"TM01" + u32(1048576), false, 12 + 1048576},
      {"TM01" + u32(1048577), true, 0},
      {"TM01" + u32(0xffffffffu), true, 0},
      {"TM01" + u32(2) + "{}" + u32(16777216), false, 14 + 16777216},
      {"TM01" + u32(2) + "{}" + u32(16777217), true, 0},
  };
  for (const Row& r : rows) {
    HubScan scan{0, 8};
    bool decided = daemon_frame_examine(r.bytes.data(), r.bytes.size(), &scan);
    EXPECT_EQ(decided, r.decided) << r.bytes.size() << " bytes";
    if (!r.decided) {
      EXPECT_EQ(scan.want, r.want) << r.bytes.size() << " bytes";
    }
  }
}

// A hub answering every frame with "ok <length>", run on its own thread
// until the test ends.
class TestHub {
 public:
  explicit TestHub(HubOptions options) : options_(options) {
    options_.listener = listen_tcp("127.0.0.1", 0, &port_);
    set_blocking_mode(options_.listener, 1);
    options_.examine = daemon_frame_examine;
    options_.first_want = 8;
    options_.answer = [](Socket s, const char*, size_t length, void*) {
      std::string reply = "ok " + std::to_string(length);
      send_all(s, reply.data(), reply.size());
    };
    options_.stop = &stop_;
    thread_ = std::thread([this] { run_connection_hub(options_); });
  }
  ~TestHub() {
    stop_ = 1;
    thread_.join();
    close_socket(options_.listener);
  }
  int port() const { return port_; }

 private:
  HubOptions options_;
  int port_ = 0;
  std::atomic<int> stop_{0};
  std::thread thread_;
};

std::string exchange(int port, const std::string& bytes) {
  bool ended = false;
  return harness::exchange(port, bytes, 20000, &ended);
}

TEST(ConnectionHub, FramesBeyondTheBudgetAreAllAnsweredInTurn) {
  // Eight 40 KiB frames against 16 KiB of room: past its first block each
  // frame must wait until nothing else holds room, then goes beyond the
  // budget alone; the others wait for it to be answered.
  HubOptions options{};
  options.workers = 2;
  options.deadline_ms = 20000;
  options.memory_budget = 16384;
  options.io_timeout_ms = 5000;
  TestHub hub(options);
  const std::string big = frame("{}", std::string(40960, 'x'));
  std::vector<std::string> replies(8);
  std::vector<std::thread> clients;
  for (std::string& reply : replies) clients.emplace_back([&] { reply = exchange(hub.port(), big); });
  for (std::thread& c : clients) c.join();
  for (const std::string& reply : replies) EXPECT_EQ(reply, "ok " + std::to_string(big.size()));
  // Small frames still pass.
  EXPECT_EQ(exchange(hub.port(), frame("{}", "a")), "ok 15");
}

TEST(ConnectionHub, StalledPeersAreClosedMovingOnesAreNot) {
  HubOptions options{};
  options.workers = 1;
  options.deadline_ms = 1500;
  options.progress_bytes = 1000;
  options.io_timeout_ms = 5000;
  TestHub hub(options);

  // A byte every 300 ms is no progress: closed 1.5 s after the accept.
  std::thread dripper([&] {
    int fd = harness::connect_local(hub.port(), 5000);
    ASSERT_GE(fd, 0);
    uint64_t start = harness::now_ms();
    const std::string bytes = frame("{}", std::string(100, 'd'));
    bool closed = false;
    for (size_t i = 0; i < bytes.size() && !closed; ++i) {
      closed = send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1;
      harness::pause_ms(300);
      char sink;
      closed = closed || recv(fd, &sink, 1, MSG_DONTWAIT) == 0;
      if (harness::now_ms() - start > 6000) break;
    }
    uint64_t took = harness::now_ms() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 1400u);
    EXPECT_LE(took, 3500u);
    close(fd);
  });
  // 1000 bytes every 600 ms keep it going for 3 s, well past one deadline.
  int fd = harness::connect_local(hub.port(), 5000);
  ASSERT_GE(fd, 0);
  const std::string moving = frame("{}", std::string(4986, 'm'));
  for (size_t at = 0; at < moving.size(); at += 1000) {
    ASSERT_TRUE(harness::send_bytes(fd, moving.substr(at, 1000)));
    harness::pause_ms(600);
  }
  bool ended = false;
  EXPECT_EQ(harness::read_until_close(fd, 5000, &ended), "ok 5000");
  close(fd);
  dripper.join();
}

}  // namespace
}  // namespace tovelmark
