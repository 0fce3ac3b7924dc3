// The Atlassian Statuspage reader: decoding of the components document, the
// word mappings, and whole reads over loopback HTTP.

#include "metrics/atlassian.h"
#include "metrics/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace metrics::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// ---------------------------------------------------------------------------
// Mappings

TEST(AtlassianMapping, ComponentStatusWords) {
  // Each pair is a component status word and the code AtlassianComponentStatus is expected to
  // return. Only the five exact lower-case words map to 1 through 5. A change of letter case, a
  // leading space, a near word such as "maintenance", "security_issue" or the empty word each
  // gives 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"operational", 1},
      {"under_maintenance", 2},
      {"degraded_performance", 3},
      {"partial_outage", 4},
      {"major_outage", 5},
      {"Operational", 0},
      {"OPERATIONAL", 0},
      {" operational", 0},
      {"maintenance", 0},
      {"security_issue", 0},
      {"", 0},
  };
  for (const auto& [word, code] : cases) {
    // Streaming the word into the failure message makes a failing case name itself, because every
    // case runs in the same test.
    EXPECT_EQ(AtlassianComponentStatus(word), code) << word;
  }
}

TEST(AtlassianMapping, OverallIndicatorWords) {
  // Indicator words have a vocabulary of their own. "none" is 1 and "critical" is 5, while words
  // from the component table such as "operational" and "under_maintenance" are expected to give 0.
  // The two mappings therefore cannot share one table.
  const std::vector<std::pair<std::string, int>> cases = {
      {"none", 1},  {"maintenance", 2}, {"minor", 3},
      {"major", 4}, {"critical", 5},    {"None", 0},
      {"MINOR", 0}, {"operational", 0}, {"under_maintenance", 0},
      {"", 0},
  };
  for (const auto& [word, code] : cases) {
    EXPECT_EQ(AtlassianIndicatorStatus(word), code) << word;
  }
}

// ---------------------------------------------------------------------------
// Decoding

struct DecodeCase {
  std::string name;
  std::string json;
  std::string page_name;
  // The components expected in document order, as name and status pairs. A null list entry shows
  // up here as a pair of empty texts.
  std::vector<std::pair<std::string, std::string>> components;  // name, status
  std::string indicator;
  // The expected info.has_status. The cases show it is true whenever a top-level key matching
  // "status" appears, even with a null value or a value a later null follows. It is false for near
  // misses such as "state" or "status_", and for documents with no such key.
  bool has_status;
};

TEST(AtlassianDecode, KeyMatchingNullsAndUnknownKeys) {
  // Each case must decode successfully. Keys match whatever their letter case, and the long-s and
  // Kelvin-sign case expects matching by case folding rather than ASCII lower-casing. Near-miss
  // keys are ignored, and unknown values of any shape are skipped. On duplicates, a later text
  // replaces an earlier one, a later null leaves the earlier value, a repeated list replaces the
  // whole list, and a repeated object merges its members into the first.
  const std::vector<DecodeCase> cases = {
      {"exact keys",
       R"({"page":{"name":"Acme","url":"u"},"components":[{"name":"API","status":"operational"}],"status":{"indicator":"none"}})",
       "Acme",
       {{"API", "operational"}},
       "none",
       true},
      {"keys in any letter case",
       R"({"PAGE":{"Name":"Acme"},"Components":[{"NAME":"API","Status":"major_outage"}],"STATUS":{"Indicator":"minor"}})",
       "Acme",
       {{"API", "major_outage"}},
       "minor",
       true},
      {"long s and Kelvin sign fold like s and k",
       "{\"\\u017ftatus\":{\"indicator\":\"major\"},\"page\":{\"name\":\"\xE2\x84\xAA\"}}",
       "\xE2\x84\xAA",
       {},
       "major",
       true},
      {"near misses are unknown keys",
       R"({"pages":{"name":"X"},"component":[{"name":"A"}],"state":{"indicator":"none"},"status_":1})",
       "",
       {},
       "",
       false},
      {"unknown keys of every kind are skipped",
       R"({"x":{"a":[1,{"b":[[[]]]},"s",true,null,-1.5e300]},"page":{"name":"Acme","id":7,"extra":{"name":"no"}},"y":[{"name":"not a component"}]})",
       "Acme",
       {},
       "",
       false},
      {"null leaves members empty",
       R"({"page":null,"components":null,"status":null})",
       "",
       {},
       "",
       true},
      {"null texts inside records",
       R"({"page":{"name":null,"url":null},"components":[{"name":null,"description":null,"status":null}],"status":{"indicator":null}})",
       "",
       {{"", ""}},
       "",
       true},
      {"a null list entry is an empty component",
       R"({"components":[null,{"name":"B","status":"operational"}]})",
       "",
       {{"", ""}, {"B", "operational"}},
       "",
       false},
      {"null document", "null", "", {}, "", false},
      {"empty object", "{}", "", {}, "", false},
      {"later duplicate text wins",
       R"({"page":{"name":"First","name":"Second"}})",
       "Second",
       {},
       "",
       false},
      {"null after a value leaves it",
       R"({"status":{"indicator":"minor"},"status":null})",
       "",
       {},
       "minor",
       true},
      {"a repeated list replaces the first",
       R"({"components":[{"name":"A"}],"components":[{"name":"B"}]})",
       "",
       {{"B", ""}},
       "",
       false},
      {"a repeated object merges into the first",
       R"({"page":{"name":"Acme"},"page":{"url":"u"}})",
       "Acme",
       {},
       "",
       false},
      {"escapes decode",
       R"({"page":{"name":"A\u00e9\"\\\/\n"}})",
       "A\xC3\xA9\"\\/\n",
       {},
       "",
       false},
      {"white space around everything",
       " \n\t{ \"page\" : { \"name\" : \"Acme\" } } \r\n",
       "Acme",
       {},
       "",
       false},
  };
  for (const auto& c : cases) {
    AtlassianDocument out;
    AtlassianDecodeInfo info;
    // Passing &info is what exposes has_status; the overload without it is used elsewhere.
    auto status = DecodeAtlassianDocument(c.json, out, &info);
    // ASSERT stops at the first decode failure, since the checks below would only compare
    // leftovers of a failed decode.
    ASSERT_TRUE(status.Ok()) << c.name << ": " << status.Error().Text();
    EXPECT_EQ(out.page.name, c.page_name) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    // Flattening to pairs lets one EXPECT_EQ compare both names and statuses, and their order, for
    // every component at once.
    for (const auto& comp : out.components) got.emplace_back(comp.name, comp.status);
    EXPECT_EQ(got, c.components) << c.name;
    EXPECT_EQ(out.status.indicator, c.indicator) << c.name;
    EXPECT_EQ(info.has_status, c.has_status) << c.name;
  }
}

