#include "server/http_server.h"

#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "logger/logger.h"
#include "utils/ascii.h"
#include "utils/waiting.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kListenBacklog = SOMAXCONN;
// Nothing this service serves takes a request body.
constexpr size_t kMaxRequestBody = 64 * 1024;
// A worker with nothing to do for this long ends, so that a burst of probes
// leaves no crowd of idle threads behind.
constexpr auto kWorkerIdle = 10s;
// A worker's job that has waited this long (see Workers) gives its place to
// the next. Answers on loopback and in the same rack mostly come sooner, so
// a probe of such pages keeps its place; one waiting on a page across the
// internet gives it up after a fraction of one round trip.
constexpr auto kLongWait = 2ms;
// How often connections are checked against their header deadline.
constexpr auto kSweepEvery = 100ms;
// Threads that wait on the connections. Handlers that wait run elsewhere;
// these only parse requests and write replies.
constexpr unsigned kMaxIoThreads = 4;
// What the library keeps for each open connection: the request's headers
// are read into it (a request whose headers outgrow about half of it gets
// 431) and the reply's head is written from it. The library's 32 KiB let
// headers reach 16 KiB and cost 128 open connections 4 MB of the 24 MB this
// process held under 128 concurrent probes; 16 KiB keeps headers to about
// 8 KiB, the line limit of common web servers, which Prometheus and
// browsers stay far below.
constexpr size_t kConnectionMemory = 16 * 1024;
// Open connections that count as a burst worth giving memory back after.
constexpr size_t kBurstConnections = 256;

// The system's error text, lower-cased at the start as network errors are
// conventionally written inside a longer message.
std::string SysError(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = utils::ToLowerAscii(text[0]);
  return text;
}

