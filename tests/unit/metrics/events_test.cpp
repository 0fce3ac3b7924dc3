// Incidents and maintenances: the two engines' documents as readings, the
// page id on a Status.io front page, and the series a reading replaces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "metrics/events.h"
#include "metrics/targets.h"

namespace metrics {
namespace {

using ::testing::ElementsAre;
using testing::ReadFixture;
using testing::Series;
using testing::SeriesMap;

// Incidents come first, then maintenances, each in reading order. ElementsAre therefore checks
// both which events were kept and their order.
std::vector<std::string> Ids(const EventsReading& r) {
  std::vector<std::string> ids;
  for (const auto& i : r.incidents) ids.push_back(i.id);
  for (const auto& m : r.maintenances) ids.push_back(m.id);
  return ids;
}

TEST(AtlassianEvents, TheSummaryDocument) {
  auto r = DecodeAtlassianEvents(ReadFixture("atlassian/summary.json"));
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_THAT(Ids(*r), ElementsAre("inc00000001", "inc00000002", "mnt00000001", "mnt00000002"));
  const auto& first = r->incidents[0];
  EXPECT_EQ(first.name, "Elevated API error rates");
  EXPECT_EQ(first.impact, "major");
  EXPECT_EQ(first.status, "identified");
  // 1709286900 is 09:55 UTC on 2024-03-01. The next incident's 1709278200 is 07:30 UTC the same
  // day.
  EXPECT_EQ(first.started, 1709286900.0);
  // Without a start, the creation counts; offsets are honoured.
  EXPECT_EQ(r->incidents[1].started, 1709278200.0);
  // Every known impact is listed, even at zero.
  EXPECT_EQ(r->incidents_by_impact,
            (std::map<std::string, std::size_t>{{"none", 0}, {"minor", 1}, {"major", 1}, {"critical", 0}}));
  EXPECT_EQ(r->maintenances[0].status, "scheduled");
  // 1709604000 to 1709611200 is 02:00 to 04:00 UTC on 2024-03-05, a two-hour window.
  EXPECT_EQ(r->maintenances[0].start, 1709604000.0);
  EXPECT_EQ(r->maintenances[0].end, 1709611200.0);
  EXPECT_EQ(r->maintenances[1].status, "in_progress");
  EXPECT_EQ(r->maintenances_by_status,
            (std::map<std::string, std::size_t>{{"scheduled", 1}, {"in_progress", 1}, {"verifying", 0}}));
}

// Resolved and postmortem incidents and completed maintenances are dropped. Words the reader does
// not know become "unknown".
TEST(AtlassianEvents, ResolvedAndCompletedAreLeftOutAndStrangeWordsReadAsUnknown) {
  auto r = DecodeAtlassianEvents(R"({"incidents": [
      {"id": "a", "name": "x", "status": "resolved", "impact": "major"},
      {"id": "b", "name": "y", "status": "postmortem", "impact": "major"},
      {"id": "c", "name": "z", "status": "investigating", "impact": "apocalyptic"}],
    "scheduled_maintenances": [
      {"id": "m", "status": "completed"}, {"id": "n", "status": "someday"}]})");
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_THAT(Ids(*r), ElementsAre("c", "n"));
  EXPECT_EQ(r->incidents[0].impact, "unknown");
  EXPECT_EQ(r->incidents_by_impact["unknown"], 1u);
  // The two major incidents were dropped, so major counts zero. operator[] would also yield zero
  // for a missing key.
  EXPECT_EQ(r->incidents_by_impact["major"], 0u);
  EXPECT_EQ(r->maintenances[0].status, "unknown");
  // With neither a start nor a creation date, started stays unset.
  EXPECT_FALSE(r->incidents[0].started.has_value());
}

TEST(AtlassianEvents, MalformedJsonFailsAsAParseError) {
  // A truncated document must fail as a parse error, not yield a partial reading.
  auto r = DecodeAtlassianEvents(R"({"incidents": [{"id": )");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Error().Is(utils::ErrorKind::kParse));
}