TEST(AtlassianDecode, AllMembersAreFilled) {
  AtlassianDocument out;
  // A single document sets every decoded member, so a member the decoder forgets to fill shows up
  // as an empty text here.
  ASSERT_TRUE(
      DecodeAtlassianDocument(
          R"({"page":{"name":"N","url":"https://u"},"components":[{"name":"C","description":"D","status":"S"}],"status":{"indicator":"I"}})",
          out)
          .Ok());
  EXPECT_EQ(out.page.name, "N");
  EXPECT_EQ(out.page.url, "https://u");
  ASSERT_THAT(out.components, SizeIs(1));
  EXPECT_EQ(out.components[0].name, "C");
  EXPECT_EQ(out.components[0].description, "D");
  EXPECT_EQ(out.components[0].status, "S");
  EXPECT_EQ(out.status.indicator, "I");
}

TEST(AtlassianDecode, WrongKindsAndMalformedDocumentsFail) {
  // Each document must be refused, either because a known key holds the wrong kind of value or
  // because the JSON itself is malformed. Wrong kinds fail even deep inside a known record such as
  // page.url, unlike the unknown keys that the skip test lets through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"number for a text", R"({"page":{"name":42}})"},
      {"bool for a text", R"({"components":[{"status":true}]})"},
      {"object for a text", R"({"status":{"indicator":{"x":1}}})"},
      {"array for a text", R"({"components":[{"name":["A"]}]})"},
      {"object for the list", R"({"components":{"name":"A"}})"},
      {"text for the list", R"({"components":"none"})"},
      {"text for a record", R"({"page":"Acme"})"},
      {"array for a record", R"({"status":[]})"},
      {"number in the list", R"({"components":[1]})"},
      {"text in the list", R"({"components":["A"]})"},
      {"array in the list", R"({"components":[[]]})"},
      {"array document", R"([{"name":"A"}])"},
      {"text document", R"("Acme")"},
      {"number document", "12"},
      {"empty body", ""},
      {"only white space", "  \n"},
      {"truncated", R"({"page":{"name":"Acme"},"components":[{"name":"A")"},
      {"trailing garbage", R"({"page":{}} x)"},
      {"two documents", R"({} {})"},
      {"single quotes", R"({'page':{}})"},
      {"trailing comma", R"({"page":{"name":"A",}})"},
      {"comment", R"({/* c */"page":{}})"},
      {"raw control character in a text", "{\"page\":{\"name\":\"a\x01\"}}"},
      {"bad escape", R"({"page":{"name":"\q"}})"},
      {"invalid byte outside a text", "{\"page\":{}}\xFF"},
      {"wrong kind deep inside a known record", R"({"page":{"name":"A","url":[[[[1]]]]}})"},
  };
  for (const auto& [name, json] : cases) {
    AtlassianDocument out;
    auto status = DecodeAtlassianDocument(json, out);
    ASSERT_FALSE(status.Ok()) << name;
    // Both kind errors and syntax errors are expected to carry the "json: " prefix.
    EXPECT_THAT(status.Error().Text(), HasSubstr("json: ")) << name;
  }
}

TEST(AtlassianDecode, ErrorsNameWhatWentWrong) {
  AtlassianDocument out;
  auto kind = DecodeAtlassianDocument(R"({"page":{"name":42}})", out);
  ASSERT_FALSE(kind.Ok());
  // A kind error is expected to name the kind found, the dotted path of the member, and the kind
  // that member takes, in exactly this wording.
  EXPECT_EQ(kind.Error().Text(), "json: cannot decode number into page.name, which takes a string");
  auto syntax = DecodeAtlassianDocument(R"({"page":)", out);
  ASSERT_FALSE(syntax.Ok());
  EXPECT_THAT(syntax.Error().Text(), HasSubstr("parse error"));
  // Syntax errors are expected to mention "parse error" without passing on the JSON library's own
  // "[json.exception" prefix.
  EXPECT_THAT(syntax.Error().Text(), ::testing::Not(HasSubstr("[json.exception")));
}

