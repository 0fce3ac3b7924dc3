// Work run beside its caller: on another thread while the caller works,
// its result and its exceptions handed back, and never left running on
// what it borrowed once its handle is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/beside.h"

namespace utils {
namespace {

// A gate the work waits at until the caller opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
};

TEST(Beside, RunsWhileTheCallerWaitsAndHandsBackItsResult) {
  // The caller waits for the work to start before asking for its result:
  // it can only start on another thread.
  Gate started;
  const auto caller = std::this_thread::get_id();
  Beside<std::thread::id> work([&] {
    started.Open();
    return std::this_thread::get_id();
  });
  ASSERT_TRUE(started.Wait());
  EXPECT_NE(work.Get(), caller);
}

TEST(Beside, ManyAtOnceEachGetTheirOwnResult) {
  std::vector<Beside<std::string>> works;
  for (int i = 0; i < 50; ++i) {
    works.emplace_back([i] { return "result " + std::to_string(i); });
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(works[i].Get(), "result " + std::to_string(i));
}

TEST(Beside, WhatTheWorkThrowsIsThrownToTheCaller) {
  Beside<int> work([]() -> int { throw std::runtime_error("page gone"); });
  try {
    work.Get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "page gone");
  }
}

TEST(Beside, AHandleGoneWaitsForWorkAlreadyRunning) {
  // The work borrows `finished` from this frame: the handle's end must wait
  // for it rather than leave it writing to a frame that is gone.
  Gate started;
  std::atomic<bool> finished{false};
  {
    Beside<int> work([&] {
      started.Open();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
      return 1;
    });
    ASSERT_TRUE(started.Wait());
  }
  EXPECT_TRUE(finished);
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(Beside, ThreadsAreKeptForTheNextWork) {
  // Work after work, each waited for, runs on kept threads: the process
  // makes no thread for any of it after the first.
  auto run_elsewhere = [](int i) {
    Gate started;
    Beside<int> work([&started, i] {
      started.Open();
      return i;
    });
    EXPECT_TRUE(started.Wait());
    return work.Get();
  };
  run_elsewhere(0);
  const int threads = ThreadCount();
  ASSERT_GT(threads, 1);
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(run_elsewhere(i), i);
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
}  // namespace utils
