/*
 * Checks FileRotator against real files in a temporary directory. The parameterised RotationTest
 * seeds app.log and up to four numbered backups, can backdate the current file, then drives writes
 * through a FakeClock and compares the whole five-file set at the end. The expected sets show the
 * rotation rule: before a write, the current file is rotated when its size or its age is strictly
 * over the limit. Rotation moves backup n to n+1, drops backup 4 and starts a fresh current file.
 * The remaining tests cover backup naming, when the clock is read, directory creation and
 * reopening after Close. They also cover how failed stat, open, write, remove and rename calls are
 * reported and retried on later writes.
 */
#include "logger/filerotator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace logger {
namespace {

using namespace std::chrono;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// A clock that stands still unless moved, optionally stepping forward by
// `tick` at every read, and that counts its reads.
class FakeClock {
 public:
  // Starts at the real time, so modification times that the tests set on disk relative to Now()
  // fall near the fake present.
  FakeClock() : s_(std::make_shared<State>()) {
    s_->now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch())
                  .count();
  }
  FileRotator::Clock Fn() const {
    // The state is captured by shared pointer, so the rotator's copy of the function and this
    // object share one time, tick and read count. fetch_add returns the value from before the
    // step, so with a 1ns tick the reads give t, t+1ns, t+2ns and so on.
    return [s = s_] {
      s->reads++;
      return system_clock::time_point(duration_cast<system_clock::duration>(
          nanoseconds(s->now.fetch_add(s->tick))));
    };
  }
  // Advance and SetTick change the shared state without counting as reads; only calls through Fn
  // are counted.
  void Advance(nanoseconds d) { s_->now += d.count(); }
  void SetTick(nanoseconds d) { s_->tick = d.count(); }
  int Reads() const { return s_->reads; }
  // Reads the time without counting or ticking, so tests can compute backdated times without
  // moving the clock.
  system_clock::time_point Now() const {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(nanoseconds(s_->now.load())));
  }

 private:
  struct State {
    std::atomic<int64_t> now{0};
    std::atomic<int64_t> tick{0};
    std::atomic<int> reads{0};
  };
  std::shared_ptr<State> s_;
};