TEST(AtlassianDecode, InvalidUtf8InTextsBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Invalid UTF-8 inside a text does not fail the decode. The cases show that each byte of an
  // ill-formed sequence becomes its own replacement character: a two-byte truncated sequence gives
  // two, an encoded surrogate gives three, and a sequence above U+10FFFF gives four. Well-formed
  // multi-byte characters pass through unchanged.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"lone continuation byte", "A\x80Z", "A" + fffd + "Z"},
      {"invalid lead byte", "\xFF", fffd},
      {"truncated sequence, one per byte", "\xE2\x82", fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"valid multi-byte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& [name, raw, want] : cases) {
    // The raw bytes are spliced in unescaped, so they reach the decoder exactly as written.
    const std::string json = "{\"page\":{\"name\":\"" + raw + "\"}}";
    AtlassianDocument out;
    auto status = DecodeAtlassianDocument(json, out);
    ASSERT_TRUE(status.Ok()) << name << ": " << status.Error().Text();
    EXPECT_EQ(out.page.name, want) << name;
  }
  // A lead byte right before the closing quote must not swallow the quote.
  AtlassianDocument out;
  // If the dangling lead byte took the closing quote as its continuation, the text would run on
  // and the document would fail to parse. Instead, the lead byte alone becomes one replacement
  // character.
  ASSERT_TRUE(DecodeAtlassianDocument("{\"page\":{\"name\":\"ab\xC3\"}}", out).Ok());
  EXPECT_EQ(out.page.name, "ab" + fffd);
}

TEST(AtlassianDecode, SurrogateEscapesThatAreNotPairsBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"lone high", R"(a\ud83db)", "a" + fffd + "b"},
      {"lone low", R"(a\ude00b)", "a" + fffd + "b"},
      {"high then a plain escape", R"(\ud83d\u0041)", fffd + "A"},
      {"two highs then a low", R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {"high at the end", R"(x\ud800)", "x" + fffd},
      {"escaped backslash before u", R"(\\ud800)", "\\ud800"},
  };
  for (const auto& [name, escaped, want] : cases) {
    const std::string json = "{\"page\":{\"name\":\"" + escaped + "\"}}";
    AtlassianDocument out;
    auto status = DecodeAtlassianDocument(json, out);
    ASSERT_TRUE(status.Ok()) << name << ": " << status.Error().Text();
    EXPECT_EQ(out.page.name, want) << name;
  }
}

TEST(AtlassianDecode, RefusesMoreComponentsThanTheBound) {
  // Builds a document with n empty component objects; for example, n = 3 gives
  // {"components":[{},{},{}]}.
  auto doc = [](std::size_t n) {
    std::string s = "{\"components\":[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
    return s + "]}";
  };
  AtlassianDocument out;
  // Exactly kMaxPageComponents entries is still accepted and fully kept.
  EXPECT_TRUE(DecodeAtlassianDocument(doc(kMaxPageComponents), out).Ok());
  EXPECT_THAT(out.components, SizeIs(kMaxPageComponents));

  // A million: refused as soon as the bound is passed.
  AtlassianDocument many;
  auto status = DecodeAtlassianDocument(doc(1000000), many);
  ASSERT_FALSE(status.Ok());
  // The message names the bound as "more than 10000 components".
  EXPECT_THAT(status.Error().Text(), HasSubstr("more than 10000 components"));
  // Nulls count as entries too.
  std::string nulls = "{\"components\":[null";
  // One leading null plus 20000 more makes 20001 entries. That is over the bound only because
  // nulls are counted as entries.
  for (int i = 0; i < 20000; ++i) nulls += ",null";
  AtlassianDocument out2;
  EXPECT_FALSE(DecodeAtlassianDocument(nulls + "]}", out2).Ok());
}

TEST(AtlassianDecode, DeepNestingIsSkippedWithoutRecursion) {
  const std::size_t depth = 100000;
  // 100000 opening brackets followed by 100000 closing ones under the unknown key "x". The page
  // name after them is still read, which shows the skip consumed exactly the balanced brackets and
  // nothing more.
  std::string deep = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
                     ",\"page\":{\"name\":\"Acme\"}}";
  AtlassianDocument out;
  auto status = DecodeAtlassianDocument(deep, out);
  ASSERT_TRUE(status.Ok()) << status.Error().Text();
  EXPECT_EQ(out.page.name, "Acme");

  std::string objects = "{\"x\":";
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  // The depth closing braces end the nested objects, and the extra brace ends the document. With
  // depth 2 this would be {"x":{"a":{"a":1}}}.
  objects += "1" + std::string(depth, '}') + "}";
  AtlassianDocument out2;
  EXPECT_TRUE(DecodeAtlassianDocument(objects, out2).Ok());

  // Unbalanced: malformed, and still no recursion.
  AtlassianDocument out3;
  // Only opening brackets, so the skip must reach the end of input and report the document as
  // malformed.
  EXPECT_FALSE(DecodeAtlassianDocument("{\"x\":" + std::string(depth, '['), out3).Ok());
}