TEST(StatusIOEvents, ThePublicStatusApiDocument) {
  auto r = DecodeStatusIOEvents(ReadFixture("statusio/status_api.json"));
  ASSERT_TRUE(r) << r.Error().Text();
  ASSERT_EQ(r->incidents.size(), 1u);
  const auto& i = r->incidents[0];
  EXPECT_EQ(i.id, "5c9b1e2f3a4d5e6f7a8b1001");
  EXPECT_EQ(i.name, "API errors in eu-west");
  EXPECT_EQ(i.impact, "partial_service_disruption");
  EXPECT_EQ(i.status, "identified");  // the latest message's stage
  // 1709286600 is 09:50 UTC on 2024-03-01.
  EXPECT_EQ(i.started, 1709286600.0);
  ASSERT_EQ(r->maintenances.size(), 1u);
  EXPECT_EQ(r->maintenances[0].status, "scheduled");
  // 1709686800 to 1709694000 is 01:00 to 03:00 UTC on 2024-03-06.
  EXPECT_EQ(r->maintenances[0].start, 1709686800.0);
  EXPECT_EQ(r->maintenances[0].end, 1709694000.0);
  // Four impact keys are present after reading this document.
  EXPECT_EQ(r->incidents_by_impact.size(), 4u);
  EXPECT_EQ(r->maintenances_by_status["in_progress"], 0u);
}

TEST(StatusIOEvents, WithOrWithoutAStatusWrapperAndNothingWithoutTheLists) {
  // With the result wrapper, an active maintenance reads as in progress.
  auto wrapped = DecodeStatusIOEvents(
      R"({"status": {"error": "no", "message": "OK"}, "result": {"incidents": [], "maintenance": {"active": [{"_id": "m1", "name": "Now"}], "upcoming": []}}})");
  ASSERT_TRUE(wrapped) << wrapped.Error().Text();
  ASSERT_EQ(wrapped->maintenances.size(), 1u);
  EXPECT_EQ(wrapped->maintenances[0].status, "in_progress");
  // A status wrapper without any incident or maintenance lists is a parse error, even though it is
  // valid JSON.
  auto neither = DecodeStatusIOEvents(R"({"status": {"error": "yes", "message": "Page not found"}})");
  ASSERT_FALSE(neither);
  EXPECT_TRUE(neither.Error().Is(utils::ErrorKind::kParse));
}

TEST(Events, HostileDocumentsStayBounded) {
  // 100,000 incidents with long, broken names and dates past year 9999.
  std::string doc = R"({"incidents": [)";
  // A document of roughly 11 MB. The first name is 10 KiB; each of the rest holds two invalid
  // bytes.
  const std::string long_name(10 * 1024, 'n');
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) doc += ',';
    doc += R"({"id": "i)" + std::to_string(i) + R"(", "status": "investigating", "impact": "critical", "name": ")";
    doc += i == 0 ? long_name : std::string("bad \xff\xfe name");
    doc += R"(", "started_at": "10000-01-01T00:00:00Z"})";
  }
  doc += "]}";
  auto r = DecodeAtlassianEvents(doc);
  ASSERT_TRUE(r) << r.Error().Text();
  // The kept list stops at kMaxPageEvents, but the impact count below still covers all 100,000.
  // Counting therefore happens before the cap.
  EXPECT_EQ(r->incidents.size(), kMaxPageEvents);
  EXPECT_EQ(r->incidents_by_impact["critical"], 100000u);
  EXPECT_LE(r->incidents[0].name.size(), kMaxRecordTextBytes);
  // Each of the bytes \xff and \xfe becomes its own U+FFFD.
  EXPECT_EQ(r->incidents[1].name, "bad \xEF\xBF\xBD\xEF\xBF\xBD name");
  // A year past 9999 leaves started unset instead of failing the read.
  EXPECT_FALSE(r->incidents[0].started.has_value());
}

// The fixture front page with the history link hosted pages have.
std::string WithHistoryLink(std::string html) {
  // The link goes before the last closing body tag, so the page must contain one.
  const auto at = html.rfind("</body>");
  html.insert(at, R"(<footer><a href="/pages/history/5c9b1e2f3a4d5e6f7a8b9c0d">History</a></footer>)");
  return html;
}

