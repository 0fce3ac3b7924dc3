// Families kept between gatherings: a gathering that is handed a kept
// family must come out exactly as if the family had been written plainly,
// and a kept family must never show values older than the last Set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "families.h"
#include "prom/gaugevec.h"
#include "prom/gzip.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;
using testing::HasSubstr;
using namespace promtest;

// One write of a gathering, either plain or through a kept family.
struct Step {
  // The family written by this step. When Gather is asked for kept families and kept is true, it
  // is wrapped by KeptFamily::Make; otherwise it is written plainly.
  MetricFamily family;
  bool kept;
};

// Writes the steps into a fresh Sink in the order given, since several cases depend on which
// family comes first. With use_kept false every step is written plainly. Calling this twice on the
// same steps therefore yields the plain reference and the kept variant to compare.
prom::Gathered Gather(const std::vector<Step>& steps, bool use_kept) {
  prom::Sink sink;
  for (const auto& s : steps) {
    if (s.kept && use_kept) {
      sink.Write(prom::KeptFamily::Make(s.family));
    } else {
      sink.Write(s.family);
    }
  }
  return sink.Finish();
}

// Turns the status into one string, empty when Ok. Two gatherings can then be compared with a
// single EXPECT_EQ whether they succeeded or failed.
std::string ErrorText(const prom::Gathered& g) {
  return g.status.Ok() ? "" : g.status.Error().Text();
}

// Each case is gathered once plainly and once with kept families. Both gatherings must agree on
// the error text, on each of the three Encode formats, and on the body that ServeGathered
// produces.
TEST(KeptFamilyInSink, GathersExactlyAsThePlainFamily) {
  const auto unsorted = Family("c", "Components.", MetricType::Gauge,
                               {GaugeSeries({{"component", "b\"q\\\n"}, {"page", "p"}}, 3),
                                GaugeSeries({{"page", "p"}, {"component", "a"}}, 1),
                                GaugeSeries({{"component", "c"}, {"page", "p"}}, -0.0)});
  // A kept family holds its series sorted; where errors name several series,
  // they come in that order, so the cases with errors write them sorted.
  const auto sorted = Family("c", "Components.", MetricType::Gauge,
                             {GaugeSeries({{"component", "a"}, {"page", "p"}}, 1),
                              GaugeSeries({{"component", "b\"q\\\n"}, {"page", "p"}}, 3),
                              GaugeSeries({{"component", "c"}, {"page", "p"}}, -0.0)});
  // Same name, help and type as unsorted, but with a different series. Writing it beside a kept
  // family forces two families of one name to be merged.
  const auto other = Family("c", "Components.", MetricType::Gauge,
                            {GaugeSeries({{"component", "0"}, {"page", "q"}}, 2)});
  // Differs from other only in help, so two families of one name disagree on their help text.
  const auto other_help = Family("c", "Other help.", MetricType::Gauge,
                                {GaugeSeries({{"component", "0"}, {"page", "q"}}, 2)});
  const auto bad_utf8 = Family("c", "Components.", MetricType::Gauge,
                              {GaugeSeries({{"component", "\xff"}}, 1),
                               GaugeSeries({{"component", "ok"}}, 1)});
  // Two series with identical labels, which is the input for the repeated-series case.
  const auto dup = Family("c", "Components.", MetricType::Gauge,
                          {GaugeSeries({{"component", "a"}}, 1), GaugeSeries({{"component", "a"}}, 2)});
  const auto bad_name = Family("0c", "Components.", MetricType::Gauge, {GaugeSeries({}, 1)});
  const auto hist = Family("h", "H.", MetricType::Histogram,
                           {HistogramSeries({}, {{1, 1}}, 1, 0.5)});
  // Named after the count sample that the histogram h produces. The two cases that use it test a
  // clash between a family name and another family's sample name, in both orders.
  const auto h_count = Family("h_count", "Count.", MetricType::Gauge, {GaugeSeries({}, 1)});
  const auto zeta = Family("zeta", "Z.", MetricType::Counter, {CounterSeries({}, 4)});
  const auto alpha = Family("alpha", "A.", MetricType::Gauge, {GaugeSeries({}, 5)});
  // A family with no series. Its case checks that a kept family without series gathers exactly
  // like a plain one when another family follows it.
  const auto empty = Family("e", "E.", MetricType::Gauge, {});

  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"alone, series sorted", {{unsorted, true}}},
      {"between other families", {{zeta, false}, {unsorted, true}, {alpha, false}}},
      {"written plainly afterwards", {{unsorted, true}, {other, false}}},
      {"written plainly afterwards, sorted", {{sorted, true}, {other, false}}},
      {"written plainly before", {{other, false}, {unsorted, true}}},
      {"help differs afterwards", {{sorted, true}, {other_help, false}}},
      {"help differs before", {{other_help, false}, {sorted, true}}},
      {"kept twice", {{sorted, true}, {sorted, true}}},
      {"two kept of one name", {{unsorted, true}, {other, true}}},
      {"invalid label value", {{bad_utf8, true}}},
      {"repeated series", {{dup, true}}},
      {"invalid name", {{bad_name, true}}},
      {"sample name of a histogram written later", {{h_count, true}, {hist, false}}},
      {"sample name of a histogram written before", {{hist, false}, {h_count, true}}},
      {"no series", {{empty, true}, {alpha, false}}},
  };
  // Both runs use the same steps and differ only in use_kept, so any difference between them comes
  // from keeping.
  for (const auto& c : cases) {
    prom::Gathered plain = Gather(c.steps, false);
    prom::Gathered kept = Gather(c.steps, true);
    EXPECT_EQ(ErrorText(kept), ErrorText(plain)) << c.name;
    for (auto format :
         {prom::Format::kText, prom::Format::kProtoDelimited, prom::Format::kProtoText}) {
      EXPECT_EQ(prom::Encode(format, kept.families), prom::Encode(format, plain.families))
          << c.name << " format " << static_cast<int>(format);
    }
    // Compares the served bodies as well, because the reply is built separately from Encode and
    // must match it too.
    EXPECT_EQ(prom::ServeGathered(kept, "", "").Body(), prom::ServeGathered(plain, "", "").Body())
        << c.name;
  }
}

