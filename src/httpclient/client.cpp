#include "httpclient/client.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "httpclient/curl_handles.h"
#include "httpclient/retry.h"
#include "utils/ascii.h"
#include "utils/quote.h"
#include "utils/uri.h"
#include "utils/waiting.h"

namespace httpclient {

const char* MethodName(Method method) { return method == Method::kHead ? "HEAD" : "GET"; }

namespace detail {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
constexpr std::size_t kMaxHeaderFields = 1000;
// Of a redirect's body only this much is read before the connection is given
// up; more is not worth the wait to keep the connection.
constexpr std::size_t kRedirectDrainBytes = 2048;
constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kExpectContinueMs = 1000;
// Idle lanes kept for the whole process, and the connections each keeps.
constexpr std::size_t kMaxIdleLanes = 64;
constexpr long kLaneConnections = 4;
constexpr std::size_t kReadChunk = 16 * 1024;

namespace {

// A double-quoted URL for error texts, with control characters escaped.
std::string Quote(std::string_view s) {
  return utils::Quote(s, {.controls = utils::QuoteOptions::Controls::kHex,
                          .non_ascii = utils::QuoteOptions::NonAscii::kVerbatim});
}

// The text of an operation on a URL: `Get "http://host/": detail`.
std::string OpText(Method method, std::string_view url, std::string_view detail) {
  std::string text = method == Method::kHead ? "Head " : "Get ";
  // Errors end up in logs and on standard error: never with a password.
  text += Quote(utils::RedactPassword(url));
  text += ": ";
  text += detail;
  return text;
}

// The error of an operation on a URL.
utils::Error OpError(Method method, std::string_view url, std::string_view detail,
                     utils::ErrorKind kind = utils::ErrorKind::kOther) {
  return utils::Error(OpText(method, url, detail), kind);
}

// The error of an operation on a URL that failed because of `cause`, whose
// text is the detail.
utils::Error OpError(Method method, std::string_view url, const utils::Error& cause) {
  return utils::Error(OpText(method, url, cause.Text()), cause);
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

bool UsableScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

// The public-suffix rules, the DNS cache and the TLS sessions, shared by
// every transfer of the process across threads. Cookies are not in it: they
// belong to one client (see CookieJar).
class Share {
 public:
  static utils::Result<std::shared_ptr<Share>> Create() {
    auto share = std::make_shared<Share>();
    share->handle_.reset(curl_share_init());
    CURLSH* h = share->handle_.get();
    if (h == nullptr) return utils::Error("creating the shared transfer state failed");
    CURLSHcode rc = CURLSHE_OK;
    auto set = [&](CURLSHoption option, auto value) {
      if (rc == CURLSHE_OK) rc = curl_share_setopt(h, option, value);
    };
    set(CURLSHOPT_LOCKFUNC, &Share::Lock);
    set(CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    set(CURLSHOPT_USERDATA, static_cast<void*>(share.get()));
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (rc != CURLSHE_OK) {
      return utils::Error(std::string("setting up the shared transfer state: ") +
                          curl_share_strerror(rc));
    }
    return share;
  }

  CURLSH* Get() const { return handle_.get(); }

 private:
  static std::size_t Index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Share*>(p)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Share*>(p)->mu_[Index(data)].unlock();
  }

  // Declared before the handle: the cleanup of the handle still locks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
  SharePtr handle_;
};

enum class Failure { kNone, kHeadersTooLarge, kBodyTooLarge, kOwnTimeout };

// What one request of a chain (one hop) received; filled by the callbacks.
struct Hop {
  Method method = Method::kGet;
  std::string url;
  std::size_t max_body = 0;

  bool in_head = false;
  bool head_done = false;
  int status = 0;
  std::string protocol;
  Headers headers;
  std::size_t header_bytes = 0;

  bool redirect = false;
  bool redirect_abandoned = false;
  std::size_t drained = 0;

  std::string body;
  std::size_t read_pos = 0;  // how much of `body` a body reader has taken
  std::size_t body_bytes = 0;

  Failure failure = Failure::kNone;
  bool done = false;
  CURLcode result = CURLE_OK;
  Clock::time_point started, head_at, finished;
};

// One transfer lane: an easy handle and the multi handle that drives it,
// whose connection cache keeps this lane's idle connections. A lane serves
// one request at a time; concurrent requests take different lanes, except
// for a pair asked for together (Client::DoBoth): the second of those runs
// on the lane's companion, an easy handle of its own driven by the lane's
// multi handle, so that one thread waits for both and HTTP/2 carries both
// over one connection.
struct Lane {
  MultiPtr multi;  // none for a companion
  CURLM* driver = nullptr;  // what drives `easy`: `multi`, or the lane's whose companion this is
  EasyPtr easy;
  SlistPtr request_headers;
  bool attached = false;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Hop hop;
  // The time limit of the attempt running on the lane, for its error text.
  std::chrono::milliseconds limit{0};
  // Where the lane's last request went ("scheme://host:port"): its
  // connection cache most likely holds an idle connection there.
  std::string origin;
  // The cookies loaded into the lane for its client, by key.
  std::vector<std::string> loaded_cookies;

  // When the pool closes the lane if nobody took it.
  Clock::time_point expires;

  // Made the first time a pair is asked for on the lane, kept with it.
  std::unique_ptr<Lane> companion;
  // The companion holds the cookies of the client that has the lane now.
  bool companion_loaded = false;

  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    companion.reset();  // before the multi handle that drives it
    if (attached) curl_multi_remove_handle(driver, easy.get());
    easy.reset();
    multi.reset();
  }
};

namespace {

std::size_t OnHeader(char* buf, std::size_t size, std::size_t count, void* user) {
  Hop& h = static_cast<Lane*>(user)->hop;
  const std::size_t len = size * count;
  h.header_bytes += len;
  if (h.header_bytes > kMaxHeaderBytes) {
    h.failure = Failure::kHeadersTooLarge;
    return 0;
  }
  if (h.head_done) return len;  // trailers after the body
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new head: an interim (1xx) one or the response itself.
    h.in_head = true;
    h.headers.Clear();
    const auto sp = line.find(' ');
    h.protocol = std::string(line.substr(0, sp));
    h.status = 0;
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (c - '0');
      }
      h.status = status;
    }
    return len;
  }
  if (!h.in_head) return len;
  if (line.empty()) {
    h.in_head = false;
    if (h.status >= 100 && h.status < 200) return len;
    h.head_done = true;
    h.head_at = Clock::now();
    h.redirect = IsRedirectStatus(h.status) && h.headers.Has("Location");
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    h.headers.AppendToLast(utils::TrimBlank(line));
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  if (h.headers.Size() >= kMaxHeaderFields) {
    h.failure = Failure::kHeadersTooLarge;
    return 0;
  }
  h.headers.Add(std::string(utils::TrimBlank(line.substr(0, colon))),
                std::string(utils::TrimBlank(line.substr(colon + 1))));
  return len;
}

std::size_t OnBody(char* buf, std::size_t size, std::size_t count, void* user) {
  Hop& h = static_cast<Lane*>(user)->hop;
  const std::size_t len = size * count;
  if (h.redirect) {
    h.drained += len;
    if (h.drained > kRedirectDrainBytes) {
      h.redirect_abandoned = true;
      return 0;
    }
    return len;
  }
  if (len > h.max_body - h.body_bytes) {
    h.failure = Failure::kBodyTooLarge;
    return 0;
  }
  h.body_bytes += len;
  h.body.append(buf, len);
  return len;
}

enum class StopAt { kDone, kHead, kData };

// Marks the transfers the lane's multi handle finished as done: the lane's
// own, and its companion's when both run.
void CollectDone(Lane& l) {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(l.driver, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* owner = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
    if (owner == nullptr) continue;
    Hop& h = reinterpret_cast<Lane*>(owner)->hop;
    h.done = true;
    h.result = msg->data.result;
    h.finished = Clock::now();
  }
}

// Runs the lane's transfer until it ends, or until the final response head
// (StopAt::Head) or unread body bytes (StopAt::Data) are there, and never
// past the deadline.
void Drive(Lane& l, Clock::time_point deadline, StopAt stop) {
  Hop& h = l.hop;
  while (!h.done) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(l.driver, &running);
    if (mc != CURLM_OK) {
      h.done = true;
      h.result = CURLE_FAILED_INIT;
      h.finished = Clock::now();
      std::snprintf(l.errbuf.data(), l.errbuf.size(), "%s",
                    curl_multi_strerror(mc));
      return;
    }
    CollectDone(l);
    if (h.done) return;
    if (stop == StopAt::kHead && h.head_done && !h.redirect) return;
    if (stop == StopAt::kData && h.read_pos < h.body.size()) return;
    const auto now = Clock::now();
    if (now >= deadline) {
      // libcurl's own timer normally ends the transfer first; this is the
      // backstop for the time spent outside libcurl.
      h.done = true;
      h.result = CURLE_OPERATION_TIMEDOUT;
      h.failure = Failure::kOwnTimeout;
      h.finished = now;
      return;
    }
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const int wait_ms =
        static_cast<int>(std::clamp<long long>(wait.count(), 1, 1000));
    utils::Waiting waiting;
    curl_multi_poll(l.driver, nullptr, 0, wait_ms, nullptr);
  }
}

void EndHop(Lane& l) {
  if (l.attached) {
    curl_multi_remove_handle(l.driver, l.easy.get());
    l.attached = false;
  }
}

bool RetryableCode(CURLcode code) {
  switch (code) {
    // The scheme was checked before sending, so an unsupported protocol
    // reported later is a reply in no known protocol: a transport failure.
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return false;
    default:
      return true;
  }
}

// The error of a hop that ended badly; of kind kTransient when another
// attempt may help.
utils::Error HopError(const Lane& l, std::chrono::milliseconds limit) {
  const Hop& h = l.hop;
  switch (h.failure) {
    case Failure::kHeadersTooLarge:
      return OpError(h.method, h.url,
                     "response headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes or " +
                         std::to_string(kMaxHeaderFields) + " fields");
    case Failure::kBodyTooLarge:
      return OpError(h.method, h.url,
                     "response body exceeds " + std::to_string(h.max_body) + " bytes");
    case Failure::kOwnTimeout:
      return OpError(h.method, h.url,
                     "request exceeded its time limit of " + std::to_string(limit.count()) + " ms",
                     utils::ErrorKind::kTransient);
    case Failure::kNone:
      break;
  }
  const utils::ErrorKind kind =
      RetryableCode(h.result) ? utils::ErrorKind::kTransient : utils::ErrorKind::kOther;
  const char* detail =
      l.errbuf[0] != '\0' ? l.errbuf.data() : curl_easy_strerror(h.result);
  return OpError(h.method, h.url, detail, kind);
}

std::chrono::nanoseconds Micros(CURL* easy, CURLINFO info) {
  curl_off_t v = 0;
  if (curl_easy_getinfo(easy, info, &v) != CURLE_OK || v < 0) v = 0;
  return std::chrono::microseconds(v);
}

Timing TimingOf(const Lane& l, Clock::time_point end) {
  CURL* e = l.easy.get();
  Timing t;
  t.total = std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0),
                                               end - l.hop.started);
  std::array<std::chrono::nanoseconds, 5> points = {
      Micros(e, CURLINFO_NAMELOOKUP_TIME_T), Micros(e, CURLINFO_CONNECT_TIME_T),
      Micros(e, CURLINFO_APPCONNECT_TIME_T), Micros(e, CURLINFO_PRETRANSFER_TIME_T),
      Micros(e, CURLINFO_STARTTRANSFER_TIME_T)};
  // Phases that did not happen read 0; carry the previous offset instead so
  // that the offsets stay in order, and none lies past the end.
  for (std::size_t i = 1; i < points.size(); ++i) {
    points[i] = std::max(points[i], points[i - 1]);
  }
  for (auto& p : points) p = std::min(p, t.total);
  t.name_lookup = points[0];
  t.connect = points[1];
  t.tls_handshake = points[2];
  t.request_sent = points[3];
  t.first_byte = points[4];
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  t.reused_connection = connects == 0;
  return t;
}

}  // namespace