// An id is exactly 24 hex digits, and its letter case is kept. 25 digits or a non-hex digit yields
// nothing, while text after a valid id does not spoil the match.
TEST(StatusIOPageId, FoundInTheFrontPagesLinks) {
  struct Case {
    std::string html;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(<a href="/pages/history/5c9b1e2f3a4d5e6f7a8b9c0d">History</a>)", "5c9b1e2f3a4d5e6f7a8b9c0d"},
      {R"(<link href="https://status.acme.test/pages/5C9B1E2F3A4D5E6F7A8B9C0D/rss">)",
       "5C9B1E2F3A4D5E6F7A8B9C0D"},
      {R"(<a href="/pages/history/5c9b1e2f3a4d5e6f7a8b9c0d0">)", ""},  // 25 digits
      {R"(<a href="/pages/history/5c9b1e2f3a4d5e6f7a8b9c0g">)", ""},   // not hex
      {R"(<a href="/pages/5c9b1e2f3a4d5e6f7a8b9c0d/../x">)", "5c9b1e2f3a4d5e6f7a8b9c0d"},
      {"<p>no link at all</p>", ""},
      {WithHistoryLink(ReadFixture("statusio/page.html")), "5c9b1e2f3a4d5e6f7a8b9c0d"},
      {ReadFixture("statusio/page.html"), ""},
  };
  // Only the first 80 bytes of the page are printed on failure.
  for (const auto& c : cases) EXPECT_EQ(FindStatusIOPageId(c.html), c.want) << c.html.substr(0, 80);
}

// A reading of one incident, `id`, of impact `impact`, and one maintenance.
PageReading WithEvents(std::vector<std::string> ids) {
  // Builds a reading with one major incident per id, each started at 100.5, plus maintenance m1
  // starting at 200 with no end. The counts agree with these.
  PageReading r;
  r.service = "Svc";
  r.components.push_back({"api", 1});
  r.overall = 1;
  EventsReading e;
  e.impacts = {"minor", "major"};
  // Major counts the ids, so statuspage_incidents follows how many incidents are published.
  e.incidents_by_impact = {{"minor", 0}, {"major", ids.size()}};
  for (const auto& id : ids) e.incidents.push_back({id, "Name " + id, "major", "identified", 100.5});
  e.maintenances.push_back({"m1", "Window", "scheduled", 200, std::nullopt});
  e.maintenances_by_status = {{"scheduled", 1}, {"in_progress", 0}, {"verifying", 0}};
  r.events = std::move(e);
  return r;
}

// Writes the status gauges as they stand into a fresh sink.
prom::Gathered Gather(const Targets& t) {
  prom::Sink sink;
  t.WriteStatus(sink);
  return sink.Finish();
}

TEST(EventSeries, EachReadReplacesThemWhole) {
  Targets t({.max_targets = 0});
  const std::string url = "http://a";
  // The URL is registered with Collecting before Publish, the same order the harness uses.
  t.Collecting(url);
  t.Publish(url, WithEvents({"i1", "i2"}));
  auto g = Gather(t);
  // Label keys are sorted by name, as Series builds them.
  EXPECT_EQ(Series(g, "statuspage_incident_info"),
            (SeriesMap{{"id=i1,impact=major,name=Name i1,service=Svc,status=identified,status_page_url=http://a", 1},
                       {"id=i2,impact=major,name=Name i2,service=Svc,status=identified,status_page_url=http://a", 1}}));
  EXPECT_EQ(Series(g, "statuspage_incidents"),
            (SeriesMap{{"impact=major,service=Svc,status_page_url=http://a", 2},
                       {"impact=minor,service=Svc,status_page_url=http://a", 0}}));
  EXPECT_EQ(Series(g, "statuspage_incident_started_timestamp_seconds"),
            (SeriesMap{{"id=i1,status_page_url=http://a", 100.5}, {"id=i2,status_page_url=http://a", 100.5}}));
  EXPECT_EQ(Series(g, "statuspage_maintenance_start_timestamp_seconds"),
            (SeriesMap{{"id=m1,status_page_url=http://a", 200}}));
  // An unset end publishes no end series at all.
  EXPECT_TRUE(Series(g, "statuspage_maintenance_end_timestamp_seconds").empty());
  // One count per maintenance status, including the two at zero.
  EXPECT_EQ(Series(g, "statuspage_maintenances").size(), 3u);

  // i1 resolved: its series go, i2's stay.
  t.Publish(url, WithEvents({"i2"}));
  // Publishing again replaces the whole set of event series.
  g = Gather(t);
  EXPECT_EQ(Series(g, "statuspage_incident_info").size(), 1u);
  EXPECT_EQ(Series(g, "statuspage_incident_started_timestamp_seconds"),
            (SeriesMap{{"id=i2,status_page_url=http://a", 100.5}}));
  EXPECT_EQ(Series(g, "statuspage_incidents")["impact=major,service=Svc,status_page_url=http://a"], 1);

  // A read whose events failed leaves them; a read without any drops them.
  PageReading failed = WithEvents({});
  // A read whose events failed keeps the earlier event series. One without events and without
  // failure removes them.
  failed.events.reset();
  failed.events_failed = true;
  t.Publish(url, failed);
  EXPECT_EQ(Series(Gather(t), "statuspage_incident_info").size(), 1u);
  // The same reading with the failure flag cleared must drop every event family. The component
  // series stay.
  PageReading none = failed;
  none.events_failed = false;
  t.Publish(url, none);
  g = Gather(t);
  for (const char* f : {"statuspage_incidents", "statuspage_incident_info",
                        "statuspage_incident_started_timestamp_seconds", "statuspage_maintenances",
                        "statuspage_maintenance_info", "statuspage_maintenance_start_timestamp_seconds"}) {
    EXPECT_TRUE(Series(g, f).empty()) << f;
  }
  EXPECT_FALSE(Series(g, "statuspage_component").empty());
}

