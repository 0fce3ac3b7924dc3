#pragma once

// The HTTP server under the router: one thread per connection, so a request
// that waits on a slow status page never holds up another request, and a
// graceful shutdown that waits, up to a deadline, for every exchange in flight
// to have its reply written whole.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

  // Closes the listener at once and waits, until the deadline, for the
  // exchanges in flight: a request being answered, or its reply being
  // written. A connection kept alive between requests is not waited for, nor
  // closed: that is left to the end of the process.
  ShutdownResult Shutdown(std::chrono::steady_clock::time_point deadline);

  // The exchanges in flight.
  int ActiveRequests() const;

 private:
  // Counts one exchange in flight for as long as it lives. The library
  // writes a reply after the handler has returned, often from a content
  // provider that produces it piece by piece, so the count has to outlive the
  // handler until the library is done with the reply.
  //
  // What it counts in is shared with it: an exchange the library never
  // logged ends with its connection's thread, which may be after the server
  // itself has gone.
  struct InFlight {
    std::mutex mu;
    std::condition_variable idle;
    int active = 0;
  };
  class Exchange {
   public:
    explicit Exchange(std::shared_ptr<InFlight> in_flight);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

   private:
    std::shared_ptr<InFlight> in_flight_;
  };

  void serve(const httplib::Request& req, httplib::Response& res);

  // The exchange of the connection this thread serves, while there is one.
  // Every connection has a thread of its own, which reads its requests and
  // writes their replies, one at a time.
  static thread_local std::optional<Exchange> exchange_;

  std::string address_;
  const Handler* handler_;
  httplib::Server svr_;
  std::atomic<bool> stopping_{false};
  // The listening socket, as the library last created it.
  int listen_fd_ = -1;
  std::mutex mu_;
  // A descriptor of our own for the listening socket while the library
  // accepts on it (-1 otherwise), guarded by mu_.
  int listener_ = -1;
  const std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
};

// Splits "host:port"; the host loses its brackets.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port);

}  // namespace server
