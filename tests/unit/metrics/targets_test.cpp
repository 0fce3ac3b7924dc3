// The kept pages: the target bound, the time-to-live, the pinned page, the
// engine answers that go with a page, and the replies about one page.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fixture.h"
#include "metrics/targets.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

class FakeClock {
 public:
  Targets::Clock Fn() {
    return [this] { return now_; };
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

PageReading OnePage(const std::string& component, int status) {
  PageReading r;
  r.service = "Svc";
  r.components.push_back({component, status});
  r.overall = status;
  return r;
}

// Collects `target` as a good read would.
void Read(Targets& t, const std::string& target, int status = 1) {
  t.Collecting(target);
  t.Publish(target, OnePage("api", status));
  t.SetFetchDuration(target, 0.5);
  t.SetUp(target, true);
}

prom::Gathered All(const Targets& t) {
  prom::Sink sink;
  t.WriteAll(sink);
  t.WriteForgotten(sink);
  return sink.Finish();
}

std::set<std::string> UrlsIn(const prom::Gathered& g, std::string_view family) {
  std::set<std::string> urls;
  for (const auto& [key, value] : testing::Series(g, family)) {
    const auto at = key.find("status_page_url=");
    urls.insert(key.substr(at + 16, key.find(',', at) - at - 16));
  }
  return urls;
}

TEST(Targets, BeyondTheBoundTheLeastRecentlyCollectedIsForgotten) {
  FakeClock clock;
  Targets t({.max_targets = 3}, clock.Fn());
  testing::LogCapture log;
  for (const char* u : {"http://a", "http://b", "http://c"}) Read(t, u);
  t.Keep("http://a", Engine::kAtlassian);
  Read(t, "http://a");  // now b is the oldest
  Read(t, "http://d");
  EXPECT_EQ(t.Size(), 3u);
  const auto g = All(t);
  for (const char* family : {"statuspage_component", "statuspage_overall",
                             "statuspage_fetch_duration_seconds", "statuspage_up"}) {
    EXPECT_EQ(UrlsIn(g, family), (std::set<std::string>{"http://a", "http://c", "http://d"}))
        << family;
  }
  EXPECT_EQ(testing::Series(g, "vantel_targets_forgotten_total"), (testing::SeriesMap{{"", 1}}));
  EXPECT_EQ(t.Find("http://a"), Engine::kAtlassian);
  EXPECT_EQ(t.Find("http://b"), std::nullopt);
  const auto lines = log.With("Forgetting the series of a status page");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("http://b"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("more targets than the target limit"), std::string::npos) << lines[0];
}

TEST(Targets, ThePinnedTargetAndTheOneBeingCollectedAreNeverForgotten) {
  FakeClock clock;
  Targets t({.max_targets = 1, .ttl = 10s}, clock.Fn());
  testing::LogCapture log;
  t.Pin("http://pinned");
  Read(t, "http://pinned");
  Read(t, "http://x");  // over the bound, but both stay
  EXPECT_EQ(t.Size(), 2u);
  Read(t, "http://y");  // x goes, the pinned page stays
  EXPECT_EQ(UrlsIn(All(t), "statuspage_up"),
            (std::set<std::string>{"http://pinned", "http://y"}));
  clock.Advance(60s);
  Read(t, "http://z");  // y expired; the pinned page did too, and stays
  EXPECT_EQ(UrlsIn(All(t), "statuspage_up"),
            (std::set<std::string>{"http://pinned", "http://z"}));
}

TEST(Targets, ATargetNotCollectedWithinTheTimeToLiveIsForgotten) {
  FakeClock clock;
  Targets t({.max_targets = 0, .ttl = 30s}, clock.Fn());
  testing::LogCapture log;
  Read(t, "http://a");
  clock.Advance(20s);
  Read(t, "http://b");
  clock.Advance(20s);  // a is 40 s old, b 20 s
  Read(t, "http://c");
  EXPECT_EQ(UrlsIn(All(t), "statuspage_overall"),
            (std::set<std::string>{"http://b", "http://c"}));
  clock.Advance(20s);
  Read(t, "http://b");  // collected again in time: kept, and young again
  clock.Advance(20s);
  Read(t, "http://d");  // c is 40 s old now
  EXPECT_EQ(UrlsIn(All(t), "statuspage_overall"),
            (std::set<std::string>{"http://b", "http://d"}));
  EXPECT_EQ(testing::Series(All(t), "vantel_targets_forgotten_total"),
            (testing::SeriesMap{{"", 2}}));
  EXPECT_EQ(log.With("not collected within the series time-to-live").size(), 2u);
}

TEST(Targets, WithoutBoundsEveryTargetStays) {
  Targets t({.max_targets = 0, .ttl = 0s});
  for (int i = 0; i < 2000; ++i) Read(t, "http://t" + std::to_string(i));
  EXPECT_EQ(t.Size(), 2000u);
}

TEST(Targets, NewLimitsApplyAtTheNextCollection) {
  Targets t({.max_targets = 0});
  testing::LogCapture log;
  for (int i = 0; i < 10; ++i) Read(t, "http://t" + std::to_string(i));
  t.SetLimits({.max_targets = 4});
  EXPECT_EQ(t.Size(), 10u);
  Read(t, "http://t9");
  EXPECT_EQ(t.Size(), 4u);
  EXPECT_EQ(UrlsIn(All(t), "statuspage_up"),
            (std::set<std::string>{"http://t6", "http://t7", "http://t8", "http://t9"}));
}

TEST(Targets, OneTargetsReplyHoldsOnlyItsSeries) {
  Targets t({.max_targets = 0});
  Read(t, "http://a", 1);
  Read(t, "http://b", 4);
  t.Publish("http://b", OnePage("web", 5));  // a second component
  prom::Sink sink;
  t.WriteTarget("http://b", sink);
  const auto g = sink.Finish();
  EXPECT_EQ(testing::Series(g, "statuspage_component"),
            (testing::SeriesMap{{"component=api,service=Svc,status_page_url=http://b", 4},
                                {"component=web,service=Svc,status_page_url=http://b", 5}}));
  EXPECT_EQ(UrlsIn(g, "statuspage_overall"), (std::set<std::string>{"http://b"}));
  EXPECT_EQ(testing::Series(g, "statuspage_fetch_duration_seconds"),
            (testing::SeriesMap{{"status_page_url=http://b", 0.5}}));
  EXPECT_EQ(testing::Series(g, "statuspage_up"),
            (testing::SeriesMap{{"status_page_url=http://b", 1}}));

  prom::Sink up_only;
  t.SetUp("http://b", false);
  t.WriteTarget("http://b", up_only, /*up_only=*/true);
  const auto u = up_only.Finish();
  ASSERT_EQ(u.families.size(), 1u);
  EXPECT_EQ(testing::Series(u, "statuspage_up"),
            (testing::SeriesMap{{"status_page_url=http://b", 0}}));
}

TEST(Targets, ThirdShapeFailureInARowDropsTheEngine) {
  Targets t({.max_targets = 0});
  t.Collecting("http://a");
  t.Keep("http://a", Engine::kStatusIO);
  // A good read in between starts the count again.
  for (bool matched : {false, false, true, false, false}) {
    EXPECT_FALSE(t.NoteShape("http://a", matched));
  }
  EXPECT_EQ(t.Find("http://a"), Engine::kStatusIO);
  EXPECT_TRUE(t.NoteShape("http://a", false));
  EXPECT_EQ(t.Find("http://a"), std::nullopt);
  EXPECT_FALSE(t.NoteShape("http://a", false));  // counting starts over
}

// A page read again with the same components sets their series again
// without building their labels; whatever happened to the family in
// between (another page's series made, a page forgotten, a name that
// changed, two pages sharing labels) the series are those a first reading
// would leave.
TEST(Targets, RepeatedReadingsSetTheSameSeriesAsAFirstReading) {
  auto reading = [](std::vector<std::pair<std::string, int>> components,
                    const std::string& service = "Svc") {
    PageReading r;
    r.service = service;
    for (auto& [name, status] : components) r.components.push_back({name, status});
    r.overall = 1;
    return r;
  };
  auto states = [](const Targets& t) {
    return testing::Series(All(t), "statuspage_component");
  };
  auto key = [](const std::string& url, const std::string& component,
                const std::string& service = "Svc") {
    return "component=" + component + ",service=" + service + ",status_page_url=" + url;
  };
  FakeClock clock;
  Targets t({.max_targets = 2}, clock.Fn());
  auto publish = [&](const std::string& target, const PageReading& r) {
    t.Collecting(target);
    t.Publish(target, r);
  };

  publish("http://a", reading({{"api", 1}, {"web", 1}}));
  publish("http://a", reading({{"api", 3}, {"web", 1}}));  // same names: set again
  EXPECT_EQ(states(t), (testing::SeriesMap{{key("http://a", "api"), 3}, {key("http://a", "web"), 1}}));

  publish("http://b", reading({{"db", 5}}));  // the family gains a series
  publish("http://a", reading({{"api", 4}, {"web", 2}}));
  EXPECT_EQ(states(t)[key("http://a", "api")], 4);
  EXPECT_EQ(states(t)[key("http://a", "web")], 2);

  // Duplicate names: the later one's state stays, first reading or not.
  publish("http://a", reading({{"api", 4}, {"api", 2}, {"web", 2}}));
  publish("http://a", reading({{"api", 5}, {"api", 1}, {"web", 2}}));
  EXPECT_EQ(states(t)[key("http://a", "api")], 1);

  // A renamed component makes a new series; the old one stays, as it does
  // for every reading.
  publish("http://a", reading({{"api", 2}, {"www", 3}}));
  publish("http://a", reading({{"api", 2}, {"www", 4}}));
  EXPECT_EQ(states(t)[key("http://a", "www")], 4);
  EXPECT_EQ(states(t)[key("http://a", "web")], 2);

  // A new service name is a new label set.
  publish("http://a", reading({{"api", 2}, {"www", 4}}, "Renamed"));
  EXPECT_EQ(states(t)[key("http://a", "api", "Renamed")], 2);

  // b is forgotten by a third page (bound 2), dropping series: a's next
  // reading must not reach through what it held before.
  publish("http://c", reading({{"x", 1}}));
  publish("http://a", reading({{"api", 3}, {"www", 1}}, "Renamed"));
  publish("http://a", reading({{"api", 5}, {"www", 5}}, "Renamed"));
  const auto after = states(t);
  EXPECT_EQ(after.count(key("http://b", "db")), 0u);
  EXPECT_EQ(after.at(key("http://a", "api", "Renamed")), 5);
  EXPECT_EQ(after.at(key("http://a", "www", "Renamed")), 5);

  // Two targets whose label sets are the same (they differ only in a
  // password, which the label hides) share series: the last reading wins,
  // through either path. When one of them is forgotten, the shared series
  // goes with it, and the other's next reading makes it anew.
  Targets shared({.max_targets = 2}, clock.Fn());
  auto publish_shared = [&](const std::string& target, int status) {
    shared.Collecting(target);
    shared.Publish(target, reading({{"api", status}}));
  };
  auto shared_states = [&] { return testing::Series(All(shared), "statuspage_component"); };
  publish_shared("http://u:one@h/", 1);
  publish_shared("http://u:two@h/", 3);
  publish_shared("http://u:one@h/", 1);
  ASSERT_EQ(shared_states().size(), 1u);
  EXPECT_EQ(shared_states().begin()->second, 1);
  publish_shared("http://u:two@h/", 3);
  EXPECT_EQ(shared_states().begin()->second, 3);
  publish_shared("http://u:one@h/", 2);
  publish_shared("http://other/", 1);  // forgets two, and the shared series
  EXPECT_EQ(shared_states().size(), 1u);
  publish_shared("http://u:one@h/", 4);
  publish_shared("http://u:one@h/", 5);
  const auto last = shared_states();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last.at("component=api,service=Svc,status_page_url=http://u:xxxxx@h/"), 5);
}

TEST(Targets, ConcurrentCollectionsUnderATightBoundKeepSeriesAndRecordsTogether) {
  Targets t({.max_targets = 5});
  testing::LogCapture log;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&t, w] {
      for (int i = 0; i < 300; ++i) Read(t, "http://w" + std::to_string(w) + "-" + std::to_string(i % 40));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(t.Size(), 5u + 4u);  // each collector may bring its own back
  // Every kept target has its series, and no series outlives its target.
  const auto g = All(t);
  EXPECT_EQ(UrlsIn(g, "statuspage_up").size(), t.Size());
  EXPECT_EQ(UrlsIn(g, "statuspage_component").size(), t.Size());
}

}  // namespace
}  // namespace metrics