// Binds and listens, or says why not in the words of the operating system.
utils::Result<int> Listen(const std::string& address, const std::string& host,
                          const std::string& port) {
  const std::string prefix = "listen tcp " + address + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string bind_host = host.empty() ? "0.0.0.0" : host;
  int rc = ::getaddrinfo(bind_host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return utils::Error(prefix + "lookup " + host + ": " + gai_strerror(rc));
  std::string err = prefix + "bind: unknown error";
  int listener = -1;
  for (addrinfo* ai = res; ai && listener < 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = prefix + "socket: " + SysError(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = prefix + "bind: " + SysError(errno);
    } else if (::listen(fd, kListenBacklog) != 0) {
      err = prefix + "listen: " + SysError(errno);
    } else {
      listener = fd;
      continue;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (listener < 0) return utils::Error(err);
  return listener;
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

// Gives the memory freed after a burst back to the system. The allocator
// keeps what threads freed in their arenas for reuse; after a thousand
// waiting probes that is a hundred megabytes nobody needs any more.
void ReturnFreedMemory() { ::malloc_trim(0); }

// Threads for the handlers that may wait, made as they are needed and ended
// after a while without work. The state is shared with the threads, which
// are detached: the process never waits for them at exit.
//
// Only so many jobs run at once (`slots`). A job that has been waiting (on
// the network, a timer, another thread: see utils::Waiting) for longer than
// kLongWait no longer counts, nor one that has kept its processor for longer
// than `long_run` (a hostile page that is slow to parse must not hold the
// others back), and one done waiting goes on at once even past the bound.
// Probes on a real network wait tens of milliseconds, so there this bounds
// only how fast they start; where they keep the cores busy (or
// their pages answer within a millisecond) the rest wait their turn in the
// queue, in order, holding no thread, no stack and no share of the
// allocator's per-thread caches. See docs/performance.md for the figures.
//
// They run at the priority of the threads that answer requests. A lower one
// (nice 5) was tried: under 128 concurrent probes that keep both cores busy
// it kept /healthz's median lower (2-4 ms against 4-9 ms) but not its p99
// (30-40 ms either way), and cost the probes' own p99 a third.
struct Workers : std::enable_shared_from_this<Workers> {
  // A worker thread's job as the bound sees it. Its own thread writes it
  // without the lock as the job starts and stops waiting; the watcher (see
  // AwaitJob) moves a long wait or run to kGivenUp under the lock, and the
  // job's thread takes its place back when its wait ends.
  struct Seat {
    enum State : int { kRunning, kWaiting, kGivenUp };
    std::atomic<int> state{kRunning};
    std::atomic<Clock::rep> since{0};  // when the wait, or the run, began
    bool busy = false;  // it has a job; under `mu`
    Workers* workers = nullptr;
  };

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::vector<Seat*> seats;
  size_t threads = 0;
  size_t idle = 0;
  // Threads made that have not yet looked for a job, and threads whose job
  // has handed its reply over (see Finishing): each takes a queued job in a
  // moment, so a job submitted meanwhile needs no new thread.
  size_t starting = 0;
  size_t finishing = 0;
  size_t max = 0;    // jobs taken or queued at once; 0: no bound
  size_t slots = 0;  // jobs counted as running at once; 0: no bound
  Clock::duration long_run = Clock::duration::max();
  size_t taken = 0;  // jobs taken and not done
  size_t running = 0;  // of those, the ones counted as running
  bool watching = false;  // an idle thread looks for long waits

  // Whether this thread's job called Finishing.
  static inline thread_local bool finishing_here = false;

  // Called by a job once its reply is handed over. Its client may ask again
  // before the thread is back at the queue (the reply wakes the thread that
  // sends it, which can take the worker's core): a job submitted meanwhile
  // waits for this thread instead of making one more. Without this and the
  // count of starting threads, 128 clients asking one after another kept
  // about 240 threads where 130 do.
  static void Finishing(Workers& w) {
    std::lock_guard<std::mutex> lock(w.mu);
    ++w.finishing;
    finishing_here = true;
  }

  bool MayStart() const { return !jobs.empty() && (slots == 0 || running < slots); }

  // Queued jobs that may start now.
  size_t Startable() const {
    if (slots == 0) return jobs.size();
    return running >= slots ? 0 : std::min(jobs.size(), slots - running);
  }

  // Sees that a thread will take each job that may start, and that one
  // watches when jobs wait behind the bound: threads that are idle, starting
  // or finishing, or a new one. False when a job that may start has no
  // thread and none can be made. Called with `mu` held.
  bool Dispatch() {
    const size_t startable = Startable();
    const bool unwatched = jobs.size() > startable && !watching;
    if (startable == 0 && !unwatched) return true;
    const size_t takers = idle + starting + finishing;
    const size_t wanted = startable + (unwatched ? 1 : 0);
    if (takers >= wanted && (!unwatched || idle + starting > 0)) {
      if (wanted > 1) {
        wake.notify_all();
      } else {
        wake.notify_one();
      }
      return true;
    }
    if (idle > 0) wake.notify_all();
    try {
      std::thread(Loop, shared_from_this()).detach();
      ++threads;
      ++starting;
      return true;
    } catch (const std::system_error&) {
      // Out of threads: queued jobs wait for one that finishes.
      return startable <= takers;
    }
  }

  // Stops counting the jobs that have waited longer than kLongWait or run
  // longer than `long_run`, and returns when the next of the others will
  // have. Called with `mu` held.
  Clock::time_point GiveUpLongOnes() {
    const auto now = Clock::now();
    auto next = now + kLongWait;
    for (Seat* seat : seats) {
      if (!seat->busy) continue;
      int state = seat->state.load();
      if (state == Seat::kGivenUp) continue;
      const auto began = Clock::time_point(Clock::duration(seat->since.load()));
      const auto limit = state == Seat::kWaiting ? Clock::duration(kLongWait) : long_run;
      const auto elapsed = now - began;
      if (elapsed < limit) {
        if (limit - elapsed < next - now) next = now + (limit - elapsed);
        continue;
      }
      if (seat->state.compare_exchange_strong(state, Seat::kGivenUp)) --running;
    }
    return next;
  }

  static void WaitBegins(void* arg) {
    auto* seat = static_cast<Seat*>(arg);
    seat->since.store(Clock::now().time_since_epoch().count());
    // A seat given up for its long run stays so.
    int expected = Seat::kRunning;
    seat->state.compare_exchange_strong(expected, Seat::kWaiting);
  }

  static void WaitEnds(void* arg) {
    auto* seat = static_cast<Seat*>(arg);
    seat->since.store(Clock::now().time_since_epoch().count());
    if (seat->state.exchange(Seat::kRunning) != Seat::kGivenUp) return;
    std::lock_guard<std::mutex> lock(seat->workers->mu);
    ++seat->workers->running;
  }

  // Waits for a job that may start; false when none came for kWorkerIdle.
  // Meanwhile, while jobs wait behind the bound, one idle thread watches for
  // jobs that have waited long enough to give their place up.
  bool AwaitJob(std::unique_lock<std::mutex>& lock) {
    const auto until = Clock::now() + kWorkerIdle;
    for (;;) {
      if (MayStart()) return true;
      if (!jobs.empty() && !watching) {
        watching = true;
        while (!jobs.empty() && !MayStart()) {
          const auto next = GiveUpLongOnes();
          if (MayStart()) break;
          wake.wait_until(lock, next);
        }
        watching = false;
        Dispatch();  // for the jobs this one does not take
        continue;
      }
      if (wake.wait_until(lock, until) == std::cv_status::timeout && !MayStart() &&
          (jobs.empty() || watching)) {
        return false;
      }
    }
  }

  static void Loop(std::shared_ptr<Workers> w) {
    // Told apart from the library's threads in top, perf and /proc.
    ::pthread_setname_np(::pthread_self(), "vantel-worker");
    Seat seat;
    seat.workers = w.get();
    const utils::WaitHooks hooks{&WaitBegins, &WaitEnds, &seat};
    utils::SetWaitHooks(&hooks);
    std::unique_lock<std::mutex> lock(w->mu);
    w->seats.push_back(&seat);
    --w->starting;
    for (;;) {
      ++w->idle;
      const bool got = w->AwaitJob(lock);
      --w->idle;
      if (!got) break;
      auto job = std::move(w->jobs.front());
      w->jobs.pop_front();
      ++w->taken;
      ++w->running;
      seat.busy = true;
      seat.since.store(Clock::now().time_since_epoch().count());
      seat.state.store(Seat::kRunning);
      w->Dispatch();  // jobs may still wait behind the bound, unwatched
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the next wait
      lock.lock();
      --w->taken;
      if (seat.state.exchange(Seat::kRunning) != Seat::kGivenUp) --w->running;
      seat.busy = false;
      if (finishing_here) {
        --w->finishing;
        finishing_here = false;
      }
    }
    std::erase(w->seats, &seat);
    utils::SetWaitHooks(nullptr);
    if (--w->threads == 0) {
      lock.unlock();
      ReturnFreedMemory();
    }
  }

  // False when the bound on jobs is reached, or no thread can be made for a
  // job that may start: the job is not taken.
  static bool Submit(const std::shared_ptr<Workers>& w, std::function<void()> job) {
    std::lock_guard<std::mutex> lock(w->mu);
    if (w->max != 0 && w->taken + w->jobs.size() >= w->max) return false;
    w->jobs.push_back(std::move(job));
    if (w->Dispatch()) return true;
    w->jobs.pop_back();
    return false;
  }
};

// What the server keeps of one connection, for its header deadline.
struct Connection {
  int fd = -1;
  bool awaiting_headers = true;
  bool cut = false;
  Clock::time_point header_deadline;
};

}  // namespace

// Everything the library's callbacks reach. Workers still running a request
// hold it, so it outlives the HttpServer when a shutdown gave up on them: the
// library must not be stopped while a connection is parked.
class HttpServer::Core {
 public:
  Core(std::string address, const Handler* handler, std::weak_ptr<const void> owner,
       HttpServerOptions options)
      : address_(std::move(address)),
        handler_(handler),
        owner_(std::move(owner)),
        options_(std::move(options)),
        workers_(std::make_shared<Workers>()) {
    workers_->max = options_.max_connections > 0 ? options_.max_connections : 0;
    workers_->slots = options_.max_running > 0
                          ? static_cast<size_t>(options_.max_running)
                          : 2 * std::max(1u, std::thread::hardware_concurrency());
    workers_->long_run = options_.long_run > std::chrono::nanoseconds::zero()
                             ? std::chrono::duration_cast<Clock::duration>(options_.long_run)
                             : Clock::duration::max();
  }

  ~Core() {
    sweeper_ = {};  // requests stop and joins
    if (daemon_) MHD_stop_daemon(daemon_);
    if (listener_ >= 0) ::close(listener_);
  }

  utils::Status ListenAndServe(const std::shared_ptr<Core>& self);
  ShutdownResult Shutdown(Clock::time_point deadline);

  int Active() const {
    std::lock_guard<std::mutex> lock(mu_);
    return active_;
  }
  int Port() const { return port_.load(); }

 private:
  // One request, from its request line to the end of its reply.
  struct Exchange {
    HttpRequest request;
    HttpResponse response;
    Connection* connection = nullptr;
    bool started = false;   // the headers were complete and the request counted
    bool waiting = false;   // parked while a worker runs the handler
    bool queued = false;    // the reply was handed to the library
    size_t body = 0;
    std::atomic<bool> answered{false};
  };

  static void* OnRequestLine(void* cls, const char* uri, MHD_Connection* c);
  static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char* version, const char* upload, size_t* upload_size,
                              void** req_cls);
  static void OnCompleted(void* cls, MHD_Connection* c, void** req_cls,
                          MHD_RequestTerminationCode code);
  static void OnConnection(void* cls, MHD_Connection* c, void** socket_context,
                           MHD_ConnectionNotificationCode code);
  static void OnLibraryLog(void* cls, const char* fmt, va_list ap);

  MHD_Result Answer(MHD_Connection* c, Exchange& ex, const char* upload, size_t* upload_size);
  MHD_Result Queue(MHD_Connection* c, Exchange& ex);
  void Run(Exchange& ex);
  void Sweep(std::stop_token stop);
  void StopListening();
  static Connection* ConnectionOf(MHD_Connection* c);
  static Exchange* ExchangeOf(void** req_cls);

  const std::string address_;
  const Handler* handler_;
  const std::weak_ptr<const void> owner_;
  const HttpServerOptions options_;
  std::shared_ptr<Workers> workers_;
  std::weak_ptr<Core> self_;

  MHD_Daemon* daemon_ = nullptr;
  int listener_ = -1;  // handed back by the library at shutdown
  std::atomic<int> port_{-1};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  int active_ = 0;
  bool stopping_ = false;
  std::atomic<bool> closing_replies_{false};

  std::mutex connections_mu_;
  std::unordered_set<Connection*> connections_;
  std::jthread sweeper_;  // last: stops before what it reads
};

bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  }
  *host = h;
  *port = address.substr(colon + 1);
  return true;
}

