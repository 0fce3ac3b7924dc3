#include "utils/beside.h"

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

namespace utils::detail {
namespace {

constexpr auto kSideThreadIdle = std::chrono::seconds(10);

// Shared with the threads, which are detached: the process never waits for
// them at exit, and the state outlives the last of them.
struct SidePool {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::shared_ptr<SideJob>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;

  static void Loop(std::shared_ptr<SidePool> pool) {
    std::unique_lock<std::mutex> lock(pool->mu);
    for (;;) {
      ++pool->idle;
      const bool got =
          pool->wake.wait_for(lock, kSideThreadIdle, [&] { return !pool->jobs.empty(); });
      --pool->idle;
      if (!got) {
        --pool->threads;
        return;
      }
      std::shared_ptr<SideJob> job = std::move(pool->jobs.front());
      pool->jobs.pop_front();
      lock.unlock();
      const bool mine = job->Claim();
      if (mine) job->Run();
      lock.lock();
      // Finished under the pool's lock, so that whoever waited for it and
      // starts more work at once finds this thread idle, not a reason to
      // make another.
      if (mine) job->Finish();
      job.reset();
    }
  }
};

std::shared_ptr<SidePool>& Pool() {
  static auto* pool = new std::shared_ptr<SidePool>(std::make_shared<SidePool>());
  return *pool;
}

}  // namespace

bool SideJob::Claim() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kQueued) return false;
  state_ = State::kRunning;
  return true;
}

void SideJob::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kDone;
  }
  done_.notify_all();
}

void SideJob::AwaitFinish() {
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [&] { return state_ == State::kDone; });
}

void StartBeside(const std::shared_ptr<SideJob>& job) {
  const std::shared_ptr<SidePool>& pool = Pool();
  std::lock_guard<std::mutex> lock(pool->mu);
  if (pool->idle > pool->jobs.size()) {
    pool->jobs.push_back(job);
    pool->wake.notify_one();
    return;
  }
  if (pool->threads >= kMaxSideThreads) return;
  try {
    std::thread(SidePool::Loop, pool).detach();
  } catch (const std::system_error&) {
    return;  // no thread to be had: the waiter runs it
  }
  ++pool->threads;
  pool->jobs.push_back(job);
}

}  // namespace utils::detail