TEST(EventSeries, NamesAreRepairedAndCutAndGoWithAForgottenPage) {
  Targets t({.max_targets = 1});
  // Routes log lines into memory at debug level for the duration of this test.
  testing::LogCapture log;
  PageReading r = WithEvents({"i1"});
  // 300 'x' bytes plus an invalid byte. The published name must come out as exactly 200 'x'.
  r.events->incidents[0].name = std::string(300, 'x') + "\xff";
  // The truncated \xc3 at the end must become U+FFFD, while the valid é stays.
  r.events->incidents.push_back({"i2", "caf\xc3\xa9 \xc3", "major", "identified", std::nullopt});
  t.Collecting("http://a");
  t.Publish("http://a", r);
  for (const auto& [key, value] : Series(Gather(t), "statuspage_incident_info")) {
    const auto at = key.find("name=");
    // Labels sort name before service, so the name lies between "name=" (5 bytes) and ",service=".
    const std::string name = key.substr(at + 5, key.find(",service=") - at - 5);
    EXPECT_LE(name.size(), kMaxEventNameBytes) << key;
    EXPECT_TRUE(name == std::string(200, 'x') || name == "caf\xc3\xa9 \xEF\xBF\xBD") << name;
  }
  t.Collecting("http://b");  // a is forgotten, and its incidents with it
  // Registering b pushes a out under the one-target limit, and a's incident series go with it.
  EXPECT_TRUE(Series(Gather(t), "statuspage_incident_info").empty());
}

}  // namespace
}  // namespace metrics

namespace metrics {
namespace {

// Brackets alone cost a tree-building or path-keeping reader far more than
// their bytes: a body nested past the bound is refused.
TEST(Events, DeepNestingIsRefused) {
  // 5000 nested arrays. Both readers must refuse them with a parse error whose text says "nested
  // deeper than".
  const std::string deep = R"({"incidents": )" + std::string(5000, '[') + std::string(5000, ']') + "}";
  for (const auto& r : {DecodeAtlassianEvents(deep), DecodeStatusIOEvents(deep)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.Error().Is(utils::ErrorKind::kParse));
    EXPECT_NE(r.Error().Text().find("nested deeper than"), std::string::npos) << r.Error().Text();
  }
  // Brackets inside strings are text, and a shallow document reads.
  const std::string text = R"({"incidents": [{"id": "a", "name": ")" + std::string(5000, '[') +
                           R"(", "status": "investigating", "impact": "minor"}]})";
  // The 5000 brackets sit inside a string value, so the depth check must not count them.
  auto ok = DecodeAtlassianEvents(text);
  ASSERT_TRUE(ok) << ok.Error().Text();
  EXPECT_EQ(ok->incidents.size(), 1u);
}

}  // namespace
}  // namespace metrics