TEST(AtlassianLabels, PageTextsAreBoundedValidLabels) {
  // PageLabelValue turns a page text into a label value: invalid bytes become replacement
  // characters, and the length is bounded by kMaxPageLabelBytes.
  EXPECT_EQ(PageLabelValue("Acme"), "Acme");
  EXPECT_EQ(PageLabelValue("a\xFFz"), "a\xEF\xBF\xBDz");
  const std::string huge(10 * 1024 * 1024, 'n');
  EXPECT_EQ(PageLabelValue(huge), std::string(kMaxPageLabelBytes, 'n'));
  // Never cut inside a character.
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "\xE2\x82\xAC";
  const std::string cut = PageLabelValue(euros);
  // Each euro sign here is three bytes, so the cut keeps the bound rounded down to a multiple of
  // three. A bound of 100 would keep 99 bytes, which is 33 whole characters.
  EXPECT_EQ(cut.size(), kMaxPageLabelBytes / 3 * 3);
  // The cut must be a prefix of the input, not a re-encoding of it.
  EXPECT_EQ(cut, euros.substr(0, cut.size()));
}

// ---------------------------------------------------------------------------
// Reads over HTTP

class AtlassianRead : public ::testing::Test {
 protected:
  // Runs one read through the harness. The Status out-parameter is optional, and the timeout
  // defaults to 2000ms.
  prom::Gathered Read(const std::string& target, utils::Status* read = nullptr,
                      std::chrono::milliseconds timeout = 2000ms) {
    // Results and counters stay in harness_ between calls, so successive reads in one test build
    // on earlier ones.
    return harness_->Read(target, read, timeout);
  }

  // The harness wraps ReadAtlassian. Some tests replace it at the start of each case so that
  // parse-failure counts and stored series start fresh.
  std::unique_ptr<ReaderHarness> harness_ = std::make_unique<ReaderHarness>(ReadAtlassian);
  // Serves canned replies by path, counts hits, and records the last query string of each path.
  PageServer server_;
  // Collects log lines for the whole test. Cases that need per-read counts create a LogCapture of
  // their own inside the loop.
  LogCapture log_;
};

TEST_F(AtlassianRead, RealisticDocumentWithStatus) {
  server_.Serve("/api/v2/components.json", 200, "application/json; charset=utf-8",
                ReadFixture("atlassian/components_with_status.json"));
  const std::string target = server_.URL("/");
  utils::Status read;
  auto g = Read(target, &read);
  ASSERT_TRUE(read.Ok()) << read.Error().Text();

  // Component codes follow the word mapping; the service label is the page name and the
  // status_page_url label is the target.
  EXPECT_EQ(Series(g, "statuspage_component"),
            (SeriesMap{{ComponentKey("API", "Acme Cloud", target), 1},
                       {ComponentKey("Dashboard", "Acme Cloud", target), 3},
                       {ComponentKey("Regions", "Acme Cloud", target), 4}}));
  EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("Acme Cloud", target), 3}}));
  // The components document already carried a status, so no second request is made.
  EXPECT_EQ(server_.Hits("/api/v2/status.json"), 0);
  EXPECT_THAT(log_.With("Fetching StatusPage.io pageurl" + target), SizeIs(1));
  auto fetched = log_.With("Fetched StatusPage.io pageurl" + target + "duration");
  ASSERT_THAT(fetched, SizeIs(1));
  EXPECT_THAT(fetched[0], ::testing::MatchesRegex(
                              ".*level=info msg=\".*duration[0-9.]+(ns|\\\\u00b5s|µs|ms|s)\".*"));
  // The request went through the hook.
  EXPECT_EQ(Series(g, "vantel_requests_total"), SeriesMap{});
  // The request counter is not part of the read's own output; it appears once in the harness's
  // request metrics, one series for the one request.
  EXPECT_EQ(Series(harness_->RequestsGathered(), "vantel_requests_total").size(), 1u);
}

TEST_F(AtlassianRead, WholeExposition) {
  server_.Serve("/api/v2/components.json", 200, "application/json",
                R"({"page":{"name":"Acme"},"components":[{"name":"API","status":"operational"},)"
                R"({"name":"Web","status":"partial_outage"}],"status":{"indicator":"major"}})");
  const std::string target = server_.URL("/");
  utils::Status read;
  auto g = Read(target, &read);
  ASSERT_TRUE(read.Ok()) << read.Error().Text();
  EXPECT_TRUE(g.status.Ok());
  // Both families share the same help suffix listing the codes, so it is appended to each HELP
  // line.
  const std::string help =
      ". 0 - Unknown, 1 - Operational, 2 - Planned Maintenance, 3 - Degraded Performance, 4 - "
      "Partial Outage, 5 - Major Outage, 6 - Security Issue";
  // The exact text exposition. Series are listed under their family with labels in the order
  // component, service, status_page_url. Here "partial_outage" gives 4 and the indicator "major"
  // also gives 4.
  EXPECT_EQ(prom::Encode(prom::Format::kText, g.families),
            "# HELP statuspage_component Status of a service component" + help +
                "\n"
                "# TYPE statuspage_component gauge\n"
                "statuspage_component{component=\"API\",service=\"Acme\",status_page_url=\"" +
                target +
                "\"} 1\n"
                "statuspage_component{component=\"Web\",service=\"Acme\",status_page_url=\"" +
                target +
                "\"} 4\n"
                "# HELP statuspage_overall Overall status of a service" +
                help +
                "\n"
                "# TYPE statuspage_overall gauge\n"
                "statuspage_overall{service=\"Acme\",status_page_url=\"" +
                target + "\"} 4\n");
}

