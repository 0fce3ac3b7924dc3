/*
 * Tests how registered collectors are gathered into one sorted, checked result. Collectors write
 * MetricFamily values into a prom::Sink. Finish merges families by name, checks each series and
 * drops the ones that fail while collecting their errors into the status, then sorts families,
 * series and labels. Registry::Gather runs every registered collector against one sink, in
 * registration order. FuncCollector and Writes build collectors from lambdas or fixed families.
 * GatherOf drives a Sink directly without a registry, and SeriesOf and ErrorText reduce the result
 * to strings that are easy to compare.
 */
#include "prom/registry.h"
#include "prom/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "families.h"
#include "prom/text.h"

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;
using testing::HasSubstr;
using namespace promtest;

// A collector that runs a function, so each test says what it writes.
class FuncCollector : public prom::Collector {
 public:
  // Stores the callable so each test decides what Collect writes, or whether it throws.
  explicit FuncCollector(std::function<void(prom::Sink&)> f)
      : f_(std::move(f)) {}
  // Forwards to the stored function unchanged, so anything the lambda throws reaches the registry;
  // ThrowingCollectorBecomesAnErrorAndOthersStillRun relies on that.
  void Collect(prom::Sink& sink) override { f_(sink); }

 private:
  std::function<void(prom::Sink&)> f_;
};

// The lambda captures the families by value, so every Gather writes the same families again;
// registering the returned pointer twice writes them twice, which is how
// DuplicateCollectorGivesRepeatedSeriesError builds a repeat.
std::shared_ptr<prom::Collector> Writes(std::vector<MetricFamily> families) {
  return std::make_shared<FuncCollector>(
      [families](prom::Sink& s) { s.Write(families); });
}

// Writes the families one at a time in the given order without a Registry, so the checks meet them
// in exactly that order; the first family written for a name is the one later ones are measured
// against.
prom::Gathered GatherOf(const std::vector<MetricFamily>& families) {
  prom::Sink sink;
  for (const auto& f : families) sink.Write(f);
  return sink.Finish();
}

// Name -> label sets in exposition order, for compact comparisons.
std::vector<std::string> SeriesOf(const prom::Gathered& g) {
  std::vector<std::string> out;
  for (const auto& f : g.families) {
    for (const auto& m : f->metric) {
      // Each label is followed by a comma, so "x{}" means no labels and "x{a=,}" means one label
      // named a with an empty value; the two stay distinct.
      std::string s = f->name + "{";
      for (const auto& l : m.label) s += l.name + "=" + l.value + ",";
      out.push_back(s + "}");
    }
  }
  return out;
}

std::string ErrorText(const prom::Gathered& g) {
  // Returns an empty string on success, so the result can be streamed after any assertion, and an
  // empty result doubles as "no error".
  return g.status.Ok() ? std::string() : g.status.Error().Text();
}

// With nothing registered, Gather still returns a valid result: no families and an OK status.
TEST(RegistryTest, EmptyRegistryGathersNothing) {
  prom::Registry reg;
  prom::Gathered g = reg.Gather();
  EXPECT_TRUE(g.families.empty());
  EXPECT_TRUE(g.status.Ok());
}

// Two collectors write the same family name with different labels; the result holds one family
// whose series are sorted by label value (a before b), whatever order the collectors ran in, and
// each series keeps its own value.
TEST(RegistryTest, MergesFamiliesByNameAcrossCollectors) {
  prom::Registry reg;
  reg.Register(Writes({Family("up", "Up.", MetricType::Gauge, {GaugeSeries({{"job", "b"}}, 1)})}));
  reg.Register(Writes({Family("up", "Up.", MetricType::Gauge, {GaugeSeries({{"job", "a"}}, 0)})}));
  prom::Gathered g = reg.Gather();
  ASSERT_TRUE(g.status.Ok()) << ErrorText(g);
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(SeriesOf(g), (std::vector<std::string>{"up{job=a,}", "up{job=b,}"}));
  EXPECT_EQ(g.families[0]->metric[0].gauge.value, 0);
  EXPECT_EQ(g.families[0]->metric[1].gauge.value, 1);
}

// Registering a twice makes it run twice, in registration order, giving "aba"; the nullptr
// registration is accepted and adds no run.
TEST(RegistryTest, CollectorsRunInRegistrationOrderAndTwiceWhenAddedTwice) {
  std::string order;
  prom::Registry reg;
  auto a =
      std::make_shared<FuncCollector>([&order](prom::Sink&) { order += "a"; });
  auto b =
      std::make_shared<FuncCollector>([&order](prom::Sink&) { order += "b"; });
  reg.Register(a);
  reg.Register(b);
  reg.Register(a);
  reg.Register(nullptr);
  reg.Gather();
  EXPECT_EQ(order, "aba");
}