// Sets both the access time and the modification time to t at nanosecond precision. A failing
// ASSERT_EQ here ends only this helper, not the calling test.
void SetModificationTime(const std::string& path, system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  // Splits the nanosecond count into whole seconds and a remainder; for example, 2500000000 ns
  // gives 2 s and 500000000 ns.
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Contents of the current file and backups 1 to 4 (nullopt: absent).
using FileSet = std::array<std::optional<std::string>, 5>;

// Index 0 is the current file and 1 to 4 are backups, so Name(3) is app.log.3; every FileSet
// helper indexes through this function.
std::string Name(int i) {
  return i == 0 ? "app.log" : "app.log." + std::to_string(i);
}

// Each slot takes ReadFile's result, which is nullopt for an absent file, so comparing a FileSet
// also proves that no unexpected backup exists.
FileSet ReadFileSet(const TempDir& dir) {
  FileSet out;
  for (int i = 0; i < 5; ++i) out[i] = ReadFile(dir / Name(i));
  return out;
}

// Only present slots are written; absent ones are simply not created, which leaves them absent in
// a fresh TempDir.
void WriteFileSet(const TempDir& dir, const FileSet& files) {
  for (int i = 0; i < 5; ++i) {
    if (files[i]) WriteFile(dir / Name(i), *files[i]);
  }
}

std::string Show(const FileSet& files) {
  std::string out;
  for (int i = 0; i < 5; ++i) {
    out +=
        Name(i) + "=" + (files[i] ? "\"" + *files[i] + "\"" : "absent") + " ";
  }
  return out;
}

// One write in a case: the fake clock moves by advance, then data is written.
struct Step {
  nanoseconds advance;
  std::string data;
};

// One table row: the rotator's limits and clock step, the seeded files, the writes, and the file
// set expected after all of them.
struct RotationCase {
  std::string name;
  int64_t max_size;
  nanoseconds max_age;
  nanoseconds tick;  // clock step at every read
  FileSet initial;
  std::optional<nanoseconds> initial_age;  // of the current file, when present
  std::vector<Step> steps;
  FileSet want;
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

// Short spelling of an absent slot, so table rows stay readable.
const auto kN = std::nullopt;

// Rows that test age keep a still clock (tick 0), so ages change only by each step's advance. In
// AgeExactlyAtLimitThenOneNanosecondMore the file is 10s old when b is written, which is not over
// 10s, so b is appended. It is 10s+1ns old when c is written, so c rotates.
std::vector<RotationCase> RotationCases() {
  // Size traces with max_size 10: writes of 5 and 5 bytes leave 10, which is not over the limit,
  // so X is appended. Writes of 5 and 6 leave 11, so X rotates first. With a 1ns tick and age 0,
  // every read is later than the last, so even the fresh file counts as too old and backup 2 ends
  // up empty. A file that starts 59min old is exactly 1h old at x and still takes the write, then
  // rotates at y. Appends in between do not renew its age.
  return {
      {"ExactlyAtLimitDoesNotRotate",
       10,
       1h,
       0ns,
       {},
       {},
       {{0ns, "12345"}, {0ns, "12345"}, {0ns, "X"}},
       {"1234512345X", kN, kN, kN, kN}},
      {"OneByteOverRotatesAtNextWrite",
       10,
       1h,
       0ns,
       {},
       {},
       {{0ns, "12345"}, {0ns, "123456"}, {0ns, "X"}},
       {"X", "12345123456", kN, kN, kN}},
      {"SizeZeroPutsOneLineInEachFile",
       0,
       1h,
       0ns,
       {},
       {},
       {{0ns, "a"}, {0ns, "b"}, {0ns, "c"}},
       {"c", "b", "a", kN, kN}},
      {"AgeZeroWithStillClockNeverRotates",
       1000,
       0ns,
       0ns,
       {},
       {},
       {{0ns, "a"}, {0ns, "b"}},
       {"ab", kN, kN, kN, kN}},
      {"AgeZeroWithMovingClockRotatesEveryWrite",
       1000,
       0ns,
       1ns,
       {},
       {},
       {{0ns, "a"}, {0ns, "b"}},
       {"b", "a", "", kN, kN}},
      {"AgeExactlyAtLimitThenOneNanosecondMore",
       1000,
       10s,
       0ns,
       {},
       {},
       {{0ns, "a"}, {10s, "b"}, {1ns, "c"}},
       {"c", "ab", kN, kN, kN}},
      {"ExistingFileOverSizeRotatesFirst",
       10,
       1h,
       0ns,
       {"0123456789AB", kN, kN, kN, kN},
       0s,
       {{0ns, "x"}},
       {"x", "0123456789AB", kN, kN, kN}},
      {"ExistingSmallFileIsAppendedTo",
       100,
       1h,
       0ns,
       {"old\n", kN, kN, kN, kN},
       0s,
       {{0ns, "new\n"}},
       {"old\nnew\n", kN, kN, kN, kN}},
      {"ExistingFileOlderThanMaxAgeRotatesFirst",
       100,
       1h,
       0ns,
       {"old", kN, kN, kN, kN},
       1h + 1s,
       {{0ns, "new"}},
       {"new", "old", kN, kN, kN}},
      {"ExistingFileAgeCountsFromLastModification",
       100,
       1h,
       0ns,
       {"old", kN, kN, kN, kN},
       59min,
       {{0ns, "new"}, {1min, "x"}, {1ns, "y"}},
       {"y", "oldnewx", kN, kN, kN}},
      {"GapsAmongBackupsStay",
       0,
       1h,
       0ns,
       {"cur", "b1", kN, "b3", kN},
       0s,
       {{0ns, "new"}},
       {"new", "cur", "b1", kN, "b3"}},
      {"FourBackupsDropTheOldest",
       0,
       1h,
       0ns,
       {"cur", "b1", "b2", "b3", "b4"},
       0s,
       {{0ns, "new"}},
       {"new", "cur", "b1", "b2", "b3"}},
      {"OnlyBackupFourIsDeleted",
       0,
       1h,
       0ns,
       {"cur", kN, kN, kN, "b4"},
       0s,
       {{0ns, "new"}},
       {"new", "cur", kN, kN, kN}},
      {"NeverMoreThanFourBackups",
       0,
       1h,
       0ns,
       {},
       {},
       {{0ns, "1"}, {0ns, "2"}, {0ns, "3"}, {0ns, "4"}, {0ns, "5"}, {0ns, "6"}, {0ns, "7"}},
       {"7", "6", "5", "4", "3"}},
  };
}

class RotationTest : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotationTest, FilesAfterWrites) {
  const RotationCase& c = GetParam();
  TempDir dir;
  FakeClock clock;
  WriteFileSet(dir, c.initial);
  // initial_age applies only to a seeded current file; it backdates that file against the fake
  // clock, so the age the rotator measures starts from there.
  if (c.initial[0] && c.initial_age) {
    SetModificationTime(dir / Name(0), clock.Now() - *c.initial_age);
  }
  // Set before construction, so every clock read the rotator makes, including any made while it is
  // built, steps time.
  clock.SetTick(c.tick);
  auto rotator = std::make_shared<FileRotator>(dir / Name(0), c.max_size, c.max_age, clock.Fn());
  for (const Step& step : c.steps) {
    // The advance happens before the write, so each write sees the moved time.
    clock.Advance(step.advance);
    const WriteResult res = rotator->Write(step.data);
    ASSERT_TRUE(res.status.Ok()) << res.status.Error().Text();
    // A successful write reports every byte of its data, including a write that first caused a
    // rotation.
    EXPECT_EQ(res.written, static_cast<int64_t>(step.data.size()));
  }
  const FileSet got = ReadFileSet(dir);
  EXPECT_EQ(got, c.want) << "got:  " << Show(got) << "\nwant: " << Show(c.want);
}

// Case names become test names, so they must be unique and made of letters, digits and underscores
// only.
INSTANTIATE_TEST_SUITE_P(Cases, RotationTest,
                         ::testing::ValuesIn(RotationCases()),
                         [](const auto& info) { return info.param.name; });

TEST(FileRotatorTest, BackupNames) {
  // Nothing is written, so the path need not exist; backup n is the log path with .n appended.
  auto rotator = std::make_shared<FileRotator>("/var/log/x/vantel.log", 1, 1s);
  EXPECT_EQ(rotator->GetLogPath(1), "/var/log/x/vantel.log.1");
  EXPECT_EQ(rotator->GetLogPath(4), "/var/log/x/vantel.log.4");
}

TEST(FileRotatorTest, ClockIsReadOnlyWhenSizeIsWithinLimit) {
  TempDir dir;
  // over.log is already over its limit of 0 before any write, while within.log stays far under its
  // limit of 100.
  WriteFile(dir / "over.log", "already here");
  WriteFile(dir / "within.log", "x");
  // Separate clocks, so each read count belongs to exactly one rotator.
  FakeClock over_clock, within_clock;
  auto over = std::make_shared<FileRotator>(dir / "over.log", 0, 1h, over_clock.Fn());
  auto within = std::make_shared<FileRotator>(dir / "within.log", 100, 1h, within_clock.Fn());
  ASSERT_TRUE(over->Write("a").status.Ok());
  ASSERT_TRUE(within->Write("a").status.Ok());
  // Only the fresh file's start time reads the clock: the size alone
  // decided the rotation.
  EXPECT_EQ(over_clock.Reads(), 1);
  // No rotation: the one read is the age test.
  EXPECT_EQ(within_clock.Reads(), 1);
}

TEST(FileRotatorTest, CreatesMissingDirectoriesWith0755) {
  TempDir dir;
  // umask(0) during construction makes the checked modes exactly what the rotator requests. The
  // umask is process-wide, so it is restored right after.
  const mode_t old = ::umask(0);
  const std::string path = dir / "a/b/c/app.log";
  auto rotator = std::make_shared<FileRotator>(path, 100, 1h);
  ::umask(old);
  // These checks come before any write, so construction alone creates the directories.
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << sub;
  }
  // The file itself waits for the first write.
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(rotator->Write("line\n").status.Ok());
  EXPECT_EQ(ReadFile(path), "line\n");
}