TEST_F(AtlassianRead, EveryWordOverHTTP) {
  std::string doc = R"({"page":{"name":"P"},"status":{"indicator":"critical"},"components":[)";
  const std::vector<std::pair<std::string, double>> words = {{"operational", 1},
                                                             {"under_maintenance", 2},
                                                             {"degraded_performance", 3},
                                                             {"partial_outage", 4},
                                                             {"major_outage", 5},
                                                             {"Major_Outage", 0},
                                                             {"", 0},
                                                             {"unknown", 0}};
  SeriesMap want;
  const std::string target = server_.URL("/");
  // Builds one component per word, named c0, c1 and so on, and records its expected series in the
  // same pass. For example, i = 5 adds {"name":"c5","status":"Major_Outage"} with an expected
  // value of 0.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) doc += ",";
    doc += R"({"name":"c)" + std::to_string(i) + R"(","status":")" + words[i].first + "\"}";
    want[ComponentKey("c" + std::to_string(i), "P", target)] = words[i].second;
  }
  server_.Serve("/api/v2/components.json", 200, "application/json", doc + "]}");
  auto g = Read(target);
  EXPECT_EQ(Series(g, "statuspage_component"), want);
  // "critical" is the top indicator code, 5.
  EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("P", target), 5}}));
}

TEST_F(AtlassianRead, OverallIndicatorsOverHTTP) {
  // The same server and harness serve every case. Each word also goes into the page name, so each
  // read writes its own overall series, and earlier series cannot mask a wrong value.
  const std::vector<std::pair<std::string, double>> cases = {
      {"none", 1},     {"maintenance", 2}, {"minor", 3}, {"major", 4},
      {"critical", 5}, {"Critical", 0},    {"", 0}};
  for (const auto& [word, code] : cases) {
    server_.Serve(
        "/api/v2/components.json", 200, "application/json",
        R"({"page":{"name":"W-)" + word + R"("},"status":{"indicator":")" + word + "\"}}");
    auto g = Read(server_.URL("/"));
    // operator[] inserts 0 for a missing key, so a missing series and an expected 0 look alike in
    // the empty and "Critical" cases.
    EXPECT_EQ(Series(g, "statuspage_overall")[OverallKey("W-" + word, server_.URL("/"))], code)
        << word;
  }
}

// The components fixture has no status, so the reader also fetches the status document.
TEST_F(AtlassianRead, DocumentWithoutStatusTakesItFromTheStatusDocument) {
  server_.Serve("/api/v2/components.json", 200, "application/json",
                ReadFixture("atlassian/components.json"));
  server_.Serve("/api/v2/status.json", 200, "application/json",
                ReadFixture("atlassian/status.json"));
  // The target's path is not used in the requests, which are made to /api/v2/... regardless, but
  // its query string is passed on to both documents.
  const std::string target = server_.URL("/sub/page?lang=en");
  utils::Status read;
  auto g = Read(target, &read);
  ASSERT_TRUE(read.Ok()) << read.Error().Text();
  EXPECT_EQ(server_.Hits("/api/v2/status.json"), 1);
  EXPECT_EQ(server_.LastQuery("/api/v2/status.json"), "lang=en");
  EXPECT_EQ(server_.LastQuery("/api/v2/components.json"), "lang=en");
  // The overall value of 4 comes from the status fixture, since the components fixture carries no
  // status.
  EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("Acme Cloud", target), 4}}));
  EXPECT_EQ(Series(g, "statuspage_component"),
            (SeriesMap{{ComponentKey("API", "Acme Cloud", target), 1},
                       {ComponentKey("Dashboard", "Acme Cloud", target), 3},
                       {ComponentKey("Regions", "Acme Cloud", target), 4},
                       {ComponentKey("eu-west", "Acme Cloud", target), 5},
                       {ComponentKey("us-east", "Acme Cloud", target), 2},
                       {ComponentKey("Webhooks", "Acme Cloud", target), 0}}));
  // Both requests were recorded.
  prom::Gathered requests = harness_->RequestsGathered();
  double total = 0;
  for (const auto& [k, v] : Series(requests, "vantel_requests_total")) total += v;
  // Summing across series counts both requests, whatever labels tell them apart.
  EXPECT_EQ(total, 2);
}