// The cookies of one client. Lanes serve the whole process, so a lane gets
// its client's cookies when it is taken and gives back what the servers set
// when it is returned: one client's cookies never go out with another's
// requests.
class CookieJar {
 public:
  // Replaces whatever cookies the lane held with the jar's.
  void LoadInto(Lane& l) {
    CURL* e = l.easy.get();
    curl_easy_setopt(e, CURLOPT_COOKIELIST, "ALL");
    l.loaded_cookies.clear();
    std::lock_guard lock(mu_);
    for (const auto& [key, line] : cookies_) {
      curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
      l.loaded_cookies.push_back(key);
    }
  }

  // Takes the lane's cookies back: new and changed ones, and the removal of
  // those the servers deleted or that expired.
  void SaveFrom(Lane& l) {
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(l.easy.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
    std::map<std::string, std::string> now;
    for (curl_slist* c = list; c != nullptr; c = c->next) {
      if (c->data != nullptr) now.emplace(Key(c->data), c->data);
    }
    curl_slist_free_all(list);
    std::lock_guard lock(mu_);
    for (const auto& key : l.loaded_cookies) {
      if (now.find(key) == now.end()) cookies_.erase(key);
    }
    for (auto& [key, line] : now) cookies_[key] = std::move(line);
  }

 private:
  // Domain, path and name: the first, third and sixth tab-separated fields
  // of libcurl's cookie line.
  static std::string Key(std::string_view line) {
    std::string key;
    std::size_t field = 0, start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && line[i] != '\t') continue;
      if (field == 0 || field == 2 || field == 5) {
        key.append(line.substr(start, i - start));
        key.push_back('\t');
      }
      ++field;
      start = i + 1;
    }
    return key;
  }

  std::mutex mu_;
  std::map<std::string, std::string> cookies_;
};

