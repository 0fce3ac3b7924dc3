#include "utils/waiting.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct Log {
  std::string events;
};

const utils::WaitHooks kHooks{
    [](void* arg) { static_cast<Log*>(arg)->events += "("; },
    [](void* arg) { static_cast<Log*>(arg)->events += ")"; },
    nullptr};

utils::WaitHooks HooksFor(Log* log) {
  utils::WaitHooks hooks = kHooks;
  hooks.arg = log;
  return hooks;
}

// A wait inside a wait (a retry's sleep inside a detection's turn, say) is
// one wait to the pool: it must not be told twice that the job stopped.
TEST(Waiting, NestedWaitsAreOneWaitAndEachWaitIsToldOnce) {
  Log log;
  const auto hooks = HooksFor(&log);
  utils::SetWaitHooks(&hooks);
  {
    utils::Waiting outer;
    { utils::Waiting inner; }
    { utils::Waiting inner; }
  }
  { utils::Waiting again; }
  utils::SetWaitHooks(nullptr);
  { utils::Waiting unheard; }
  EXPECT_EQ(log.events, "()()");
}

// The hooks belong to the thread that set them: a wait on another thread
// tells nobody, and a wait that began before the hooks changed ends where it
// began.
TEST(Waiting, HooksArePerThreadAndAWaitEndsWhereItBegan) {
  Log first;
  Log second;
  const auto first_hooks = HooksFor(&first);
  const auto second_hooks = HooksFor(&second);
  utils::SetWaitHooks(&first_hooks);
  std::thread([] { utils::Waiting elsewhere; }).join();
  {
    utils::Waiting waiting;
    utils::SetWaitHooks(&second_hooks);
  }
  { utils::Waiting next; }
  utils::SetWaitHooks(nullptr);
  EXPECT_EQ(first.events, "()");
  EXPECT_EQ(second.events, "()");
}

}  // namespace
