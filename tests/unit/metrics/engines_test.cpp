// The readers of the engines beyond the first two: their documents as
// readings, and what hostile documents do to them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "fixture.h"
#include "metrics/engines.h"
#include "metrics/records.h"

namespace metrics {
namespace {

using testing::ReadFixture;

// Collapses a reading's components into a name-to-status map. Tests can then compare without
// depending on document order. If a name repeats, its last status wins.
std::map<std::string, StatusCode> States(const PageReading& r) {
  std::map<std::string, StatusCode> out;
  for (const auto& c : r.components) out[c.name] = c.status;
  return out;
}

// There must be exactly ten names, and each one must round-trip through EngineNamed and
// EngineName. Names outside the list yield no engine, including the spelling "Atlassian" and the
// empty string.
TEST(EngineNames, EveryEngineByItsNameAndBack) {
  EXPECT_EQ(EngineNames().size(), 10u);
  for (auto name : EngineNames()) {
    auto engine = EngineNamed(name);
    // Stopping here keeps the next line from dereferencing an empty result. Streaming the name
    // shows which entry failed.
    ASSERT_TRUE(engine) << name;
    EXPECT_EQ(EngineName(*engine), name);
  }
  EXPECT_FALSE(EngineNamed("unknown"));
  EXPECT_FALSE(EngineNamed("Atlassian"));
  EXPECT_FALSE(EngineNamed(""));
}

// The engine comes from the URL alone. The host matches whatever its letter case, and any port or
// path is ignored.
TEST(EngineNames, KnownHostsNeedNoRequest) {
  EXPECT_EQ(EngineOfHost("https://slack-status.com/"), Engine::kSlack);
  EXPECT_EQ(EngineOfHost("https://STATUS.cloud.google.com"), Engine::kGoogleCloud);
  EXPECT_EQ(EngineOfHost("https://harbor.statuspal.io"), Engine::kStatuspal);
  EXPECT_EQ(EngineOfHost("https://harbor.statuspal.eu:443/x"), Engine::kStatuspal);
  // A host that only contains a known domain is not matched, because statuspal.io is not where
  // this host ends.
  EXPECT_FALSE(EngineOfHost("https://statuspal.io.evil.test"));
  EXPECT_FALSE(EngineOfHost("https://www.githubstatus.com"));
  // Text that does not parse as a URL yields no engine rather than an error.
  EXPECT_FALSE(EngineOfHost("::not a url"));
}

// Each reader decodes its fixture. Every ASSERT streams the error text so that a failed decode
// explains itself.
TEST(Readers, FixtureDocuments) {
  auto incidentio = DecodeIncidentIO(ReadFixture("incidentio/summary.json"));
  ASSERT_TRUE(incidentio) << incidentio.Error().Text();
  EXPECT_EQ(incidentio->service, "Quillmark");
  // Statuses are plain numbers here. The overall of 4 equals the higher of the two component
  // statuses.
  EXPECT_EQ(States(*incidentio), (std::map<std::string, StatusCode>{{"Sync", 4}, {"Search", 2}}));
  EXPECT_EQ(incidentio->overall, 4);
  // These counts are keyed by the engine's own words. The map's operator[] inserts zero for a
  // missing key, so a check for zero would also pass on an absent key.
  EXPECT_EQ(incidentio->events->incidents_by_impact["partial_outage"], 1u);
  EXPECT_EQ(incidentio->events->maintenances_by_status["in_progress"], 1u);

  auto instatus = DecodeInstatus(ReadFixture("instatus/summary.json"));
  ASSERT_TRUE(instatus) << instatus.Error().Text();
  EXPECT_EQ(instatus->overall, 5);
  ASSERT_EQ(instatus->events->maintenances.size(), 1u);
  const auto& m = instatus->events->maintenances[0];
  ASSERT_TRUE(m.start && m.end);
  // A maintenance window of 90 minutes gives end minus start of 5400, so both bounds are in
  // seconds.
  EXPECT_EQ(*m.end - *m.start, 90 * 60);
  EXPECT_EQ(instatus->events->incidents[0].impact, "majoroutage");
  EXPECT_EQ(instatus->events->incidents[0].status, "investigating");

  auto better = DecodeBetterStack(ReadFixture("betterstack/index.json"));
  ASSERT_TRUE(better) << better.Error().Text();
  EXPECT_EQ(better->service, "Northwind");
  EXPECT_EQ(States(*better), (std::map<std::string, StatusCode>{{"Website", 1}, {"Email delivery", 3}}));
  EXPECT_EQ(better->overall, 3);

  // The caller owns this reading, and each call appends into it. The returned flag says whether
  // another page follows: true after page one, false after page two.
  PageReading cachet;
  auto more = DecodeCachetComponents(ReadFixture("cachet/components_page1.json"), cachet);
  ASSERT_TRUE(more);
  EXPECT_TRUE(*more);
  more = DecodeCachetComponents(ReadFixture("cachet/components_page2.json"), cachet);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  // Three components gathered across two calls show that the reading accumulates rather than
  // starting over.
  EXPECT_EQ(States(cachet), (std::map<std::string, StatusCode>{{"Website", 1}, {"API", 4}, {"Mail", 3}}));
  PageReading cachet3;
  // The 3.x document goes into a fresh reading and reports no further page.
  more = DecodeCachetComponents(ReadFixture("cachet/components_v3.json"), cachet3);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_EQ(States(cachet3), (std::map<std::string, StatusCode>{{"Website", 1}, {"Queue", 2}}));

  auto statuspal = DecodeStatuspal(ReadFixture("statuspal/summary.json"));
  ASSERT_TRUE(statuspal) << statuspal.Error().Text();
  // The expected start of 1709285400 is 2024-03-01 09:30:00 UTC. A zoneless date must therefore
  // not be shifted by any local offset.
  EXPECT_EQ(States(*statuspal),
            (std::map<std::string, StatusCode>{{"Dashboard", 1}, {"Webhooks", 3}, {"Docs", 1}}));
  // Dates without a zone are UTC.
  EXPECT_EQ(statuspal->events->incidents[0].started, 1709285400.0);

  auto slack = DecodeSlack(ReadFixture("slack/current.json"));
  ASSERT_TRUE(slack) << slack.Error().Text();
  EXPECT_EQ(States(*slack),
            (std::map<std::string, StatusCode>{{"Files", 4}, {"Messaging", 4}, {"Workflows", 2}}));
  // The overall of 4 equals the highest component status. The components are at 4, 4 and 2.
  EXPECT_EQ(slack->overall, 4);

  auto google = DecodeGoogleCloud(ReadFixture("googlecloud/incidents.json"));
  ASSERT_TRUE(google) << google.Error().Text();
  // Components come from the incidents' affected products: one incident yields the single
  // component "Cloud Storage" at 4.
  EXPECT_EQ(States(*google), (std::map<std::string, StatusCode>{{"Cloud Storage", 4}}));
  EXPECT_EQ(google->events->incidents.size(), 1u);
}

TEST(Readers, CachetAndSorryEvents) {
  EventsReading cachet;
  auto status = DecodeCachetEvents(ReadFixture("cachet/incidents.json"),
                                   ReadFixture("cachet/schedules.json"), cachet);
  ASSERT_TRUE(status.Ok()) << status.Error().Text();
  ASSERT_EQ(cachet.incidents.size(), 1u);  // the fixed one is left out
  EXPECT_EQ(cachet.incidents[0].name, "API answers slowly");
  EXPECT_EQ(cachet.incidents[0].status, "identified");
  // 1709284800 is 09:20:00 on 2024-03-01 in UTC.
  EXPECT_EQ(cachet.incidents[0].started, 1709284800.0);  // the server's zone, read as UTC
  ASSERT_EQ(cachet.maintenances.size(), 1u);  // the complete one is left out
  EXPECT_EQ(cachet.maintenances[0].status, "scheduled");
  // A schedule without an end date leaves end unset rather than zero.
  EXPECT_FALSE(cachet.maintenances[0].end.has_value());
  // 3.x wraps values in attributes and objects.
  EventsReading v3;
  // Inline 3.x documents: the incident's status object reads as "watching", and the schedule with
  // status value 1 reads as "in_progress". The schedule has no dates at all and is still kept.
  status = DecodeCachetEvents(
      R"({"data": [{"id": "7", "attributes": {"name": "Queue stuck", "status": {"human": "Watching", "value": 3},
                                            "occurred": {"string": "2024-03-01T09:00:00Z"}}}]})",
      R"({"data": [{"id": "8", "attributes": {"name": "Upgrade", "status": {"value": 1}}}]})", v3);
  ASSERT_TRUE(status.Ok()) << status.Error().Text();
  ASSERT_EQ(v3.incidents.size(), 1u);
  EXPECT_EQ(v3.incidents[0].status, "watching");
  ASSERT_EQ(v3.maintenances.size(), 1u);
  EXPECT_EQ(v3.maintenances[0].status, "in_progress");
  // Documents without a data list fail, instead of yielding empty events.
  EXPECT_FALSE(DecodeCachetEvents("{}", "{}", v3).Ok());

  EventsReading sorry;
  // Of the notices, only n3 stays as an incident. The maintenance window is 7200 seconds, which is
  // two hours.
  status = DecodeSorryNotices(ReadFixture("sorry/notices.json"), sorry);
  ASSERT_TRUE(status.Ok()) << status.Error().Text();
  ASSERT_EQ(sorry.incidents.size(), 1u);
  EXPECT_EQ(sorry.incidents[0].id, "n3");
  EXPECT_EQ(sorry.incidents[0].status, "identified");
  ASSERT_EQ(sorry.maintenances.size(), 1u);
  EXPECT_EQ(sorry.maintenances[0].status, "scheduled");
  EXPECT_EQ(*sorry.maintenances[0].end - *sorry.maintenances[0].start, 7200);
  // A notices field that is a number, not a list, fails the decode.
  EXPECT_FALSE(DecodeSorryNotices(R"({"notices": 3})", sorry).Ok());
}

