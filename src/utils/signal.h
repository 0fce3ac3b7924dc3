#pragma once

#include <functional>

namespace utils {

// Blocks the calling thread until SIGINT or SIGTERM arrives, logs it, calls
// `callback` once and returns. From then on both signals have their default
// effect again.
void HandleSignals(const std::function<void()>& callback);

}  // namespace utils