// The same collector runs twice and writes an identical series twice; the second copy is reported
// as a repeat and only one x{} is kept.
TEST(RegistryTest, DuplicateCollectorGivesRepeatedSeriesError) {
  prom::Registry reg;
  auto c = Writes({Family("x", "X.", MetricType::Counter, {CounterSeries({}, 1)})});
  reg.Register(c);
  reg.Register(c);
  prom::Gathered g = reg.Gather();
  EXPECT_THAT(ErrorText(g), HasSubstr("was collected before with the same name and label values"));
  EXPECT_EQ(SeriesOf(g), std::vector<std::string>{"x{}"});
}

// One collector object sits in two registries; each Gather calls it once, so calls ends at 2. In
// two, its family merges with the other collector's, and the names sort "g" before the longer
// name.
TEST(RegistryTest, SameRegistryInTwoRegistries) {
  int calls = 0;
  auto shared = std::make_shared<FuncCollector>([&calls](prom::Sink& s) {
    ++calls;
    s.Write(Family("g", "G.", MetricType::Gauge, {GaugeSeries({}, 1)}));
  });
  prom::Registry one, two;
  one.Register(shared);
  two.Register(Writes(
      {Family("vantel_build_info", "Build information.", MetricType::Gauge,
              {GaugeSeries({{"checksum", ""}, {"path", "vantel"}, {"version", "(devel)"}}, 1)})}));
  two.Register(shared);
  EXPECT_EQ(SeriesOf(one.Gather()), std::vector<std::string>{"g{}"});
  EXPECT_EQ(SeriesOf(two.Gather()),
            (std::vector<std::string>{"g{}",
                                      "vantel_build_info{checksum=,path=vantel,"
                                      "version=(devel),}"}));
  EXPECT_EQ(calls, 2);
}

// The collector writes "before" and then throws. The family it already wrote is kept, the
// exception text is prefixed with "error collecting metrics: ", and the next collector still runs.
// The sorted result puts "after" ahead of "before".
TEST(RegistryTest, ThrowingCollectorBecomesAnErrorAndOthersStillRun) {
  prom::Registry reg;
  reg.Register(std::make_shared<FuncCollector>([](prom::Sink& s) {
    s.Write(Family("before", "B.", MetricType::Gauge, {GaugeSeries({}, 1)}));
    throw std::runtime_error("boom");
  }));
  reg.Register(Writes({Family("after", "A.", MetricType::Gauge, {GaugeSeries({}, 2)})}));
  prom::Gathered g = reg.Gather();
  EXPECT_EQ(ErrorText(g), "error collecting metrics: boom");
  EXPECT_EQ(SeriesOf(g), (std::vector<std::string>{"after{}", "before{}"}));
}

