// The configuration file's YAML, decoded into both records that read it: the
// service settings and the scrape settings.

#include <cstdint>
#include <string>

#include "check.h"
#include "exporter/config.h"

namespace {

bool sameSettings(const config::Settings& a, const config::Settings& b) {
  return a.ScrapeUri == b.ScrapeUri && a.Insecure == b.Insecure;
}

bool sameConfig(const exporter::Config& a, const exporter::Config& b) {
  return a.Address == b.Address && a.Port == b.Port && a.MetricsPath == b.MetricsPath &&
         a.Logging.Level == b.Logging.Level && a.Logging.LogPath == b.Logging.LogPath &&
         a.Logging.MaxSize == b.Logging.MaxSize && a.Logging.MaxAge == b.Logging.MaxAge;
}

void checkError(const utils::MaybeError& err) {
  if (err) FUZZ_CHECK(err->Text().starts_with("yaml: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  exporter::Config service = exporter::DefaultConfig();
  bool found = true;
  auto err = exporter::Decode(text, service, &found);
  checkError(err);
  // A document was found when the text parsed; type errors come only then.
  if (err && err->Text().starts_with("yaml: unmarshal errors:")) FUZZ_CHECK(found);
  // Without a document, or with a syntax error, nothing is decoded.
  if (!found) FUZZ_CHECK(sameConfig(service, exporter::DefaultConfig()));

  config::Settings scrape;
  bool foundToo = true;
  auto err2 = exporter::Decode(text, scrape, &foundToo);
  checkError(err2);
  // Whether the text holds a document does not depend on the record.
  FUZZ_CHECK(found == foundToo);
  if (!foundToo) FUZZ_CHECK(sameSettings(scrape, config::Settings{}));

  // Decoding is a function of the text: once more gives the same record.
  config::Settings again;
  auto err3 = exporter::Decode(text, again);
  FUZZ_CHECK(err2.has_value() == err3.has_value());
  FUZZ_CHECK(sameSettings(scrape, again));
  return 0;
}