TEST(FileRotatorTest, PathWithoutDirectoryPartUsesWorkingDirectory) {
  TempDir dir;
  const fs::path saved = fs::current_path();
  // The working directory is process-wide, so it is switched back afterwards.
  fs::current_path(dir.Path());
  {
    // The inner scope ends the rotator's life before the directory is switched back. Limit 0 makes
    // the second write rotate, which shows the backup is also placed relative to the working
    // directory.
    auto rotator = std::make_shared<FileRotator>("plain.log", 0, 1h);
    EXPECT_TRUE(rotator->Write("one").status.Ok());
    EXPECT_TRUE(rotator->Write("two").status.Ok());
  }
  fs::current_path(saved);
  EXPECT_EQ(ReadFile(dir / "plain.log"), "two");
  EXPECT_EQ(ReadFile(dir / "plain.log.1"), "one");
}

TEST(FileRotatorTest, CloseThenWriteOpensAgain) {
  TempDir dir;
  auto rotator = std::make_shared<FileRotator>(dir / "app.log", 100, 1h);
  EXPECT_TRUE(rotator->Close().Ok());  // nothing open yet
  ASSERT_TRUE(rotator->Write("a").status.Ok());
  EXPECT_TRUE(rotator->Close().Ok());
  EXPECT_TRUE(rotator->Close().Ok());
  // After Close, the next write reopens the same file and appends rather than truncating, hence
  // "ab".
  ASSERT_TRUE(rotator->Write("b").status.Ok());
  EXPECT_EQ(ReadFile(dir / "app.log"), "ab");
}

