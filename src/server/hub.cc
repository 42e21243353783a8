// The connection hub: one thread waits on every socket that has not yet
// delivered a whole head, the workers only answer. A browser's speculative
// connection that sends nothing, or a peer that drips a byte every few
// seconds, costs a slot in a poll set instead of a worker, and its head has
// one deadline from the accept on.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "server/server_internal.h"

namespace tovelmark {

namespace {

// More connections than this wait in the system's queue until some close.
constexpr size_t kMaxConnections = 1000;
// Unread input after the answer (a body, the rest of an oversized head) is
// drained this long before the close, so the peer reads the answer instead of
// a reset.
constexpr int kLingerMs = 2000;
constexpr int kIdleWaitMs = 500;
constexpr int kBackOffMs = 100;
constexpr size_t kDrainBlock = 16384;

struct Connection {
  Socket socket;
  char* data;  // allocated at the first byte
  size_t length;
  size_t scan_from;
  uint64_t deadline;
  bool lingering;
};

struct Job {
  Socket socket;
  char* data;
  size_t length;
};

struct Hub {
  const HubOptions* options;
  std::atomic<int> roles{0};
  std::atomic<int> workers_running{0};
  std::atomic<size_t> open{0};
  Socket wake[2] = {kNoSocket, kNoSocket};

