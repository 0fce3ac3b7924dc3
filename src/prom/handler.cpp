#include "prom/handler.h"

#include "prom/gzip.h"
#include "prom/proto.h"
#include "prom/text.h"

namespace prom {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::string Encode(Format format,
                   const std::vector<prometheus::MetricFamily>& families) {
  switch (format) {
    case Format::ProtoDelimited:
      return EncodeProtoDelimited(families);
    case Format::ProtoText:
      return EncodeProtoText(families);
    case Format::ProtoCompactText:
      return EncodeProtoCompactText(families);
    case Format::Text:
      break;
  }
  return EncodeText(families);
}

Reply ServeGathered(const Gathered& gathered, std::string_view accept,
                    std::string_view accept_encoding) {
  Reply reply;
  if (gathered.error) {
    // Half a gathering would look like series that vanished; send none of it.
    reply.status = 500;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"X-Content-Type-Options", "nosniff"}};
    reply.body = "An error has occurred while serving metrics:\n\n" +
                 gathered.error->Text() + "\n";
    return reply;
  }

  Negotiated negotiated = NegotiateFormat(accept);
  reply.status = 200;
  reply.headers.emplace_back("Content-Type", ContentType(negotiated));
  reply.body = Encode(negotiated.format, gathered.families);

  if (NegotiateEncoding(accept_encoding) == Encoding::Gzip) {
    // zlib only fails here when it cannot get memory; the plain body is
    // still a correct reply then.
    if (auto zipped = Gzip(reply.body)) {
      reply.body = std::move(*zipped);
      reply.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  return reply;
}

Reply Serve(const Registry& reg, std::string_view accept,
            std::string_view accept_encoding, std::string_view target) {
  return ServeGathered(reg.Gather(target), accept, accept_encoding);
}

}  // namespace prom