// Thread 0 registers 50 collectors while threads 1 to 3 each gather 50 times. Every family name is
// distinct (build, g0 to g49), so each concurrent gather must report OK, and the final gather sees
// 1 + 50 = 51 families.
TEST(RegistryTest, ConcurrentGatherAndRegister) {
  prom::Registry reg;
  reg.Register(Writes({Family("build", "B.", MetricType::Gauge, {GaugeSeries({}, 1)})}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reg, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0) {
          reg.Register(Writes(
              {Family("g" + std::to_string(i), "G.", MetricType::Gauge, {GaugeSeries({}, i)})}));
        } else {
          prom::Gathered g = reg.Gather();
          EXPECT_TRUE(g.status.Ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reg.Gather().families.size(), 51u);
}

// ---- Checks on each gathered series ----

struct CheckCase {
  // Shown through SCOPED_TRACE so a failure names its case.
  const char* name;
  // Passed to GatherOf in this order; the first family for a name fixes its help and type.
  std::vector<MetricFamily> written;
  std::string error_part;         // empty: no error expected
  // Expected SeriesOf output: what survives after failing series are dropped, in exposition order.
  std::vector<std::string> kept;  // series left in the result
};

// Each case writes a few families straight into a Sink and checks both the error text, if any, and
// which series survive.
TEST(GatherChecksTest, Table) {
  // A histogram with a single unlabelled series, so any hist("h") appears as "h{}" in the kept
  // list.
  auto hist = [](const char* name) {
    return Family(name, "H.", MetricType::Histogram,
                  {HistogramSeries({}, {{1, 0}}, 0, 0)});
  };
  // A summary with one unlabelled series and no quantiles.
  auto summary = [](const char* name) {
    return Family(name, "S.", MetricType::Summary,
                  {SummarySeries({}, {}, 0, 0)});
  };
  // The label set defaults to empty, so gauge("x") shows as "x{}".
  auto gauge = [](const char* name, Labels labels = {}) {
    return Family(name, "G.", MetricType::Gauge, {GaugeSeries(labels, 1)});
  };

  // The cases show the rules the sink enforces. A later series whose help or type differs from the
  // family's first one is dropped. Histogram names reserve _count, _sum and _bucket, and summary
  // names reserve _count and _sum, checked in both write orders. Two gauges never collide. Label
  // names must be valid, unique within a series, and free of le on a histogram or quantile on a
  // summary. Label values must be UTF-8. Repeats are found regardless of label order.
  const std::vector<CheckCase> cases = {
      {"help mismatch",
       {gauge("x", {{"a", "1"}}), Family("x", "Other.", MetricType::Gauge,
                                         {GaugeSeries({{"a", "2"}}, 1)})},
       "collected metric x {a=\"2\"} has help \"Other.\" but should have "
       "\"G.\"",
       {"x{a=1,}"}},
      {"type mismatch",
       {gauge("x", {{"a", "1"}}), Family("x", "G.", MetricType::Counter,
                                         {CounterSeries({{"a", "2"}}, 1)})},
       "collected metric x {a=\"2\"} should be a Gauge",
       {"x{a=1,}"}},
      {"name collides with histogram _count",
       {hist("h"), gauge("h_count")},
       "collected metric named \"h_count\" collides with previously collected "
       "histogram named \"h\"",
       {"h{}"}},
      {"name collides with histogram _sum",
       {hist("h"), gauge("h_sum")},
       "collides with previously collected histogram named \"h\"",
       {"h{}"}},
      {"name collides with histogram _bucket",
       {hist("h"), gauge("h_bucket")},
       "collides with previously collected histogram named \"h\"",
       {"h{}"}},
      {"name collides with summary _count",
       {summary("s"), gauge("s_count")},
       "collected metric named \"s_count\" collides with previously collected "
       "summary named \"s\"",
       {"s{}"}},
      {"summary has no _bucket samples",
       {summary("s"), gauge("s_bucket")},
       "",
       {"s{}", "s_bucket{}"}},
      {"new histogram collides with existing _bucket",
       {gauge("h_bucket"), hist("h")},
       "collected histogram named \"h\" collides with previously collected "
       "metric named \"h_bucket\"",
       {"h_bucket{}"}},
      {"new histogram collides with existing _count",
       {gauge("h_count"), hist("h")},
       "collides with previously collected metric named \"h_count\"",
       {"h_count{}"}},
      {"new summary collides with existing _sum",
       {gauge("s_sum"), summary("s")},
       "collected summary named \"s\" collides with previously collected "
       "metric "
       "named \"s_sum\"",
       {"s_sum{}"}},
      {"new summary may sit beside _bucket",
       {gauge("s_bucket"), summary("s")},
       "",
       {"s{}", "s_bucket{}"}},
      {"gauge beside gauge with suffix",
       {gauge("g"), gauge("g_count")},
       "",
       {"g{}", "g_count{}"}},
      {"repeated label name",
       {gauge("x", {{"a", "1"}, {"a", "2"}})},
       "has two or more labels with the same name: a",
       {}},
      {"invalid label name (digit first)",
       {gauge("x", {{"1a", "v"}})},
       "has a label with an invalid name: \"1a\"",
       {}},
      {"invalid label name (dash)",
       {gauge("x", {{"a-b", "v"}})},
       "has a label with an invalid name",
       {}},
      {"invalid label name (empty)",
       {gauge("x", {{"", "v"}})},
       "has a label with an invalid name",
       {}},
      {"hostile label names are escaped in the error",
       {gauge("x", {{"a\nb", "v"}})},
       "has a label with an invalid name: \"a\\nb\"",
       {}},
      {"invalid label name (colon)",
       {gauge("x", {{"a:b", "v"}})},
       "has a label with an invalid name",
       {}},
      {"label value not utf8 (bare 0xff)",
       {gauge("x", {{"a", "ok\xff"}})},
       "has a label named \"a\" whose value is not utf8: \"ok\\xff\"",
       {}},
      {"label value not utf8 (overlong)",
       {gauge("x", {{"a", "\xc0\xaf"}})},
       "whose value is not utf8",
       {}},
      {"label value not utf8 (surrogate)",
       {gauge("x", {{"a", "\xed\xa0\x80"}})},
       "whose value is not utf8",
       {}},
      {"label value not utf8 (truncated)",
       {gauge("x", {{"a", "\xe2\x82"}})},
       "whose value is not utf8",
       {}},
      {"label value not utf8 (above U+10FFFF)",
       {gauge("x", {{"a", "\xf4\x90\x80\x80"}})},
       "whose value is not utf8",
       {}},
      {"utf8 label values are fine",
       {gauge("x", {{"a", "\xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x98\x80"}})},
       "",
       {"x{a=\xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x98\x80,}"}},
      {"reserved-looking label names are fine",
       {gauge("x", {{"__name", "v"}, {"_", "w"}})},
       "",
       {"x{_=w,__name=v,}"}},
      {"histogram with its own le label",
       {Family("h", "H.", MetricType::Histogram,
               {HistogramSeries({{"le", "1"}}, {{1, 0}}, 0, 0)})},
       "must not have an explicit \"le\" label",
       {}},
      {"summary with its own quantile label",
       {Family("s", "S.", MetricType::Summary,
               {SummarySeries({{"quantile", "1"}}, {}, 0, 0)})},
       "must not have an explicit \"quantile\" label",
       {}},
      {"le is an ordinary label on a gauge",
       {gauge("x", {{"le", "1"}})},
       "",
       {"x{le=1,}"}},
      {"repeated series",
       {gauge("x", {{"a", "1"}}), gauge("x", {{"a", "1"}})},
       "collected metric \"x\" {a=\"1\"} was collected before with the same "
       "name "
       "and label values",
       {"x{a=1,}"}},
      {"repeated series with labels in another order",
       {gauge("x", {{"a", "1"}, {"b", "2"}}),
        gauge("x", {{"b", "2"}, {"a", "1"}})},
       "was collected before",
       {"x{a=1,b=2,}"}},
      {"same labels, other name is not a repeat",
       {gauge("x", {{"a", "1"}}), gauge("y", {{"a", "1"}})},
       "",
       {"x{a=1,}", "y{a=1,}"}},
      {"invalid metric name",
       {gauge("1x"), gauge("a-b"), gauge("")},
       "has an invalid metric name",
       {}},
      {"colons are valid in metric names",
       {gauge("job:rate:5m")},
       "",
       {"job:rate:5m{}"}},
  };
  // Every case runs against a fresh Sink, so no case sees another's families.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prom::Gathered g = GatherOf(c.written);
    if (c.error_part.empty()) {
      EXPECT_TRUE(g.status.Ok()) << ErrorText(g);
    } else {
      // ASSERT_FALSE returns from the whole test, so a case that unexpectedly succeeds stops the
      // cases after it.
      ASSERT_FALSE(g.status.Ok());
      EXPECT_THAT(g.status.Error().Text(), HasSubstr(c.error_part));
    }
    // Compared even when an error is expected, which shows the failing series was removed and the
    // others kept.
    EXPECT_EQ(SeriesOf(g), c.kept);
  }
}

// Only the middle series carries a non-UTF-8 value; it alone is dropped, and the first and third
// stay in their sorted order.
TEST(GatherChecksTest, FailingSeriesIsDroppedAndTheRestKept) {
  prom::Gathered g =
      GatherOf({Family("x", "X.", MetricType::Gauge,
                       {GaugeSeries({{"a", "1"}}, 1), GaugeSeries({{"a", "\xff"}}, 2),
                        GaugeSeries({{"a", "3"}}, 3)})});
  ASSERT_FALSE(g.status.Ok());
  EXPECT_EQ(SeriesOf(g), (std::vector<std::string>{"x{a=1,}", "x{a=3,}"}));
}

TEST(GatherChecksTest, FirstSeriesFixesHelpAndTypeEvenWhenItFails) {
  // The failed series creates the family; a later series with another help
  // is measured against it, and the empty family is not exposed.
  prom::Gathered g =
      GatherOf({Family("x", "First.", MetricType::Gauge, {GaugeSeries({{"1bad", "v"}}, 1)}),
                Family("x", "Second.", MetricType::Gauge, {GaugeSeries({}, 1)})});
  ASSERT_FALSE(g.status.Ok());
  EXPECT_THAT(g.status.Error().Text(),
              HasSubstr("has help \"Second.\" but should have \"First.\""));
  EXPECT_TRUE(g.families.empty());
}

// With a single error, the status text is that error alone, with no count header; the label set is
// quoted as {a="1",a="2"} in written order.
TEST(GatherChecksTest, OneErrorIsItsOwnText) {
  prom::Gathered g =
      GatherOf({Family("x", "X.", MetricType::Gauge, {GaugeSeries({{"a", "1"}, {"a", "2"}}, 1)})});
  ASSERT_FALSE(g.status.Ok());
  EXPECT_EQ(g.status.Error().Text(),
            "collected metric \"x\" {a=\"1\",a=\"2\"} has two or more labels with "
            "the same name: a");
}

// Each bad family is gathered alone first to get its exact message. Gathering all three together
// must give a count header, then each message after "\n* ", in write order.
TEST(GatherChecksTest, SeveralErrorsAreFramed) {
  auto bad1 = Family("x", "X.", MetricType::Gauge,
                     {GaugeSeries({{"a", "1"}, {"a", "2"}}, 1)});
  auto bad2 =
      Family("y", "Y.", MetricType::Gauge, {GaugeSeries({{"a-b", "1"}}, 1)});
  auto bad3 =
      Family("z", "Z.", MetricType::Gauge, {GaugeSeries({{"v", "\xff"}}, 1)});
  std::string t1 = ErrorText(GatherOf({bad1}));
  std::string t2 = ErrorText(GatherOf({bad2}));
  std::string t3 = ErrorText(GatherOf({bad3}));
  ASSERT_FALSE(t1.empty());
  ASSERT_FALSE(t2.empty());
  ASSERT_FALSE(t3.empty());

  prom::Gathered g = GatherOf({bad1, bad2, bad3});
  EXPECT_EQ(ErrorText(g), "3 error(s) occurred:\n* " + t1 + "\n* " + t2 + "\n* " + t3);
}

TEST(GatherChecksTest, CombineErrors) {
  // No messages means OK, one message is returned verbatim, and two or more get the "N error(s)
  // occurred:" framing.
  EXPECT_TRUE(prom::CombineErrors({}).Ok());
  EXPECT_EQ(prom::CombineErrors({"one"}).Error().Text(), "one");
  EXPECT_EQ(prom::CombineErrors({"one", "two"}).Error().Text(),
            "2 error(s) occurred:\n* one\n* two");
}

// ---- Ordering ----

TEST(GatherOrderTest, FamiliesSortedByNameWhateverTheWriteOrder) {
  // Counters and gauges are mixed, so the order below depends only on the name, not on the type or
  // the write order.
  auto c = [](const char* n) {
    return Family(n, "C.", MetricType::Counter, {CounterSeries({}, 0)});
  };
  auto g = [](const char* n) {
    return Family(n, "G.", MetricType::Gauge,
                  {GaugeSeries({{"status_page_url", "u"}}, 0)});
  };
  auto h =
      Family("vantel_request_duration_seconds", "H.", MetricType::Histogram,
             {HistogramSeries({{"code", "200"}}, {{1, 1}}, 1, 0.5)});
  prom::Gathered got =
      GatherOf({h, c("statuspage_type_detection_failures_total"), g("statuspage_overall"),
                c("statuspage_json_parse_failures_total"), g("statuspage_fetch_duration_seconds"),
                g("statuspage_component")});
  // Families come out sorted bytewise by name, whatever the order they were written in.
  ASSERT_TRUE(got.status.Ok());
  std::vector<std::string> names;
  for (const auto& f : got.families) names.push_back(f->name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "statuspage_component", "statuspage_fetch_duration_seconds",
                "statuspage_json_parse_failures_total", "statuspage_overall",
                "statuspage_type_detection_failures_total",
                "vantel_request_duration_seconds"}));
}

