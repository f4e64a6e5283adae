/*
 * Checks the daily log file writer against real files in a temporary directory, with a hand-moved
 * clock in place of system time. Opening creates the directory and the current UTC day's file; a
 * later write that finds the day changed moves on to a new file. The tests cover that switch,
 * appending, file mode, an empty directory path and the errors for failed opens.
 */
#include "service/logging/rolling_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace kestrune::service {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::TempDir;

// A clock the test moves by hand.
struct FakeClock {
  // One microsecond before midnight UTC, so the smallest step used here already changes the day.
  TimePoint now = sys_days{2024y / May / 1} + 23h + 59min + 59s + 999999us;
  Clock clock() {
    // The lambda reads the member at each call, so moving it also affects writers already opened.
    // This object must outlive them.
    return [this] { return now; };
  }
};

struct RollingFileFixture : ::testing::Test {
  // Declared first because the paths below are initialised from it, in declaration order.
  TempDir temp;
  FakeClock time;
  std::filesystem::path dir = temp.path() / "nested" / "logs";
  std::filesystem::path may_first = dir / "orvanel-service.log.2024-05-01";
  std::filesystem::path may_second = dir / "orvanel-service.log.2024-05-02";
};

TEST_F(RollingFileFixture, CreatesMissingDirectoriesAndSwitchesFilesAtUtcMidnight) {
  auto writer = RollingFileWriter::open(dir, time.clock());
  ASSERT_TRUE(writer.has_value()) << writer.error();
  ASSERT_TRUE(std::filesystem::exists(may_first));
  (*writer)->write_lines("before midnight\n");
  time.now += 1us;  // exactly midnight
  (*writer)->write_lines("after midnight\n");
  (*writer)->write_lines("still the second\n");
  EXPECT_EQ(read_file(may_first), "before midnight\n");
  EXPECT_EQ(read_file(may_second), "after midnight\nstill the second\n");
}

TEST_F(RollingFileFixture, AppendsToTheDaysExistingFile) {
  {
    // The inner block closes this writer before the second one opens the same file, as a restart
    // would. Truncating on open would lose "first start".
    auto first = RollingFileWriter::open(dir, time.clock());
    ASSERT_TRUE(first.has_value());
    (*first)->write_lines("first start\n");
  }
  auto second = RollingFileWriter::open(dir, time.clock());
  ASSERT_TRUE(second.has_value());
  (*second)->write_lines("second start\n");
  EXPECT_EQ(read_file(may_first), "first start\nsecond start\n");
}

TEST_F(RollingFileFixture, FileModeIsReadWriteForAllBeforeUmask) {
  // The umask belongs to the whole process. It is cleared so that the requested mode shows
  // unmasked, and put back before the first assertion can leave the test.
  mode_t previous = umask(0);
  auto writer = RollingFileWriter::open(dir, time.clock());
  umask(previous);
  ASSERT_TRUE(writer.has_value());
  struct stat status {};
  ASSERT_EQ(stat(may_first.c_str(), &status), 0);
  // The mask drops the file type bits, which st_mode also holds.
  EXPECT_EQ(status.st_mode & 0777, 0666u);
}

TEST_F(RollingFileFixture, KeepsTheOldFileWhenTheNewDaysFileCannotBeOpenedAndRetriesAtTheNextLines) {
  auto writer = RollingFileWriter::open(dir, time.clock());
  ASSERT_TRUE(writer.has_value());
  std::filesystem::create_directory(may_second);  // a directory cannot be opened for writing
  time.now += 1s;
  ::testing::internal::CaptureStderr();
  (*writer)->write_lines("after midnight\n");
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors,
            "Couldn't create writer for logs: failed to create log file at rollover to 2024-05-02: Is a directory\n");
  // The failed switch loses nothing: the lines that triggered it go to the old day's file.
  EXPECT_EQ(read_file(may_first), "after midnight\n");

  // Once the obstacle is gone, the very next lines start the new day's file.
  std::filesystem::remove(may_second);
  time.now += 1min;
  ::testing::internal::CaptureStderr();
  (*writer)->write_lines("retried\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(may_first), "after midnight\n");
  EXPECT_EQ(read_file(may_second), "retried\n");
}

TEST_F(RollingFileFixture, AnEmptyDirectoryIsTheWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  auto writer = RollingFileWriter::open("", time.clock());
  // Restored before the assertion, since the working directory is process-wide. The write below
  // still lands in the temporary directory because the file was opened there.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  (*writer)->write_lines("here\n");
  EXPECT_EQ(read_file(temp.path() / "orvanel-service.log.2024-05-01"), "here\n");
}

TEST_F(RollingFileFixture, InitialFailuresNameTheirCause) {
  // A regular file used as a parent directory makes the directory step fail.
  std::filesystem::path blocker = temp.path() / "file";
  std::ofstream(blocker) << "not a directory";
  auto under_file = RollingFileWriter::open(blocker / "logs", time.clock());
  ASSERT_FALSE(under_file.has_value());
  EXPECT_THAT(under_file.error(), ::testing::StartsWith("failed to create log directory: "));

  // Creates the log directory and also a directory under the log file's own name, so the first
  // step succeeds and opening the file fails.
  std::filesystem::create_directories(may_first);
  auto occupied = RollingFileWriter::open(dir, time.clock());
  ASSERT_FALSE(occupied.has_value());
  EXPECT_EQ(occupied.error(), "failed to create initial log file: Is a directory");
}

}  // namespace
}  // namespace kestrune::service
