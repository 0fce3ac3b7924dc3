#include "server/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/waiting.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Result = server::HttpServer::ShutdownResult;

// Far more than the socket buffers of both ends can hold, so a reader that
// stops reading keeps the reply from being written.
constexpr size_t kBodySize = 32u << 20;
// What the reader takes before it stops for the shutdown.
constexpr size_t kReadBeforePause = 1u << 20;
constexpr size_t kPiece = 256u << 10;

// The byte at each offset of the reply; a byte lost, repeated or moved changes
// what follows it.
char PatternByte(size_t i) {
  return static_cast<char>((i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)) & 0xff);
}

// Polls until `pred` holds, for at most half a minute.
template <class Pred>
bool Eventually(Pred pred) {
  for (auto end = Clock::now() + 30s; Clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

int Connect(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, so that the window the client offers stays small.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Listening(int port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A client on a raw socket, so that it reads exactly as fast as the test says.
class RawClient {
 public:
  RawClient(int port, int rcvbuf = 0) : fd_(Connect(port, rcvbuf)) {}
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads the status line and headers; returns the status, and the length of
  // the body through `content_length`.
  int ReadHead(size_t* content_length) {
    size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return -1;
    }
    head_ = buffered_.substr(0, end + 2);
    buffered_.erase(0, end + 4);
    const std::string& head = head_;
    *content_length = 0;
    size_t at = head.find("\r\nContent-Length: ");
    if (at != std::string::npos) {
      *content_length = std::strtoull(head.c_str() + at + 18, nullptr, 10);
    }
    if (head.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
    return std::atoi(head.c_str() + 9);
  }

  // The status line and headers ReadHead read last, each line ending in CRLF.
  const std::string& head() const { return head_; }

  // Reads up to `want` bytes of body, at most `chunk` at a time.
  std::string Read(size_t want, size_t chunk) {
    if (buffered_.empty() && !fill(std::min(want, chunk))) return {};
    size_t n = std::min(want, buffered_.size());
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return out;
  }

 private:
  bool fill(size_t chunk = 64u << 10) {
    std::string buf(chunk, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    buffered_.append(buf.data(), static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffered_;
  std::string head_;
};

// Reads a reply body of the pattern, checking each byte; `slow` pauses after
// every read, as a reader on a slow link would.
struct BodyCheck {
  size_t received = 0;
  bool matches = true;

  bool Take(RawClient& client, size_t until, bool slow) {
    while (received < until) {
      std::string got = client.Read(until - received, 16u << 10);
      if (got.empty()) return false;
      for (size_t k = 0; k < got.size(); ++k) {
        if (got[k] != PatternByte(received + k)) matches = false;
      }
      received += got.size();
      if (slow) std::this_thread::sleep_for(100us);
    }
    return true;
  }
};

// The server under test on a loopback port, serving from its own thread.
class Running {
 public:
  explicit Running(server::Handler handler, server::HttpServerOptions options = {})
      : handler_(std::make_unique<server::Handler>(std::move(handler))), port_(FreePort()) {
    server_ = std::make_unique<server::HttpServer>("127.0.0.1:" + std::to_string(port_),
                                                   handler_.get(), std::weak_ptr<const void>{},
                                                   std::move(options));
    listener_ = std::thread([this] { listen_error_ = server_->ListenAndServe(); });
  }
  ~Running() {
    if (!stopped_) server_->Shutdown(Clock::now());
    listener_.join();
    server_.reset();  // before the handler it calls
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool WaitListening() { return Eventually([this] { return Listening(port_); }); }
  // The listener is closed once a shutdown is under way.
  bool WaitClosed() { return Eventually([this] { return !Listening(port_); }); }

  Result Shutdown(Clock::time_point deadline) {
    stopped_ = true;
    return server_->Shutdown(deadline);
  }

  server::HttpServer& server() { return *server_; }
  int port() const { return port_; }
  bool listen_failed() const { return !listen_error_.Ok(); }

 private:


  std::unique_ptr<server::Handler> handler_;
  int port_;
  std::unique_ptr<server::HttpServer> server_;
  utils::Status listen_error_;
  std::thread listener_;
  std::atomic<bool> stopped_{false};
};

// Answers with kBodySize bytes of the pattern in pieces, as large metrics
// replies are; `written` turns true once the server has written the last
// piece to the connection, `lost` once it gave up on the reply.
server::Handler LargeReply(std::atomic<bool>* written, std::atomic<bool>* lost = nullptr) {
  return [written, lost](const server::HttpRequest&, server::HttpResponse& res) {
    std::vector<std::shared_ptr<const std::string>> parts;
    for (size_t offset = 0; offset < kBodySize; offset += kPiece) {
      const size_t n = std::min(kBodySize - offset, kPiece);
      std::string piece(n, '\0');
      for (size_t k = 0; k < n; ++k) piece[k] = PatternByte(offset + k);
      parts.push_back(std::make_shared<const std::string>(std::move(piece)));
    }
    res.SetContent(std::move(parts), "application/octet-stream");
    res.on_done = [written, lost](bool whole) {
      if (whole) written->store(true);
      if (!whole && lost) lost->store(true);
    };
  };
}

const char kGet[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Opens a reply of kBodySize bytes and reads its first kReadBeforePause bytes.
void StartLargeReply(Running& srv, RawClient& client, BodyCheck& body) {
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send(kGet));
  size_t length = 0;
  ASSERT_EQ(client.ReadHead(&length), 200);
  ASSERT_EQ(length, kBodySize);
  ASSERT_TRUE(body.Take(client, kReadBeforePause, /*slow=*/true));
  ASSERT_EQ(srv.server().ActiveRequests(), 1);
}

TEST(HttpServerShutdown, AReplyThatBeganIsWrittenWholeBeforeTheShutdownReturns) {
  std::atomic<bool> written{false};
  Running srv(LargeReply(&written));
  ASSERT_TRUE(srv.WaitListening());
  // A receive buffer this small keeps most of the reply in the server.
  RawClient client(srv.port(), 64 << 10);
  BodyCheck body;
  StartLargeReply(srv, client, body);
  ASSERT_FALSE(written.load()) << "the reply fit in the socket buffers";

  struct Outcome {
    Result result;
    bool written;
  };
  auto shutdown = std::async(std::launch::async, [&] {
    Result r = srv.Shutdown(Clock::now() + 60s);
    return Outcome{r, written.load()};
  });
  // The reader goes on only once the shutdown is under way.
  ASSERT_TRUE(srv.WaitClosed());
  EXPECT_TRUE(body.Take(client, kBodySize, /*slow=*/true));
  Outcome outcome = shutdown.get();

  EXPECT_EQ(outcome.result, Result::Graceful);
  EXPECT_TRUE(outcome.written) << "the shutdown returned before the reply was written";
  EXPECT_EQ(body.received, kBodySize);
  EXPECT_TRUE(body.matches);
  EXPECT_EQ(srv.server().ActiveRequests(), 0);
  EXPECT_FALSE(srv.listen_failed());
}

TEST(HttpServerShutdown, AReplyUnfinishedAtTheDeadlineTimesOut) {
  std::atomic<bool> written{false};
  std::atomic<bool> lost{false};
  Running srv(LargeReply(&written, &lost));
  ASSERT_TRUE(srv.WaitListening());
  RawClient client(srv.port(), 64 << 10);
  BodyCheck body;
  StartLargeReply(srv, client, body);

  // The reader stays still past the deadline.
  EXPECT_EQ(srv.Shutdown(Clock::now() + 200ms), Result::TimedOut);
  EXPECT_FALSE(written.load());
  EXPECT_EQ(srv.server().ActiveRequests(), 1);

  // A reader that goes away fails the write, which ends the exchange.
  client.Close();
  EXPECT_TRUE(Eventually([&] { return srv.server().ActiveRequests() == 0; }));
  EXPECT_FALSE(written.load());
  EXPECT_TRUE(lost.load());
}

TEST(HttpServerShutdown, AnIdleKeptAliveConnectionDoesNotHoldTheShutdown) {
  Running srv([](const server::HttpRequest&, server::HttpResponse& res) {
    res.SetContent("ok\n", "text/plain");
  });
  ASSERT_TRUE(srv.WaitListening());
  RawClient client(srv.port());
  ASSERT_TRUE(client.ok());
  // Two exchanges on the one connection, which stays open after them.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.Send(kGet));
    size_t length = 0;
    ASSERT_EQ(client.ReadHead(&length), 200);
    EXPECT_EQ(client.head().find("\r\nConnection: close\r\n"), std::string::npos)
        << client.head();
    ASSERT_EQ(client.Read(length, length), "ok\n");
  }
  // Well inside the time the library keeps an idle connection open (five
  // seconds), which a shutdown waiting for it would run into.
  EXPECT_EQ(srv.Shutdown(Clock::now() + 2s), Result::Graceful);
  EXPECT_EQ(srv.server().ActiveRequests(), 0);
}

TEST(HttpServerShutdown, AReplySentOnceTheShutdownBeganClosesItsConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  Running srv([released, &entered](const server::HttpRequest&, server::HttpResponse& res) {
    ++entered;
    released.wait();
    res.SetContent("ok\n", "text/plain");
  });
  ASSERT_TRUE(srv.WaitListening());
  RawClient client(srv.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send(kGet));
  ASSERT_TRUE(Eventually([&] { return entered.load() == 1; }));

  auto shutdown = std::async(std::launch::async, [&] { return srv.Shutdown(Clock::now() + 60s); });
  ASSERT_TRUE(srv.WaitClosed());
  release.set_value();
  size_t length = 0;
  EXPECT_EQ(client.ReadHead(&length), 200);
  EXPECT_NE(client.head().find("\r\nConnection: close\r\n"), std::string::npos) << client.head();
  EXPECT_EQ(client.Read(length, length), "ok\n");
  EXPECT_EQ(shutdown.get(), Result::Graceful);
}

TEST(HttpServerShutdown, AHandlerThatThrowsStillEndsItsExchange) {
  Running srv([](const server::HttpRequest&, server::HttpResponse&) {
    throw std::runtime_error("handler failed");
  });
  ASSERT_TRUE(srv.WaitListening());
  RawClient client(srv.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send(kGet));
  size_t length = 0;
  EXPECT_EQ(client.ReadHead(&length), 500);
  EXPECT_EQ(srv.Shutdown(Clock::now() + 10s), Result::Graceful);
  EXPECT_EQ(srv.server().ActiveRequests(), 0);
}

// Threads of this process with the workers' name.
int Workers() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "vantel-worker") ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// Clients that ask again as soon as their reply is read keep no more
// workers than there are clients: the worker that handed a reply over takes
// the next request, even when the client's next request comes before that
// worker is back at the queue.
TEST(HttpServerWorkers, BackToBackRequestsKeepAWorkerPerClient) {
  // Workers of servers before this one may still be waiting for work.
  const int before = Workers();
  Running srv([](const server::HttpRequest&, server::HttpResponse& res) {
    res.SetContent("ok\n", "text/plain");
  });
  ASSERT_TRUE(srv.WaitListening());
  constexpr int kClients = 8;
  constexpr int kRequests = 200;

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawClient client(srv.port());
      for (int r = 0; r < kRequests && client.ok(); ++r) {
        size_t length = 0;
        if (!client.Send(kGet) || client.ReadHead(&length) != 200) return;
        if (client.Read(length, length) != "ok\n") return;
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  // Workers stay for a while after their last request: all are still here.
  EXPECT_LE(Workers() - before, kClients);
  EXPECT_GE(Workers() - before, 1);
}

// Handlers that hold on to their thread without saying they wait. The
// test releases them once it has seen how many got in.
struct Holding {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> release{false};

  server::Handler Handler() {
    return [this](const server::HttpRequest&, server::HttpResponse& res) {
      const int now = ++inside;
      for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      while (!release.load()) std::this_thread::sleep_for(1ms);
      --inside;
      res.SetContent("ok\n", "text/plain");
    };
  }

  // Lets the handlers go when the test ends, also at a failed assertion,
  // before the server that runs them is shut down.
  struct Releaser {
    Holding& holding;
    ~Releaser() { holding.release = true; }
  };
};

// Sends a request on its own connection and returns the status (-1: none).
std::future<int> Ask(int port) {
  return std::async(std::launch::async, [port] {
    RawClient client(port);
    size_t length = 0;
    if (!client.Send(kGet)) return -1;
    const int status = client.ReadHead(&length);
    client.Read(length, length);
    return status;
  });
}

// Past the bound on running handlers the others wait their turn, in the
// queue, and are all answered.
TEST(HttpServerWorkers, HandlersThatKeepTheirThreadRunAtMostTheBoundAtOnce) {
  Holding holding;
  // Declared before the server: the replies are waited for once the handlers
  // are let go.
  std::vector<std::future<int>> replies;
  server::HttpServerOptions options;
  options.max_running = 2;
  options.long_run = 0ns;  // they count however long they run
  // Workers of servers before this one may still be waiting for work.
  const int before = Workers();
  Running srv(holding.Handler(), options);
  Holding::Releaser releaser{holding};
  ASSERT_TRUE(srv.WaitListening());
  for (int i = 0; i < 6; ++i) replies.push_back(Ask(srv.port()));
  ASSERT_TRUE(Eventually([&] { return holding.inside.load() >= 2; }));
  // Long enough for the other four to have started if nothing held them.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(holding.inside.load(), 2);
  // The ones waiting their turn hold no thread; one idle thread watches
  // for a place to free.
  EXPECT_LE(Workers() - before, 3);
  holding.release = true;
  for (auto& reply : replies) EXPECT_EQ(reply.get(), 200);
  EXPECT_EQ(holding.most.load(), 2);
}

// A handler that waits (on the network, a timer, another thread) for more
// than a moment leaves its place to the next: with room for one running
// handler, four that each wait for all four to be in at once all get in, and
// all finish once done waiting, past the bound.
TEST(HttpServerWorkers, AHandlerThatWaitsLeavesItsPlaceToTheNext) {
  constexpr int kHandlers = 4;
  std::mutex mu;
  std::condition_variable all_in;
  int inside = 0;
  std::atomic<int> together{0};
  server::HttpServerOptions options;
  options.max_running = 1;
  Running srv(
      [&](const server::HttpRequest&, server::HttpResponse& res) {
        bool met = false;
        {
          utils::Waiting waiting;
          std::unique_lock<std::mutex> lock(mu);
          if (++inside == kHandlers) all_in.notify_all();
          met = all_in.wait_for(lock, 10s, [&] { return inside >= kHandlers; });
        }
        if (met) ++together;
        res.SetContent(met ? "met\n" : "alone\n", "text/plain");
      },
      options);
  ASSERT_TRUE(srv.WaitListening());
  std::vector<std::future<int>> replies;
  for (int i = 0; i < kHandlers; ++i) replies.push_back(Ask(srv.port()));
  for (auto& reply : replies) EXPECT_EQ(reply.get(), 200);
  EXPECT_EQ(together.load(), kHandlers);
}

// The bound on requests in flight counts the ones queued for their turn:
// past it the next request is refused at once, and those taken are answered.
TEST(HttpServerWorkers, QueuedRequestsCountTowardsTheBoundInFlight) {
  Holding holding;
  // Declared before the server: the replies are waited for once the handlers
  // are let go.
  std::vector<std::future<int>> replies;
  server::HttpServerOptions options;
  options.max_running = 1;
  options.max_connections = 3;
  options.long_run = 0ns;
  std::atomic<int> refused{0};
  options.on_refused = [&](std::string_view reason) {
    if (reason == "max_connections") ++refused;
  };
  Running srv(holding.Handler(), options);
  Holding::Releaser releaser{holding};
  ASSERT_TRUE(srv.WaitListening());
  for (int i = 0; i < 3; ++i) replies.push_back(Ask(srv.port()));
  ASSERT_TRUE(Eventually([&] { return srv.server().ActiveRequests() == 3; }));
  ASSERT_TRUE(Eventually([&] { return holding.inside.load() >= 1; }));
  // A moment for the two behind it to be queued once their headers are in.
  std::this_thread::sleep_for(100ms);
  auto fourth = Ask(srv.port());
  // Were it queued, it would be answered only after the release.
  if (fourth.wait_for(10s) != std::future_status::ready) holding.release = true;
  EXPECT_EQ(fourth.get(), 503);
  EXPECT_EQ(refused.load(), 1);
  holding.release = true;
  for (auto& reply : replies) EXPECT_EQ(reply.get(), 200);
  EXPECT_EQ(holding.most.load(), 1);
}

// A request's headers may take about 8 KiB, as with common web servers;
// beyond that the reply is 431 and nothing breaks.
TEST(HttpServerLimits, HeadersOfAbout8KiBAreReadLargerOnesGet431) {
  Running srv([](const server::HttpRequest&, server::HttpResponse& res) {
    res.SetContent("ok\n", "text/plain");
  });
  ASSERT_TRUE(srv.WaitListening());
  const struct {
    size_t cookie;
    int status;
  } cases[] = {{100, 200}, {7000, 200}, {9000, 431}, {30000, 431}};
  for (const auto& c : cases) {
    RawClient client(srv.port());
    ASSERT_TRUE(client.ok());
    size_t length = 0;
    const int status =
        client.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: x=" +
                    std::string(c.cookie, 'a') + "\r\n\r\n")
            ? client.ReadHead(&length)
            : -1;
    EXPECT_EQ(status, c.status) << c.cookie << " bytes of cookie";
  }
  // Still serving.
  RawClient client(srv.port());
  size_t length = 0;
  ASSERT_TRUE(client.Send(kGet));
  EXPECT_EQ(client.ReadHead(&length), 200);
}

// A handler that keeps its processor for long (a page slow to parse) stops
// counting towards the bound after a while, so the next ones are not held
// back by it: with room for one running handler, a second is answered while
// the first still runs.
TEST(HttpServerWorkers, AHandlerThatRunsLongLeavesItsPlaceToTheNext) {
  Holding holding;
  std::atomic<int> asked{0};
  const server::Handler hold = holding.Handler();
  std::vector<std::future<int>> replies;
  server::HttpServerOptions options;
  options.max_running = 1;
  options.long_run = 50ms;
  Running srv(
      [&](const server::HttpRequest& req, server::HttpResponse& res) {
        if (++asked == 1) return hold(req, res);
        res.SetContent("quick\n", "text/plain");
      },
      options);
  Holding::Releaser releaser{holding};
  ASSERT_TRUE(srv.WaitListening());
  replies.push_back(Ask(srv.port()));
  ASSERT_TRUE(Eventually([&] { return holding.inside.load() == 1; }));
  auto second = Ask(srv.port());
  // Were the first to keep its place, this would come only after the release.
  const bool before_the_first = second.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(before_the_first);
  EXPECT_EQ(holding.inside.load(), 1);
  holding.release = true;
  EXPECT_EQ(second.get(), 200);
  for (auto& reply : replies) EXPECT_EQ(reply.get(), 200);
}

}  // namespace
