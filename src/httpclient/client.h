#pragma once

// The outgoing HTTP client, on libcurl.
//
// One Client serves one collection: every request of that collection, also
// concurrent ones from several threads, goes through it, so they share its
// cookie jar. Connections, TLS sessions and DNS answers are kept for the
// whole process: a later collection of the same page finds its connection
// open. Cookies are never shared between two clients. Each request makes up to 1 + retry_count attempts; an attempt is
// repeated only when it ended without a response (connection refused or
// reset, name resolution, TLS, the per-attempt time limit, a failure while
// reading or decompressing the body). A received response, whatever its
// status, is never repeated, and neither is a failure of the caller's own
// processing of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "httpclient/headers.h"
#include "httpclient/proxy.h"
#include "httpclient/report.h"
#include "utils/error.h"

namespace httpclient {

namespace detail {
class Core;
struct Lane;
}  // namespace detail

enum class Method { kGet, kHead };

// "GET" or "HEAD".
const char* MethodName(Method method);

struct Request {
  Method method = Method::kGet;
  std::string url;
  // Length of the request body; the client sends no body, so always 0.
  std::int64_t content_length = 0;
  // No attempt of this request runs past this moment (nor past the client's
  // deadline): a caller that stops waiting for the answer at a known time
  // keeps the request from outliving it.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Where the time of one request went. Every field is an offset from the
// moment the request asked for a connection (a pooled one, or a new one whose
// name lookup, connection set-up and TLS handshake are then included). The
// offsets never decrease in the order below; a phase that did not happen
// (no TLS, a reused connection) takes the offset of the one before it.
// After redirects only the last request of the chain is measured.
struct Timing {
  std::chrono::nanoseconds name_lookup{0};    // name resolved
  std::chrono::nanoseconds connect{0};        // TCP (or proxy) connection up
  std::chrono::nanoseconds tls_handshake{0};  // TLS done
  std::chrono::nanoseconds request_sent{0};   // ready to send the request
  std::chrono::nanoseconds first_byte{0};     // first response byte arrived
  // The request's duration: until the whole body was read, or until the
  // response head arrived when the body was left unread.
  std::chrono::nanoseconds total{0};
  bool reused_connection = false;
};

struct Response {
  int status = 0;
  std::string protocol;  // "HTTP/1.1", "HTTP/2", ...
  Headers headers;
  // The body as read, after transfer decompression; empty for HEAD and when
  // the body was left unread.
  std::string body;
  // The URL of the last request, after any redirects.
  std::string effective_url;
  int redirects = 0;  // redirects followed before the last request
  int attempt = 0;    // the attempt that got this response, from 1
  Timing timing;
};

// Processing of a received response by the caller (decoding its body into a
// record, say). An error fails the request without a retry, the request
// returns that very error (so the caller can tell it by its kind), and the
// after-response hooks do not run.
using ResponseProcessor = std::function<utils::Status(const Response&)>;

// Runs once for each attempt that received a complete response and whose
// processing succeeded, after that processing, on the requesting thread.
using AfterResponseHook =
    std::function<void(const Request& request, const Response& response)>;

struct Options {
  // Whole-exchange limit of one attempt: connecting, sending, following
  // redirects and reading the body.
  std::chrono::milliseconds attempt_timeout{2000};
  // Repeats after a failed attempt.
  int retry_count = 3;
  // A body larger than this (after decompression) fails the request; it keeps
  // an endless body or a compression bomb from taking the memory. The limit
  // equals the largest response-size bucket of the request metrics.
  std::size_t max_body_bytes = 10 * 1024 * 1024;
  std::string user_agent = "vantel";
  // Where the attempt reports go; standard error by default.
  ReportWriter report = WriteReportToStderr;
  // How the client waits between attempts; tests record the waits instead.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Where the proxy settings are read, once, when the client is created.
  EnvLookup environment = ProcessEnvironment;
  // Certificates (PEM) trusted for TLS besides the system's: a private
  // certificate authority's. Empty: the system's roots only.
  std::string ca_file;
  // How long a connection this client used stays open, idle, for later
  // requests of any client to the same server; 0 closes it once its request
  // is done. The process keeps at most 64 idle transfer handles (of up to 4
  // connections each); cookies never go with them.
  std::chrono::nanoseconds idle_connection_timeout = std::chrono::seconds(90);
  // When the whole collection this client serves must be done. Each
  // attempt's time limit is cut to it, no attempt starts after it, and a
  // wait between attempts that would reach it is not waited: the request
  // fails at once with its last error.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// A response whose body the caller reads. The attempt's time limit keeps
// running while the body is read. Closing (or destroying) the reader before
// the end abandons the transfer and its connection.
class BodyReader {
 public:
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Copies up to `size` bytes of the body to `out`; 0 at the end of the body.
  // Fails when the connection breaks, the time limit passes or the body
  // exceeds the client's size limit; a failed read is never retried.
  utils::Result<std::size_t> Read(char* out, std::size_t size);
  // Reads what is left of the body.
  utils::Result<std::string> ReadAll();
  // Releases the transfer. Closing twice does nothing.
  utils::Status Close();

 private:
  friend class detail::Core;
  struct Private;
  explicit BodyReader(std::unique_ptr<Private> p);
  std::unique_ptr<Private> p_;
};

struct StreamedResponse {
  Response response;  // body empty; timing ends at the response head
  std::unique_ptr<BodyReader> body;
};

// Closes every idle connection the process keeps for later requests.
void CloseIdleConnections();

class Client {
 public:
  static utils::Result<std::shared_ptr<Client>> Create(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Adds a hook; hooks run in the order they were added.
  void OnAfterResponse(AfterResponseHook hook);

  utils::Result<Response> Do(const Request& request,
                             const ResponseProcessor& process = nullptr);
  utils::Result<Response> Get(const std::string& url,
                              const ResponseProcessor& process = nullptr);
  utils::Result<Response> Head(const std::string& url);

  // Two requests at once from the calling thread, for a collection that
  // needs both and whose second does not depend on the first: the second is
  // sent before the first's answer is waited for, over the same connection
  // where the server multiplexes (HTTP/2), else over one of its own. Each is
  // attempted, redirected, processed and hooked as Do does it and gets its
  // own result; only their first attempts overlap, a repeat of either runs
  // after both first answers were processed.
  std::pair<utils::Result<Response>, utils::Result<Response>> DoBoth(
      const Request& first, const ResponseProcessor& process_first, const Request& second,
      const ResponseProcessor& process_second);

  // A GET whose body is left to the caller. Nothing processes the response
  // and no after-response hook runs for it; failures before the response head
  // arrives are retried as for any request.
  utils::Result<StreamedResponse> GetUnread(const std::string& url);

  // The client's deadline (Options::deadline).
  std::chrono::steady_clock::time_point Deadline() const;

 private:
  explicit Client(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace httpclient
