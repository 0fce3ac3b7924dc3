// The configuration as the service builds it: one read of the file at start,
// with the command line over it, and a reload that takes a valid file whole
// or nothing of it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.h"
#include "logger/internal.h"
#include "logger/logger.h"
#include "logger/writer.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Collects the logger's lines for the life of the object.
class LogCapture {
 public:
  // Installs the capture as the logger's output and lowers the level to debug, so debug lines are
  // kept too.
  LogCapture() : writer_(std::make_shared<Capture>()) {
    logger::detail::SetOutputForTesting(writer_);
    logger::SetLevel(logger::Level::kDebug);
  }
  // Removes the capture and sets the level to info, which is a fixed value rather than the level
  // in force before construction.
  ~LogCapture() {
    logger::detail::SetOutputForTesting(nullptr);
    logger::SetLevel(logger::Level::kInfo);
  }
  // Copying is deleted so that only one object restores the logger when it is destroyed.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the same mutex that Write locks, so a read never overlaps a write.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(writer_->mu);
    return writer_->lines;
  }
  // Returns the lines that contain text anywhere. Tests use the count to check that a message was
  // logged exactly once or not at all.
  std::vector<std::string> With(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  struct Capture : logger::Writer {
    // Each Write call becomes one entry and reports the whole input as written, with an empty
    // error part.
    logger::WriteResult Write(std::string_view data) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(data);
      return {static_cast<int64_t>(data.size()), {}};
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Capture> writer_;
};

// Each test gets a fresh directory from mkdtemp, which TearDown removes with everything in it.
// Each test also gets a LogCapture for its whole run.
class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a mutable string
    // passed through data().
    std::string templ = (std::filesystem::temp_directory_path() / "vantel-config-XXXXXX");
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Flags naming `text` written to a file, or a path where nothing is.
  config::Flags FlagsFor(const std::optional<std::string>& text) {
    config::Flags flags;
    // With no text, the path names absent.yaml, which is never written, so Load sees a missing
    // file.
    flags.path = (dir_ / (text ? "vantel.yaml" : "absent.yaml")).string();
    // Truncation makes each call replace the previous case's text instead of appending to it.
    if (text) std::ofstream(flags.path, std::ios::binary | std::ios::trunc) << *text;
    return flags;
  }

  std::filesystem::path dir_;
  LogCapture log_;
};

TEST_F(Load, RequestHostLabelComesFromTheFilesOwnAddressAndPort) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file at the path
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ":0"},
      {"address and port", "address: 10.1.2.3\nport: 9100\n", "10.1.2.3:9100"},
      {"address only", "address: 10.1.2.3\n", "10.1.2.3:0"},
      {"port only", "port: 9100\n", ":9100"},
      {"host name and other keys", "metricsPath: /m\naddress: exporter.local\nport: 80\n",
       "exporter.local:80"},
      {"no keys of its own", "log:\n  level: info\n", ":0"},
      {"syntax error", "address: [10.1.2.3\nport: 9100\n", "127.0.0.1:9747"},
      {"port that is not a number", "address: 10.1.2.3\nport: many\n", "127.0.0.1:9747"},
      {"empty file", "", "127.0.0.1:9747"},
  };
  for (const auto& c : cases) {
    auto flags = FlagsFor(c.file);
    flags.scrape_uri = "http://other.example:1/";  // the command line never enters it
    EXPECT_EQ(config::Load(flags).request_host, c.want) << c.name;
    // Removes the written file so each case starts with no vantel.yaml in the directory.
    std::filesystem::remove(dir_ / "vantel.yaml");
  }
}

TEST_F(Load, ThePageOfTheMetricsPath) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string flag;
    std::string want;
    config::TargetOrigin origin;
  };
  using config::TargetOrigin;
  const std::string page = "https://status.example.com/";
  // scrape_uri_origin records where the value came from. A non-empty command-line value wins over
  // the file, and an empty or undecodable value counts as none. The scrape keys decode apart from
  // the service keys, so a bad port does not lose them.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "", "", TargetOrigin::kNone},
      {"no scrape_uri", "address: 10.1.2.3\n", "", "", TargetOrigin::kNone},
      {"empty scrape_uri", "scrape_uri: \"\"\n", "", "", TargetOrigin::kNone},
      {"undecodable", "scrape_uri: [" + page + "\n", "", "", TargetOrigin::kNone},
      {"scrape_uri", "scrape_uri: " + page + "\n", "", page, TargetOrigin::kConfigFile},
      {"service keys that do not decode leave scrape_uri alone",
       "port: many\nscrape_uri: " + page + "\n", "", page, TargetOrigin::kConfigFile},
      {"the command line over the file", "scrape_uri: " + page + "\n", "http://cli.example/",
       "http://cli.example/", TargetOrigin::kCommandLine},
      {"the command line without a file", std::nullopt, "http://cli.example/",
       "http://cli.example/", TargetOrigin::kCommandLine},
  };
  for (const auto& c : cases) {
    auto flags = FlagsFor(c.file);
    flags.scrape_uri = c.flag;
    const config::Config got = config::Load(flags);
    EXPECT_EQ(got.scrape_uri, c.want) << c.name;
    EXPECT_EQ(got.scrape_uri_origin, c.origin) << c.name;
    std::filesystem::remove(dir_ / "vantel.yaml");
  }
}

