#pragma once

// Work run beside its caller, on one of a set of kept threads, while the
// caller does work of its own: a second request of a collection, say. A
// thread per piece of work cost more than the work on a fast network, so
// threads are kept for a while after their last piece.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace utils {
namespace detail {

class SideJob {
 public:
  virtual ~SideJob() = default;
  // Takes the work unless someone already has; true when this call did,
  // which must then Run() and Finish() it.
  bool Claim();
  void Finish();
  void AwaitFinish();
  virtual void Run() = 0;

 private:
  enum class State { kQueued, kRunning, kDone };
  std::mutex mu_;
  std::condition_variable done_;
  State state_ = State::kQueued;
};

// Hands `job` to a kept thread: one that is idle, else a new one up to the
// bound. When none takes it, it is run by whoever waits for it.
void StartBeside(const std::shared_ptr<SideJob>& job);

}  // namespace detail

// Threads kept at most; each ends after ten seconds without work.
inline constexpr std::size_t kMaxSideThreads = 256;

template <typename T>
class Beside {
 public:
  Beside() = default;
  // Starts `fn` on a kept thread. When every thread the bound allows is
  // busy, or no thread can be made, `fn` runs in Get() on the caller's
  // thread instead.
  explicit Beside(std::function<T()> fn) : job_(std::make_shared<Job>(std::move(fn))) {
    detail::StartBeside(job_);
  }

  // Work not waited for is not left running on what it may borrow from the
  // caller: not yet taken, it is dropped; taken, it is waited for.
  ~Beside() {
    if (job_ == nullptr) return;
    if (job_->Claim()) {
      job_->Finish();
    } else {
      job_->AwaitFinish();
    }
  }
  Beside(Beside&&) noexcept = default;
  Beside& operator=(Beside&& other) noexcept {
    Beside gone(std::move(*this));
    job_ = std::move(other.job_);
    return *this;
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  bool Valid() const { return job_ != nullptr; }

  // Waits for the result (running the work here if no thread has taken it
  // yet); what the work threw is thrown here. Once only.
  T Get() {
    std::shared_ptr<Job> job = std::move(job_);
    if (job->Claim()) {
      job->Run();
      job->Finish();
    } else {
      job->AwaitFinish();
    }
    if (job->error) std::rethrow_exception(job->error);
    return std::move(*job->result);
  }

 private:
  struct Job : detail::SideJob {
    explicit Job(std::function<T()> f) : fn(std::move(f)) {}
    void Run() override {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      fn = nullptr;  // what it holds goes with the work
    }
    std::function<T()> fn;
    std::optional<T> result;
    std::exception_ptr error;
  };
  std::shared_ptr<Job> job_;
};

}  // namespace utils