// A kept family goes through a gathering as the same object. The gathering builds a new family
// only when another family of the same name has to be merged in.
TEST(KeptFamilyInSink, SharedUntilSomethingClashes) {
  const auto a = Family("a", "A.", MetricType::Gauge, {GaugeSeries({{"x", "1"}}, 1)});
  auto k = prom::KeptFamily::Make(a);
  // Make already ran the checks: a valid family is marked checked before any gathering sees it.
  ASSERT_TRUE(k->Checked());

  // Gives g an initial value only. The sink in the block below is destroyed before g is inspected,
  // which shows the gathered result outlives its sink.
  prom::Gathered g = Gather({}, true);
  {
    prom::Sink sink;
    sink.Write(k);
    sink.Write(Family("b", "B.", MetricType::Gauge, {GaugeSeries({}, 2)}));
    g = sink.Finish();
  }
  ASSERT_EQ(g.families.size(), 2u);
  // The gathering hands out the kept family itself, not a copy.
  EXPECT_EQ(g.families[0].kept, k);
  // The gathered entry points at the kept family's own MetricFamily, so nothing was copied.
  EXPECT_EQ(g.families[0].family.get(), &k->Family());
  EXPECT_EQ(g.families[1].kept, nullptr);

  prom::Sink sink;
  sink.Write(k);
  // Same name "a" but label x=0 instead of 1, so this family and the kept one must merge into one
  // family with two series.
  sink.Write(Family("a", "A.", MetricType::Gauge, {GaugeSeries({{"x", "0"}}, 0)}));
  g = sink.Finish();
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0].kept, nullptr);
  // One series comes from the kept family and one from the plain family.
  EXPECT_EQ(g.families[0]->metric.size(), 2u);
  // The kept family itself is untouched by the merge.
  EXPECT_EQ(k->Family().metric.size(), 1u);

  // A family that fails its checks is not kept checked: every gathering
  // reports it again.
  auto bad = prom::KeptFamily::Make(Family("a", "A.", MetricType::Gauge, {GaugeSeries({{"x", "\xc3"}}, 1)}));
  // The label value fails the utf8 check, as the error text asserted below shows, so Make leaves
  // the family unchecked.
  EXPECT_FALSE(bad->Checked());
  // Two rounds show that a failed check is not remembered as passed: the second gathering reports
  // the same error again.
  for (int i = 0; i < 2; ++i) {
    prom::Sink s;
    s.Write(bad);
    EXPECT_THAT(ErrorText(s.Finish()), HasSubstr("is not utf8")) << i;
  }
}

