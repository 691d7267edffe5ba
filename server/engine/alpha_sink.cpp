#include "server/engine/alpha_sink.h"

#include "common/deployment_settings.h"
#include "common/loggers.h"
#include "common/utilities.h"
#include "server/engine/anon_aws_authenticator.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <stdexcept>
#include <thread>

struct AlphaRing {
  AlphaRing(uint64_t limit, std::chrono::milliseconds pause, const std::shared_ptr<AnonAwsAuthenticator>& auth)
      : line_limit(limit), interval(pause), authenticator(auth) {}

  const uint64_t line_limit;
  const std::chrono::milliseconds interval;
  // Weak: the authenticator's own logger carries this sink, so a shared handle
  // would keep both alive for ever and its worker thread running into exit.
  // An upload holds a shared handle only while it runs.
  const std::weak_ptr<AnonAwsAuthenticator> authenticator;

  bool dropped = false;  // under the uploads' mutex: the sink is gone, no round waits

  std::mutex mutex;  // the ring mutex: everything below
  std::deque<std::string> lines;
  bool in_flight = false;  // an upload thread runs (sending, or waiting out the interval)
  bool pending = false;    // an error came while it ran: it sends the buffer once more
  bool started = false;    // last_start holds a time
  std::chrono::steady_clock::time_point last_start;
};

namespace {

std::atomic<bool> alpha_enabled{false};

struct UploadThread {
  const AlphaRing* ring = nullptr;  // whose uploads it sends
  std::thread thread;
  bool ended = false;  // its loop is over: joining it waits only for the thread's exit
};

struct Uploads {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t done = 0;       // uploads ended
  uint64_t sending = 0;    // uploads in flight
  uint64_t most_sending = 0;
  uint64_t threads = 0;    // upload threads still in their loop
  bool closing = false;    // end_alpha_uploads was called
  // Every upload thread not joined yet. Each is joined, never detached: the
  // exit of a thread that used OpenSSL runs its per-thread cleanup, which only
  // a join orders before the library's global cleanup.
  std::list<UploadThread> started;
};

// Never destroyed: upload threads past the exit bound still run when the process ends.
Uploads& uploads() {
  static auto* state = new Uploads;
  return *state;
}

// The threads whose loop is over (of one ring, or of all), taken out of the
// list; u.mutex is held.
std::list<UploadThread> take_ended(Uploads& u, const AlphaRing* of = nullptr) {
  std::list<UploadThread> ended;
  for (auto it = u.started.begin(); it != u.started.end();) {
    const auto next = std::next(it);
    if (it->ended && (!of || it->ring == of)) ended.splice(ended.end(), u.started, it);
    it = next;
  }
  return ended;
}

// Whether a thread of `ring` other than the calling one is still in its loop; u.mutex is held.
bool runs_for(const Uploads& u, const AlphaRing* ring) {
  for (const auto& t : u.started) {
    if (t.ring == ring && !t.ended && t.thread.get_id() != std::this_thread::get_id()) return true;
  }
  return false;
}

void join_all(std::list<UploadThread>& ended) {
  for (auto& t : ended) t.thread.join();
}

// Counts one upload as in flight from here to every way out of upload_logs.
class Sending {
 public:
  Sending() {
    auto& u = uploads();
    std::lock_guard lock(u.mutex);
    u.most_sending = std::max(u.most_sending, ++u.sending);
  }
  ~Sending() {
    auto& u = uploads();
    {
      std::lock_guard lock(u.mutex);
      --u.sending;
      ++u.done;
    }
    u.changed.notify_all();
  }
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;
};

// The ring mutex is held.
std::shared_ptr<std::stringstream> take_lines(AlphaRing& ring) {
  auto text = std::make_shared<std::stringstream>();
  for (auto& line : ring.lines) *text << line;
  ring.lines.clear();
  ring.last_start = std::chrono::steady_clock::now();
  ring.started = true;
  return text;
}

// One sink's upload thread: sends `text` (when given), then, while errors
// arrived in the meantime, waits out the interval and sends what the buffer
// holds by then.
void upload_loop(std::shared_ptr<AlphaRing> ring, std::shared_ptr<std::stringstream> text,
                 std::list<UploadThread>::iterator self) {
  auto& u = uploads();
  for (;;) {
    if (text) alpha_sink_mt::upload_logs(std::move(text), ring->authenticator.lock());
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard lock(ring->mutex);
      if (!ring->pending) {
        ring->in_flight = false;
        break;
      }
      due = ring->last_start + ring->interval;
    }
    bool closing = false;
    {
      std::unique_lock lock(u.mutex);
      closing = u.changed.wait_until(lock, due, [&] { return u.closing || ring->dropped; });
    }
    std::lock_guard lock(ring->mutex);
    ring->pending = false;
    if (closing) {
      ring->in_flight = false;
      break;
    }
    text = take_lines(*ring);
  }
  {
    std::lock_guard lock(u.mutex);
    --u.threads;
    self->ended = true;
  }
  u.changed.notify_all();
}

