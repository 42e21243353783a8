// The connection hub: one thread waits on every socket that has not yet
// delivered a whole message, the workers only answer. A browser's speculative
// connection that sends nothing, or a peer that drips a byte every few
// seconds, costs a slot in a poll set instead of a worker, and its message
// has a deadline from the accept on.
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
// A message buffer starts this large (or as large as the message can be) and
// doubles as bytes arrive, so a size announced but never sent costs nothing.
constexpr size_t kFirstBlock = 16384;
// At most this much is read from one connection before the others get their
// turn (and deadlines are looked at): a peer that sends as fast as we read
// would otherwise hold the loop for its whole message.
constexpr size_t kReadSlice = size_t{512} << 10;

struct Connection {
  Socket socket;
  char* data;  // allocated at the first read
  size_t capacity;
  size_t length;
  HubScan scan;
  uint64_t deadline;
  size_t mark;      // the length when the deadline last started
  size_t reserved;  // room held against the memory budget
  bool lingering;
  bool favoured;  // allowed beyond the budget, so that waiting ends
};

struct Job {
  Socket socket;
  char* data;
  size_t length;
  size_t reserved;
  bool favoured;
};

struct Hub {
  const HubOptions* options;
  std::atomic<int> roles{0};
  std::atomic<int> workers_running{0};
  std::atomic<size_t> open{0};
  // Room held by messages handed to the workers; whether a favoured
  // connection exists; how many connections wait for room.
  std::atomic<size_t> job_room{0};
  std::atomic<bool> favoured{false};
  std::atomic<size_t> waiting{0};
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

// Answers one complete message, then closes the connection, or hands it back
// to the poller to drain what the peer still sends.
void answer_job(Hub* hub, const Job& job) {
  const HubOptions& o = *hub->options;
  set_blocking_mode(job.socket, 0);
  set_io_timeouts(job.socket, o.io_timeout_ms);
  set_no_delay(job.socket);
  o.answer(job.socket, job.data, job.length, o.user);
  std::free(job.data);
  if (o.trim_after > 0 && job.length >= o.trim_after) heap_return_free_memory();
  if (job.reserved > 0) {
    hub->job_room.fetch_sub(job.reserved);
    if (job.favoured) hub->favoured.store(false);
    if (hub->waiting.load() > 0) wake_poller(hub);
  }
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

class Poller {
 public:
  explicit Poller(Hub* hub) : hub_(hub), o_(*hub->options) {}
  void run();

 private:
  enum Read { READ_ON, READ_DONE, READ_WAIT };

  Read read(Connection& c);
  bool grant(Connection& c, size_t size);
  void release(Connection& c);
  void hand_over(Connection& c);
  void park(Connection& c);
  void take(Connection& c, uint64_t now);
  void retry_waiting(uint64_t now);
  void accept_all(uint64_t now, uint64_t* pause_until);
  void shut_down();

  Hub* hub_;
  const HubOptions& o_;
  std::vector<Connection> active_;
  std::deque<Connection> waiting_;
  size_t active_room_ = 0;
  size_t waiting_room_ = 0;
};

// Reads what has arrived on an active connection: READ_ON while it goes on,
// READ_DONE when it was closed or handed to a worker, READ_WAIT when its
// buffer must grow and the budget has no room for that now.
Poller::Read Poller::read(Connection& c) {
  size_t taken = 0;
  if (c.lingering) {
    char sink[kDrainBlock];
    while (taken < kReadSlice) {
      long got = recv_some(c.socket, sink, sizeof sink);
      if (got == kRecvWouldBlock) return READ_ON;
      if (got <= 0) {
        release(c);
        return READ_DONE;
      }
      taken += static_cast<size_t>(got);
    }
    return READ_ON;
  }
  for (;;) {
    // A reader that asks for nothing more without deciding is done with it.
    if (c.length >= c.scan.want) {
      release(c);
      return READ_DONE;
    }
    // One byte always stays free for the NUL after the message.
    if (c.length + 1 >= c.capacity) {
      size_t grown = std::min(std::max(c.capacity * 2, kFirstBlock), std::max(c.scan.want + 1, kFirstBlock));
      if (!grant(c, grown)) return READ_WAIT;
      c.data = static_cast<char*>(heap_realloc(c.data, grown));
      c.capacity = grown;
    }
    size_t room = std::min(c.scan.want, c.capacity - 1) - c.length;
    long got = recv_some(c.socket, c.data + c.length, room);
    if (got == kRecvWouldBlock) return READ_ON;
    // A peer that closes or fails before its message is complete gets nothing.
    if (got <= 0) {
      release(c);
      return READ_DONE;
    }
    c.length += static_cast<size_t>(got);
    c.data[c.length] = '\0';
    if (o_.progress_bytes > 0 && c.length - c.mark >= o_.progress_bytes) {
      c.mark = c.length;
      c.deadline = tick_ms() + static_cast<uint64_t>(o_.deadline_ms);
    }
    if (o_.examine(c.data, c.length, &c.scan)) {
      hand_over(c);
      return READ_DONE;
    }
    taken += static_cast<size_t>(got);
    if (taken >= kReadSlice) return READ_ON;
  }
}

// Room for `size` bytes of buffer for an active connection.
bool Poller::grant(Connection& c, size_t size) {
  size_t extra = size > c.reserved ? size - c.reserved : 0;
  size_t jobs = hub_->job_room.load();
  // A first block never waits: small messages pass while large ones queue
  // (the connection limit bounds what first blocks hold together).
  bool fits = o_.memory_budget == 0 || c.favoured || size <= kFirstBlock ||
              active_room_ + waiting_room_ + jobs + extra <= o_.memory_budget;
  // When nothing but waiting connections holds the room, nothing would ever
  // give it back: this one may go beyond the budget until it is answered.
  if (!fits && !hub_->favoured.load() && active_room_ == c.reserved && jobs == 0) {
    c.favoured = true;
    hub_->favoured.store(true);
    fits = true;
  }
  if (!fits) return false;
  c.reserved += extra;
  active_room_ += extra;
  return true;
}

void Poller::release(Connection& c) {
  std::free(c.data);
  c.data = nullptr;
  active_room_ -= c.reserved;
  c.reserved = 0;
  if (c.favoured) hub_->favoured.store(false);
  close_connection(hub_, c.socket);
}

void Poller::hand_over(Connection& c) {
  active_room_ -= c.reserved;
  hub_->job_room.fetch_add(c.reserved);
  {
    std::lock_guard<std::mutex> lock(hub_->mutex);
    hub_->jobs.push_back(Job{c.socket, c.data, c.length, c.reserved, c.favoured});
  }
  hub_->job_ready.notify_one();
  c.data = nullptr;
}

// An active connection stops being read until there is room for it.
void Poller::park(Connection& c) {
  active_room_ -= c.reserved;
  waiting_room_ += c.reserved;
  waiting_.push_back(c);
  hub_->waiting.fetch_add(1);
}

// A new or resumed connection: read at once (a message usually follows the
// handshake), then keep it, drop it or park it.
void Poller::take(Connection& c, uint64_t now) {
  c.deadline = now + static_cast<uint64_t>(o_.deadline_ms);
  c.mark = c.length;
  Read r = read(c);
  if (r == READ_ON)
    active_.push_back(c);
  else if (r == READ_WAIT)
    park(c);
}

// Waiting connections in the order they began to wait; any that now fits
// goes on, with a fresh deadline (the wait was not its fault).
void Poller::retry_waiting(uint64_t now) {
  for (size_t n = waiting_.size(); n > 0; --n) {
    Connection c = waiting_.front();
    waiting_.pop_front();
    hub_->waiting.fetch_sub(1);
    waiting_room_ -= c.reserved;
    active_room_ += c.reserved;
    take(c, now);
  }
}

void Poller::accept_all(uint64_t now, uint64_t* pause_until) {
  for (bool first_accept = true; hub_->open.load() < kMaxConnections; first_accept = false) {
    Socket s = accept_connection(o_.listener);
    if (s == kNoSocket) {
      // After a failed accept (no descriptors left, say) the listener rests a
      // moment instead of waking the loop again at once.
      if (first_accept) *pause_until = now + kBackOffMs;
      return;
    }
    hub_->open.fetch_add(1);
    set_blocking_mode(s, 1);
    Connection c{};
    c.socket = s;
    c.scan.want = o_.first_want;
    take(c, now);
  }
}

void Poller::run() {
  std::vector<SocketWait> waits;
  uint64_t accept_pause_until = 0;
  while (!o_.stop->load()) {
    uint64_t now = tick_ms();
    waits.clear();
    waits.push_back(SocketWait{hub_->wake[0], false});
    bool accepting = hub_->open.load() < kMaxConnections && now >= accept_pause_until;
    if (accepting) waits.push_back(SocketWait{o_.listener, false});
    int timeout = kIdleWaitMs;
    if (accept_pause_until > now) timeout = static_cast<int>(std::min<uint64_t>(timeout, accept_pause_until - now));
    for (const Connection& c : active_) {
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
      size_t count = active_.size();
      for (size_t i = 0; i < count; ++i) {
        Connection c = active_[i];
        Read r = waits[first + i].readable ? read(c) : READ_ON;
        if (r == READ_ON)
          active_[kept++] = c;
        else if (r == READ_WAIT)
          park(c);
      }
      active_.resize(kept);
    }
    // Whatever has not finished its message in time is dropped without a word.
    auto expired = [&](Connection& c) {
      if (c.deadline > now) return false;
      release(c);
      return true;
    };
    active_.erase(std::remove_if(active_.begin(), active_.end(), expired), active_.end());

    if (ready > 0 && waits[0].readable) {
      char sink[256];
      while (recv_some(hub_->wake[0], sink, sizeof sink) > 0) {
      }
      std::vector<Socket> returned;
      {
        std::lock_guard<std::mutex> lock(hub_->mutex);
        returned.swap(hub_->returned);
      }
      for (Socket s : returned) {
        Connection c{};
        c.socket = s;
        c.deadline = now + kLingerMs;
        c.lingering = true;
        active_.push_back(c);
      }
    }
    if (!waiting_.empty()) retry_waiting(now);
    if (ready > 0 && accepting && waits[1].readable) accept_all(now, &accept_pause_until);

    // Without a single worker (the system refused every thread) the poller
    // answers by itself rather than leaving the messages unanswered.
    while (hub_->workers_running.load() == 0) {
      Job job;
      {
        std::lock_guard<std::mutex> lock(hub_->mutex);
        if (hub_->jobs.empty()) break;
        job = hub_->jobs.front();
        hub_->jobs.pop_front();
      }
      answer_job(hub_, job);
    }
  }
  shut_down();
}

void Poller::shut_down() {
  for (Connection& c : active_) release(c);
  for (Connection& c : waiting_) {
    std::free(c.data);
    close_connection(hub_, c.socket);
  }
  std::deque<Job> left;
  std::vector<Socket> returned;
  {
    std::lock_guard<std::mutex> lock(hub_->mutex);
    hub_->closing = true;
    left.swap(hub_->jobs);
    returned.swap(hub_->returned);
  }
  hub_->job_ready.notify_all();
  // Messages that no worker took are not answered any more.
  for (Job& job : left) {
    std::free(job.data);
    close_connection(hub_, job.socket);
  }
  for (Socket s : returned) close_connection(hub_, s);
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
  if (hub->roles.fetch_add(1) == 0) {
    Poller poller(hub);
    poller.run();
  } else {
    run_worker(hub);
  }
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
