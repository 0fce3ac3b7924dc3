// The event reader the decoders run on, held against nlohmann's parser as a
// reference: the same documents are accepted and refused, and an accepted
// document gives the same events in the same order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_events.h"
#include "metrics/json.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;

using Recorder = testing::JsonEvents;

struct Outcome {
  bool ok;
  std::vector<std::string> events;
  std::string error;
};

Outcome Ours(std::string_view doc) {
  Recorder r;
  const bool ok = SaxParseRepaired(doc, &r);
  return {ok, r.events, r.error};
}

Outcome Reference(std::string_view doc) {
  Recorder r;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(doc.begin(), doc.end(), &r);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return {ok, r.events, r.error};
}

TEST(JsonReader, AcceptsAndRefusesWhatTheReferenceDoes) {
  // Each document is well-formed UTF-8 without lone surrogate escapes, so no
  // repair applies and the reference sees the same bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})"},
      {"scalars at the top", R"("text")"},
      {"number at the top", "42"},
      {"white space around", " \t\r\n{} \n"},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}"},
      {"byte-order mark alone", "\xEF\xBB\xBF"},
      {"escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"])"},
      {"escaped NUL in a text", R"(["a\u0000b"])"},
      {"integers", "[0,-0,1,-1,9223372036854775807,-9223372036854775808]"},
      {"largest unsigned", "[18446744073709551615]"},
      {"integer beyond 64 bits", "[18446744073709551616,-9223372036854775809]"},
      {"floats as written", "[1.5,-0.0,1e3,1E+3,2.50e-3,1.0]"},
      {"tiny float", "[1e-400]"},
      {"float too large", "[1e999]"},
      {"just too large", "[2e308]"},
      {"long integer too large", "[" + std::string(400, '9') + "]"},
      {"leading zero", "[01]"},
      {"leading plus", "[+1]"},
      {"bare point", "[1.]"},
      {"no integer part", "[.5]"},
      {"hex", "[0x10]"},
      {"NaN", "[NaN]"},
      {"empty", ""},
      {"only white space", "  \n"},
      {"truncated", R"({"a":)"},
      {"trailing garbage", "{} x"},
      {"two documents", "{} {}"},
      {"NUL after the document", std::string("{}\0x", 4)},
      {"NUL after the document alone", std::string("{}\0", 3)},
      {"NUL inside a text", std::string("[\"a\0b\"]", 7)},
      {"raw control character in a text", "[\"a\x01\"]"},
      {"bad escape", R"(["\q"])"},
      {"short unicode escape", R"(["\u12"])"},
      {"single quotes", "['a']"},
      {"trailing comma", "[1,]"},
      {"comment", "[/* c */1]"},
      {"duplicate keys", R"({"a":1,"a":2})"},
      {"deep", std::string(300, '[') + std::string(300, ']')},
      {"long texts", "[\"" + std::string(100, 'x') + "\", \"" + std::string(33, 'y') + "\\n" +
                         std::string(40, 'z') + "\"," + std::string(50, ' ') + "1]"},
      {"long text cut short", "[\"" + std::string(100, 'x')},
      {"long text with a control character", "[\"" + std::string(37, 'x') + "\x1f" +
                                                 std::string(20, 'x') + "\"]"},
      {"long text with a low control character", "[\"" + std::string(37, 'x') + "\x02" +
                                                     std::string(20, 'x') + "\"]"},
      {"long text with a line end", "[\"" + std::string(37, 'x') + "\n" +
                                        std::string(20, 'x') + "\"]"},
      {"unbalanced", std::string(10, '[') + std::string(9, ']')},
  };
  for (const auto& [name, doc] : cases) {
    const Outcome ours = Ours(doc);
    const Outcome ref = Reference(doc);
    EXPECT_EQ(ours.ok, ref.ok) << name << ": ours " << ours.error << " / reference " << ref.error;
    if (ours.ok && ref.ok) {
      EXPECT_EQ(ours.events, ref.events) << name;
    } else if (!ours.ok) {
      EXPECT_FALSE(ours.error.empty()) << name;
    }
  }
}

TEST(JsonReader, ErrorsSayWhereAndWhat) {
  const Outcome syntax = Ours(R"({"a" 1})");
  ASSERT_FALSE(syntax.ok);
  EXPECT_THAT(syntax.error, HasSubstr("parse error at byte 5"));
  const Outcome overflow = Ours("[2e308]");
  ASSERT_FALSE(overflow.ok);
  EXPECT_THAT(overflow.error, HasSubstr("2e308"));
}

