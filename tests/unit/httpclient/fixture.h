#pragma once

// Loopback servers for the client's tests: a raw TCP server whose handler
// writes whatever bytes a test needs (slow, broken or hostile replies), and
// an HTTP server for well-behaved ones. Both listen on 127.0.0.1 only.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httpclient::testing {

class RawServer;

// One accepted connection, served on its own thread.
class Connection {
 public:
  Connection(int fd, RawServer* server) : fd_(fd), server_(server) {}

  // Reads one request head, through its blank line; empty on end of stream,
  // error or time-out.
  std::string ReadHead(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends all of `data`; false once the peer is gone.
  bool Send(std::string_view data);
  // Sleeps, but wakes early and returns false when the server is stopping.
  bool Sleep(std::chrono::milliseconds d);
  // Shuts the connection down at once; with `reset`, with a TCP reset.
  void Close(bool reset = false);

 private:
  int fd_;
  RawServer* server_;
  std::string buffered_;
};

class RawServer {
 public:
  using Handler = std::function<void(Connection&)>;

  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "/") const;
  // Connections accepted so far.
  int Connections() const { return accepted_.load(); }

 private:
  friend class Connection;
  void AcceptLoop();
  bool WaitStopping(std::chrono::milliseconds d);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// cpp-httplib serving on 127.0.0.1; add routes through server() before
// Start().
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  httplib::Server& Server() { return *server_; }
  void Start();
  int Port() const { return port_; }
  std::string URL(std::string_view path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Gzip-compresses `data` (for a server that sends Content-Encoding: gzip).
std::string Gzip(std::string_view data);

// Thread-safe collection of report lines.
class ReportLines {
 public:
  void Add(std::string_view line);
  std::vector<std::string> Lines() const;
  // Lines whose level word is `level` ("WARN" or "ERROR").
  std::vector<std::string> WithLevel(std::string_view level) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace httpclient::testing