TEST(GatherOrderTest, ComponentSeriesByComponentThenServiceThenUrl) {
  // Labels are given in declared order (service, status_page_url, component);
  // the exposition orders them by name: component, service, status_page_url.
  auto s = [](const char* service, const char* url, const char* component) {
    return GaugeSeries({{"service", service},
                        {"status_page_url", url},
                        {"component", component}},
                       1);
  };
  // Series are sorted by their sorted label values: component first, then service, then
  // status_page_url. "API" comes before "api" because uppercase letters have lower byte values
  // than lowercase.
  prom::Gathered g = GatherOf({Family(
      "statuspage_component", "C.", MetricType::Gauge,
      {s("B", "https://b", "api"), s("A", "https://z", "web"), s("A", "https://b", "api"),
       s("A", "https://a", "api"), s("B", "https://a", "API"), s("A", "https://a", "web")})});
  ASSERT_TRUE(g.status.Ok()) << ErrorText(g);
  EXPECT_EQ(SeriesOf(g), (std::vector<std::string>{
                             "statuspage_component{component=API,service=B,"
                             "status_page_url=https://a,}",
                             "statuspage_component{component=api,service=A,"
                             "status_page_url=https://a,}",
                             "statuspage_component{component=api,service=A,"
                             "status_page_url=https://b,}",
                             "statuspage_component{component=api,service=B,"
                             "status_page_url=https://b,}",
                             "statuspage_component{component=web,service=A,"
                             "status_page_url=https://a,}",
                             "statuspage_component{component=web,service=A,"
                             "status_page_url=https://z,}",
                         }));
}