utils::Status HttpServer::Core::ListenAndServe(const std::shared_ptr<Core>& self) {
  self_ = self;
  std::string host, port;
  if (!SplitHostPort(address_, &host, &port)) {
    return utils::Error("listen tcp: address " + address_ + ": missing port in address");
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
    return utils::Error("listen tcp: address " + address_ + ": invalid port");
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return {};
  }
  auto listener = Listen(address_, host, port);
  if (!listener) return listener.Error();
  port_ = BoundPort(*listener);

  const unsigned io_threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxIoThreads);
  // Open connections cost a descriptor and a little memory, no thread: half
  // the descriptors are theirs, the rest stay for the pages read. Past it a
  // new connection waits in the backlog.
  rlimit files{};
  rlim_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    descriptors = files.rlim_cur;
  } else if (files.rlim_cur == RLIM_INFINITY) {
    descriptors = 1u << 20;
  }
  const unsigned limit =
      static_cast<unsigned>(std::clamp<rlim_t>(descriptors / 2, 64, 1u << 20));
  const unsigned idle = static_cast<unsigned>(std::max<int64_t>(options_.idle_timeout.count(), 1));
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr,
      nullptr, &OnRequest, this, MHD_OPTION_LISTEN_SOCKET, *listener,
      MHD_OPTION_THREAD_POOL_SIZE, io_threads, MHD_OPTION_CONNECTION_LIMIT, limit,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_CONNECTION_TIMEOUT, idle, MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, this,
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this, MHD_OPTION_NOTIFY_CONNECTION,
      &OnConnection, this, MHD_OPTION_EXTERNAL_LOGGER, &OnLibraryLog, this, MHD_OPTION_END);
  if (daemon == nullptr) {
    int err = errno;
    ::close(*listener);
    return utils::Error("listen tcp " + address_ + ": " + SysError(err));
  }
  std::unique_lock<std::mutex> lock(mu_);
  daemon_ = daemon;
  sweeper_ = std::jthread([this](std::stop_token stop) { Sweep(stop); });
  // A shutdown that came while the listener was being made found nothing to
  // stop.
  if (stopping_) StopListening();
  changed_.wait(lock, [&] { return stopping_; });
  return {};
}

