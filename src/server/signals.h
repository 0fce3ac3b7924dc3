#pragma once

#include <functional>

namespace server {

struct SignalActions {
  // SIGINT or SIGTERM: called once, after which the listener returns.
  std::function<void()> stop;
  // SIGHUP: called for each one, and the listener goes on waiting.
  std::function<void()> reload;
};

// From now on SIGINT, SIGTERM and SIGHUP wait for HandleSignals instead of
// taking their default effect. Called before serving starts, so that no
// signal sent once the service answers can end it the default way.
void CatchSignals();

// Blocks the calling thread until SIGINT or SIGTERM arrives (catching them
// first if CatchSignals was not called), logs it, calls `actions.stop` once
// and returns. From then on those two signals have their default effect
// again, so a second one ends the process at once.
void HandleSignals(const SignalActions& actions);

}  // namespace server
