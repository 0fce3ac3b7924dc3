/*
 * Tests the health check at three levels: exact encoding of the response, the JSON string escaper,
 * and ServeHealthz both over a loopback HTTP server and called directly. The direct calls inject
 * an encoder and read the response's on_done hook and captured log lines, which lets them check
 * the 500 reply and the logged fields.
 */
#include "server/healthz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_util.h"

namespace {

using ::testing::HasSubstr;

TEST(EncodeHealthz, ExactBytes) {
  auto got = server::EncodeHealthz({"ok", "vantel is running normally."});
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, "{\"status\":\"ok\",\"message\":\"vantel is running normally.\"}\n");
}

TEST(JSONString, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "vantel", "\"vantel\""},
      {"empty", "", "\"\""},
      {"html characters", "<a href='x'>&</a>", "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
      {"quote and backslash", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"short escapes", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"other control bytes", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"UTF-8 kept", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"invalid byte", "a\xFFz", "\"a\\ufffdz\""},
      {"truncated sequence", "a\xE2\x9C", "\"a\\ufffd\\ufffd\""},
      {"overlong form", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::JSONString(c.in), c.want);
  }
}

// Each test calls start once with the service name that ServeHealthz puts into the message;
// client() builds a new connection to the server's chosen port on each call.
class HealthzHTTP : public ::testing::Test {
 protected:
  void start(std::string name) {
    server_ = std::make_unique<server::testing::LoopbackServer>(
        [name](const server::HttpRequest& req, server::HttpResponse& res) {
          server::ServeHealthz(name, req, res);
        });
    ASSERT_TRUE(server_->ok());
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", server_->port()); }

  std::unique_ptr<server::testing::LoopbackServer> server_;
};

TEST_F(HealthzHTTP, AnswersEveryMethod) {
  start("vantel");
  const std::string want = "{\"status\":\"ok\",\"message\":\"vantel is running normally.\"}\n";
  // The handler ignores the method: GET, POST and DELETE get the same 200 JSON body with a single
  // Content-Type.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto cli = client();
    httplib::Request req;
    req.method = method;
    req.path = "/healthz";
    auto res = cli.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, want);
  }
}

TEST_F(HealthzHTTP, Head) {
  start("vantel");
  auto cli = client();
  auto res = cli.Head("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // The 56 is the length of the full body that ExactBytes expects, newline included; HEAD reports
  // that length but carries no body.
  EXPECT_EQ(res->get_header_value("Content-Length"), "56");
  EXPECT_EQ(res->body, "");
}

TEST_F(HealthzHTTP, NameIsEscaped) {
  start("a<b>&c");
  auto cli = client();
  auto res = cli.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            "{\"status\":\"ok\",\"message\":\"a\\u003cb\\u003e\\u0026c is running normally.\"}\n");
}

TEST(ServeHealthz, EncodingFailureIs500AndLogged) {
  server::testing::LogCapture log;
  server::HttpRequest req;
  req.method = "POST";
  req.path = "/healthz";
  server::HttpResponse res;
  // The header is set beforehand to show that the error path replaces it rather than adding a
  // second value.
  res.SetHeader("Content-Type", "application/json");
  std::string seen_message;
  // The injected encoder records the message it was given, so the test also checks the text
  // composed before encoding.
  server::ServeHealthz("vantel", req, res, [&](const server::HealthzResponse& r) {
    seen_message = r.message;
    return utils::Result<std::string>(utils::Error("json: unsupported value"));
  });
  EXPECT_EQ(seen_message, "vantel is running normally.");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.count("Content-Type"), 1u);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.BodyText(), "Internal Server Error\n");
  std::string line = log.Text();
  EXPECT_THAT(line, HasSubstr("level=error msg=\"Failed to encode healthz response\""));
  EXPECT_THAT(line, HasSubstr("method=POST"));
  EXPECT_THAT(line, HasSubstr("path=/healthz"));
  EXPECT_THAT(line, HasSubstr("error=\"json: unsupported value\""));
}

// A client that went away: the write of the body fails and is logged.
TEST(ServeHealthz, WriteFailureIsLogged) {
  server::testing::LogCapture log;
  server::HttpRequest req;
  req.method = "GET";
  req.path = "/healthz";
  server::HttpResponse res;
  server::ServeHealthz("vantel", req, res);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.BodyText(), "{\"status\":\"ok\",\"message\":\"vantel is running normally.\"}\n");
  ASSERT_TRUE(res.on_done);
  // A completed write logs nothing; only on_done(false), a failed write, produces the error line.
  res.on_done(true);
  EXPECT_EQ(log.Text(), "");

  res.on_done(false);
  std::string line = log.Text();
  EXPECT_THAT(line, HasSubstr("level=error msg=\"Failed to write healthz response to client\""));
  EXPECT_THAT(line, HasSubstr("method=GET"));
  EXPECT_THAT(line, HasSubstr("path=/healthz"));
  EXPECT_THAT(line, HasSubstr("error="));
}

}  // namespace
