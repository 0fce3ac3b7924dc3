#pragma once

// The HTTP server under the router: one thread per connection, so a request
// that waits on a slow status page never holds up another request, and a
// graceful shutdown that waits for requests in flight up to a deadline.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "server/router.h"
#include "utils/error.h"

namespace server {

class HttpServer {
 public:
  enum class ShutdownResult { Graceful, TimedOut, Failed };

  // `address` is "host:port" (an IPv6 host in brackets; an empty host means
  // every interface). Each connection's thread holds `owner` while it runs,
  // so whatever owns the handler outlives every request, also one still
  // running after a shutdown gave up waiting for it.
  HttpServer(std::string address, const Handler* handler, std::weak_ptr<const void> owner = {});

  // Listens and serves until Shutdown. Returns no error after a shutdown.
  utils::Status ListenAndServe();

  // Closes the listener at once and waits for requests being answered, until
  // the deadline.
  ShutdownResult Shutdown(std::chrono::steady_clock::time_point deadline);

  int ActiveRequests() const;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);

  std::string address_;
  const Handler* handler_;
  httplib::Server svr_;
  std::atomic<bool> stopping_{false};
  // The listening socket, as the library last created it.
  int listen_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
};

// Splits "host:port"; the host loses its brackets.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port);

}  // namespace server