// Documents that do not depend on each other are asked for together: the
// first of each pair is answered only once its partner has been asked for
// (or after a second, which a read that asks one after the other waits out).
struct PairedDocuments {
  // Names the case in test output and in the instantiated test's name.
  const char* engine;
  // The whole reader, which fetches every document itself through the ReadContext's client.
  std::function<utils::Result<PageReading>(const ReadContext&)> read;
  // Path, then fixture, of every document; the pair's two come first.
  std::vector<std::pair<std::string, std::string>> documents;
};

// Makes gtest print a parameter as its engine name instead of raw bytes.
void PrintTo(const PairedDocuments& c, std::ostream* os) { *os << c.engine; }

class TogetherTest : public ::testing::TestWithParam<PairedDocuments> {};

// The first document's handler blocks for up to one second, waiting for the partner's handler to
// run. A reader that asks for the two one after the other would only send the partner after that
// wait, so came_meanwhile would end up false.
TEST_P(TogetherTest, ThePairGoesOutBeforeEitherIsAnswered) {
  const PairedDocuments& c = GetParam();
  std::mutex mu;
  std::condition_variable changed;
  bool partner_asked = false;
  // This stays empty if the first document is never asked for. The final check then fails, as it
  // does for false.
  std::optional<bool> came_meanwhile;
  testing::PageServer server;  // after what its handlers use: it stops first
  // The first two entries are the pair. Any later entry is another document the reader needs.
  const std::string first = c.documents[0].first, partner = c.documents[1].first;
  for (const auto& [path, fixture] : c.documents) {
    // Path and body are copied into each handler. The mutex, condition variable and flags are
    // captured by reference; they outlive the server because it is declared after them.
    server.Route(path, [&, path = path, body = ReadFixture(fixture)](const httplib::Request& req,
                                                                     httplib::Response& res) {
      // Only page 1, or a request without a page, gets the fixture. Any later page answers 404.
      if (req.has_param("page") && req.get_param_value("page") != "1") {
        res.status = 404;
        return;
      }
      std::unique_lock<std::mutex> lock(mu);
      if (path == partner) {
        partner_asked = true;
        changed.notify_all();
      } else if (path == first) {
        // wait_for with a predicate checks it first, so a partner asked earlier counts at once. It
        // returns false only when the second passes without the partner.
        came_meanwhile = changed.wait_for(lock, std::chrono::seconds(1), [&] { return partner_asked; });
      }
      res.set_content(body, "application/json");
    });
  }
  // With no retries, a slow first answer is never repeated. The 2000 ms attempt timeout outlasts
  // the one-second wait.
  auto client = httpclient::Client::Create(testing::QuietClientOptions());
  ASSERT_TRUE(client);
  const std::string target = server.URL("/");
  ReadContext ctx{.target = target, .client = **client};
  // Events are required by the check below; this option is turned on for that.
  ctx.options.incidents = true;
  auto reading = c.read(ctx);
  ASSERT_TRUE(reading) << reading.Error().Text();
  EXPECT_FALSE(reading->components.empty());
  ASSERT_TRUE(reading->events.has_value());
  // Handler threads wrote came_meanwhile under mu, so it is read under the same lock.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(came_meanwhile, std::optional<bool>(true));
}

