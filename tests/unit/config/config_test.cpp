/*
 * Tests the decoding of YAML text into config key structs laid over their defaults, and the
 * reading of a config file from disk. Decoded starts from DefaultServiceKeys and lets Decode
 * overwrite only the keys it finds, so each case checks both changed and untouched fields. The
 * cases pin down the decoding rules: unknown keys are ignored and the last duplicate wins. Null
 * zeroes a field, any scalar is taken as text, fractions truncate and only the first document is
 * read. Type errors are collected per line while decoding goes on, while a syntax error changes
 * nothing.
 */
#include "config/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using config::Decode;
using Config = config::ServiceKeys;
using testing::HasSubstr;

// The status pointer is optional so that table cases can check success and still get the struct
// back. The result keeps its default for any key Decode does not set.
Config Decoded(const std::string& yaml, utils::Status* status = nullptr) {
  Config c = config::DefaultServiceKeys();
  auto decode = Decode(yaml, c);
  if (status) *status = decode;
  return c;
}

TEST(ConfigDecode, DefaultsAreTheBuiltInOnes) {
  const Config& d = config::DefaultServiceKeys();
  EXPECT_EQ(d.address, "127.0.0.1");
  EXPECT_EQ(d.port, 8080);
  EXPECT_EQ(d.metrics_path, "/metrics");
  EXPECT_EQ(d.log.level, "debug");
  EXPECT_EQ(d.log.log_path, "./vantel.log");
  EXPECT_EQ(d.log.max_size, "10MB");
  EXPECT_EQ(d.log.max_age, std::chrono::hours(168));
}

TEST(ConfigDecode, AppliesTheRules) {
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"only port", "port: 9100\n",
       [](const Config& c) {
         EXPECT_EQ(c.port, 9100);
         EXPECT_EQ(c.address, "127.0.0.1");
         EXPECT_EQ(c.log.level, "debug");
       }},
      {"unknown keys at every level", "foo: 1\nlog:\n  bar: 2\n  level: info\nport: 1\n",
       [](const Config& c) {
         EXPECT_EQ(c.log.level, "info");
         EXPECT_EQ(c.log.log_path, "./vantel.log");
         EXPECT_EQ(c.port, 1);
       }},
      {"repeated key takes the last value", "port: 1\nport: 2\n",
       [](const Config& c) { EXPECT_EQ(c.port, 2); }},
      {"null sets zero", "address:\nport: ~\nmetricsPath: null\n",
       [](const Config& c) {
         EXPECT_EQ(c.address, "");
         EXPECT_EQ(c.port, 0);
         EXPECT_EQ(c.metrics_path, "");
       }},
      {"null log zeroes all four", "log:\n",
       [](const Config& c) {
         EXPECT_EQ(c.log.level, "");
         EXPECT_EQ(c.log.log_path, "");
         EXPECT_EQ(c.log.max_size, "");
         EXPECT_EQ(c.log.max_age.count(), 0);
       }},
      {"text takes any scalar", "log:\n  level: 5\n  max_size: 1.5\naddress: true\n",
       [](const Config& c) {
         EXPECT_EQ(c.log.level, "5");
         EXPECT_EQ(c.log.max_size, "1.5");
         EXPECT_EQ(c.address, "true");
       }},
      {"integers truncate fractions", "port: 9100.9\n",
       [](const Config& c) { EXPECT_EQ(c.port, 9100); }},
      {"negative fraction truncates toward zero", "port: -2.7\n",
       [](const Config& c) { EXPECT_EQ(c.port, -2); }},
      {"duration as text", "log:\n  max_age: 1h\n",
       [](const Config& c) { EXPECT_EQ(c.log.max_age, std::chrono::hours(1)); }},
      {"duration as quoted text", "log:\n  max_age: \"90m\"\n",
       [](const Config& c) { EXPECT_EQ(c.log.max_age, std::chrono::minutes(90)); }},
      {"duration as integer nanoseconds", "log:\n  max_age: 3600\n",
       [](const Config& c) { EXPECT_EQ(c.log.max_age.count(), 3600); }},
      {"duration as fraction", "log:\n  max_age: 2.9\n",
       [](const Config& c) { EXPECT_EQ(c.log.max_age.count(), 2); }},
      {"only the first document", "port: 1\n---\nport: 2\n",
       [](const Config& c) { EXPECT_EQ(c.port, 1); }},
      {"later documents are not even parsed", "port: 3\n---\n[unclosed\n",
       [](const Config& c) { EXPECT_EQ(c.port, 3); }},
      {"hex integer", "port: 0x10\n", [](const Config& c) { EXPECT_EQ(c.port, 16); }},
  };
  // Every case must decode without error. Error() is read only when Ok() is false, so the message
  // is built only for a failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Status status;
    Config cfg = Decoded(c.yaml, &status);
    EXPECT_TRUE(status.Ok()) << (status.Ok() ? "" : status.Error().Text());
    c.check(cfg);
  }
}