// Series with fewer labels come first: x{}, then those with one label, then those with two. Within
// a count, values compare bytewise, so "" < "Z" < "z" < the two-byte value starting 0xC3.
TEST(GatherOrderTest, FewerLabelsFirstAndBytewiseValues) {
  prom::Gathered g =
      GatherOf({Family("x", "X.", MetricType::Gauge,
                       {GaugeSeries({{"a", "\xc3\xa9"}}, 1),  // é: 0xC3 sorts after ASCII
                        GaugeSeries({{"a", "z"}, {"b", "z"}}, 1), GaugeSeries({{"a", "Z"}}, 1),
                        GaugeSeries({{"a", "a"}, {"b", "a"}}, 1), GaugeSeries({}, 1),
                        GaugeSeries({{"a", "z"}}, 1), GaugeSeries({{"a", ""}}, 1)})});
  ASSERT_TRUE(g.status.Ok()) << ErrorText(g);
  EXPECT_EQ(SeriesOf(g),
            (std::vector<std::string>{"x{}", "x{a=,}", "x{a=Z,}", "x{a=z,}", "x{a=\xc3\xa9,}",
                                      "x{a=a,b=a,}", "x{a=z,b=z,}"}));
}

// Labels given as url, code, method, host come out sorted by name within the series.
TEST(GatherOrderTest, LabelsWithinASeriesByName) {
  prom::Gathered g = GatherOf({Family(
      "x", "X.", MetricType::Gauge,
      {GaugeSeries({{"url", "/probe"}, {"code", "200"}, {"method", "GET"}, {"host", ":0"}}, 1)})});
  ASSERT_TRUE(g.status.Ok());
  EXPECT_EQ(SeriesOf(g), std::vector<std::string>{"x{code=200,host=:0,method=GET,url=/probe,}"});
}