void HttpServer::Core::StopListening() {
  if (daemon_ == nullptr) return;
  // The library stops accepting and hands the listening socket back, but
  // its threads let go of it only a little later: closed now, its number
  // could name a new connection by the time they drop it from their epoll
  // sets. Shut down, it refuses connections at once; it is closed once the
  // library has stopped.
  listener_ = MHD_quiesce_daemon(daemon_);
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
}

HttpServer::ShutdownResult HttpServer::Core::Shutdown(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  closing_replies_ = true;
  if (!stopping_) {
    stopping_ = true;
    StopListening();
    changed_.notify_all();
  }
  if (!changed_.wait_until(lock, deadline, [&] { return active_ == 0; })) {
    return ShutdownResult::TimedOut;
  }
  return ShutdownResult::Graceful;
}

Connection* HttpServer::Core::ConnectionOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

void HttpServer::Core::OnConnection(void* cls, MHD_Connection* c, void** socket_context,
                                    MHD_ConnectionNotificationCode code) {
  auto* core = static_cast<Core*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Connection;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info ? info->connect_fd : -1;
    conn->header_deadline = Clock::now() + core->options_.read_header_timeout;
    *socket_context = conn;
    std::lock_guard<std::mutex> lock(core->connections_mu_);
    core->connections_.insert(conn);
    return;
  }
  auto* conn = static_cast<Connection*>(*socket_context);
  if (conn == nullptr) return;
  {
    // The library closes the socket after this returns, so the sweeper
    // never shuts down a descriptor that names another file.
    std::lock_guard<std::mutex> lock(core->connections_mu_);
    core->connections_.erase(conn);
  }
  delete conn;
  *socket_context = nullptr;
}