TEST(KeptFamilyInReply, TextInPiecesEqualsTheWholeInEveryEncoding) {
  prom::GaugeVec vec("statuspage_component", "Status.");
  // Series are added in reverse name order. For example, i=0 adds C299 with value 0, and i=299
  // adds C0 with value 299 % 6 = 5, which is the line asserted below.
  for (int i = 0; i < 300; ++i) {
    vec.Add({{"component", "C" + std::to_string(299 - i)}, {"service", "S"}}).Set(i % 6);
  }
  prom::Sink sink;
  sink.Write(Family("a_first", "A.", MetricType::Counter, {CounterSeries({}, 1)}));
  sink.Write(vec.Collect());
  sink.Write(Family("z_last", "Z.", MetricType::Gauge, {GaugeSeries({}, 0.25)}));
  prom::Gathered kept = sink.Finish();
  ASSERT_TRUE(kept.status.Ok());
  ASSERT_EQ(kept.families.size(), 3u);

  // The same families without their kept pointers. Encoding these through Encode gives the
  // reference output.
  prom::Gathered plain;
  for (const auto& f : kept.families) plain.families.push_back({f.family, nullptr});

  prom::Reply text = prom::ServeGathered(kept, "", "");
  // The plain text reply holds one piece per family, three here, rather than one joined string.
  EXPECT_EQ(text.parts.size(), 3u);
  EXPECT_EQ(text.Body(), prom::Encode(prom::Format::kText, plain.families));
  // BodySize must equal the length of the joined pieces.
  EXPECT_EQ(text.BodySize(), text.Body().size());
  EXPECT_THAT(text.Body(), HasSubstr("statuspage_component{component=\"C0\",service=\"S\"} 5\n"));

  // With gzip the pieces are compressed into a single part, and the Content-Encoding header is
  // set.
  prom::Reply zipped = prom::ServeGathered(kept, "", "gzip");
  ASSERT_EQ(zipped.Header("Content-Encoding"), "gzip");
  ASSERT_EQ(zipped.parts.size(), 1u);
  EXPECT_NE(zipped.Body(), text.Body());

  // The content type that the negotiation tests map to the delimited protocol-buffer format.
  const std::string delimited = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  EXPECT_EQ(prom::ServeGathered(kept, delimited, "").Body(),
            prom::ServeGathered(plain, delimited, "").Body());
}

// Collect hands back the same kept family until something visible in its output changes.
TEST(GaugeVec, SameFamilyUntilAValueChangesOrASeriesIsAdded) {
  prom::GaugeVec vec("g", "G.");
  auto& a = vec.Add({{"c", "a"}});
  a.Set(1);
  auto first = vec.Collect();
  // A second Collect with nothing changed returns a result equal to the first.
  EXPECT_EQ(vec.Collect(), first);

  // Setting a gauge to the value it already holds does not count as a change.
  a.Set(1);  // no change
  EXPECT_EQ(vec.Collect(), first);
  // Adding labels that are already present returns the existing gauge and rebuilds nothing.
  EXPECT_EQ(&vec.Add({{"c", "a"}}), &a);  // an existing series
  EXPECT_EQ(vec.Collect(), first);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Change {
    const char* name;
    std::function<void()> apply;
    std::string want;  // the text of the family afterwards
  };
  // The changes apply cumulatively, so each want includes the earlier ones. The last change sets b
  // to -0.0, which prints as "0" exactly as before, yet Collect must still return a new family
  // because the sign differs.
  const std::vector<Change> changes = {
      {"new value", [&] { a.Set(2); }, "g{c=\"a\"} 2\n"},
      {"new series at 0", [&] { vec.Add({{"c", "b"}}); }, "g{c=\"a\"} 2\ng{c=\"b\"} 0\n"},
      {"NaN", [&] { a.Set(nan); }, "g{c=\"a\"} NaN\ng{c=\"b\"} 0\n"},
      {"zero to minus zero", [&] { vec.Add({{"c", "b"}}).Set(-0.0); }, "g{c=\"a\"} NaN\ng{c=\"b\"} 0\n"},
  };
  // Tracks the last family collected, so each change is compared with the state just before it.
  auto previous = first;
  for (const auto& c : changes) {
    c.apply();
    auto now = vec.Collect();
    EXPECT_NE(now, previous) << c.name;
    EXPECT_EQ(now->Text(), "# HELP g G.\n# TYPE g gauge\n" + c.want) << c.name;
    previous = now;
  }
  // -0 is kept as such: the protocol-buffer encoding tells it from 0.
  EXPECT_TRUE(std::signbit(previous->Family().metric[1].gauge.value));

  // NaN never equals NaN under ==, yet setting NaN over NaN must not rebuild. A change check based
  // on plain double comparison would fail here. The earlier result, first, must still show its
  // original value of 1.
  a.Set(nan);  // NaN again is no change
  EXPECT_EQ(vec.Collect(), previous);
  // Older kept forms stay as they were for whoever still holds them.
  EXPECT_EQ(first->Text(), "# HELP g G.\n# TYPE g gauge\ng{c=\"a\"} 1\n");
}