// The ring mutex is held: an upload starts now, after the interval, or, while
// one runs, with its next round.
void request_upload(const std::shared_ptr<AlphaRing>& ring) {
  if (ring->in_flight) {
    ring->pending = true;
    return;
  }
  auto& u = uploads();
  std::list<UploadThread> ended;
  {
    std::lock_guard lock(u.mutex);
    if (u.closing) {
      ring->lines.clear();
      return;
    }
    ended = take_ended(u);
    std::shared_ptr<std::stringstream> text;
    if (!ring->started || std::chrono::steady_clock::now() - ring->last_start >= ring->interval) {
      text = take_lines(*ring);
    } else {
      ring->pending = true;
    }
    // Made under the lock, so the thread's own entry is complete before it can end.
    const auto slot = u.started.emplace(u.started.end());
    slot->ring = ring.get();
    try {
      slot->thread = std::thread(upload_loop, ring, std::move(text), slot);
      ring->in_flight = true;
      ++u.threads;
    } catch (const std::system_error&) {
      // No thread to be had: these lines are dropped, a later error tries again.
      u.started.erase(slot);
      ring->pending = false;
    }
  }
  // Each has left its loop: the join only waits for the thread's exit.
  join_all(ended);
}

}  // namespace

template <typename Mutex>
alpha_sink<Mutex>::alpha_sink(uint64_t limit, const std::shared_ptr<AnonAwsAuthenticator>& auth,
                              std::chrono::milliseconds min_interval)
    : ring(std::make_shared<AlphaRing>(limit, min_interval, auth)) {}

// Its waiting round is dropped, the upload under way finishes, and its
// threads are joined.
template <typename Mutex>
alpha_sink<Mutex>::~alpha_sink() {
  auto& u = uploads();
  std::list<UploadThread> own;
  {
    std::unique_lock lock(u.mutex);
    ring->dropped = true;
    u.changed.notify_all();
    u.changed.wait(lock, [&] { return !runs_for(u, ring.get()); });
    own = take_ended(u, ring.get());
  }
  join_all(own);
}

template <typename Mutex>
void alpha_sink<Mutex>::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  this->formatter_->format(msg, formatted);
  std::lock_guard lock(ring->mutex);
  ring->lines.emplace_back(formatted.data(), formatted.size());
  if (ring->lines.size() > ring->line_limit) ring->lines.pop_front();
  if (msg.level == spdlog::level::err || msg.level == spdlog::level::critical) request_upload(ring);
}

template <typename Mutex>
void alpha_sink<Mutex>::flush_() {
  std::lock_guard lock(ring->mutex);
  request_upload(ring);
}

template <typename Mutex>
void alpha_sink<Mutex>::upload_logs(std::shared_ptr<std::stringstream> text,
                                    std::shared_ptr<AnonAwsAuthenticator> handle) {
  Sending sending;
  // Released before the upload counts as ended, so a waiter that then drops its
  // own handle leaves no authenticator to this thread.
  std::shared_ptr<AnonAwsAuthenticator> auth = std::move(handle);
  if (!auth || auth->get_state() != LOGGED_IN) return;
  auto s3 = auth->get_s3_client();
  if (!s3 || !auth->deployment() || auth->deployment()->log_bucket.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (!gmtime_r(&now, &utc)) {
    spdlog::critical("failed to get UTC time, can't flush logs to server");
    return;
  }
  // The outcome is not examined: a failed upload is neither retried nor reported.
  (void)s3->put_object(
      {auth->deployment()->log_bucket, alpha_log_key(utc, generate_uuid()), text->str(), kAlphaLogContentType, {}});
}

template class alpha_sink<std::mutex>;

std::string alpha_log_key(const std::tm& utc, const std::string& uuid) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
  return fmt::format("logs/{}/{}/{}-{}.txt", kAlphaLogProduct, kAlphaLogVersion, stamp, uuid);
}

void enable_alpha_logging(std::shared_ptr<AnonAwsAuthenticator> authenticator) {
  auto sink = std::make_shared<alpha_sink_mt>(100, authenticator);
  sink->set_level(spdlog::level::debug);
  {
    std::lock_guard lock(logger_names_mutex);
    for (const auto& name : logger_names) {
      if (!spdlog::get(name)) throw std::runtime_error(fmt::format("Logger {} not found", name));
    }
  }
  add_shared_sink(sink);
  alpha_enabled = true;
}

bool alpha_logs_enabled() { return alpha_enabled; }

bool end_alpha_uploads(std::chrono::milliseconds limit) {
  auto& u = uploads();
  std::list<UploadThread> ended;
  {
    std::unique_lock lock(u.mutex);
    u.closing = true;
    u.changed.notify_all();
    if (!u.changed.wait_for(lock, limit, [&u] { return u.threads == 0; })) return false;
    ended = std::move(u.started);
    u.started.clear();
  }
  join_all(ended);
  return true;
}

uint64_t alpha_uploads_finished() {
  auto& u = uploads();
  std::lock_guard lock(u.mutex);
  return u.done;
}

bool wait_for_alpha_uploads(uint64_t target, std::chrono::milliseconds limit) {
  auto& u = uploads();
  std::unique_lock lock(u.mutex);
  return u.changed.wait_for(lock, limit, [&] { return u.done >= target; });
}

uint64_t alpha_uploads_most_in_flight() {
  auto& u = uploads();
  std::lock_guard lock(u.mutex);
  return u.most_sending;
}
