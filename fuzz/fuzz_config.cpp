// The configuration file's YAML, decoded into both records that read it: the
// service settings and the scrape settings.

#include <cstdint>
#include <string>

#include "check.h"
#include "config/file.h"

namespace {

void checkError(const utils::MaybeError& err) {
  if (err) FUZZ_CHECK(err->Text().starts_with("yaml: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  config::ServiceKeys service = config::DefaultServiceKeys();
  bool found = true;
  auto err = config::Decode(text, service, &found);
  checkError(err);
  // A document was found when the text parsed; type errors come only then.
  if (err && err->Text().starts_with("yaml: unmarshal errors:")) FUZZ_CHECK(found);
  // Without a document, or with a syntax error, nothing is decoded.
  if (!found) FUZZ_CHECK(service == config::DefaultServiceKeys());

  config::ScrapeKeys scrape;
  bool foundToo = true;
  auto err2 = config::Decode(text, scrape, &foundToo);
  checkError(err2);
  // Whether the text holds a document does not depend on the record.
  FUZZ_CHECK(found == foundToo);
  if (!foundToo) FUZZ_CHECK(scrape == config::ScrapeKeys{});

  // Decoding is a function of the text: once more gives the same record.
  config::ScrapeKeys again;
  auto err3 = config::Decode(text, again);
  FUZZ_CHECK(err2.has_value() == err3.has_value());
  FUZZ_CHECK(scrape == again);
  return 0;
}
