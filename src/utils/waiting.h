#pragma once

// Marks the spans in which a thread waits on something other than its own
// work: the network, a timer, another thread. A pool that bounds how many
// of its threads run at once (the server's workers) lets another job run
// meanwhile; elsewhere the marks cost a thread-local read.

namespace utils {

// What a pool is told when one of its threads starts and stops waiting.
struct WaitHooks {
  void (*begin)(void* arg) = nullptr;
  void (*end)(void* arg) = nullptr;
  void* arg = nullptr;
};

// Sets the hooks of the calling thread (null: none). The hooks must outlive
// their use on the thread.
void SetWaitHooks(const WaitHooks* hooks);

// A wait, from construction to destruction. Nested waits are one wait.
class Waiting {
 public:
  Waiting();
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  const WaitHooks* hooks_;
};

}  // namespace utils