void* HttpServer::Core::OnRequestLine(void*, const char* uri, MHD_Connection*) {
  auto* ex = new Exchange;
  ex->request.SetTarget(uri ? uri : "");
  return ex;
}

HttpServer::Core::Exchange* HttpServer::Core::ExchangeOf(void** req_cls) {
  return static_cast<Exchange*>(*req_cls);
}

MHD_Result HttpServer::Core::OnRequest(void* cls, MHD_Connection* c, const char*,
                                       const char* method, const char*, const char* upload,
                                       size_t* upload_size, void** req_cls) {
  auto* core = static_cast<Core*>(cls);
  if (*req_cls == nullptr) *req_cls = new Exchange;
  Exchange& ex = *ExchangeOf(req_cls);
  if (!ex.started) {
    ex.started = true;
    ex.connection = ConnectionOf(c);
    if (ex.connection) {
      std::lock_guard<std::mutex> lock(core->connections_mu_);
      ex.connection->awaiting_headers = false;
    }
    ex.request.method = method ? method : "";
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* headers, MHD_ValueKind, const char* key, const char* value) {
          static_cast<Headers*>(headers)->emplace(key ? key : "", value ? value : "");
          return MHD_YES;
        },
        &ex.request.headers);
    std::lock_guard<std::mutex> lock(core->mu_);
    ++core->active_;
    return MHD_YES;
  }
  return core->Answer(c, ex, upload, upload_size);
}

MHD_Result HttpServer::Core::Answer(MHD_Connection* c, Exchange& ex, const char*,
                                    size_t* upload_size) {
  if (*upload_size > 0) {
    ex.body += *upload_size;
    *upload_size = 0;
    if (ex.body > kMaxRequestBody && !ex.queued) {
      PlainError(ex.response, 413, "Request Entity Too Large");
      ex.response.SetHeader("Connection", "close");
      return Queue(c, ex);
    }
    return MHD_YES;
  }
  if (ex.queued) return MHD_YES;
  if (ex.waiting) {
    if (!ex.answered.load(std::memory_order_acquire)) return MHD_YES;
    ex.waiting = false;
    return Queue(c, ex);
  }
  if (options_.may_wait && !options_.may_wait(ex.request)) {
    Run(ex);
    return Queue(c, ex);
  }
  // The connection is parked before the worker can resume it.
  ex.waiting = true;
  MHD_suspend_connection(c);
  auto self = self_.lock();
  bool submitted = self && Workers::Submit(workers_, [self, c, &ex, owner = owner_] {
                     {
                       auto keep = owner.lock();
                       self->Run(ex);
                     }
                     ex.answered.store(true, std::memory_order_release);
                     Workers::Finishing(*self->workers_);
                     MHD_resume_connection(c);
                   });
  if (!submitted) {
    // Answered at once, the way a worker would have: the reply is queued
    // when the library calls again after the resume.
    if (options_.on_refused) options_.on_refused("max_connections");
    PlainError(ex.response, 503, "too many requests in flight; try again later");
    ex.response.SetHeader("Retry-After", "1");
    ex.answered.store(true, std::memory_order_release);
    MHD_resume_connection(c);
  }
  return MHD_YES;
}

void HttpServer::Core::Run(Exchange& ex) {
  try {
    (*handler_)(ex.request, ex.response);
  } catch (const std::exception& e) {
    logger::Error(logger::Fields{{"method", ex.request.method},
                                 {"path", ex.request.path},
                                 {"error", utils::Error(e.what())}},
                  "Failed to serve a request");
    ex.response = HttpResponse();
    PlainError(ex.response, 500, "Internal Server Error");
  }
}

