#include "utils/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/format.h"

namespace {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;

TEST(Status, ReadsTrueOnSuccessLikeAResult) {
  struct Case {
    std::string name;
    Status status;
    bool ok;
    std::string text;  // of the error, when not ok
  };
  const std::vector<Case> cases = {
      {"default", Status(), true, ""},
      {"returned as {}", []() -> Status { return {}; }(), true, ""},
      {"from an error", Error("boom"), false, "boom"},
      {"from an error with a kind", Error("bad json", ErrorKind::kParse), false, "bad json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.Ok(), c.ok) << c.name;
    EXPECT_EQ(static_cast<bool>(c.status), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(c.status.Error().Text(), c.text) << c.name;
    }
  }
}

TEST(Status, KeepsTheKindOfItsError) {
  const Status status = Error("bad json", ErrorKind::kParse);
  ASSERT_FALSE(status.Ok());
  EXPECT_TRUE(status.Error().Is(ErrorKind::kParse));
}

TEST(Result, ReadsTrueOnSuccess) {
  struct Case {
    std::string name;
    Result<int> result;
    bool ok;
    int value;         // when ok
    std::string text;  // of the error, when not ok
  };
  const std::vector<Case> cases = {
      {"value", 42, true, 42, ""},
      {"zero is a value too", 0, true, 0, ""},
      {"error", Error("boom"), false, 0, "boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.Ok(), c.ok) << c.name;
    EXPECT_EQ(static_cast<bool>(c.result), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*c.result, c.value) << c.name;
    } else {
      EXPECT_EQ(c.result.Error().Text(), c.text) << c.name;
    }
  }
}

TEST(ErrorCause, IsWalksTheWholeChain) {
  const Error parse("bad json", ErrorKind::kParse);
  struct Case {
    std::string name;
    Error error;
    std::string text;
    std::vector<std::string> causes;  // texts, outermost first
    bool is_parse;
  };
  const std::vector<Case> cases = {
      {"plain", Error("boom"), "boom", {}, false},
      {"own kind", parse, "bad json", {}, true},
      {"wrapping a kind", Error("read: bad json", parse), "read: bad json", {"bad json"}, true},
      {"wrapping twice",
       Error("page: read: bad json", Error("read: bad json", parse)),
       "page: read: bad json",
       {"read: bad json", "bad json"},
       true},
      {"wrapping nothing of the kind", Error("page: boom", Error("boom")), "page: boom",
       {"boom"}, false},
      {"a kind of its own over a plain cause",
       Error("unreadable", ErrorKind::kParse, Error("cut short")),
       "unreadable",
       {"cut short"},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Text(), c.text) << c.name;
    EXPECT_EQ(c.error.Is(ErrorKind::kParse), c.is_parse) << c.name;
    std::vector<std::string> causes;
    for (const Error* e = c.error.Cause(); e != nullptr; e = e->Cause()) {
      causes.push_back(e->Text());
    }
    EXPECT_EQ(causes, c.causes) << c.name;
  }
}

TEST(Errorf, WrapsTheErrorOfPercentW) {
  const Error parse("bad json", ErrorKind::kParse);
  const Error other("refused");
  struct Case {
    std::string name;
    std::function<Error()> make;
    std::string text;
    std::optional<std::string> cause;
  };
  const std::vector<Case> cases = {
      {"alone", [&] { return utils::Errorf("%w", parse); }, "bad json", "bad json"},
      {"after a text", [&] { return utils::Errorf("read: %w", parse); }, "read: bad json",
       "bad json"},
      {"after other verbs",
       [&] { return utils::Errorf("%s %q: %w", "Get", "http://h/", parse); },
       "Get \"http://h/\": bad json", "bad json"},
      {"after a literal percent", [&] { return utils::Errorf("100%%: %w", parse); },
       "100%: bad json", "bad json"},
      {"the first of two",
       [&] { return utils::Errorf("%w, then %w", other, parse); }, "refused, then bad json",
       "refused"},
      {"an error under %v is only text", [&] { return utils::Errorf("read: %v", parse); },
       "read: bad json", std::nullopt},
      {"an error under %s is only text", [&] { return utils::Errorf("read: %s", parse); },
       "read: bad json", std::nullopt},
      {"a text under %w wraps nothing", [&] { return utils::Errorf("read: %w", "cut"); },
       "read: cut", std::nullopt},
      {"no argument for %w", [] { return utils::Errorf("read: %w"); },
       "read: %!w(MISSING)", std::nullopt},
      {"no verb", [] { return utils::Errorf("read failed"); }, "read failed", std::nullopt},
  };
  for (const auto& c : cases) {
    const Error e = c.make();
    EXPECT_EQ(e.Text(), c.text) << c.name;
    if (c.cause) {
      ASSERT_NE(e.Cause(), nullptr) << c.name;
      EXPECT_EQ(e.Cause()->Text(), *c.cause) << c.name;
    } else {
      EXPECT_EQ(e.Cause(), nullptr) << c.name;
    }
    EXPECT_EQ(e.Is(ErrorKind::kParse), c.cause == std::optional<std::string>("bad json"))
        << c.name;
  }
}

TEST(Errorf, TextIsTheFormattedText) {
  const Error parse("bad json", ErrorKind::kParse);
  EXPECT_EQ(utils::Errorf("read %q: %w", "x", parse).Text(),
            utils::Sprintf("read %q: %w", "x", parse));
  EXPECT_EQ(utils::Errorf("%d and %w", 3, parse).Text(), utils::Sprintf("%d and %w", 3, parse));
}

}  // namespace