// Cachet pairs incidents with schedules, and Sorry pairs status with components. Each case is
// named by its engine.
INSTANTIATE_TEST_SUITE_P(
    Engines, TogetherTest,
    ::testing::Values(
        PairedDocuments{"cachet", ReadCachet,
                        {{"/api/v1/incidents", "cachet/incidents.json"},
                         {"/api/v1/schedules", "cachet/schedules.json"},
                         {"/api/v1/components", "cachet/components_v3.json"}}},
        PairedDocuments{"sorry", ReadSorry,
                        {{"/api/v1/status", "sorry/status.json"},
                         {"/api/v1/components", "sorry/components.json"},
                         {"/api/v1/notices", "sorry/notices.json"}}}),
    [](const auto& info) { return std::string(info.param.engine); });

// Each reader's decode, over one document.
struct Reader {
  // Used in failure messages and to single out the Google Cloud exception.
  const char* name;
  // Reduces a decode to success or its error; the reading itself is discarded.
  std::function<utils::Status(std::string_view)> decode;
};

std::vector<Reader> AllReaders() {
  // Adapts any decoder that returns a Result into a Status-returning decode by dropping the
  // reading. f is captured by copy.
  auto page = [](auto f) {
    return [f](std::string_view body) -> utils::Status {
      auto r = f(body);
      if (!r) return r.Error();
      return {};
    };
  };
  return {
      {"incidentio", page(DecodeIncidentIO)},
      {"instatus", page(DecodeInstatus)},
      {"betterstack", page(DecodeBetterStack)},
      {"cachet",
       [](std::string_view body) -> utils::Status {
         PageReading r;
         auto more = DecodeCachetComponents(body, r);
         if (!more) return more.Error();
         return {};
       }},
      {"sorry",
       [](std::string_view body) -> utils::Status {
         std::vector<SorryComponent> all;
         auto more = DecodeSorryComponents(body, all);
         if (!more) return more.Error();
         return {};
       }},
      {"statuspal", page(DecodeStatuspal)},
      {"slack", page(DecodeSlack)},
      {"googlecloud", page(DecodeGoogleCloud)},
  };
}

