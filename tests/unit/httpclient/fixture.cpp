#include "fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "test_util.h"

namespace httpclient::testing {

// Bytes read past the blank line stay in buffered_, so a second pipelined request head is returned
// by the next call without reading the socket again.
std::string Connection::ReadHead(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto end = buffered_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffered_.substr(0, end + 4);
      buffered_.erase(0, end + 4);
      return head;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A timed-out wait and a stopping server both give an empty head, which handlers treat as end
    // of stream.
    if (left.count() <= 0 || server_->stopping_) return "";
    pollfd p{fd_, POLLIN, 0};
    // Each poll waits at most 100 ms, so a stopping server is noticed within that time even under
    // the default 5 s timeout.
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    // EINTR falls through to the ready <= 0 check and polls again.
    if (ready < 0 && errno != EINTR) return "";
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is the peer's orderly close and negative a socket error; both end the read.
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Connection::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process; partial writes loop until all data is sent.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True when the full duration passed, false as soon as the destructor signals stop.
bool Connection::Sleep(std::chrono::milliseconds d) { return server_->WaitStopping(d); }

void Connection::Close(bool reset) {
  if (reset) {
    // The descriptor is closed once the handler returns; with a zero linger
    // time that close sends a reset instead of an orderly end.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return;
  }
  ::shutdown(fd_, SHUT_RDWR);
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  // Port 0 lets the kernel pick a free port, read back with getsockname below.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
          0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, after port_ is set, so URL() is usable as soon as the constructor
  // returns.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Order matters: handlers blocked in recv or Sleep are released by the socket shutdowns and the
// notify; the acceptor is joined before the listening socket is closed and before workers_ is
// walked, since until then it may still append to that vector.
RawServer::~RawServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : workers_) t.join();
}

// The 50 ms poll lets the loop see stopping_ even when no connection arrives.
void RawServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // stopping_ is rechecked under mu_, so no socket is added after the destructor's shutdown pass
    // and no worker is pushed while workers_ is being joined.
    if (stopping_) {
      ::close(fd);
      break;
    }
    accepted_++;
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      {
        // The Connection is scoped so it is destroyed before the descriptor is closed.
        Connection c(fd, this);
        handler_(c);
      }
      {
        // The fd leaves fds_ under the lock before it is closed, so the destructor never shuts
        // down a number the system may already have handed out again.
        std::lock_guard inner(mu_);
        std::erase(fds_, fd);
      }
      ::close(fd);
    });
  }
}

bool RawServer::WaitStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns the predicate's value, so the result is true only when the
  // time ran out without a stop.
  return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

std::string RawServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

void HttpServer::Start() {
  // bind_to_any_port returns the chosen port, or a non-positive value on failure.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("httplib bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the server runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    // Waits for up to about 5 s, 5000 steps of 1 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpServer::~HttpServer() {
  // Kept connections would hold the server's stop for its keep-alive time.
  httpclient::CloseIdleConnections();
  // Only a started server has a thread to stop and join.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib write a gzip header and trailer instead of a zlib one; memory
  // level 9 is zlib's largest.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  // deflateBound gives the worst-case output size, so one Z_FINISH call is enough and the result
  // is trimmed to total_out afterwards.
  out.resize(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // deflateEnd runs before the result check, so the stream's memory is freed on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

void ReportLines::Add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> ReportLines::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> ReportLines::WithLevel(std::string_view level) const {
  std::vector<std::string> out;
  // Spaces on both sides keep a level from matching inside a longer word.
  const std::string needle = " " + std::string(level) + " ";
  // Lines() returns a copy, so the filtering runs without holding the mutex.
  for (const auto& l : Lines()) {
    // The level word follows the 26-character date and time.
    if (l.compare(26, needle.size(), needle) == 0) out.push_back(l);
  }
  return out;
}

}  // namespace httpclient::testing

namespace httpclient::testing {

// Binds a socket to a kernel-chosen loopback port and closes it, returning a port that nothing
// listens on.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening: connections are refused
  return ntohs(addr.sin_port);
}

}  // namespace httpclient::testing
