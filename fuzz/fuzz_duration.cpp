// Byte sizes and durations, as the configuration file and the command line
// give them; and the duration text of log messages.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "utils/bytesize.h"
#include "utils/duration.h"

namespace {

void CheckDurationText(std::chrono::nanoseconds d) {
  const std::string text = utils::DurationText(d);
  FUZZ_CHECK(!text.empty());
  // Every duration prints as a text that reads back as itself.
  auto back = utils::ParseDuration(text);
  FUZZ_CHECK(back.Ok());
  FUZZ_CHECK(*back == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  auto bytes = utils::ParseByteSize(text);
  if (bytes.Ok()) {
    // A plain decimal integer small enough to be exact in a double is read
    // as exactly that number of bytes.
    if (!text.empty() && text.size() <= 15 &&
        text.find_first_not_of("0123456789") == std::string_view::npos) {
      FUZZ_CHECK(*bytes == std::stoull(std::string(text)));
    }
  } else {
    FUZZ_CHECK(!bytes.Error().Text().empty());
  }

  auto d = utils::ParseDuration(text);
  if (d.Ok()) {
    CheckDurationText(*d);
  } else {
    FUZZ_CHECK(d.Error().Text().starts_with("time: "));
  }

  // The same bytes as a count of nanoseconds reach durations no text above
  // would (the extremes, odd fractions).
  if (size >= sizeof(int64_t)) {
    int64_t n = 0;
    std::memcpy(&n, data, sizeof n);
    CheckDurationText(std::chrono::nanoseconds(n));
  }
  return 0;
}