TEST(Readers, DocumentsOfTheWrongShapeAreParseFailures) {
  // 200,000 bytes of nothing but brackets. Each reader must fail this as a parse error without
  // running out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const auto& reader : AllReaders()) {
    for (std::string_view body : {std::string_view("{}"), std::string_view("[]"),
                                  std::string_view("null"), std::string_view("{\"a\": "),
                                  std::string_view("<html>"), std::string_view(deep)}) {
      const auto status = reader.decode(body);
      // For Google Cloud the document is a top-level list of incidents, so an empty array is a
      // valid document.
      if (std::string_view(reader.name) == "googlecloud" && body == "[]") {
        EXPECT_TRUE(status.Ok());  // an empty incident list is a calm day
        continue;
      }
      // Only the first 20 bytes are streamed, so the deep body is not dumped into the log.
      ASSERT_FALSE(status.Ok()) << reader.name << ": " << body.substr(0, 20);
      EXPECT_TRUE(status.Error().Is(utils::ErrorKind::kParse)) << reader.name;
    }
  }
}

// The stray \xff and the truncated \xc3 each become U+FFFD (EF BF BD). States the reader does not
// know map to status 0, and so does the overall.
TEST(Readers, UnknownWordsAreUnknownAndBadUtf8IsRepaired) {
  auto r = DecodeBetterStack(
      std::string(R"({"data": {"type": "status_page", "attributes": {"company_name": "N)") + "\xff" +
      R"(", "aggregate_state": "exploding"}}, "included": [{"type": "status_page_resource", )" +
      R"("attributes": {"public_name": "Web)" + "\xc3" + R"(", "status": "on fire"}}]})");
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->service, "N\xEF\xBF\xBD");
  ASSERT_EQ(r->components.size(), 1u);
  EXPECT_EQ(r->components[0].name, "Web\xEF\xBF\xBD");
  EXPECT_EQ(r->components[0].status, 0);
  EXPECT_EQ(r->overall, 0);
  // An unknown word and a number where a word belongs both read as status 0 rather than failing.
  auto s = DecodeStatuspal(
      R"({"status_page": {"name": "X", "current_incident_type": "custom"}, "services": [{"name": "A", "current_incident_type": 7}]})");
  ASSERT_TRUE(s) << s.Error().Text();
  EXPECT_EQ(s->overall, 0);
  EXPECT_EQ(s->components[0].status, 0);
}