TEST_F(Load, ServiceKeysAndWhatIsLogged) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string port;  // the listen address's port
    std::vector<std::string> lines;
  };
  // Each expected line must appear exactly once. The last case shows that an empty file is opened
  // and logged as loaded, and then fails unpacking with EOF.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "8080",
       {"level=error msg=\"Failed to read config file: open ", "msg=\"Use default config\""}},
      {"only port", "port: 9100\nscrape_uri: x\n", "9100",
       {"msg=\"Loaded config file from: ", "msg=\"CommonConfig file loaded\""}},
      {"a type error applies no service key", "port: '9100'\naddress: 0.0.0.0\nscrape_uri: x\n",
       "8080",
       {"level=error msg=\"Failed to parse config file: yaml: unmarshal errors:",
        "msg=\"Use default config\""}},
      {"an empty file has no document", "", "8080",
       {"msg=\"Loaded config file from: ", "level=error msg=\"Failed to unpack config: EOF\""}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const config::Config got = config::Load(FlagsFor(c.file));
    EXPECT_EQ(got.ListenAddress(), "127.0.0.1:" + c.port)
        << c.name;
    for (const auto& line : c.lines) EXPECT_THAT(log.With(line), SizeIs(1)) << c.name << ": " << line;
    // The file is read once: nothing says twice what went wrong with it.
    EXPECT_THAT(log.With("file not found"), IsEmpty()) << c.name;
    EXPECT_THAT(log.With("Failed to open config file"), IsEmpty()) << c.name;
    std::filesystem::remove(dir_ / "vantel.yaml");
  }
}

TEST_F(Load, FileIsReadOnceAndNotAgain) {
  // A FIFO gives its text to one reader only: a second read would block.
  const auto path = dir_ / "fifo.yaml";
  // Mode 0600 limits the FIFO to its owner. The writer thread blocks in open until a reader opens
  // the path, so Load must run before join.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&path] { std::ofstream(path) << "port: 9100\nscrape_uri: http://a/\n"; });
  config::Flags flags;
  flags.path = path.string();
  const config::Config got = config::Load(flags);
  writer.join();
  EXPECT_EQ(got.port, 9100);
  EXPECT_EQ(got.scrape_uri, "http://a/");
  // A request_host other than the fallback shows that the host label came from the same single
  // read that set port and scrape_uri.
  EXPECT_NE(got.request_host, "127.0.0.1:9747");
}

// CheckFlags clears a scrape URI such as an ftp URL or free text, and logs one message for it. An
// https URI and an empty one are kept with no message.
TEST_F(Load, CheckFlagsDropsAnInvalidScrapeUri) {
  struct Case {
    std::string uri;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{"https://status.example.com", true},
                                         {"ftp://status.example.com", false},
                                         {"not a url", false},
                                         {"", true}}) {
    LogCapture log;
    config::Flags flags;
    flags.scrape_uri = c.uri;
    config::CheckFlags(flags);
    EXPECT_EQ(flags.scrape_uri, c.kept ? c.uri : "") << c.uri;
    EXPECT_THAT(log.With("Please provide a valid scrape URI"), SizeIs(c.kept ? 0 : 1)) << c.uri;
  }
  LogCapture log;
  config::Flags insecure;
  insecure.insecure = true;
  config::CheckFlags(insecure);
  EXPECT_THAT(log.With("level=warning msg=\"Insecure mode enabled"), SizeIs(1));
}

