/*
 * Gives tests clients whose side effects they can inspect. Opts builds Options that send report
 * lines into reports, record each retry wait instead of sleeping, and answer environment lookups
 * from env. CountHooks records the method and status seen by each after-response hook call. A
 * mutex guards the recorded waits and hook calls, and the accessors return copies taken under it.
 * Every callback captures this, so a Harness must outlive the clients made from it.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "httpclient/client.h"

namespace httpclient::testing {

using namespace std::chrono_literals;

// Builds clients whose reports, retry waits and environment the test sees.
class Harness {
 public:
  Options Opts() {
    Options o;
    o.report = [this](std::string_view line) { reports.Add(line); };
    o.sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    };
    o.environment =
        [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }

  std::shared_ptr<Client> MakeClient() { return MakeClient(Opts()); }
  std::shared_ptr<Client> MakeClient(Options o) {
    auto c = Client::Create(std::move(o));
    // A failed Create is recorded as a test failure and returns nullptr.
    if (!c) {
      ADD_FAILURE() << c.Error().Text();
      return nullptr;
    }
    return *c;
  }

  // Counts the hook's calls on `client` and keeps the statuses it saw.
  void CountHooks(Client& client) {
    client.OnAfterResponse([this](const Request& req, const Response& resp) {
      std::lock_guard lock(mu_);
      hook_calls_.push_back({req.method, resp.status});
    });
  }
  int HookCalls() {
    std::lock_guard lock(mu_);
    return static_cast<int>(hook_calls_.size());
  }
  std::vector<std::pair<Method, int>> HookSeen() {
    std::lock_guard lock(mu_);
    return hook_calls_;
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  ReportLines reports;
  std::map<std::string, std::string> env;

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::vector<std::pair<Method, int>> hook_calls_;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

// Seconds since `start`, for "does not hang" bounds.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace httpclient::testing