// A family with no series is dropped silently; it neither appears nor causes an error.
TEST(GatherOrderTest, EmptyFamiliesAreDropped) {
  prom::Gathered g = GatherOf({Family("empty", "E.", MetricType::Gauge, {}),
                               Family("x", "X.", MetricType::Gauge, {GaugeSeries({}, 1)})});
  ASSERT_TRUE(g.status.Ok());
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0]->name, "x");
}

TEST(GatherOrderTest, ValuesAreThoseAtWriteTime) {
  double v = 1;
  prom::Registry reg;
  reg.Register(std::make_shared<FuncCollector>([&v](prom::Sink& s) {
    s.Write(Family("x", "X.", MetricType::Gauge, {GaugeSeries({}, v)}));
    v = 99;  // later changes do not reach this gathering
  }));
  // The sink keeps the value passed at Write time, so the collector's later assignment of 99 is
  // not seen and the gauge reads 1.
  prom::Gathered g = reg.Gather();
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0]->metric[0].gauge.value, 1);
}

// Finish hands over what was written and leaves the sink empty; a second Finish yields no families
// and an OK status.
TEST(SinkTest, FinishEmptiesTheSink) {
  prom::Sink sink;
  sink.Write(Family("x", "X.", MetricType::Gauge, {GaugeSeries({}, 1)}));
  EXPECT_EQ(sink.Finish().families.size(), 1u);
  prom::Gathered again = sink.Finish();
  EXPECT_TRUE(again.families.empty());
  EXPECT_TRUE(again.status.Ok());
}

}  // namespace
