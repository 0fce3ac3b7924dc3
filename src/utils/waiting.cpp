#include "utils/waiting.h"

namespace utils {
namespace {

thread_local const WaitHooks* current = nullptr;
thread_local int depth = 0;

}  // namespace

void SetWaitHooks(const WaitHooks* hooks) {
  current = hooks;
}

// The hooks are taken at the start so that the end goes to the same pool
// even if the thread's hooks change during the wait.
Waiting::Waiting() : hooks_(depth++ == 0 ? current : nullptr) {
  if (hooks_ != nullptr && hooks_->begin != nullptr) hooks_->begin(hooks_->arg);
}

Waiting::~Waiting() {
  --depth;
  if (hooks_ != nullptr && hooks_->end != nullptr) hooks_->end(hooks_->arg);
}

}  // namespace utils