TEST(JsonReader, NestingBeyondTheReadersBoundIsRefused) {
  // Every open level costs the reader memory: past its bound a document is
  // refused, whatever the decoder, and one level less still reads.
  const std::string deepest =
      std::string(kMaxReaderDepth, '[') + std::string(kMaxReaderDepth, ']');
  EXPECT_TRUE(Ours(deepest).ok);
  const std::string deeper = "[" + deepest + "]";
  const Outcome refused = Ours(deeper);
  ASSERT_FALSE(refused.ok);
  EXPECT_THAT(refused.error, HasSubstr("nested deeper than"));
}

TEST(JsonReader, ADecoderThatRefusesStopsThePass) {
  struct Refuser : Recorder {
    bool key(std::string& k) { return k != "stop" && Recorder::key(k); }
  } r;
  EXPECT_FALSE(SaxParseRepaired(R"({"a":1,"stop":2,"b":3})", &r));
  EXPECT_EQ(r.error, "");  // a refusal is not a syntax error
  EXPECT_EQ(r.events, (std::vector<std::string>{"{", "key a", "uint 1"}));
}

TEST(JsonReader, WhatEndsPlainTextIsFoundWhereverItSits) {
  // Plain text inside a string is taken a word at a time; each byte that
  // ends such a run (or refuses the document) is found at every offset of a
  // long text, at its edges and beside multi-byte characters, as the
  // reference finds it.
  const std::vector<std::string> stops = {
      "\\\"", "\\\\", "\\n", "\\u00e9", "\"", std::string(1, '\x1f'), std::string(1, '\x1a'),
      std::string(1, '\x01'), std::string(1, '\0'), "\xC3\xA9", "\xF0\x9F\x98\x80", "\x7f"};
  for (const std::string& stop : stops) {
    for (std::size_t before = 0; before < 20; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 17}) {
        const std::string doc = "[\"" + std::string(before, 'a') + stop + std::string(after, 'b') +
                                "\", \"" + std::string(after, 'c') + "\"]";
        const Outcome ours = Ours(doc);
        const Outcome reference = Reference(doc);
        ASSERT_EQ(ours.ok, reference.ok) << ::testing::PrintToString(doc);
        if (ours.ok) {
          EXPECT_EQ(ours.events, reference.events) << ::testing::PrintToString(doc);
        }
      }
    }
  }
}

TEST(JsonReader, RepairedTextsReadAsTheirRepair) {
  // A broken byte and a lone surrogate escape become U+FFFD, and the document
  // still reads whole, through the same reader.
  const Outcome o = Ours("{\"a\":\"x\xFFy\",\"b\":\"\\ud800\",\"c\":[1e2]}");
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.events, (std::vector<std::string>{"{", "key a", "string x\xEF\xBF\xBDy", "key b",
                                                "string \xEF\xBF\xBD", "key c", "[", "float 1e2",
                                                "]", "}"}));
  // What follows the document is judged the same way on this path.
  EXPECT_FALSE(Ours("{\"a\":\"\xFF\"} x").ok);
  EXPECT_TRUE(Ours(std::string("{\"a\":\"\xFF\"}\0x", 11)).ok);
}

TEST(JsonReader, RepairIsFoundWhereverItSitsInALongText) {
  // The scan for what needs repair takes long runs of plain text a word at a
  // time; what needs it is found at every offset and beside every neighbour.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> needs = {
      {"\xFF", fffd}, {"\xC3", fffd}, {"\\ud800", fffd}, {"\\uDC00", fffd}};
  for (const auto& [bad, repaired] : needs) {
    for (std::size_t at = 0; at < 24; ++at) {
      const std::string text = std::string(at, 'a') + bad + std::string(17, 'b');
      const Outcome o = Ours("[\"" + text + "\"]");
      ASSERT_TRUE(o.ok) << at << ": " << o.error;
      ASSERT_EQ(o.events.size(), 3u);
      EXPECT_EQ(o.events[1], "string " + std::string(at, 'a') + repaired + std::string(17, 'b'))
          << at;
    }
  }
  // Well-formed text of every kind is left as it is.
  const std::string fine = "caf\xC3\xA9 \\n \\u00e9 \xF0\x9F\x98\x80 " + std::string(40, 'z');
  EXPECT_FALSE(detail::NeedsRepair("[\"" + fine + "\"]"));
}

}  // namespace
}  // namespace metrics