MHD_Result HttpServer::Core::Queue(MHD_Connection* c, Exchange& ex) {
  ex.queued = true;
  HttpResponse& res = ex.response;
  MHD_Response* reply = nullptr;
  const bool empty = res.BodySize() == 0;
  if (empty) {
    reply = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else {
    // The library writes straight from the pieces; they live until it is
    // done with the reply.
    using Parts = std::vector<std::shared_ptr<const std::string>>;
    auto* parts = new Parts(res.body);
    std::vector<MHD_IoVec> iov;
    iov.reserve(parts->size());
    for (const auto& p : *parts) {
      if (p && !p->empty()) iov.push_back(MHD_IoVec{p->data(), p->size()});
    }
    reply = MHD_create_response_from_iovec(
        iov.data(), static_cast<unsigned>(iov.size()),
        [](void* cls) { delete static_cast<Parts*>(cls); }, parts);
    if (reply == nullptr) delete parts;
  }
  if (reply == nullptr) return MHD_NO;
  for (const auto& [name, value] : res.headers) {
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  }
  // A reply that goes out once the shutdown has begun tells its client to
  // send no more on this connection.
  if (closing_replies_) MHD_add_response_header(reply, "Connection", "close");
  const int status = res.status > 0 ? res.status : 200;
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(status), reply);
  MHD_destroy_response(reply);
  return ok;
}

void HttpServer::Core::OnCompleted(void* cls, MHD_Connection* c, void** req_cls,
                                   MHD_RequestTerminationCode code) {
  auto* core = static_cast<Core*>(cls);
  Exchange* ex = ExchangeOf(req_cls);
  *req_cls = nullptr;
  if (Connection* conn = ConnectionOf(c)) {
    // The next request's headers are due from now.
    std::lock_guard<std::mutex> lock(core->connections_mu_);
    conn->awaiting_headers = true;
    conn->header_deadline = Clock::now() + core->options_.read_header_timeout;
  }
  if (ex == nullptr) return;
  if (ex->queued && ex->response.on_done) {
    ex->response.on_done(code == MHD_REQUEST_TERMINATED_COMPLETED_OK);
  }
  if (ex->started) {
    std::lock_guard<std::mutex> lock(core->mu_);
    if (--core->active_ == 0) core->changed_.notify_all();
  }
  delete ex;
}

void HttpServer::Core::OnLibraryLog(void*, const char* fmt, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  logger::Debug(logger::Fields{{"detail", line}}, "HTTP server");
}

void HttpServer::Core::Sweep(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any tick;
  std::unique_lock<std::mutex> lock(mu);
  const bool deadline = options_.read_header_timeout > 0ns;
  size_t high_water = 0;  // open connections at the top of the last burst
  while (!stop.stop_requested()) {
    tick.wait_for(lock, stop, kSweepEvery, [] { return false; });
    const auto now = Clock::now();
    size_t open = 0;
    {
      std::lock_guard<std::mutex> guard(connections_mu_);
      open = connections_.size();
      for (Connection* conn : connections_) {
        if (deadline && conn->awaiting_headers && !conn->cut && conn->fd >= 0 &&
            now >= conn->header_deadline) {
          // The library sees the connection end and closes it.
          ::shutdown(conn->fd, SHUT_RDWR);
          conn->cut = true;
        }
      }
    }
    // Thousands of connections leave their buffers freed but kept.
    high_water = std::max(high_water, open);
    if (high_water >= kBurstConnections && open < high_water / 4) {
      ReturnFreedMemory();
      high_water = open;
    }
  }
}

HttpServer::HttpServer(std::string address, const Handler* handler,
                       std::weak_ptr<const void> owner, HttpServerOptions options)
    : core_(std::make_shared<Core>(std::move(address), handler, std::move(owner),
                                   std::move(options))) {}

HttpServer::~HttpServer() {
  // A ListenAndServe still running holds the core; let it return.
  core_->Shutdown(Clock::now());
}

utils::Status HttpServer::ListenAndServe() {
  auto core = core_;
  return core->ListenAndServe(core);
}

HttpServer::ShutdownResult HttpServer::Shutdown(Clock::time_point deadline) {
  return core_->Shutdown(deadline);
}

int HttpServer::ActiveRequests() const { return core_->Active(); }

int HttpServer::Port() const { return core_->Port(); }

}  // namespace server