TEST(GaugeVec, NoGatheringAfterTheLastSetShowsAnOlderValue) {
  prom::GaugeVec vec("g", "G.");
  // Eight series and two thousand rounds per writer.
  constexpr int kSeries = 8, kRounds = 2000;
  std::vector<prom::GaugeVec::Gauge*> gauges;
  for (int i = 0; i < kSeries; ++i) gauges.push_back(&vec.Add({{"c", std::to_string(i)}}));

  std::atomic<bool> done{false};
  // The reader gathers repeatedly while the writers run, and every gathering must pass its checks.
  std::thread reader([&] {
    while (!done.load()) {
      prom::Sink sink;
      sink.Write(vec.Collect());
      auto g = sink.Finish();
      EXPECT_TRUE(g.status.Ok());
    }
  });
  std::vector<std::thread> writers;
  // The two writers split the series by parity: writer 0 sets 0, 2, 4 and 6, and writer 1 sets 1,
  // 3, 5 and 7. No gauge has two writers, so each one ends at kRounds.
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 1; r <= kRounds; ++r) {
        for (int i = w; i < kSeries; i += 2) gauges[i]->Set(r);
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after both writers have joined. The reader may still be in the middle of a gathering,
  // so it is joined before the final Collect.
  done = true;
  reader.join();

  // One Collect after all the Sets must show 2000 for every series. A family cached from an
  // earlier gathering would show an older round here.
  for (const auto& m : vec.Collect()->Family().metric) EXPECT_EQ(m.gauge.value, kRounds);
}

}  // namespace

// Removing a series rebuilds the kept family without it. Removing a series that does not exist
// leaves the family as it was.
TEST(GaugeVec, RemovedSeriesLeaveTheKeptFormAndOnlyThose) {
  prom::GaugeVec vec("g", "G.");
  vec.Add({{"c", "a"}}).Set(1);
  vec.Add({{"c", "b"}}).Set(2);
  auto before = vec.Collect();
  // The labels name no series, so the same family must come back.
  vec.Remove({{"c", "missing"}});
  EXPECT_EQ(vec.Collect(), before);  // nothing removed, nothing rebuilt
  vec.Remove({{"c", "a"}});
  EXPECT_EQ(vec.Size(), 1u);
  EXPECT_EQ(vec.Collect()->Text(), "# HELP g G.\n# TYPE g gauge\ng{c=\"b\"} 2\n");
  // Added again, it starts over at 0.
  vec.Add({{"c", "a"}});
  // a is listed before b even though it was added after, because series are held in label order.
  EXPECT_EQ(vec.Collect()->Text(), "# HELP g G.\n# TYPE g gauge\ng{c=\"a\"} 0\ng{c=\"b\"} 2\n");
}

// CollectSome returns a family holding only the series asked for.
TEST(GaugeVec, CollectSomeHoldsOnlyTheAskedSeriesThatExistInLabelOrder) {
  prom::GaugeVec vec("g", "G.");
  vec.Add({{"c", "a"}}).Set(1);
  vec.Add({{"c", "b"}}).Set(2);
  vec.Add({{"c", "c"}}).Set(3);
  // The ask is c, a, gone, a. The missing series and the repeated a are dropped, and the result is
  // in label order, a then c.
  const auto some = vec.CollectSome({{{"c", "c"}}, {{"c", "a"}}, {{"c", "gone"}}, {{"c", "a"}}});
  EXPECT_EQ(some.name, "g");
  EXPECT_EQ(some.help, "G.");
  ASSERT_EQ(some.metric.size(), 2u);
  EXPECT_EQ(some.metric[0].label[0].value, "a");
  EXPECT_EQ(some.metric[0].gauge.value, 1);
  EXPECT_EQ(some.metric[1].label[0].value, "c");
  EXPECT_EQ(some.metric[1].gauge.value, 3);
  // An empty ask gives a family with no series.
  EXPECT_TRUE(vec.CollectSome({}).metric.empty());
}