TEST_F(Load, ReloadTakesAValidFileWholeAndAnInvalidOneNotAtAll) {
  auto flags = FlagsFor("port: 9100\nscrape_uri: http://a/\nlog:\n  level: info\n");
  // running is the configuration every Reload below starts from. Its host label is checked first
  // because each reload must keep it.
  const config::Config running = config::Load(flags);
  ASSERT_EQ(running.request_host, ":9100");

  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string error;  // empty: the reload succeeds
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "open "},
      {"syntax error", "port: [\n", "yaml: line"},
      {"type error among the service keys", "port: many\nscrape_uri: http://b/\n", "unmarshal"},
      {"type error among the scrape keys", "port: 9200\ninsecure: 'yes'\n", "unmarshal"},
  };
  // Each failing reload returns an error that names the failing step, and nothing from the new
  // file. The file is removed first so that the missing case really has no file.
  for (const auto& c : cases) {
    std::filesystem::remove(flags.path);
    if (c.file) std::ofstream(flags.path, std::ios::binary | std::ios::trunc) << *c.file;
    auto got = config::Reload(flags, running);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.Error().Text(), HasSubstr(c.error)) << c.name;
  }

  std::ofstream(flags.path, std::ios::binary | std::ios::trunc)
      << "port: 9200\naddress: 10.0.0.1\nscrape_uri: http://b/\n";
  auto got = config::Reload(flags, running);
  ASSERT_TRUE(got) << got.Error().Text();
  EXPECT_EQ(got->scrape_uri, "http://b/");
  EXPECT_EQ(got->port, 9200);
  EXPECT_EQ(got->log.level, "debug");  // back to the default: the file no longer sets it
  // The host label is fixed at start.
  EXPECT_EQ(got->request_host, ":9100");

  // An empty file is a file without keys: everything takes its default.
  std::ofstream(flags.path, std::ios::binary | std::ios::trunc) << "";
  auto empty = config::Reload(flags, running);
  ASSERT_TRUE(empty) << empty.Error().Text();
  EXPECT_EQ(empty->scrape_uri, "");
  EXPECT_EQ(empty->port, 8080);
}

}  // namespace

namespace {

// The probe settings: the command line's where given, else the file's, else
// the defaults; negative bounds mean none.
TEST_F(Load, ProbeSettingsTakeTheCommandLineThenTheFileThenTheDefaults) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string file;
    config::ProbeKeys given;
    config::Probe want;
  };
  // Builds an expected Probe from the defaults plus the fields a case sets.
  auto probe = [](auto set) {
    config::Probe p;
    set(p);
    return p;
  };
  // The command-line values are isolated false, which overrides the file's true, and max_targets
  // 7, which overrides 50. The expected result is therefore the defaults with only max_targets
  // changed.
  config::ProbeKeys cli_isolated;
  cli_isolated.isolated = false;
  cli_isolated.max_targets = 7;
  const std::vector<Case> cases = {
      {"defaults", "port: 1\n", {}, config::Probe{}},
      {"the file",
       "probe:\n  timeout_offset: 1s\n  max_targets: 50\n  series_ttl: 10m\n  isolated: true\n"
       "  idle_connection_timeout: 2m\n  tls_ca_file: /etc/vantel/ca.pem\n"
       "web:\n  max_requests: 16\n  max_connections: 64\n  read_header_timeout: 3s\n",
       {},
       probe([](config::Probe& p) {
         p.timeout_offset = 1s;
         p.max_targets = 50;
         p.series_ttl = 10min;
         p.isolated = true;
         p.idle_connection_timeout = 2min;
         p.tls_ca_file = "/etc/vantel/ca.pem";
         p.max_requests = 16;
         p.max_connections = 64;
         p.read_header_timeout = 3s;
       })},
      {"the command line over the file", "probe:\n  isolated: true\n  max_targets: 50\n",
       cli_isolated, probe([](config::Probe& p) { p.max_targets = 7; })},
      {"negative bounds are none",
       "probe:\n  max_targets: -3\nweb:\n  max_requests: -1\n  max_connections: -2\n"
       "  read_header_timeout: -1s\n",
       {},
       probe([](config::Probe& p) {
         p.max_targets = 0;
         p.max_requests = 0;
         p.max_connections = 0;
         p.read_header_timeout = 0s;
       })},
      {"null sections keep the defaults", "probe:\nweb:\n", {}, config::Probe{}},
  };
  for (const auto& c : cases) {
    auto flags = FlagsFor(c.file);
    // probe_given carries the command-line values. Reload is run on the loaded result to show that
    // it applies the same precedence.
    flags.probe_given = c.given;
    const config::Config loaded = config::Load(flags);
    EXPECT_TRUE(loaded.probe == c.want) << c.name;
    auto reloaded = config::Reload(flags, loaded);
    ASSERT_TRUE(reloaded) << c.name;
    EXPECT_TRUE(reloaded->probe == c.want) << c.name;
  }
  // A type error among them is one among the service keys.
  auto flags = FlagsFor("probe:\n  max_targets: lots\n");
  // Load returns a Config either way, so the error can be checked only through Reload's result.
  EXPECT_FALSE(config::Reload(flags, config::Load(flags)));
}

}  // namespace