// Idle lanes of the whole process, so that a collection finds the
// connection, TLS session and DNS answer an earlier one left to the same
// page. Bounded in number; a lane nobody took within its idle time is
// closed by a reaper thread, which runs only while the pool holds lanes.
class LanePool {
 public:
  static LanePool& Process() {
    static auto* pool = new LanePool;  // lanes may be returned during exit
    return *pool;
  }

  // An idle lane whose last request went to `origin`, else the longest idle
  // one (its handles are still worth having), else none.
  std::unique_ptr<Lane> Take(const std::string& origin) {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if ((*it)->origin == origin) {
        auto lane = std::move(*it);
        idle_.erase(it);
        return lane;
      }
    }
    if (idle_.empty()) return nullptr;
    auto lane = std::move(idle_.back());
    idle_.pop_back();
    return lane;
  }

  void Put(std::unique_ptr<Lane> lane, std::chrono::nanoseconds idle_time) {
    if (idle_time <= std::chrono::nanoseconds::zero()) return;  // closed here
    std::unique_ptr<Lane> dropped;
    lane->expires = Clock::now() + idle_time;
    std::lock_guard lock(mu_);
    idle_.push_front(std::move(lane));
    if (idle_.size() > kMaxIdleLanes) {
      dropped = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!reaping_) {
      reaping_ = true;
      try {
        std::thread([this] { Reap(); }).detach();
      } catch (const std::system_error&) {
        reaping_ = false;  // the next Put tries again
      }
    }
  }

  void Clear() {
    std::list<std::unique_ptr<Lane>> all;  // closed once the lock is let go
    std::lock_guard lock(mu_);
    all.swap(idle_);
  }

 private:
  void Reap() {
    // It would otherwise carry the name of the thread that made it.
    ::pthread_setname_np(::pthread_self(), "vantel-lanes");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::list<std::unique_ptr<Lane>> expired;
      {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
          if ((*it)->expires <= now) {
            expired.push_back(std::move(*it));
            it = idle_.erase(it);
          } else {
            ++it;
          }
        }
        if (idle_.empty()) {
          reaping_ = false;
          return;  // closes the expired lanes on the way out
        }
      }
    }
  }

  std::mutex mu_;
  std::list<std::unique_ptr<Lane>> idle_;  // most recently returned first
  bool reaping_ = false;
};