TEST_F(AtlassianRead, StatusDocumentThatFailsLeavesTheOverallUnknown) {
  server_.Serve("/api/v2/components.json", 200, "application/json",
                R"({"page":{"name":"Acme"},"components":[{"name":"API","status":"operational"}]})");
  const std::string target = server_.URL("/");
  struct Case {
    std::string name;
    int status;
    std::string type;
    std::string body;
    double parse_failures;
    bool warned;
  };
  // A status document that is missing, of a non-JSON type, or without a status leaves the overall
  // at 0 without a warning. Only one that fails to decode counts as a parse failure and logs one
  // warning. The components and the read itself succeed in every case.
  const std::vector<Case> cases = {
      {"missing", 404, "text/html", "<h1>404</h1>", 0, false},
      {"not JSON", 200, "text/html", "<html></html>", 0, false},
      {"malformed", 200, "application/json", R"({"status":{"indicator":)", 1, true},
      {"wrong kind", 200, "application/json", R"({"status":{"indicator":3}})", 1, true},
      {"no status in it either", 200, "application/json", R"({"page":{}})", 0, false},
  };
  // The harness is not replaced in this loop, so ParseFailures is cumulative and is compared with
  // a running total. After the "wrong kind" case the total is 2.
  double failures = 0;
  for (const auto& c : cases) {
    // A LogCapture scoped to each case makes the counts below cover only this read.
    LogCapture log;
    server_.Serve("/api/v2/status.json", c.status, c.type, c.body);
    utils::Status read;
    auto g = Read(target, &read);
    ASSERT_TRUE(read.Ok()) << c.name << ": " << read.Error().Text();
    EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("Acme", target), 0}}))
        << c.name;
    EXPECT_EQ(Series(g, "statuspage_component"),
              (SeriesMap{{ComponentKey("API", "Acme", target), 1}}))
        << c.name;
    failures += c.parse_failures;
    EXPECT_EQ(harness_->ParseFailures(), failures) << c.name;
    EXPECT_EQ(log.With("Error fetching overall status").size(), c.warned ? 1u : 0u) << c.name;
    EXPECT_THAT(log.With("Fetched StatusPage.io page"), SizeIs(1)) << c.name;
  }
}

TEST_F(AtlassianRead, StatusDocumentOnlyWhenTheComponentsDocumentWasDecoded) {
  server_.Serve("/api/v2/status.json", 200, "application/json",
                ReadFixture("atlassian/status.json"));
  // None of these components documents should lead to the status request. The first three are not
  // decoded because of the reply code, empty body or content type. The last two decode with a
  // top-level status key, whether null or written as "Status".
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {404, "application/json", "{}"},
      {204, "application/json", ""},
      {200, "text/html", "{}"},
      {200, "application/json", R"({"status":null})"},
      {200, "application/json", R"({"Status":{"indicator":"none"}})"},
  };
  for (const auto& [status, type, body] : cases) {
    server_.Serve("/api/v2/components.json", status, type, body);
    utils::Status read;
    Read(server_.URL("/"), &read);
    EXPECT_TRUE(read.Ok()) << status << " " << type << " " << body;
  }
  // Hits accumulate over all five reads, so a single stray status request in any case fails this
  // check.
  EXPECT_EQ(server_.Hits("/api/v2/status.json"), 0);
}

TEST_F(AtlassianRead, ContentTypeDecidesWhetherTheBodyIsDecoded) {
  const std::string doc =
      R"({"page":{"name":"Acme"},"components":[{"name":"API","status":"operational"}],"status":{"indicator":"none"}})";
  struct Case {
    std::string type;
    bool decoded;
  };
  // The cases show that a type is decoded when it is application/json or text/json in any letter
  // case, or has a +json suffix, with parameters ignored. Other types, and an empty type, are not
  // decoded.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"text/json", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; charset=utf-8", true},
      {"text/html", false},
      {"text/plain", false},
      {"application/xml", false},
      {"text/xml; charset=utf-8", false},
      {"application/javascript", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case keeps stored series from earlier cases out of the comparison.
    harness_ = std::make_unique<ReaderHarness>(ReadAtlassian);
    server_.Serve("/api/v2/components.json", 200, c.type, doc);
    // c refers into cases, so the pointer difference is the case's index. The resulting query
    // makes each target, and so each series key, distinct.
    const std::string target = server_.URL("/?t=" + std::to_string(&c - &cases[0]));
    utils::Status read;
    auto g = Read(target, &read);
    ASSERT_TRUE(read.Ok()) << c.type << ": " << read.Error().Text();
    if (c.decoded) {
      EXPECT_EQ(Series(g, "statuspage_component"),
                (SeriesMap{{ComponentKey("API", "Acme", target), 1}}))
          << c.type;
      EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("Acme", target), 1}}))
          << c.type;
    } else {
      EXPECT_EQ(Series(g, "statuspage_component"), SeriesMap{}) << c.type;
      // An undecoded reply still writes the overall, as 0 with an empty service label.
      EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("", target), 0}}))
          << c.type;
    }
  }
}

TEST_F(AtlassianRead, RepliesThatAreNotDecodedAreNoFailure) {
  const std::vector<std::pair<int, std::string>> cases = {
      {204, "application/json"}, {404, "application/json"}, {503, "application/json"},
      {500, "text/html"},        {301, "application/json"}, {299, "text/plain"}};
  for (const auto& [status, type] : cases) {
    harness_ = std::make_unique<ReaderHarness>(ReadAtlassian);
    server_.Serve("/api/v2/components.json", status, type,
                  status == 204 ? "" : R"({"page":{"name":"Acme"},"status":{"indicator":"none"}})");
    const std::string target = server_.URL("/");
    utils::Status read;
    auto g = Read(target, &read);
    ASSERT_TRUE(read.Ok()) << status << ": " << read.Error().Text();
    EXPECT_EQ(Series(g, "statuspage_component"), SeriesMap{}) << status;
    EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("", target), 0}})) << status;
    EXPECT_EQ(harness_->ParseFailures(), 0) << status;
    EXPECT_THAT(log_.With("Error"), IsEmpty()) << status;
  }
}

