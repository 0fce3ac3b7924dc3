#pragma once

// Helpers for the server's tests: an in-process HTTP server on a free
// loopback port, and a capture of the log.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logger/internal.h"
#include "logger/writer.h"
#include "server/http_server.h"
#include "server/router.h"

namespace server::testing {

// Serves every request with `handler` on 127.0.0.1 until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler)
      : handler_(std::move(handler)), srv_("127.0.0.1:0", &handler_) {
    thread_ = std::jthread([this] { (void)srv_.ListenAndServe(); });
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         srv_.Port() <= 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    port_ = srv_.Port();
  }
  ~LoopbackServer() {
    srv_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  bool ok() const { return port_ > 0; }

 private:
  Handler handler_;
  HttpServer srv_;
  int port_ = -1;
  std::jthread thread_;  // last: joins before the server is destroyed
};

class MemoryWriter : public logger::Writer {
 public:
  logger::WriteResult Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return {static_cast<int64_t>(data.size()), {}};
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Sends the log to memory, in the plain layout, for the capture's lifetime.
class LogCapture {
 public:
  LogCapture() : writer_(std::make_shared<MemoryWriter>()) {
    logger::detail::ResetForTesting();
    logger::detail::SetOutputForTesting(writer_);
  }
  ~LogCapture() { logger::detail::ResetForTesting(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return writer_->Text(); }

 private:
  std::shared_ptr<MemoryWriter> writer_;
};

}  // namespace server::testing