TEST(Readers, HugeDocumentsStayBounded) {
  // More components than a page may have fails the read; long names are cut.
  std::string many = R"({"data": {"type": "status_page"}, "included": [)";
  // The <= bound builds kMaxPageComponents + 1 resources, one more than allowed.
  for (std::size_t i = 0; i <= kMaxPageComponents; ++i) {
    if (i > 0) many += ',';
    many += R"({"type": "status_page_resource", "attributes": {"public_name": "c)" + std::to_string(i) +
            R"(", "status": "operational"}})";
  }
  many += "]}";
  // Going over the limit fails the whole read as a parse error instead of keeping the first
  // components.
  auto r = DecodeBetterStack(many);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Error().Is(utils::ErrorKind::kParse));

  const std::string long_name(100000, 'x');
  // One product title of 100,000 bytes must come back cut to at most kMaxRecordTextBytes.
  auto g = DecodeGoogleCloud(R"([{"id": "a", "end": null, "status_impact": "SERVICE_OUTAGE",
      "affected_products": [{"title": ")" + long_name + R"("}]}])");
  ASSERT_TRUE(g) << g.Error().Text();
  ASSERT_EQ(g->components.size(), 1u);
  EXPECT_LE(g->components[0].name.size(), kMaxRecordTextBytes);
  // A tree deeper than is read is cut, not followed without end.
  std::string tree = R"({"status_page": {"name": "T"}, "services": )";
  // 100 levels: past what is read (16), within what is parsed at all.
  for (int i = 0; i < 100; ++i) tree += R"([{"name": "n", "children": )";
  // Each level opens an array and an object, so the services tree nests about 200 brackets deep.
  tree += "[]";
  for (int i = 0; i < 100; ++i) tree += "}]";
  tree += "}";
  auto t = DecodeStatuspal(tree);
  // The only requirement is that the decode succeeds.
  ASSERT_TRUE(t) << t.Error().Text();
}

}  // namespace
}  // namespace metrics