TEST_F(AtlassianRead, BodyThatDoesNotDecodeFailsTheRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated", R"({"page":{"name":"Acme"},"components":[{"name":"A")"},
      {"empty", ""},
      {"wrong kind", R"({"page":{"name":"Acme"},"components":[{"name":1}]})"},
      {"too many components",
       [] {
         // i runs from 0 up to and including kMaxPageComponents, so the list holds one entry more
         // than the bound.
         std::string s = R"({"components":[)";
         for (std::size_t i = 0; i <= kMaxPageComponents; ++i) s += i ? ",{}" : "{}";
         return s + "]}";
       }()},
  };
  double failures = 0;
  for (const auto& [name, body] : cases) {
    LogCapture log;
    server_.Serve("/api/v2/components.json", 200, "application/json", body);
    // Putting the case name in the path gives each case a target of its own for the check that no
    // series was set.
    const std::string target = server_.URL("/" + name);
    utils::Status read;
    auto g = Read(target, &read);
    ASSERT_FALSE(read.Ok()) << name;
    EXPECT_THAT(read.Error().Text(), HasSubstr("json: ")) << name;
    EXPECT_FALSE(HasFamily(g, "statuspage_component")) << name;
    EXPECT_FALSE(HasFamily(g, "statuspage_overall")) << name;
    auto errors = log.With("level=error msg=\"Error fetching status page\"");
    ASSERT_THAT(errors, SizeIs(1)) << name;
    EXPECT_THAT(errors[0], HasSubstr("error=")) << name;
    EXPECT_THAT(log.With("Fetched"), IsEmpty()) << name;
    // The harness is shared across cases here, so each failing read raises the count by exactly
    // one.
    EXPECT_EQ(harness_->ParseFailures(), ++failures) << name;
    // No series of this target was set.
    for (const auto& [k, v] : Series(harness_->Gauges(), "statuspage_overall")) {
      EXPECT_THAT(k, ::testing::Not(HasSubstr(target))) << name;
    }
  }
  // Responses that fail to decode do not reach the request metrics.
  EXPECT_EQ(Series(harness_->RequestsGathered(), "vantel_requests_total"), SeriesMap{});
}

TEST_F(AtlassianRead, InvalidUtf8BecomesReplacementCharactersInLabels) {
  // The invalid byte in the page name and the lead byte in the component name that lacks its
  // continuation each become one replacement character. The byte after the lead byte is kept as
  // its own character.
  server_.Serve("/api/v2/components.json", 200, "application/json",
                "{\"page\":{\"name\":\"Ac\xFFme\"},\"components\":[{\"name\":\"A\xC3\x28PI\","
                "\"status\":\"operational\"}],\"status\":{\"indicator\":\"none\"}}");
  const std::string target = server_.URL("/");
  utils::Status read;
  auto g = Read(target, &read);
  ASSERT_TRUE(read.Ok()) << read.Error().Text();
  EXPECT_TRUE(g.status.Ok());
  EXPECT_EQ(Series(g, "statuspage_component"),
            (SeriesMap{{ComponentKey("A\xEF\xBF\xBD(PI", "Ac\xEF\xBF\xBDme", target), 1}}));
}

TEST_F(AtlassianRead, EmptyOrMissingComponentsStillSetTheOverall) {
  // A failed decode would also leave the component family unchanged, so the ASSERT on read comes
  // first.
  const std::string target = server_.URL("/");
  // An earlier read leaves a component series behind, so the component
  // family shows whether it was written.
  server_.Serve(
      "/api/v2/components.json", 200, "application/json",
      R"({"page":{"name":"Acme"},"status":{"indicator":"none"},"components":[{"name":"A","status":"operational"}]})");
  // This seeds the component series "A" that both documents below must leave in place.
  Read(target);
  for (const std::string doc :
       {R"({"page":{"name":"Acme"},"status":{"indicator":"minor"},"components":[]})",
        R"({"page":{"name":"Acme"},"status":{"indicator":"minor"}})"}) {
    server_.Serve("/api/v2/components.json", 200, "application/json", doc);
    utils::Status read;
    auto g = Read(target, &read);
    ASSERT_TRUE(read.Ok()) << doc << ": " << read.Error().Text();
    EXPECT_EQ(Series(g, "statuspage_component"),
              (SeriesMap{{ComponentKey("A", "Acme", target), 1}}))
        << doc;
    // Both an empty list and a missing list still write the overall: "minor" gives 3.
    EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("Acme", target), 3}})) << doc;
  }
}

TEST_F(AtlassianRead, DuplicateComponentNamesShareOneSeries) {
  // Both entries map to the same series key. The later operational value is the one expected to
  // remain.
  server_.Serve(
      "/api/v2/components.json", 200, "application/json",
      R"({"page":{"name":"Acme"},"status":{"indicator":"none"},"components":[)"
      R"({"name":"API","status":"major_outage"},{"name":"API","status":"operational"}]})");
  const std::string target = server_.URL("/");
  auto g = Read(target);
  EXPECT_EQ(Series(g, "statuspage_component"),
            (SeriesMap{{ComponentKey("API", "Acme", target), 1}}));
}