  std::mutex mutex;
  std::condition_variable job_ready;
  std::deque<Job> jobs;
  std::vector<Socket> returned;  // answered connections to drain and close
  bool closing = false;
};

void wake_poller(Hub* hub) {
  char byte = 1;
  send_all(hub->wake[1], &byte, 1);  // a full pipe already wakes it
}

void close_connection(Hub* hub, Socket s) {
  close_socket(s);
  size_t before = hub->open.fetch_sub(1);
  // At the limit the poller stopped accepting; tell it there is room again.
  if (before == kMaxConnections) wake_poller(hub);
}

void release(Hub* hub, Connection& c) {
  std::free(c.data);
  c.data = nullptr;
  close_connection(hub, c.socket);
}

// Reads what has arrived; true when the connection is finished with (closed
// or handed to a worker) and leaves the poll set.
bool read_connection(Hub* hub, Connection& c) {
  const HubOptions& o = *hub->options;
  if (c.lingering) {
    char sink[kDrainBlock];
    for (;;) {
      long got = recv_some(c.socket, sink, sizeof sink);
      if (got == kRecvWouldBlock) return false;
      if (got <= 0) {
        release(hub, c);
        return true;
      }
    }
  }
  if (!c.data) c.data = static_cast<char*>(heap_alloc(o.buffer_size));
  for (;;) {
    long got = recv_some(c.socket, c.data + c.length, o.buffer_size - 1 - c.length);
    if (got == kRecvWouldBlock) return false;
    // A peer that closes or fails before its head is complete gets nothing.
    if (got <= 0) {
      release(hub, c);
      return true;
    }
    c.length += static_cast<size_t>(got);
    c.data[c.length] = '\0';
    if (o.head_complete(c.data, c.length, &c.scan_from)) {
      {
        std::lock_guard<std::mutex> lock(hub->mutex);
        hub->jobs.push_back(Job{c.socket, c.data, c.length});
      }
      hub->job_ready.notify_one();
      c.data = nullptr;
      return true;
    }
  }
}

// Answers one complete head, then closes the connection, or hands it back to
// the poller to drain what the peer still sends.
void answer_job(Hub* hub, const Job& job) {
  const HubOptions& o = *hub->options;
  set_blocking_mode(job.socket, 0);
  set_io_timeouts(job.socket, o.io_timeout_ms);
  set_no_delay(job.socket);
  o.answer(job.socket, job.data, job.length, o.user);
  std::free(job.data);
  if (!input_pending(job.socket)) {
    close_connection(hub, job.socket);
    return;
  }
  shutdown_send(job.socket);
  set_blocking_mode(job.socket, 1);
  bool handed = false;
  {
    std::lock_guard<std::mutex> lock(hub->mutex);
    if (!hub->closing) {
      hub->returned.push_back(job.socket);
      handed = true;
    }
  }
  if (handed)
    wake_poller(hub);
  else
    close_connection(hub, job.socket);
}

void run_poller(Hub* hub) {
  const HubOptions& o = *hub->options;
  std::vector<Connection> connections;
  std::vector<SocketWait> waits;
  // After a failed accept (no descriptors left, say) the listener rests a
  // moment instead of waking the loop again at once.
  uint64_t accept_pause_until = 0;
  while (!o.stop->load()) {
    uint64_t now = tick_ms();
    waits.clear();
    waits.push_back(SocketWait{hub->wake[0], false});
    bool accepting = hub->open.load() < kMaxConnections && now >= accept_pause_until;
    if (accepting) waits.push_back(SocketWait{o.listener, false});
    int timeout = kIdleWaitMs;
    if (accept_pause_until > now) timeout = static_cast<int>(std::min<uint64_t>(timeout, accept_pause_until - now));
    for (const Connection& c : connections) {
      waits.push_back(SocketWait{c.socket, false});
      uint64_t left = c.deadline > now ? c.deadline - now : 0;
      if (left < static_cast<uint64_t>(timeout)) timeout = static_cast<int>(left);
    }
    int ready = wait_readable(waits.data(), waits.size(), timeout);
    if (ready < 0) sleep_ms(kBackOffMs);
    now = tick_ms();
    size_t first = accepting ? 2 : 1;

    // Readable connections first: the indices in `waits` still match.
    if (ready > 0) {
      size_t kept = 0;
      for (size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        bool done = waits[first + i].readable && read_connection(hub, c);
        if (!done) connections[kept++] = c;
      }
      connections.resize(kept);
    }
    // Whatever has not finished its head in time is dropped without a word.
    auto expired = [&](Connection& c) {
      if (c.deadline > now) return false;
      release(hub, c);
      return true;
    };
    connections.erase(std::remove_if(connections.begin(), connections.end(), expired), connections.end());

    if (ready > 0 && waits[0].readable) {
      char sink[256];
      while (recv_some(hub->wake[0], sink, sizeof sink) > 0) {
      }
      std::vector<Socket> returned;
      {
        std::lock_guard<std::mutex> lock(hub->mutex);
        returned.swap(hub->returned);
      }
      for (Socket s : returned) connections.push_back(Connection{s, nullptr, 0, 0, now + kLingerMs, true});
    }
    if (ready > 0 && accepting && waits[1].readable) {
      for (bool first_accept = true; hub->open.load() < kMaxConnections; first_accept = false) {
        Socket s = accept_connection(o.listener);
        if (s == kNoSocket) {
          if (first_accept) accept_pause_until = now + kBackOffMs;
          break;
        }
        hub->open.fetch_add(1);
        set_blocking_mode(s, 1);
        Connection c{s, nullptr, 0, 0, now + static_cast<uint64_t>(o.head_deadline_ms), false};
        // The request usually follows the handshake at once.
        if (!read_connection(hub, c)) connections.push_back(c);
      }
    }
    // Without a single worker (the system refused every thread) the poller
    // answers by itself rather than leaving the heads unanswered.
    while (hub->workers_running.load() == 0) {
      Job job;
      {
        std::lock_guard<std::mutex> lock(hub->mutex);
        if (hub->jobs.empty()) break;
        job = hub->jobs.front();
        hub->jobs.pop_front();
      }
      answer_job(hub, job);
    }
  }

  for (Connection& c : connections) release(hub, c);
  std::deque<Job> left;
  std::vector<Socket> returned;
  {
    std::lock_guard<std::mutex> lock(hub->mutex);
    hub->closing = true;
    left.swap(hub->jobs);
    returned.swap(hub->returned);
  }
  hub->job_ready.notify_all();
  // Heads that no worker took are not answered any more.
  for (Job& job : left) {
    std::free(job.data);
    close_connection(hub, job.socket);
  }
  for (Socket s : returned) close_connection(hub, s);
}

void run_worker(Hub* hub) {
  hub->workers_running.fetch_add(1);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(hub->mutex);
      hub->job_ready.wait(lock, [hub] { return !hub->jobs.empty() || hub->closing; });
      if (hub->jobs.empty()) break;
      job = hub->jobs.front();
      hub->jobs.pop_front();
    }
    answer_job(hub, job);
  }
  hub->workers_running.fetch_sub(1);
}

void hub_thread(void* argument) {
  Hub* hub = static_cast<Hub*>(argument);
  // The first thread in waits on the sockets; every other one answers.
  if (hub->roles.fetch_add(1) == 0)
    run_poller(hub);
  else
    run_worker(hub);
}

}  // namespace

int run_connection_hub(const HubOptions& options) {
  Hub hub;
  hub.options = &options;
  if (socket_pair(hub.wake) != 0) return -1;
  int workers = options.workers > 0 ? options.workers : 1;
  run_worker_pool(workers + 1, hub_thread, &hub);
  close_socket(hub.wake[0]);
  close_socket(hub.wake[1]);
  return 0;
}

}  // namespace tovelmark