TEST(ConfigDecode, TypeErrorsAreCollectedWithLinesAndDecodingGoesOn) {
  utils::Status status;
  Config c =
      Decoded("port: '9100'\naddress: 0.0.0.0\nlog:\n  max_age: 1d\n  level: info\n", &status);
  ASSERT_FALSE(status.Ok());
  EXPECT_THAT(status.Error().Text(), HasSubstr("line 1:"));
  EXPECT_THAT(status.Error().Text(), HasSubstr("line 4:"));
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.log.max_age, std::chrono::hours(168));
  // Fields after a type error are still read.
  EXPECT_EQ(c.address, "0.0.0.0");
  EXPECT_EQ(c.log.level, "info");
}

// Each input must fail. The set covers a wrong scalar kind, quoted numbers, an integer past the
// field's range, a mapping or sequence where another kind is expected, and a top level that is not
// a mapping.
TEST(ConfigDecode, TypeErrors) {
  const char* cases[] = {
      "port: '9100'\n",
      "port: true\n",
      "port: abc\n",
      "port: [1]\n",
      "port: 99999999999999999999\n",
      "log: text\n",
      "log: [1, 2]\n",
      "address: {a: 1}\n",
      "log:\n  max_age: true\n",
      "log:\n  max_age: '3600'\n",
      "- a\n- b\n",
      "just a scalar\n",
  };
  for (const char* yaml : cases) {
    utils::Status status;
    Decoded(yaml, &status);
    EXPECT_FALSE(status.Ok()) << yaml;
  }
}

// Unlike a type error, a syntax error leaves every key untouched: port stays 8080 even though its
// own line is valid.
TEST(ConfigDecode, SyntaxErrorDecodesNothing) {
  utils::Status status;
  Config c = Decoded("port: 9100\naddress: [unclosed\n", &status);
  ASSERT_FALSE(status.Ok());
  EXPECT_THAT(status.Error().Text(), HasSubstr("line"));
  EXPECT_EQ(c.port, 8080);
}

// Decode reports through found whether any document exists. With none, it succeeds and leaves the
// struct unchanged.
TEST(ConfigDecode, EmptyOrCommentsOnlyIsNoDocument) {
  for (const char* yaml : {"", "# only a comment\n", "\n\n"}) {
    Config c = config::DefaultServiceKeys();
    bool found = true;
    EXPECT_TRUE(Decode(yaml, c, &found).Ok());
    EXPECT_FALSE(found) << yaml;
    EXPECT_EQ(c.port, 8080);
  }
}

// Only survival is checked here. The inputs are 100000 open brackets for nesting depth, 4096
// generated bytes, invalid UTF-8, a self-referencing alias and an undefined alias.
TEST(ConfigDecode, HostileInputNeverCrashes) {
  std::string deep(100000, '[');
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) % 256));
  // 5 << 20 is 5 MiB of text. The final checks show that Decode takes a scalar of that size whole.
  std::string huge = "address: " + std::string(5 << 20, 'a') + "\n";
  for (const std::string& yaml : {deep, garbage, huge, std::string("port: \xff\xfe\n"),
                                  std::string("&a [*a]\n"), std::string("port: *nope\n")}) {
    Config c = config::DefaultServiceKeys();
    (void)Decode(yaml, c);
  }
  Config c = config::DefaultServiceKeys();
  EXPECT_TRUE(Decode(huge, c).Ok());
  EXPECT_EQ(c.address.size(), size_t{5} << 20);
}

TEST(ReadConfigFile, ReadsSmallFilesAndRefusesEndlessOnes) {
  std::string path = testing::TempDir() + "vantel-read-config.yaml";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("port: 1\n", f);
    std::fclose(f);
  }
  bool opened = false;
  auto text = config::ReadFile(path, &opened);
  ASSERT_TRUE(text.Ok());
  EXPECT_TRUE(opened);
  EXPECT_EQ(*text, "port: 1\n");

  // /dev/zero never ends, so ReadFile must stop at its size limit. opened stays true because the
  // open itself succeeded.
  auto endless = config::ReadFile("/dev/zero", &opened);
  ASSERT_FALSE(endless.Ok());
  EXPECT_TRUE(opened);
  EXPECT_THAT(endless.Error().Text(), HasSubstr("larger than 4 MiB"));

  // A missing file fails at open, so opened is false and the message names the open step.
  auto missing = config::ReadFile(path + ".missing", &opened);
  ASSERT_FALSE(missing.Ok());
  EXPECT_FALSE(opened);
  EXPECT_THAT(missing.Error().Text(), HasSubstr("open "));
}

// Each key struct decodes only its own keys: ScrapeKeys ignores port and ServiceKeys ignores
// scrape_uri. A quoted 'true' is not accepted as a bool.
TEST(SettingsDecode, TakesOnlyItsKeys) {
  config::ScrapeKeys s;
  EXPECT_TRUE(Decode("port: 1\nscrape_uri: https://a.example\ninsecure: true\n", s).Ok());
  EXPECT_EQ(s.scrape_uri, "https://a.example");
  EXPECT_TRUE(s.insecure);
  Config c = config::DefaultServiceKeys();
  EXPECT_TRUE(Decode("scrape_uri: https://a.example\n", c).Ok());
  EXPECT_EQ(c.port, 8080);
  config::ScrapeKeys bad;
  EXPECT_FALSE(Decode("insecure: 'true'\n", bad).Ok());
}

}  // namespace