TEST_F(AtlassianRead, SeriesOfEarlierReadsStayAndAreWritten) {
  server_.Serve(
      "/api/v2/components.json", 200, "application/json",
      R"({"page":{"name":"Old"},"status":{"indicator":"none"},"components":[{"name":"A","status":"operational"}]})");
  const std::string target = server_.URL("/");
  Read(target);
  server_.Serve(
      "/api/v2/components.json", 200, "application/json",
      R"({"page":{"name":"New"},"status":{"indicator":"minor"},"components":[{"name":"B","status":"major_outage"}]})");
  auto g = Read(target);
  // Series from the first read stay with their values beside the new ones, because a changed page
  // name gives new keys.
  EXPECT_EQ(Series(g, "statuspage_component"), (SeriesMap{{ComponentKey("A", "Old", target), 1},
                                                          {ComponentKey("B", "New", target), 5}}));
  EXPECT_EQ(Series(g, "statuspage_overall"),
            (SeriesMap{{OverallKey("Old", target), 1}, {OverallKey("New", target), 3}}));
}

TEST_F(AtlassianRead, TargetThatDoesNotParse) {
  utils::Status read;
  // The unclosed bracket in the host keeps the URL from parsing.
  auto g = Read("http://[::1/x", &read);
  ASSERT_FALSE(read.Ok());
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the quoted target.
  EXPECT_EQ(read.Error().Text().rfind("failed to parse URL: parse \"http://[::1/x\": ", 0), 0u)
      << read.Error().Text();
  ASSERT_NE(read.Error().Cause(), nullptr);
  EXPECT_TRUE(g.families.empty());
  auto lines = log_.Lines();
  // The only line logged is the initial fetch message; a URL that does not parse produces no error
  // log line.
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr("Fetching StatusPage.io page"));
}

TEST_F(AtlassianRead, NoResponse) {
  // A port that was free a moment ago refuses the connection.
  std::string target;
  {
    // The server is destroyed at the end of the block, so its port stops listening before the
    // read.
    PageServer gone;
    target = gone.URL("/");
  }
  utils::Status read;
  auto g = Read(target, &read);
  ASSERT_FALSE(read.Ok());
  EXPECT_TRUE(g.families.empty());
  auto errors = log_.With("level=error msg=\"Error fetching status page\"");
  ASSERT_THAT(errors, SizeIs(1));
  // A connection failure is a read error but not a parse failure.
  EXPECT_EQ(harness_->ParseFailures(), 0);
}

TEST_F(AtlassianRead, HostileDocumentsStayBounded) {
  // Each block uses the same target and harness, so the component and overall lookups pick out
  // keys specific to that block.
  const std::string target = server_.URL("/");
  {
    // A million components: refused at the bound, nothing set.
    std::string body = R"({"components":[)";
    for (int i = 0; i < 1000000; ++i) body += i ? ",{}" : "{}";
    body += "]}";
    server_.Serve("/api/v2/components.json", 200, "application/json", body);
    utils::Status read;
    auto g = Read(target, &read);
    ASSERT_FALSE(read.Ok());
    EXPECT_THAT(read.Error().Text(), HasSubstr("more than 10000 components"));
    // Refused at the bound, the read sets no component series at all.
    EXPECT_FALSE(HasFamily(g, "statuspage_component"));
  }
  {
    // A 9 MB page name: the label keeps its first kMaxPageLabelBytes bytes.
    const std::string name(9 * 1024 * 1024, 'N');
    server_.Serve("/api/v2/components.json", 200, "application/json",
                  R"({"status":{"indicator":"none"},"page":{"name":")" + name +
                      R"("},"components":[{"name":"A","status":"operational"}]})");
    utils::Status read;
    auto g = Read(target, &read);
    ASSERT_TRUE(read.Ok()) << read.Error().Text();
    // The 9 MB name decodes but is cut to kMaxPageLabelBytes in the label.
    EXPECT_EQ(Series(g, "statuspage_component")[ComponentKey(
                  "A", std::string(kMaxPageLabelBytes, 'N'), target)],
              1);
  }
  {
    // 100,000 levels of nesting under an unknown key.
    server_.Serve("/api/v2/components.json", 200, "application/json",
                  R"({"status":{"indicator":"minor"},"deep":)" + std::string(100000, '[') +
                      std::string(100000, ']') + R"(,"page":{"name":"Deep"}})");
    utils::Status read;
    auto g = Read(target, &read);
    ASSERT_TRUE(read.Ok()) << read.Error().Text();
    // The nested arrays under "deep" are skipped, and both the status and the page after them are
    // still read.
    EXPECT_EQ(Series(g, "statuspage_overall")[OverallKey("Deep", target)], 3);
  }
  {
    // A body past the client's size bound fails in the client.
    server_.Serve("/api/v2/components.json", 200, "application/json",
                  R"({"x":")" + std::string(11 * 1024 * 1024, 'x') + "\"}");
    utils::Status read;
    Read(target, &read);
    // The body is larger than 11 MB, and the client's size bound refuses it before decoding.
    ASSERT_FALSE(read.Ok());
  }
}

}  // namespace
}  // namespace metrics::testing