// repair undoes break_it, so the same rotator can be shown to work again.
struct FailureCase {
  std::string name;
  // Makes the write to `path` fail and returns the expected error text.
  std::function<std::string(const TempDir&, const std::string& path)> break_it;
  std::function<void(const TempDir&, const std::string& path)> repair;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Expected error texts have the form operation, path, colon, then the lowercase system error text.
std::vector<FailureCase> FailureCases() {
  return {
      {"ParentIsRegularFile",
       [](const TempDir& d, const std::string& path) {
         // The rotator created sub at construction; replacing it with a regular file makes stat of
         // the log path fail with ENOTDIR.
         fs::remove_all(d / "sub");
         WriteFile(d / "sub", "not a directory");
         return "stat " + path + ": not a directory";
       },
       [](const TempDir& d, const std::string&) {
         fs::remove(d / "sub");
         fs::create_directory(d / "sub");
       }},
      {"LogPathIsDirectory",
       [](const TempDir&, const std::string& path) {
         // A directory with content now sits at the log path, so opening it as the log file fails.
         fs::create_directories(path + "/inner");
         return "open " + path + ": is a directory";
       },
       [](const TempDir&, const std::string& path) { fs::remove_all(path); }},
      {"DirectoryRemovedAfterSetUp",
       [](const TempDir& d, const std::string& path) {
         // Writes do not recreate the directory, so open keeps failing until repair.
         fs::remove_all(d / "sub");
         return "open " + path + ": no such file or directory";
       },
       [](const TempDir& d, const std::string&) {
         fs::create_directory(d / "sub");
       }},
  };
}

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, ReportsAndRecovers) {
  TempDir dir;
  const std::string path = dir / "sub/app.log";
  auto rotator = std::make_shared<FileRotator>(path, 100, 1h);
  const std::string want = GetParam().break_it(dir, path);
  for (int i = 0; i < 2; ++i) {  // fails every time while broken
    const WriteResult res = rotator->Write("lost\n");
    ASSERT_FALSE(res.status.Ok());
    EXPECT_EQ(res.status.Error().Text(), want);
    // A failed write reports zero bytes written.
    EXPECT_EQ(res.written, 0);
  }
  GetParam().repair(dir, path);
  const WriteResult res = rotator->Write("kept\n");
  ASSERT_TRUE(res.status.Ok()) << res.status.Error().Text();
  // Only the line written after the repair is present; failed lines are not kept for later.
  EXPECT_EQ(ReadFile(path), "kept\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureTest,
                         ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return info.param.name; });

TEST(FileRotatorTest, FailedWriteReturnsItsError) {
  // /dev/full accepts opening but fails every write with ENOSPC.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  FakeClock clock;
  // Sizes and ages that never rotate: the device must not be renamed.
  auto rotator = std::make_shared<FileRotator>("/dev/full", INT64_MAX, nanoseconds::max(),
                                               [] { return system_clock::time_point{}; });
  const WriteResult res = rotator->Write("x");
  ASSERT_FALSE(res.status.Ok());
  EXPECT_EQ(res.status.Error().Text(), "write /dev/full: no space left on device");
}

