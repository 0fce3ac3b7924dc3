/*
 * Keeps the rate-limit flag values behind shared pointers. Each starts as its own default, and
 * RegisterOptions swaps in the pointers the cli library returns. The accessors read through
 * whichever pointer is current, so they answer before registration too.
 */
#include "ratelimit/options.h"

#include <memory>

#include "cli/app.h"

namespace ratelimit {
namespace {

struct Options {
  std::shared_ptr<std::chrono::nanoseconds> interval =
      std::make_shared<std::chrono::nanoseconds>(std::chrono::seconds(1));
  std::shared_ptr<int64_t> size = std::make_shared<int64_t>(100);
  std::shared_ptr<bool> use = std::make_shared<bool>(false);
};

Options& options() {
  // A function-local static is built on first call, so a caller running during static
  // initialization finds it ready.
  static Options o;
  return o;
}

}  // namespace

void RegisterOptions() {
  auto& app = cli::Default();
  options().interval = cli::Duration(app, "rate_limit_interval", "rate limit interval", "1s");
  options().size = cli::Int(app, "rate_limit_size", "rate limit size", "100");
  options().use = cli::Bool(app, "use_ratelimit", "use rate limit");
}

std::chrono::nanoseconds IntervalOption() { return *options().interval; }
int64_t SizeOption() { return *options().size; }
bool UseRatelimitOption() { return *options().use; }

}  // namespace ratelimit
