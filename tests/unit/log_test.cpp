/*
 * Exercises the rotating file sink from utils::log in a fresh temporary directory for each test.
 * Log messages go straight into the sink. The directory is then counted or checked to see rotation
 * by line count, rotation by size, and the removal of old rotated files.
 */
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <filesystem>
#include <fstream>

#include "utils/log.h"

namespace {

namespace fs = std::filesystem;

// Counts every entry in the directory, including the live log file.
size_t CountFiles(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

void Write(spdlog::sinks::sink& sink, int lines) {
  for (int i = 0; i < lines; ++i) {
    spdlog::details::log_msg msg("velinor", spdlog::level::info, "a line of the log");
    sink.log(msg);
  }
  sink.flush();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id and removed first, so leftovers from an earlier run do
    // not change the counts.
    dir = fs::temp_directory_path() / ("velinor_log_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(LogTest, RotatesAfterMaxLines) {
  utils::log::FileSettings s;
  s.filename = (dir / "app.log").string();
  s.maxlines = 3;
  auto sink = utils::log::MakeFileSink(s);
  Write(*sink, 7);  // 3 + 3 rotated away, 1 in the live file
  EXPECT_EQ(CountFiles(dir), 3u);
}

TEST_F(LogTest, RotatesAfterMaxSize) {
  utils::log::FileSettings s;
  s.filename = (dir / "app.log").string();
  s.maxsize = 10;  // every line is longer: each one starts a new file
  auto sink = utils::log::MakeFileSink(s);
  Write(*sink, 3);
  EXPECT_EQ(CountFiles(dir), 3u);
}

TEST_F(LogTest, RotationDeletesFilesOlderThanMaxDays) {
  fs::path old = dir / "app.2020-01-01.001.log";
  fs::path other = dir / "unrelated.txt";
  std::ofstream(old) << "old";
  std::ofstream(other) << "keep";
  // Both files are back-dated 200 days. Only the one named like a rotated app log may be deleted,
  // so age alone does not decide which file goes.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 200));
  fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(24 * 200));
  utils::log::FileSettings s;
  s.filename = (dir / "app.log").string();
  // Writing two lines with maxlines = 1 forces a rotation, and the old-file cleanup is expected to
  // run at that point.
  s.maxlines = 1;
  auto sink = utils::log::MakeFileSink(s);
  Write(*sink, 2);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(other));
}

TEST(LogInstall, EmptyFileNameInstallsNothing) {
  // A falsy result means no file logger was installed for an empty filename.
  EXPECT_FALSE(utils::log::InstallFileLogger(utils::log::FileSettings{}));
}

}  // namespace
