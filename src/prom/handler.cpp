/*
 * Turns a gathering into an HTTP reply. A failed gathering becomes a 500 carrying the error text;
 * otherwise the format and compression are negotiated from the request headers. Uncompressed text
 * goes out as parts that share the kept families' text, while protobuf formats and gzip replies
 * are encoded whole into a single part, which is then compressed.
 */
#include "prom/handler.h"

#include "prom/gzip.h"
#include "prom/proto.h"
#include "prom/text.h"
#include "utils/ascii.h"

namespace prom {

std::string_view Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first matching header wins; when none matches, the empty view is returned, which looks
    // the same as a header with an empty value.
    if (utils::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

std::string Encode(Format format,
                   const std::vector<prometheus::MetricFamily>& families) {
  switch (format) {
    case Format::kProtoDelimited:
      return EncodeProtoDelimited(families);
    case Format::kProtoText:
      return EncodeProtoText(families);
    case Format::kProtoCompactText:
      return EncodeProtoCompactText(families);
    case Format::kText:
      // kText leaves the switch to the text encoder below, as does any other value.
      break;
  }
  return EncodeText(families);
}

std::string Reply::Body() const {
  std::string out;
  // Reserving the total first means the parts are joined with one allocation.
  out.reserve(BodySize());
  for (const auto& p : parts) out += *p;
  return out;
}

size_t Reply::BodySize() const {
  size_t n = 0;
  for (const auto& p : parts) n += p->size();
  return n;
}

namespace {

// The text format in pieces: each kept family's own text, and what lies
// between them encoded afresh.
std::vector<std::shared_ptr<const std::string>> TextParts(
    const std::vector<GatheredFamily>& families) {
  std::vector<std::shared_ptr<const std::string>> parts;
  std::string run;
  // One buffer for the families encoded here, sized up front rather than
  // doubled as they are written.
  size_t estimate = 0;
  for (const auto& f : families) {
    // Only families encoded afresh count toward the estimate; kept families are referenced, not
    // copied.
    if (!f.kept) estimate += EstimateText(*f);
  }
  run.reserve(estimate);
  auto flush = [&] {
    if (run.empty()) return;
    // Each run of consecutive fresh families becomes one part: fresh A, kept B, fresh C give the
    // parts "A", B's text, "C". clear() leaves the moved-from run empty and ready for reuse.
    parts.push_back(std::make_shared<const std::string>(std::move(run)));
    run.clear();
  };
  for (const auto& f : families) {
    if (f.kept) {
      flush();
      // The aliasing shared_ptr owns the kept family while pointing at its text, so the text lives
      // as long as the reply even if the family is rebuilt.
      parts.emplace_back(f.kept, &f.kept->Text());
    } else {
      AppendText(run, *f);
    }
  }
  flush();
  return parts;
}

std::shared_ptr<const std::string> Part(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

}  // namespace

std::string Encode(Format format, const std::vector<GatheredFamily>& families) {
  std::string out;
  switch (format) {
    case Format::kProtoDelimited:
      for (const auto& f : families) AppendProtoDelimited(out, *f);
      return out;
    case Format::kProtoText:
      for (const auto& f : families) AppendProtoText(out, *f);
      return out;
    case Format::kProtoCompactText:
      for (const auto& f : families) AppendProtoCompactText(out, *f);
      return out;
    case Format::kText:
      break;
  }
  // The text format reuses TextParts and then joins the pieces, so the kept text is copied once
  // here.
  const auto parts = TextParts(families);
  size_t size = 0;
  for (const auto& p : parts) size += p->size();
  out.reserve(size);
  for (const auto& p : parts) out += *p;
  return out;
}

Reply ServeGathered(const Gathered& gathered, std::string_view accept,
                    std::string_view accept_encoding) {
  Reply reply;
  if (!gathered.status.Ok()) {
    // Half a gathering would look like series that vanished; send none of it.
    reply.status = 500;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"X-Content-Type-Options", "nosniff"}};
    reply.parts = {Part("An error has occurred while serving metrics:\n\n" +
                        gathered.status.Error().Text() + "\n")};
    return reply;
  }

  Negotiated negotiated = NegotiateFormat(accept);
  reply.status = 200;
  reply.headers.emplace_back("Content-Type", ContentType(negotiated));
  const bool gzip = NegotiateEncoding(accept_encoding) == Encoding::kGzip;
  // Only plain, uncompressed text keeps its pieces; gzip needs the whole body in one buffer.
  if (negotiated.format == Format::kText && !gzip) {
    reply.parts = TextParts(gathered.families);
    return reply;
  }
  std::string body = Encode(negotiated.format, gathered.families);
  if (gzip) {
    // zlib only fails here when it cannot get memory; the plain body is
    // still a correct reply then.
    if (auto zipped = Gzip(body)) {
      body = std::move(*zipped);
      reply.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  reply.parts = {Part(std::move(body))};
  return reply;
}

Reply Serve(const Registry& reg, std::string_view accept,
            std::string_view accept_encoding) {
  return ServeGathered(reg.Gather(), accept, accept_encoding);
}

}  // namespace prom
