// Two requests asked for together from one thread: both go out before
// either answer is waited for, and each is attempted, redirected, processed
// and hooked as a request on its own would be.

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "test_util.h"

namespace httpclient::testing {
namespace {

Request Get(const std::string& url) { return Request{Method::kGet, url, 0}; }

// The cookies of a Cookie header, in any order.
std::set<std::string> Cookies(std::string_view header) {
  std::set<std::string> out;
  while (!header.empty()) {
    const auto end = header.find("; ");
    out.emplace(header.substr(0, end));
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 2);
  }
  return out;
}

// A server whose /first answers only once /second has arrived (or after a
// second without it), and which remembers what it saw.
class PairServer {
 public:
  PairServer() {
    auto& s = http_.Server();
    s.Get("/first", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ports_.insert(req.remote_port);
      const int mine = ++firsts_;
      saw_second_.push_back(changed_.wait_for(lock, 1s, [&] { return seconds_ >= mine; }));
      res.set_content("first body", "text/plain");
    });
    s.Get("/second", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ports_.insert(req.remote_port);
        ++seconds_;
      }
      changed_.notify_all();
      res.set_content("second body", "text/plain");
    });
    s.Get("/echo-cookie", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    s.Get(R"(/set/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Set-Cookie", std::string(req.matches[1]) + "=1; Path=/");
      res.set_content("set", "text/plain");
    });
    s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("end of chain", "text/plain");
        return;
      }
      res.set_redirect("/chain/" + std::to_string(left - 1), 302);
    });
    http_.Start();
  }

  std::string URL(std::string_view path) const { return http_.URL(path); }

  // For each /first answered, whether its /second had come meanwhile.
  std::vector<bool> SawSecond() {
    std::lock_guard lock(mu_);
    return saw_second_;
  }
  // Client ports seen by /first and /second: one per connection.
  std::size_t Connections() {
    std::lock_guard lock(mu_);
    return ports_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int firsts_ = 0;
  int seconds_ = 0;
  std::vector<bool> saw_second_;
  std::set<int> ports_;
  HttpServer http_;  // last: stops before what its handlers use
};

TEST(Both, TheSecondGoesOutBeforeTheFirstIsAnsweredAlsoOnKeptConnections) {
  Harness h;
  PairServer server;
  auto client = h.MakeClient();
  h.CountHooks(*client);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> processed;
    auto [first, second] = client->DoBoth(
        Get(server.URL("/first")),
        [&](const Response& r) {
          processed.push_back("first " + r.body);
          return utils::Status{};
        },
        Get(server.URL("/second")),
        [&](const Response& r) {
          processed.push_back("second " + r.body);
          return utils::Status{};
        });
    ASSERT_TRUE(first) << first.Error().Text();
    ASSERT_TRUE(second) << second.Error().Text();
    EXPECT_EQ(first->body, "first body");
    EXPECT_EQ(second->body, "second body");
    EXPECT_EQ(first->effective_url, server.URL("/first"));
    EXPECT_EQ(second->effective_url, server.URL("/second"));
    EXPECT_EQ(processed, (std::vector<std::string>{"first first body", "second second body"}));
  }
  EXPECT_EQ(server.SawSecond(), (std::vector<bool>{true, true, true}));
  // HTTP/1.1: a connection each, both kept for the next pair.
  EXPECT_EQ(server.Connections(), 2u);
  EXPECT_EQ(h.HookSeen(), (std::vector<std::pair<Method, int>>(6, {Method::kGet, 200})));
  EXPECT_TRUE(h.reports.Lines().empty());
}

TEST(Both, RedirectsAreFollowedOnEither) {
  Harness h;
  PairServer server;
  auto client = h.MakeClient();
  auto [first, second] =
      client->DoBoth(Get(server.URL("/chain/2")), nullptr, Get(server.URL("/chain/3")), nullptr);
  ASSERT_TRUE(first) << first.Error().Text();
  ASSERT_TRUE(second) << second.Error().Text();
  EXPECT_EQ(first->body, "end of chain");
  EXPECT_EQ(first->redirects, 2);
  EXPECT_EQ(second->body, "end of chain");
  EXPECT_EQ(second->redirects, 3);
  EXPECT_EQ(second->effective_url, server.URL("/chain/0"));
}

// A failure of one, wherever it arises, is that one's alone.
struct OneFailsCase {
  const char* name;
  bool second_fails;  // else the first
  // Fails the request given the pair server: its URL and processor.
  std::function<std::pair<std::string, ResponseProcessor>(PairServer&)> failing;
  std::string error_start;
};

void PrintTo(const OneFailsCase& c, std::ostream* os) { *os << c.name; }

class OneFails : public ::testing::TestWithParam<OneFailsCase> {};

