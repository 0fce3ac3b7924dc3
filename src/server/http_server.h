#pragma once

// The HTTP server under the router, on libmicrohttpd: a few threads wait on
// every connection at once (epoll), so a client that is slow to send its
// request costs a descriptor, not a thread. A request whose handler may wait
// (a collection of a status page) runs on a worker thread while its
// connection is parked; every other request is answered on the spot, so
// `/healthz` stays fast whatever the probes are doing.
//
// Threads are bounded, and so are open connections (by descriptors): beyond
// that bound new ones wait in the listen backlog, never accepted only to be
// closed. A request's headers must arrive within a deadline. Shutdown closes the listener at once and waits, up to a
// deadline, for every exchange in flight to have its reply written whole.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/router.h"
#include "utils/error.h"

namespace server {

struct HttpServerOptions {
  // Requests whose handler may wait, in flight at once (running, waiting or
  // queued for a worker). Beyond it such a request gets 503 at once (0: no
  // bound). Other connections, waiting or answered on the spot, hold no
  // thread; they are bounded by the descriptors the process may open.
  int max_connections = 512;
  // Handlers that run at once on worker threads, not counting those waiting
  // on the network, a timer or another thread (see utils::Waiting); the
  // others wait their turn in order. 0: twice the processors.
  int max_running = 0;
  // A handler that has kept its processor this long without a wait no longer
  // counts towards max_running either, so that one slow to finish (a
  // hostile page slow to parse) does not hold the others back. 0: it always
  // counts.
  std::chrono::nanoseconds long_run = std::chrono::milliseconds(50);
  // The time a client has to send a request's headers, from the moment its
  // connection opens or its previous reply went out (0: no deadline).
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // A connection that shows no activity this long is closed, kept-alive
  // ones between requests included.
  std::chrono::seconds idle_timeout = std::chrono::seconds(5);
  // Whether a request's handler may wait; such a request runs on a worker
  // thread. Empty: every request may wait.
  std::function<bool(const HttpRequest&)> may_wait;
  // Told of every request refused because the server itself ran out of room
  // to serve it (the reply is then a 503), with the reason.
  std::function<void(std::string_view reason)> on_refused;
};

class HttpServer {
 public:
  enum class ShutdownResult { Graceful, TimedOut, Failed };

  // `address` is "host:port" (an IPv6 host in brackets; an empty host means
  // every interface). Each request's worker holds `owner` while it runs, so
  // whatever owns the handler outlives every request, also one still running
  // after a shutdown gave up waiting for it.
  HttpServer(std::string address, const Handler* handler, std::weak_ptr<const void> owner = {},
             HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens and serves until Shutdown. Returns no error after a shutdown.
  utils::Status ListenAndServe();

  // Closes the listener at once and waits, until the deadline, for the
  // exchanges in flight: a request being answered, or its reply being
  // written. A connection kept alive between requests is not waited for; a
  // reply sent from now on closes its connection.
  ShutdownResult Shutdown(std::chrono::steady_clock::time_point deadline);

  // The exchanges in flight.
  int ActiveRequests() const;

  // The port listened on, once listening (-1 before).
  int Port() const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

// Splits "host:port"; the host loses its brackets.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port);

}  // namespace server
