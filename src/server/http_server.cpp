#include "server/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "utils/ascii.h"

namespace server {
namespace {

constexpr size_t kKeepAliveRequests = 100000;
constexpr int kListenBacklog = SOMAXCONN;

// One detached thread per connection: the process never waits for them at
// exit, and no fixed pool can be exhausted by slow probes.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::weak_ptr<const void> owner) : owner_(std::move(owner)) {}
  void enqueue(std::function<void()> fn) override {
    std::thread([fn = std::move(fn), owner = owner_.lock()] { fn(); }).detach();
  }
  void shutdown() override {}

 private:
  std::weak_ptr<const void> owner_;
};

// The system's error text, lower-cased at the start as network errors are
// conventionally written inside a longer message.
std::string SysError(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = utils::ToLowerAscii(text[0]);
  return text;
}

// Why binding failed, in the words of the operating system.
std::string ListenError(const std::string& address, const std::string& host,
                        const std::string& port) {
  std::string prefix = "listen tcp " + address + ": ";
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
    return "listen tcp: address " + address + ": invalid port";
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return prefix + "lookup " + host + ": " + gai_strerror(rc);
  std::string err = prefix + "bind: unknown error";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = prefix + "socket: " + SysError(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = prefix + "bind: " + SysError(errno);
    } else if (::listen(fd, 1) != 0) {
      err = prefix + "listen: " + SysError(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return err;
}

}  // namespace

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

HttpServer::HttpServer(std::string address, const Handler* handler,
                       std::weak_ptr<const void> owner)
    : address_(std::move(address)), handler_(handler) {
  svr_.new_task_queue = [owner = std::move(owner)] {
    return new ThreadPerConnection(owner);  // owned by httplib
  };
  // Nothing this service serves takes a request body.
  svr_.set_payload_max_length(64 * 1024);
  // A reply goes out as head and body in separate writes; with Nagle's
  // algorithm the body would wait for the client's delayed ACK (40 ms on
  // Linux) on every request of a kept-alive connection.
  svr_.set_tcp_nodelay(true);
  // The library closes a connection after five requests by default, which
  // makes a scraper that keeps its connection pay a new connection and a new
  // thread every fifth request.
  svr_.set_keep_alive_max_count(kKeepAliveRequests);
  svr_.set_socket_options([this](int sock) {
    httplib::default_socket_options(sock);
    listen_fd_ = sock;
  });
  // An exchange starts once the library has read a request and hands it
  // over, and ends when the library logs it: it does so once the reply has
  // been written whole, or its write has failed, and for replies of its own
  // (a handler that threw) as well. Were the library to leave without
  // logging, the exchange ends with the connection's thread, which destroys
  // its thread-local state.
  svr_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        exchange_.emplace(in_flight_);
        serve(req, res);
        return httplib::Server::HandlerResponse::Handled;
      });
  svr_.set_logger([](const httplib::Request&, const httplib::Response&) { exchange_.reset(); });
}

thread_local std::optional<HttpServer::Exchange> HttpServer::exchange_;

HttpServer::Exchange::Exchange(std::shared_ptr<InFlight> in_flight)
    : in_flight_(std::move(in_flight)) {
  std::lock_guard<std::mutex> lock(in_flight_->mu);
  ++in_flight_->active;
}

HttpServer::Exchange::~Exchange() {
  std::lock_guard<std::mutex> lock(in_flight_->mu);
  if (--in_flight_->active == 0) in_flight_->idle.notify_all();
}

void HttpServer::serve(const httplib::Request& req, httplib::Response& res) {
  (*handler_)(req, res);
  // Replies are compressed where the exposition negotiates it, never behind
  // its back: the library would otherwise gzip text replies on its own
  // reading of Accept-Encoding. The request object is the library's own
  // mutable one; hiding the header here only affects how the reply is sent.
  auto& headers = const_cast<httplib::Request&>(req).headers;
  headers.erase("Accept-Encoding");
  // The library goes on reading requests from a kept-alive connection after
  // the listener has closed, each one more exchange for the shutdown to wait
  // for. A reply that goes out once the shutdown has begun tells its client
  // to send no more: the library answers with Connection: close when the
  // request asked for it.
  if (stopping_) {
    headers.erase("Connection");
    headers.emplace("Connection", "close");
  }
}

int HttpServer::ActiveRequests() const {
  std::lock_guard<std::mutex> lock(in_flight_->mu);
  return in_flight_->active;
}

utils::Status HttpServer::ListenAndServe() {
  std::string host, port;
  if (!SplitHostPort(address_, &host, &port)) {
    return utils::Error("listen tcp: address " + address_ + ": missing port in address");
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
    return utils::Error("listen tcp: address " + address_ + ": invalid port");
  }
  std::string bind_host = host.empty() ? "0.0.0.0" : host;
  if (stopping_) return {};
  if (!svr_.bind_to_port(bind_host, static_cast<int>(p))) {
    return utils::Error(ListenError(address_, host, port));
  }
  // The library listens with a backlog of 5, built into it; past that, a
  // burst of new connections (a Prometheus with many probe targets) has its
  // SYNs dropped and waits a second for the retransmission. Listening again
  // on the bound socket only raises the backlog.
  if (listen_fd_ >= 0) ::listen(listen_fd_, kListenBacklog);
  // Shutdown stops the listener through a descriptor of our own, which stays
  // valid until closed here and so can never name another file.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (listen_fd_ >= 0) listener_ = ::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0);
    if (listener_ < 0) {
      if (stopping_) return {};
      return utils::Error("listen tcp " + address_ + ": " + SysError(errno));
    }
    // A shutdown that came before there was a socket to stop.
    if (stopping_) ::shutdown(listener_, SHUT_RDWR);
  }
  bool ok = svr_.listen_after_bind();
  int err = errno;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  if (stopping_) return {};
  if (!ok) return utils::Error("accept tcp " + address_ + ": " + SysError(err));
  return {};
}

HttpServer::ShutdownResult HttpServer::Shutdown(
    std::chrono::steady_clock::time_point deadline) {
  // The library's stop() would mark the server stopped, and the library then
  // ends every reply coming from a content provider where it stands, as if
  // it were complete: a large metrics reply would be cut short. A listening
  // socket shut down under it fails its accept instead; the library closes
  // its descriptor and returns, and leaves the replies alone.
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Before ListenAndServe has its descriptor, it finds stopping_ set once
    // it has, and shuts the socket down itself.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  }
  InFlight& in_flight = *in_flight_;
  std::unique_lock<std::mutex> lock(in_flight.mu);
  if (!in_flight.idle.wait_until(lock, deadline, [&] { return in_flight.active == 0; })) {
    return ShutdownResult::TimedOut;
  }
  return ShutdownResult::Graceful;
}

}  // namespace server