TEST_P(OneFails, TheOtherIsReadAsAlone) {
  const OneFailsCase& c = GetParam();
  Harness h;
  PairServer server;
  auto client = h.MakeClient();
  h.CountHooks(*client);
  auto [url, process] = c.failing(server);
  const std::string good = server.URL("/echo-cookie");
  auto [first, second] = c.second_fails ? client->DoBoth(Get(good), nullptr, Get(url), process)
                                        : client->DoBoth(Get(url), process, Get(good), nullptr);
  auto& failed = c.second_fails ? second : first;
  auto& read = c.second_fails ? first : second;
  ASSERT_TRUE(read) << read.Error().Text();
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->attempt, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.Error().Text().starts_with(c.error_start)) << failed.Error().Text();
  // Neither failure is worth repeating: no wait, one warning and one error.
  EXPECT_TRUE(h.Waits().empty());
  EXPECT_EQ(h.reports.WithLevel("WARN").size(), 1u);
  EXPECT_EQ(h.reports.WithLevel("ERROR").size(), 1u);
  EXPECT_EQ(h.HookCalls(), 1);
}

std::pair<std::string, ResponseProcessor> Refused(PairServer& s) {
  return {s.URL("/second"), [](const Response&) { return utils::Status(utils::Error("refused")); }};
}
std::pair<std::string, ResponseProcessor> Unusable(PairServer&) {
  return {"ftp://127.0.0.1/file", nullptr};
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OneFails,
    ::testing::Values(
        OneFailsCase{"SecondProcessing", true, Refused, "refused"},
        OneFailsCase{"FirstProcessing", false, Refused, "refused"},
        OneFailsCase{"SecondScheme", true, Unusable,
                     "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme"},
        OneFailsCase{"FirstScheme", false, Unusable,
                     "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme"}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw server whose /flaky drops the connection on its first request and
// answers later ones; /steady always answers.
class FlakyServer {
 public:
  FlakyServer()
      : raw_([this](Connection& c) {
          for (;;) {
            const std::string head = c.ReadHead();
            if (head.empty()) return;
            if (head.starts_with("GET /flaky ") && flaky_seen_++ == 0) {
              c.Close(/*reset=*/true);
              return;
            }
            if (!c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                        "Content-Length: 2\r\n\r\nok")) {
              return;
            }
          }
        }) {}

  std::string URL(std::string_view path) const { return raw_.URL(path); }

 private:
  std::atomic<int> flaky_seen_{0};
  RawServer raw_;  // last: stops before what its handler uses
};

class OneRetried : public ::testing::TestWithParam<bool> {};

TEST_P(OneRetried, OnItsOwnWhileTheOtherIsAnsweredOnce) {
  const bool second_flaky = GetParam();
  Harness h;
  FlakyServer server;
  auto client = h.MakeClient();
  h.CountHooks(*client);
  const std::string flaky = server.URL("/flaky"), steady = server.URL("/steady");
  auto [first, second] = second_flaky ? client->DoBoth(Get(steady), nullptr, Get(flaky), nullptr)
                                      : client->DoBoth(Get(flaky), nullptr, Get(steady), nullptr);
  ASSERT_TRUE(first) << first.Error().Text();
  ASSERT_TRUE(second) << second.Error().Text();
  EXPECT_EQ(first->attempt, second_flaky ? 1 : 2);
  EXPECT_EQ(second->attempt, second_flaky ? 2 : 1);
  EXPECT_EQ(h.Waits(), (std::vector<std::chrono::nanoseconds>{100ms}));
  const auto warns = h.reports.WithLevel("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].ends_with(", Attempt 1")) << warns[0];
  EXPECT_NE(warns[0].find("/flaky"), std::string::npos) << warns[0];
  EXPECT_TRUE(h.reports.WithLevel("ERROR").empty());
  EXPECT_EQ(h.HookCalls(), 2);
}

INSTANTIATE_TEST_SUITE_P(Either, OneRetried, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Second" : "First"; });

// The second request runs on a transfer handle kept with the lane for later
// pairs of any client: it carries its own client's cookies, and gives back
// what the server set, to its own client only.
TEST(Both, CookiesGoWithBothAndStayWithTheirClient) {
  Harness h;
  PairServer server;
  auto mine = h.MakeClient();
  auto other = h.MakeClient();
  auto [set_a, set_b] =
      mine->DoBoth(Get(server.URL("/set/a")), nullptr, Get(server.URL("/set/b")), nullptr);
  ASSERT_TRUE(set_a && set_b);
  auto [echo_1, echo_2] = mine->DoBoth(Get(server.URL("/echo-cookie")), nullptr,
                                       Get(server.URL("/echo-cookie")), nullptr);
  ASSERT_TRUE(echo_1 && echo_2);
  EXPECT_EQ(Cookies(echo_1->body), (std::set<std::string>{"a=1", "b=1"}));
  EXPECT_EQ(Cookies(echo_2->body), (std::set<std::string>{"a=1", "b=1"}));
  for (int i = 0; i < 2; ++i) {
    // A plain request of the other client on the lane whose companion last
    // served me takes none of my cookies back with it.
    auto alone = other->Get(server.URL("/echo-cookie"));
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->body, "") << i;
    auto [theirs_1, theirs_2] = other->DoBoth(Get(server.URL("/echo-cookie")), nullptr,
                                              Get(server.URL("/echo-cookie")), nullptr);
    ASSERT_TRUE(theirs_1 && theirs_2);
    EXPECT_EQ(theirs_1->body, "") << i;
    EXPECT_EQ(theirs_2->body, "") << i;
  }
}

}  // namespace
}  // namespace httpclient::testing