TEST(FileRotatorTest, FailedDeletionStopsRotationAndNextWriteRetries) {
  TempDir dir;
  // Backups 1 to 3 exist and slot 4 is free for the obstacle below.
  WriteFileSet(dir, {"cur", "b1", "b2", "b3", kN});
  // A backup 4 that cannot be deleted: a directory with content.
  fs::create_directories(dir / "app.log.4/keep");
  FakeClock clock;
  // Limit 0 with a non-empty current file makes every write try to rotate.
  auto rotator = std::make_shared<FileRotator>(dir / "app.log", 0, 1h, clock.Fn());

  for (int i = 0; i < 2; ++i) {
    const WriteResult res = rotator->Write("lost\n");
    ASSERT_FALSE(res.status.Ok());
    // Backup 4 is removed before anything is renamed, so this failure leaves the set untouched and
    // is met again on the second write.
    EXPECT_EQ(res.status.Error().Text(), "remove " + (dir / "app.log.4") + ": directory not empty");
    // Nothing moved, nothing lost, the failed line not written anywhere.
    EXPECT_EQ(ReadFileSet(dir), (FileSet{"cur", "b1", "b2", "b3", kN}));
  }

  // Once the obstacle is gone, the pending rotation completes in full on the next write.
  fs::remove_all(dir / "app.log.4");
  const WriteResult res = rotator->Write("new\n");
  ASSERT_TRUE(res.status.Ok()) << res.status.Error().Text();
  EXPECT_EQ(ReadFileSet(dir), (FileSet{"new\n", "cur", "b1", "b2", "b3"}));
}

TEST(FileRotatorTest, RotationStoppedAfterShiftingResumesWithoutDeletingAgain) {
  TempDir dir;
  WriteFileSet(dir, {"", "b1", "b2", "b3", "b4"});
  auto rotator = std::make_shared<FileRotator>(dir / "app.log", 5, 1h);
  ASSERT_TRUE(rotator->Write("123456").status.Ok());  // now over the limit

  // The current file vanishes behind the rotator's back, so moving it to
  // backup 1 fails after the backups have shifted.
  fs::remove(dir / "app.log");
  // The next write rotates: backup 4 is deleted and backups 3, 2 and 1 shift up. Renaming the
  // vanished current file then fails, leaving slots 0 and 1 empty.
  WriteResult res = rotator->Write("lost\n");
  ASSERT_FALSE(res.status.Ok());
  EXPECT_EQ(res.status.Error().Text(), "rename " + (dir / "app.log") + " " + (dir / "app.log.1") +
                                           ": no such file or directory");
  EXPECT_EQ(ReadFileSet(dir), (FileSet{kN, kN, "b1", "b2", "b3"}));

  // A fresh current file, filled past the limit, then one more rotation:
  // only the current file moves, no backup is deleted a second time.
  ASSERT_TRUE(rotator->Write("L2\n").status.Ok());
  // L2 starts a fresh 3-byte file, and L3 long is appended because 3 is within 5, making 11 bytes.
  // L4 therefore rotates, and with slot 1 free only the current file moves.
  ASSERT_TRUE(rotator->Write("L3 long\n").status.Ok());
  ASSERT_TRUE(rotator->Write("L4\n").status.Ok());
  EXPECT_EQ(ReadFileSet(dir),
            (FileSet{"L4\n", "L2\nL3 long\n", "b1", "b2", "b3"}));

  // Afterwards rotations shift the whole set again.
  ASSERT_TRUE(rotator->Write("L5 long\n").status.Ok());
  // L4 is 3 bytes, so L5 long is appended to reach 11. L6 then triggers a full shift that deletes
  // b3 from slot 4.
  ASSERT_TRUE(rotator->Write("L6\n").status.Ok());
  EXPECT_EQ(ReadFileSet(dir),
            (FileSet{"L6\n", "L4\nL5 long\n", "L2\nL3 long\n", "b1", "b2"}));
}

}  // namespace
}  // namespace logger
