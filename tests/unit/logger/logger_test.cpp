/*
 * Tests the process-wide logger through its public calls, resetting its shared state before and
 * after each test. Output is captured in a plain file (FileOutput), through a FileRotator, from
 * redirected standard streams, or on a raw pseudo-terminal. The cases cover how Init parses level
 * words, which records each level drops, and how message parts, formats and fields combine. They
 * also cover the default and file forms, LogOutput, and the reporting of failed writes on standard
 * error. The last cases check the one-time terminal check after InitDefaultLog and that concurrent
 * records land as whole lines.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/filerotator.h"
#include "logger/internal.h"
#include "logger/unique_fd.h"
#include "test_util.h"

namespace logger {
namespace {

using namespace std::chrono;
using testing::FdCapture;
using testing::ReadFile;
using testing::ScopedTZ;
using testing::TempDir;
using testing::WriteFile;

// 2025-03-01T09:15:02.5031+01:00
const system_clock::time_point kWhen =
    sys_days{year{2025} / 3 / 1} + 8h + 15min + 2s + 503100us;

// The logger's output pointed at a file in a temporary directory.
class FileOutput {
 public:
  // dir_ is declared before path_ and fd_, so it already exists when path_ is built from it; this
  // member order must stay. The file is truncated, so each FileOutput starts empty.
  FileOutput()
      : path_(dir_ / "out"),
        fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0644)) {
    detail::SetOutputForTesting(std::make_shared<FdWriter>(fd_.Get(), path_));
  }
  // An absent file reads as empty text.
  std::string Text() const { return ReadFile(path_).value_or(""); }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string path_;
  detail::UniqueFd fd_;
};

class LoggerTest : public ::testing::Test {
 protected:
  // The logger's state is global, so it is reset on both sides of every test.
  void SetUp() override { detail::ResetForTesting(); }
  void TearDown() override { detail::ResetForTesting(); }
};

TEST_F(LoggerTest, LevelWords) {
  struct Case {
    std::string word;
    Level want;
    std::string output;
  };
  const std::string support =
      "level=warning msg=\"support level is [debug,info,warn]\"\n";
  // An unknown word is reported, lowercased, in one warning, followed by a second warning that
  // lists the supported words.
  auto unknown = [&](const std::string& lowered) {
    return "level=warning msg=\"unknown log level: " + lowered +
           ", use default level: warn\"\n" + support;
  };
  // Only info, debug and warn are accepted, in any letter case. warning, error, a leading space
  // and the empty word all fall back to warn.
  const Case cases[] = {
      {"info", Level::kInfo, ""},
      {"INFO", Level::kInfo, ""},
      {"Debug", Level::kDebug, ""},
      {"debug", Level::kDebug, ""},
      {"warn", Level::kWarning, ""},
      {"WaRn", Level::kWarning, ""},
      {"warning", Level::kWarning, unknown("warning")},
      {"error", Level::kWarning, unknown("error")},
      {" info", Level::kWarning, unknown(" info")},
      {"", Level::kWarning, unknown("")},
      {"BOGUS", Level::kWarning, unknown("bogus")},
      {"\xc3\x89RROR", Level::kWarning, unknown("\xc3\xa9rror")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("word: '" + c.word + "'");
    detail::ResetForTesting();
    FileOutput out;
    // The level is first set away from the expected one, so the check proves that Init set it.
    SetLevel(c.want == Level::kDebug ? Level::kError : Level::kDebug);
    // A null rotator keeps the FileOutput just installed, so the warnings land there in the plain
    // layout.
    Init(nullptr, c.word);
    EXPECT_EQ(GetLevel(), c.want);
    EXPECT_EQ(out.Text(), c.output);
  }
}

TEST_F(LoggerTest, LevelDropsLessSevereRecords) {
  struct Case {
    Level level;
    std::string want;
  };
  // Printf logs at info, so p appears from the info level onward.
  const Case cases[] = {
      {Level::kError, "level=error msg=e\n"},
      {Level::kWarning, "level=error msg=e\nlevel=warning msg=w\n"},
      {Level::kInfo,
       "level=error msg=e\nlevel=warning msg=w\nlevel=info msg=i\n"
       "level=info msg=p\n"},
      {Level::kDebug,
       "level=error msg=e\nlevel=warning msg=w\nlevel=info msg=i\n"
       "level=info msg=p\nlevel=debug msg=d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    FileOutput out;
    SetLevel(c.level);
    Error("e");
    Warnf("%s", "w");
    Info("i");
    Printf("p");
    Debug("d");
    EXPECT_EQ(out.Text(), c.want);
  }
}

TEST_F(LoggerTest, MessagesFromPartsFormatsAndFields) {
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string want;
  };
  // Adjacent texts join directly, and a space goes only between two adjacent non-text parts: a, 1,
  // 2, b, 3, true gives a1 2b3 true. Errors count as non-texts, %v formats an error by its text,
  // and fields may stand anywhere among the parts.
  const std::vector<Case> cases = {
      {"TextsJoinWithoutSpace",
       [] {
         Info("Detected StatusPage.io page", "url", "https://example.com");
       },
       "level=info msg=\"Detected StatusPage.io "
       "pageurlhttps://example.com\"\n"},
      {"SpaceOnlyBetweenNonTexts", [] { Info("a", 1, 2, "b", 3, true); },
       "level=info msg=\"a1 2b3 true\"\n"},
      {"TextThenError",
       [] { Warn("Failed to read: ", utils::Error("no such page")); },
       "level=warning msg=\"Failed to read: no such page\"\n"},
      {"TwoErrors", [] { Error(utils::Error("x"), utils::Error("y")); },
       "level=error msg=\"x y\"\n"},
      {"FormatWithError",
       [] { logger::Errorf("SetUp error: %v", utils::Error("bad config")); },
       "level=error msg=\"SetUp error: bad config\"\n"},
      {"PrintfKeepsLineFeed",
       [] { Printf("%s version: %s\n", "vantel", "1.0.0"); },
       "level=info msg=\"vantel version: 1.0.0\\n\"\n"},
      {"FormatWithInteger", [] { Debugf("%d components", 12); },
       "level=debug msg=\"12 components\"\n"},
      {"FieldsAttachToRecord",
       [] {
         Error(Fields{{"method", std::string("GET")},
                      {"path", std::string("/healthz")},
                      {"error", utils::Error("write: broken pipe")}},
               "Failed to encode healthz response");
       },
       "level=error msg=\"Failed to encode healthz response\" "
       "error=\"write: broken pipe\" method=GET path=/healthz\n"},
      {"OneFieldAmongParts",
       [] { Info(WithField("url", std::string("http://a b")), "Fetched ", 3); },
       "level=info msg=\"Fetched 3\" url=\"http://a b\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileOutput out;
    // Debug level lets every call through, so only the message assembly is compared.
    SetLevel(Level::kDebug);
    c.call();
    EXPECT_EQ(out.Text(), c.want);
  }
}

TEST_F(LoggerTest, InitDefaultLogRestoresStartUpForm) {
  FileOutput out;
  SetLevel(Level::kDebug);
  // The level goes back to info, which drops the debug record below.
  InitDefaultLog();
  EXPECT_EQ(GetLevel(), Level::kInfo);
  Debug("dropped");
  Info("Use default config");
  // A regular file is no terminal: the plain layout, no time, no caller.
  EXPECT_EQ(out.Text(), "level=info msg=\"Use default config\"\n");
}

TEST_F(LoggerTest, FileFormWritesCallerAndLocalTime) {
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // A fixed clock makes the timestamp predictable.
  detail::SetClockForTesting([] { return kWhen; });
  TempDir dir;
  const std::string path = dir / "vantel.log";
  Init(std::make_shared<FileRotator>(path, 1 << 20, 24h), "debug");
  const std::string t = "2025-03-01T09:15:02.5031+01:00";
  const std::string file = __FILE__;

  const Fields fields{{"method", std::string("GET")},
                      {"path", std::string("/healthz")},
                      {"error", utils::Error("x")}};
  // Each lN captures the line of the call directly below it, so the calls must stay right under
  // these lines.
  const int l1 = __LINE__ + 1;
  Error(fields, "Failed to encode healthz response");
  const int l2 = __LINE__ + 1;
  Printf("%s version: %s\n", "vantel", "1.0.0");
  const int l3 = __LINE__ + 1;
  Debugf("Detected %s", "%levelname% %extends%");
  const int l4 = __LINE__ + 1;
  Warn("at ", 3);

  auto at = [&](int line) {
    return "  [" + file + ":" + std::to_string(line) + "]: ";
  };
  // The Printf's trailing line feed is dropped, and placeholder-like text from arguments stays
  // literal.
  EXPECT_EQ(
      ReadFile(path),
      "[ERROR] " + t + at(l1) +
          "method=GET path=/healthz  Failed to encode healthz response\n" +
          "[INFO] " + t + at(l2) + " vantel version: 1.0.0\n" + "[DEBUG] " +
          t + at(l3) + " Detected %levelname% %extends%\n" + "[WARNING] " + t +
          at(l4) + " at 3\n");
}

TEST_F(LoggerTest, UnknownLevelWarningsGoToTheLogFile) {
  TempDir dir;
  const std::string path = dir / "vantel.log";
  // Standard error is captured to prove that the level warnings go only to the log file.
  FdCapture err(STDERR_FILENO, dir / "stderr");
  Init(std::make_shared<FileRotator>(path, 1 << 20, 24h), "Trace");
  EXPECT_EQ(GetLevel(), Level::kWarning);
  // The warnings name the logger's own source as caller, not this test.
  const std::regex want(
      R"(\[WARNING\] \S+  \[\S*src/logger/logger\.cpp:\d+\]:  unknown log level: trace, use default level: warn
\[WARNING\] \S+  \[\S*src/logger/logger\.cpp:\d+\]:  support level is \[debug,info,warn\]
)");
  const std::string got = ReadFile(path).value_or("");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
  EXPECT_EQ(err.Text(), "");
}

TEST_F(LoggerTest, LogOutputWritesStandardOutputAndRecord) {
  struct Case {
    Level level;
    std::string record;
  };
  const Case cases[] = {
      {Level::kInfo, "level=info msg=\"Shutting down server...\"\n"},
      {Level::kWarning, ""},
  };
  // LogOutput always writes the text to standard output and also logs it as an info record, which
  // the warning level drops.
  for (const Case& c : cases) {
    FileOutput out;
    SetLevel(c.level);
    {
      FdCapture stdout_capture(STDOUT_FILENO, out.Dir() / "stdout");
      LogOutput("Shutting down server...");
      EXPECT_EQ(stdout_capture.Text(), "Shutting down server...");
    }
    EXPECT_EQ(out.Text(), c.record);
  }
}

TEST_F(LoggerTest, LogOutputRecordNamesItsOwnSource) {
  TempDir dir;
  const std::string path = dir / "vantel.log";
  Init(std::make_shared<FileRotator>(path, 1 << 20, 24h), "info");
  {
    FdCapture stdout_capture(STDOUT_FILENO, dir / "stdout");
    LogOutput("%d done\n", 2);
    EXPECT_EQ(stdout_capture.Text(), "2 done\n");
  }
  const std::string got = ReadFile(path).value_or("");
  // The record's caller is the logger's output source rather than this test, and the text's
  // trailing line feed is not doubled.
  EXPECT_TRUE(std::regex_match(
      got,
      std::regex(R"(\[INFO\] \S+  \[\S*src/logger/output\.cpp:\d+\]:  2 done
)"))) << got;
}

TEST_F(LoggerTest, FailedWritesAreReportedAndNextRecordIsTried) {
  struct Case {
    std::string name;
    std::function<std::string(const TempDir&)> break_it;  // returns the report
    std::function<void(const TempDir&)> repair;
  };
  const std::vector<Case> cases = {
      {"ParentIsRegularFile",
       [](const TempDir& d) {
         WriteFile(d / "logs", "a file");
         return "Failed to write to log, stat " + (d / "logs/vantel.log") +
                ": not a directory\n";
       },
       [](const TempDir& d) {
         std::filesystem::remove(d / "logs");
         std::filesystem::create_directory(d / "logs");
       }},
      {"LogPathIsDirectory",
       [](const TempDir& d) {
         std::filesystem::create_directories(d / "logs/vantel.log");
         return "Failed to write to log, open " + (d / "logs/vantel.log") +
                ": is a directory\n";
       },
       [](const TempDir& d) {
         // The directory at the log path is empty in this case, so a plain remove is enough.
         std::filesystem::remove(d / "logs/vantel.log");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ResetForTesting();
    TempDir dir;
    const std::string report = c.break_it(dir);
    // Init comes after the break, so the rotator faces the broken path from its first write.
    Init(std::make_shared<FileRotator>(dir / "logs/vantel.log", 1 << 20, 24h), "info");
    {
      FdCapture err(STDERR_FILENO, dir / "stderr");
      Info("first");
      Info("second");
      // Each failed record adds one report line, so the two records give the report twice.
      EXPECT_EQ(err.Text(), report + report);
      c.repair(dir);
      Info("third");
      // No new report for the third record: after the repair it succeeds, while the first two
      // lines are lost.
      EXPECT_EQ(err.Text(), report + report);
    }
    const std::string got = ReadFile(dir / "logs/vantel.log").value_or("");
    EXPECT_TRUE(
        std::regex_match(got, std::regex(R"(\[INFO\] [^\n]*:  third\n)")))
        << got;
  }
}

// A pseudo-terminal in raw mode: what is written to the terminal side is
// read back unchanged on the other.
class Pty {
 public:
  // Any failed step leaves ok_ false, so the tests using it skip instead of failing.
  Pty() {
    master_ = detail::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.Get()) != 0 || ::unlockpt(master_.Get()) != 0) {
      return;
    }
    char name[128];
    if (::ptsname_r(master_.Get(), name, sizeof name) != 0) return;
    terminal_ = detail::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal_) return;
    struct termios t {};
    if (::tcgetattr(terminal_.Get(), &t) != 0) return;
    ::cfmakeraw(&t);
    // Raw mode turns off output processing such as newline translation, so bytes read on the
    // master side match what was written.
    ok_ = ::tcsetattr(terminal_.Get(), TCSANOW, &t) == 0;
  }
  bool Ok() const { return ok_; }
  int Terminal() const { return terminal_.Get(); }
  // Reads until `n` bytes have come or nothing more comes.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      struct pollfd p {
        master_.Get(), POLLIN, 0
      };
      // Waits at most 5 seconds for each chunk; a timeout, an error or end of input ends the read
      // with what has arrived so far.
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[512];
      const ssize_t got = ::read(master_.Get(), buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  detail::UniqueFd master_, terminal_;
  bool ok_ = false;
};

TEST_F(LoggerTest, TerminalLayoutWhenOutputIsTerminal) {
  Pty pty;
  if (!pty.Ok()) GTEST_SKIP() << "no pseudo-terminal";
  detail::SetOutputForTesting(std::make_shared<FdWriter>(pty.Terminal(), "pty"));
  InitDefaultLog();
  // The 18-rune message plus 26 spaces makes 44. The field follows after the separator space and
  // its own leading space.
  Info(WithField("url", std::string("https://x")), "Use default config");
  const std::string want = "\x1b[36mINFO\x1b[0m Use default config" +
                           std::string(26, ' ') +
                           "  \x1b[36murl\x1b[0m=\"https://x\"\n";
  EXPECT_EQ(pty.Read(want.size()), want);
}

TEST_F(LoggerTest, TerminalTestIsMadeOnceAfterInitDefaultLog) {
  Pty pty;
  if (!pty.Ok()) GTEST_SKIP() << "no pseudo-terminal";
  FileOutput file;
  InitDefaultLog();
  Info("a");  // decides: not a terminal
  detail::SetOutputForTesting(std::make_shared<FdWriter>(pty.Terminal(), "pty"));
  // The decision made on the file sticks after the output swap, so the terminal receives the plain
  // layout.
  Info("b");
  EXPECT_EQ(pty.Read(16), "level=info msg=b\n");
  // A second InitDefaultLog makes the check again, which now finds the pseudo-terminal.
  InitDefaultLog();
  Info("c");
  const std::string want =
      "\x1b[36mINFO\x1b[0m c" + std::string(43, ' ') + " \n";
  EXPECT_EQ(pty.Read(want.size()), want);
  EXPECT_EQ(file.Text(), "level=info msg=a\n");
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  TempDir dir;
  const std::string path = dir / "vantel.log";
  // Small enough to rotate a few times, large enough that no line falls off
  // the end of the four backups.
  Init(std::make_shared<FileRotator>(path, 64 * 1024, 24h), "info");
  constexpr int kThreads = 8;
  constexpr int kRecords = 250;
  const std::string payload(40, 'p');
  {
    // The jthreads join when this scope ends, so every record is written before the files are
    // read.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kThreads; ++w) {
      threads.emplace_back([w, &payload] {
        for (int i = 0; i < kRecords; ++i) {
          Info(Fields{{"worker", int64_t{w}}, {"seq", int64_t{i}}}, payload);
        }
      });
    }
  }
  // A line matches only if a single record forms it whole, and each worker and seq pair may appear
  // only once.
  const std::regex line(
      R"(\[INFO\] \S+  \[\S+:\d+\]: worker=(\d+) seq=(\d+)  p{40})");
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const std::string& p :
       {path, path + ".1", path + ".2", path + ".3", path + ".4"}) {
    const auto content = ReadFile(p);
    if (!content) continue;
    ++files;
    std::istringstream in(*content);
    std::string l;
    while (std::getline(in, l)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << l;
    }
  }
  EXPECT_GT(files, 1);  // rotations happened among the writers
  // Finding all 8 times 250 pairs across the current file and four backups means no record was
  // lost or split.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace logger