// The process's shared transfer state, made once.
utils::Result<std::shared_ptr<Share>> ProcessShare() {
  static std::once_flag once;
  static auto* share = new utils::Result<std::shared_ptr<Share>>(utils::Error("not made"));
  std::call_once(once, [] { *share = Share::Create(); });
  return *share;
}

// The certificate bundle libcurl was built to trust; null when it has none
// (it then relies on its certificate directory alone).
const char* DefaultCaFile() {
  static const char* file = curl_version_info(CURLVERSION_NOW)->cainfo;
  return file;
}

// "scheme://host:port": what the pool keys lanes by.
std::string OriginOf(const URLParts& url) {
  return url.scheme + "://" + url.host + ":" + std::to_string(url.port);
}

// A request's URL, parsed once for all its attempts, and its origin ("" when
// it does not parse: the attempt then fails with the parser's error).
struct ParsedURL {
  utils::Result<URLParts> parts;
  std::string origin;
};

ParsedURL ParseRequestURL(const std::string& url) {
  ParsedURL out{ParseURL(url), {}};
  if (out.parts) out.origin = OriginOf(*out.parts);
  return out;
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Options options, std::shared_ptr<Share> share, ProxyConfig proxy)
      : options_(std::move(options)),
        share_(std::move(share)),
        proxy_(std::move(proxy)) {}

  void AddHook(AfterResponseHook hook) {
    std::lock_guard lock(hooks_mu_);
    hooks_.push_back(std::move(hook));
  }

  utils::Result<Response> Do(const Request& request,
                             const ResponseProcessor& process) {
    const Call call{request, process, ParseRequestURL(request.url), EndOf(request)};
    return Continue(call, 1, AfterAttempt(call, 1, AttemptAlone(call, 1)));
  }

  // Two requests at once from this thread: the second's first attempt is
  // sent on the companion of the first's lane before the first's is waited
  // for. Later attempts, if any, run one after the other as Do runs them.
  std::pair<utils::Result<Response>, utils::Result<Response>> DoBoth(
      const Request& first, const ResponseProcessor& process_first, const Request& second,
      const ResponseProcessor& process_second) {
    const Call one{first, process_first, ParseRequestURL(first.url), EndOf(first)};
    const Call two{second, process_second, ParseRequestURL(second.url), EndOf(second)};
    auto lane = Acquire(one.url.origin);
    Lane* beside = lane ? Companion(**lane) : nullptr;
    if (beside == nullptr) {
      // Without a lane to share, each goes as Do would send it; the first
      // fails there the way it failed here.
      if (lane) Release(std::move(*lane));
      return {Do(first, process_first), Do(second, process_second)};
    }
    // A second request that cannot even be started here makes its first
    // attempt on a lane of its own once the first's is done, where it fails
    // (or not) as Do's would.
    std::optional<Clock::time_point> second_deadline;
    if (auto deadline = AttemptDeadline(*beside, second, two.end);
        deadline && Begin(*beside, second, two.url.parts, *deadline).Ok()) {
      second_deadline = *deadline;
    }
    Attempted got_one = AttemptOn(**lane, one, 1);
    std::optional<Attempted> got_two;
    if (second_deadline) {
      got_two = Attempted{Attempt(*beside, second, two.url.parts, /*stream=*/false, 1,
                                  *second_deadline, /*started=*/true),
                          false};
    }
    Release(std::move(*lane));
    if (!got_two) got_two = AttemptAlone(two, 1);
    // Both answers are processed before either waits to try again.
    Step next_one = AfterAttempt(one, 1, std::move(got_one));
    Step next_two = AfterAttempt(two, 1, std::move(*got_two));
    auto out_one = Continue(one, 1, std::move(next_one));
    return {std::move(out_one), Continue(two, 1, std::move(next_two))};
  }

  utils::Result<StreamedResponse> GetUnread(const std::string& url);

  void Release(std::unique_ptr<Lane> lane) {
    if (!lane) return;
    EndHop(*lane);
    lane->hop = Hop{};
    if (lane->companion_loaded) {
      Lane& beside = *lane->companion;
      EndHop(beside);
      beside.hop = Hop{};
      cookies_.SaveFrom(beside);
      lane->companion_loaded = false;
    }
    cookies_.SaveFrom(*lane);
    LanePool::Process().Put(std::move(lane), options_.idle_connection_timeout);
  }

  Clock::time_point Deadline() const { return options_.deadline; }

  // The end of the next attempt: its own time limit, cut to `end`, which
  // must not have passed. Records the limit on the lane for error texts.
  utils::Result<Clock::time_point> AttemptDeadline(Lane& lane, const Request& request,
                                                   Clock::time_point end) {
    const auto now = Clock::now();
    if (now >= end) {
      return OpError(request.method, request.url, "the collection's deadline passed",
                     utils::ErrorKind::kTransient);
    }
    const auto own = now + options_.attempt_timeout;
    const auto deadline = end - now < options_.attempt_timeout ? end : own;
    lane.limit = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    return deadline;
  }

  // The wait before the attempt after failed attempt `n`, or none when no
  // attempt follows: the failure is not worth repeating, the attempts are
  // used up, or the wait would reach `end`.
  std::optional<std::chrono::nanoseconds> NextWait(const utils::Error& failure, int n,
                                                   int attempts, Clock::time_point end) const {
    if (!failure.Is(utils::ErrorKind::kTransient) || n >= attempts) return std::nullopt;
    const auto wait = RetryWait(n - 1);
    if (end != Clock::time_point::max() && Clock::now() + wait >= end) return std::nullopt;
    return wait;
  }

 private:
  // One request as Do runs it, with what its attempts share.
  struct Call {
    const Request& request;
    const ResponseProcessor& process;
    ParsedURL url;
    Clock::time_point end;  // no attempt runs past it
  };

  // An attempt's result. `final`: it failed before anything was sent (no
  // lane, or the deadline passed) and is not to be tried again.
  struct Attempted {
    utils::Result<Response> result;
    bool final = false;
  };

  // What follows an attempt: the request's outcome, or the wait before
  // the next attempt.
  struct Step {
    std::optional<utils::Result<Response>> outcome;
    std::chrono::nanoseconds wait{0};
  };

  Clock::time_point EndOf(const Request& request) const {
    return std::min(options_.deadline, request.deadline);
  }

  int Attempts() const { return 1 + std::max(0, options_.retry_count); }

  // Attempt `n` of the call on a lane of its own.
  Attempted AttemptAlone(const Call& call, int n) {
    auto lane = Acquire(call.url.origin);
    if (!lane) return {lane.Error(), true};
    Attempted got = AttemptOn(**lane, call, n);
    Release(std::move(*lane));
    return got;
  }

  // Attempt `n` of the call on `lane`, which the caller releases.
  Attempted AttemptOn(Lane& lane, const Call& call, int n) {
    auto deadline = AttemptDeadline(lane, call.request, call.end);
    if (!deadline) return {deadline.Error(), true};
    return {Attempt(lane, call.request, call.url.parts, /*stream=*/false, n, *deadline), false};
  }

  // What attempt `n`'s result means: processed and hooked when it is the
  // answer, reported when another attempt follows.
  Step AfterAttempt(const Call& call, int n, Attempted got) {
    utils::Result<Response>& result = got.result;
    if (result) {
      if (auto wait = AskedToWait(call.request, *result, n, Attempts(), call.end)) {
        RunHooks(call.request, *result);
        if (!*wait) return {Fail(wait->Error(), n), {}};
        return {std::nullopt, **wait};
      }
      if (auto status = RunProcessor(call.process, *result); !status.Ok()) {
        return {Fail(status.Error(), n), {}};
      }
      RunHooks(call.request, *result);
      return {std::move(result), {}};
    }
    if (got.final) return {Fail(result.Error(), n), {}};
    const auto wait = NextWait(result.Error(), n, Attempts(), call.end);
    if (!wait) return {Fail(result.Error(), n), {}};
    Report(ReportLevel::kWarn, result.Error().Text() + ", Attempt " + std::to_string(n));
    return {std::nullopt, *wait};
  }

  // The attempts after attempt `n`, whose step is `step`, until the outcome.
  utils::Result<Response> Continue(const Call& call, int n, Step step) {
    while (!step.outcome) {
      Sleep(step.wait);
      ++n;
      step = AfterAttempt(call, n, AttemptAlone(call, n));
    }
    return std::move(*step.outcome);
  }

  // The lane's companion with this client's cookies, made when the lane
  // has none yet; null when it cannot be made.
  Lane* Companion(Lane& lane) {
    if (!lane.companion) {
      auto made = MakeTransfer(lane.multi.get());
      if (!made) return nullptr;
      // Its request waits for the lane's connection where that may carry
      // both (HTTP/2, known once TLS has agreed on it) rather than opening
      // one of its own at once.
      curl_easy_setopt((*made)->easy.get(), CURLOPT_PIPEWAIT, 1L);
      lane.companion = std::move(*made);
    }
    cookies_.LoadInto(*lane.companion);
    lane.companion_loaded = true;
    return lane.companion.get();
  }

  // A lane for a request to `origin` (see OriginOf), with this client's
  // cookies.
  utils::Result<std::unique_ptr<Lane>> Acquire(const std::string& origin) {
    auto lane = LanePool::Process().Take(origin);
    if (!lane) {
      auto made = MakeLane();
      if (!made) return made.Error();
      lane = std::move(*made);
    }
    cookies_.LoadInto(*lane);
    return lane;
  }

  utils::Result<std::unique_ptr<Lane>> MakeLane() {
    MultiPtr multi(curl_multi_init());
    if (!multi) return utils::Error("creating a transfer handle failed");
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kLaneConnections);
    auto lane = MakeTransfer(multi.get());
    if (!lane) return lane.Error();
    (*lane)->multi = std::move(multi);
    return lane;
  }

  // A lane without a multi handle of its own, driven by `driver`.
  utils::Result<std::unique_ptr<Lane>> MakeTransfer(CURLM* driver) {
    auto lane = std::make_unique<Lane>();
    lane->driver = driver;
    lane->easy.reset(curl_easy_init());
    // An empty "Accept:" removes the header libcurl would add by itself.
    lane->request_headers.reset(curl_slist_append(nullptr, "Accept:"));
    if (!lane->easy || !lane->request_headers) {
      return utils::Error("creating a transfer handle failed");
    }
    if (auto status = Configure(*lane); !status.Ok()) return status.Error();
    return lane;
  }

  // The options every request of a lane shares.
  utils::Status Configure(Lane& l) {
    CURL* e = l.easy.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_ERRORBUFFER, l.errbuf.data());
    set(CURLOPT_PRIVATE, static_cast<void*>(&l));
    set(CURLOPT_SHARE, share_->Get());
    set(CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    set(CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_HTTPHEADER, l.request_headers.get());
    // The proxy is chosen per request; keep libcurl from reading the
    // environment again with rules of its own.
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &OnHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&l));
    set(CURLOPT_WRITEFUNCTION, &OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&l));
    if (rc != CURLE_OK) {
      return utils::Error(std::string("setting up a transfer: ") +
                          curl_easy_strerror(rc));
    }
    return {};
  }

  // Sets the lane up for one request to `url` and starts it.
  utils::Status StartHop(Lane& l, Method method, const URLParts& url, Clock::time_point deadline) {
    l.hop = Hop{};
    l.hop.method = method;
    l.hop.url = url.url;
    l.hop.max_body = options_.max_body_bytes;
    l.errbuf[0] = '\0';

    auto proxy = proxy_.ProxyFor(url.scheme, url.host, url.port);
    if (!proxy) return OpError(method, url.url, proxy.Error());

    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const long timeout_ms =
        static_cast<long>(std::max<long long>(1, left.count()));

    // The fixed options were set when the lane was made; these change with
    // every request. (curl_easy_reset is avoided: in this libcurl it loses
    // the cookie engine switch and leaks its file list.)
    CURL* e = l.easy.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_URL, url.url.c_str());
    set(CURLOPT_USERAGENT, options_.user_agent.c_str());
    // Lanes serve every client, so the trusted certificates are set for
    // each request; libcurl reuses a connection or a TLS session only for
    // the same ones.
    set(CURLOPT_CAINFO, options_.ca_file.empty() ? DefaultCaFile() : options_.ca_file.c_str());
    // No connection idle longer than this client allows is used again.
    set(CURLOPT_MAXAGE_CONN,
        static_cast<long>(std::max<long long>(
            1, std::chrono::ceil<std::chrono::seconds>(options_.idle_connection_timeout).count())));
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_PROXY, proxy->c_str());
    if (method == Method::kHead) {
      set(CURLOPT_NOBODY, 1L);
      set(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
    } else {
      set(CURLOPT_HTTPGET, 1L);  // also clears NOBODY
      set(CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    if (rc != CURLE_OK) return OpError(method, url.url, curl_easy_strerror(rc));

    l.origin = OriginOf(url);
    l.hop.started = Clock::now();
    const CURLMcode mc = curl_multi_add_handle(l.driver, e);
    if (mc != CURLM_OK) return OpError(method, url.url, curl_multi_strerror(mc));
    l.attached = true;
    return {};
  }

  // Sends the first request of an attempt, which Attempt then goes on with
  // (`started`); fails where the attempt would fail before sending.
  utils::Status Begin(Lane& l, const Request& request, const utils::Result<URLParts>& parsed,
                      Clock::time_point deadline) {
    if (!parsed) return OpError(request.method, request.url, parsed.Error());
    if (!UsableScheme(parsed->scheme)) {
      return OpError(request.method, request.url,
                     "unsupported protocol scheme " + Quote(parsed->scheme));
    }
    return StartHop(l, request.method, *parsed, deadline);
  }

  // One attempt: the request and the redirects it leads to. Without
  // `stream` it reads the whole final response; with it, it returns at the
  // final response head and leaves the transfer running on the lane. A
  // failure that another attempt may not repeat is of kind kTransient.
  // `started`: Begin already sent its first request.
  utils::Result<Response> Attempt(Lane& l, const Request& request,
                                  const utils::Result<URLParts>& parsed, bool stream,
                                  int attempt_no, Clock::time_point deadline,
                                  bool started = false) {
    if (!started) {
      if (auto status = Begin(l, request, parsed, deadline); !status.Ok()) return status.Error();
    }
    URLParts url = *parsed;
    for (int redirects = 0;; ++redirects) {
      if (redirects > 0) {
        if (auto status = StartHop(l, request.method, url, deadline); !status.Ok()) {
          return status.Error();
        }
      }
      Drive(l, deadline, stream ? StopAt::kHead : StopAt::kDone);
      Hop& h = l.hop;
      if (stream && h.head_done && !h.redirect) {
        return BuildResponse(l, redirects, attempt_no, h.head_at,
                             /*take_body=*/false);
      }
      const bool redirect_read =
          h.redirect && h.head_done &&
          (h.result == CURLE_OK ||
           (h.redirect_abandoned && h.result == CURLE_WRITE_ERROR));
      if (h.result != CURLE_OK && !redirect_read) {
        auto err = HopError(l, l.limit);
        EndHop(l);
        return err;
      }
      if (!h.head_done) {
        EndHop(l);
        return OpError(request.method, h.url, "no response head received",
                       utils::ErrorKind::kTransient);
      }
      if (!h.redirect) {
        Response r = BuildResponse(l, redirects, attempt_no, h.finished,
                                   /*take_body=*/true);
        EndHop(l);
        return r;
      }
      EndHop(l);
      // A redirect loop is not a transport failure: the next attempt would
      // walk the same chain, so it fails without a retry.
      if (redirects == kMaxRedirects) {
        return OpError(request.method, h.url,
                       "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      }
      const std::string location(*h.headers.Get("Location"));
      auto next = ResolveReference(h.url, location);
      if (!next) {
        return OpError(request.method, h.url,
                       utils::Error("failed to parse Location header " + Quote(location) + ": " +
                                        next.Error().Text(),
                                    next.Error()));
      }
      if (!UsableScheme(next->scheme)) {
        return OpError(request.method, next->url,
                       "unsupported protocol scheme " + Quote(next->scheme));
      }
      url = std::move(*next);
    }
  }

  // With `take_body` the response gets the whole body; otherwise the body
  // stays in the lane for a body reader.
  Response BuildResponse(Lane& l, int redirects, int attempt_no, Clock::time_point end,
                         bool take_body) {
    Hop& h = l.hop;
    Response r;
    long code = 0;
    curl_easy_getinfo(l.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    r.status = code > 0 ? static_cast<int>(code) : h.status;
    r.protocol = h.protocol;
    r.headers = std::move(h.headers);
    h.headers.Clear();
    r.effective_url = h.url;
    r.redirects = redirects;
    r.attempt = attempt_no;
    r.timing = TimingOf(l, end);
    if (take_body) {
      r.body = std::move(h.body);
      h.body.clear();
    }
    return r;
  }

  utils::Status RunProcessor(const ResponseProcessor& process, const Response& response) {
    if (!process) return {};
    try {
      return process(response);
    } catch (const std::exception& e) {
      return utils::Error(std::string("processing the response: ") + e.what());
    } catch (...) {
      return utils::Error("processing the response failed");
    }
  }

  void RunHooks(const Request& request, const Response& response) {
    std::vector<AfterResponseHook> hooks;
    {
      std::lock_guard lock(hooks_mu_);
      hooks = hooks_;
    }
    for (const auto& hook : hooks) {
      try {
        hook(request, response);
      } catch (...) {
        // A hook only records metrics; its failure must not turn a good
        // response into a failed request.
      }
    }
  }

  utils::Error Fail(const utils::Error& err, int attempt_no) {
    Report(ReportLevel::kWarn, err.Text() + ", Attempt " + std::to_string(attempt_no));
    Report(ReportLevel::kError, err.Text());
    return err;
  }

  void Report(ReportLevel level, const std::string& text) {
    if (!options_.report) return;
    options_.report(
        FormatReportLine(level, text, std::chrono::system_clock::now()));
  }

  // A 429 or 503 whose Retry-After says when to come back: the wait before
  // the next attempt, or an error when that wait would pass `end` (the
  // read then fails as a time-out would). None when the answer is to be
  // taken as it is: another status, no usable Retry-After, or no attempt
  // left.
  std::optional<utils::Result<std::chrono::nanoseconds>> AskedToWait(const Request& request,
                                                                     const Response& response,
                                                                     int n, int attempts,
                                                                     Clock::time_point end) {
    if ((response.status != 429 && response.status != 503) || n >= attempts) return std::nullopt;
    const auto header = response.headers.Get("Retry-After");
    if (!header) return std::nullopt;
    auto wait = ParseRetryAfter(*header, std::chrono::system_clock::now());
    if (!wait) return std::nullopt;
    // Without a deadline, no longer than an attempt's own limit.
    if (end == Clock::time_point::max()) {
      if (*wait > options_.attempt_timeout) return std::nullopt;
    } else if (Clock::now() + *wait >= end) {
      return utils::Result<std::chrono::nanoseconds>(OpError(
          request.method, request.url,
          "the server asked to retry after " + std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(*wait).count()) +
              " s, past the collection's deadline",
          utils::ErrorKind::kTransient));
    }
    Report(ReportLevel::kWarn,
           OpText(request.method, request.url,
                  "answered " + std::to_string(response.status) + ", retrying after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count()) +
                      " ms") +
               ", Attempt " + std::to_string(n));
    return utils::Result<std::chrono::nanoseconds>(*wait);
  }

  void Sleep(std::chrono::nanoseconds d) const {
    utils::Waiting waiting;
    if (options_.sleep) {
      options_.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

  Options options_;
  std::shared_ptr<Share> share_;
  ProxyConfig proxy_;

  std::mutex hooks_mu_;
  std::vector<AfterResponseHook> hooks_;

  CookieJar cookies_;
};

}  // namespace detail

struct BodyReader::Private {
  std::shared_ptr<detail::Core> core;
  std::unique_ptr<detail::Lane> lane;
  detail::Clock::time_point deadline;
};

BodyReader::BodyReader(std::unique_ptr<Private> p) : p_(std::move(p)) {}

// Close cannot fail.
BodyReader::~BodyReader() { (void)Close(); }

utils::Result<std::size_t> BodyReader::Read(char* out, std::size_t size) {
  if (!p_->lane) return utils::Error("read on closed response body");
  if (size == 0) return std::size_t{0};
  detail::Lane& l = *p_->lane;
  detail::Hop& h = l.hop;
  while (h.read_pos >= h.body.size()) {
    // Everything handed out so far is dropped, so the buffer only ever holds
    // what arrived since the last read.
    h.body.clear();
    h.read_pos = 0;
    if (h.done) {
      if (h.result == CURLE_OK) return std::size_t{0};
      return detail::HopError(l, l.limit);
    }
    detail::Drive(l, p_->deadline, detail::StopAt::kData);
  }
  const std::size_t n = std::min(size, h.body.size() - h.read_pos);
  std::memcpy(out, h.body.data() + h.read_pos, n);
  h.read_pos += n;
  return n;
}

utils::Result<std::string> BodyReader::ReadAll() {
  std::string all;
  std::array<char, detail::kReadChunk> chunk{};
  for (;;) {
    auto n = Read(chunk.data(), chunk.size());
    if (!n) return n.Error();
    if (*n == 0) return all;
    all.append(chunk.data(), *n);
  }
}

utils::Status BodyReader::Close() {
  if (p_ && p_->lane) {
    // Removing an unfinished transfer abandons it and closes its connection.
    p_->core->Release(std::move(p_->lane));
  }
  return {};
}

namespace detail {

utils::Result<StreamedResponse> Core::GetUnread(const std::string& url) {
  const Request request{Method::kGet, url, 0};
  const int attempts = Attempts();
  const Clock::time_point end = options_.deadline;
  const ParsedURL parsed = ParseRequestURL(url);
  for (int n = 1;; ++n) {
    auto lane = Acquire(parsed.origin);
    if (!lane) return Fail(lane.Error(), n);
    auto deadline = AttemptDeadline(**lane, request, end);
    if (!deadline) {
      Release(std::move(*lane));
      return Fail(deadline.Error(), n);
    }
    auto result = Attempt(**lane, request, parsed.parts, /*stream=*/true, n, *deadline);
    if (result) {
      if (auto wait = AskedToWait(request, *result, n, attempts, end)) {
        Release(std::move(*lane));  // the body is not wanted
        if (!*wait) return Fail(wait->Error(), n);
        Sleep(**wait);
        continue;
      }
      auto p = std::make_unique<BodyReader::Private>();
      p->core = shared_from_this();
      p->lane = std::move(*lane);
      p->deadline = *deadline;
      StreamedResponse out;
      out.response = std::move(*result);
      out.body.reset(new BodyReader(std::move(p)));
      return out;
    }
    Release(std::move(*lane));
    const auto wait = NextWait(result.Error(), n, attempts, end);
    if (!wait) return Fail(result.Error(), n);
    Report(ReportLevel::kWarn, result.Error().Text() + ", Attempt " + std::to_string(n));
    Sleep(*wait);
  }
}

}  // namespace detail

void CloseIdleConnections() { detail::LanePool::Process().Clear(); }

Client::Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Client::~Client() = default;

utils::Result<std::shared_ptr<Client>> Client::Create(Options options) {
  if (auto status = detail::GlobalInit(); !status.Ok()) return status.Error();
  auto share = detail::ProcessShare();
  if (!share) return share.Error();
  ProxyConfig proxy = ProxyConfig::FromEnvironment(
      options.environment ? options.environment
                          : EnvLookup(ProcessEnvironment));
  auto core = std::make_shared<detail::Core>(
      std::move(options), std::move(*share), std::move(proxy));
  return std::shared_ptr<Client>(new Client(std::move(core)));
}

void Client::OnAfterResponse(AfterResponseHook hook) {
  if (hook) core_->AddHook(std::move(hook));
}

utils::Result<Response> Client::Do(const Request& request,
                                   const ResponseProcessor& process) {
  return core_->Do(request, process);
}

utils::Result<Response> Client::Get(const std::string& url,
                                    const ResponseProcessor& process) {
  return core_->Do(Request{Method::kGet, url, 0}, process);
}

std::pair<utils::Result<Response>, utils::Result<Response>> Client::DoBoth(
    const Request& first, const ResponseProcessor& process_first, const Request& second,
    const ResponseProcessor& process_second) {
  return core_->DoBoth(first, process_first, second, process_second);
}

utils::Result<Response> Client::Head(const std::string& url) {
  return core_->Do(Request{Method::kHead, url, 0}, nullptr);
}

utils::Result<StreamedResponse> Client::GetUnread(const std::string& url) {
  return core_->GetUnread(url);
}

std::chrono::steady_clock::time_point Client::Deadline() const { return core_->Deadline(); }

}  // namespace httpclient
