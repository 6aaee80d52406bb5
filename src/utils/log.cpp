/*
 * Provides the file sink and default logger set up by log.h. spdlog's async logger hands formatted
 * work to one background thread, which calls RotatingSink::sink_it_ under the base_sink mutex.
 * That method decides, before each line, whether to rename the current file away and start a new
 * one. After each rotation, DeleteOld removes rotated files older than maxdays. InstallFileLogger
 * connects the sink, the level taken from a syslog-style number, and the flushing rules.
 */
#include "utils/log.h"

#include <spdlog/async.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace utils::log {
namespace {

namespace fs = std::filesystem;

// Packs a local date as year*10000 + month*100 + day, so days compare as integers. Rotate splits
// that number back into its parts.
int DayOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The existing file is opened for appending and its size counts toward maxsize. Its lines are
  // not counted, so maxlines starts from zero.
  explicit RotatingSink(FileSettings s) : s_(std::move(s)) {
    file_.open(s_.filename, false);
    bytes_ = file_.size();
    day_ = DayOf(std::time(nullptr));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    int today = DayOf(std::chrono::system_clock::to_time_t(msg.time));
    // A zero maxlines or maxsize turns that check off. The bytes_ > 0 condition keeps a single
    // line larger than maxsize from rotating an empty file over and over; instead it is written to
    // a fresh file.
    if ((s_.daily && today != day_) || (s_.maxlines && lines_ >= s_.maxlines) ||
        (s_.maxsize && bytes_ + formatted.size() > s_.maxsize && bytes_ > 0)) {
      Rotate();
      day_ = today;
    }
    file_.write(formatted);
    bytes_ += formatted.size();
    ++lines_;
  }
  void flush_() override { file_.flush(); }

 private:
  void Rotate() {
    file_.close();
    fs::path p(s_.filename);
    std::string stem = p.stem().string(), ext = p.extension().string();
    // Named after the day whose lines the file holds.
    char day[16];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", day_ / 10000, day_ / 100 % 100, day_ % 100);
    std::error_code ec;
    // Tries suffixes .001, .002 and so on, and takes the first name that does not exist yet, so
    // earlier rotations on the same day are kept.
    for (int n = 1; n < 10000; ++n) {
      char name[64];
      std::snprintf(name, sizeof name, ".%s.%03d", day, n);
      fs::path target = p.parent_path() / (stem + name + ext);
      if (!fs::exists(target, ec)) {
        fs::rename(p, target, ec);
        break;
      }
    }
    // Reopened with truncation, because the old content has just been renamed away.
    file_.open(s_.filename, true);
    bytes_ = 0;
    lines_ = 0;
    DeleteOld();
  }

  // Matches files that start with the stem and a dot and end with the extension, which is the
  // shape Rotate gives its files. The live file is skipped. Age is judged by the last write time.
  void DeleteOld() {
    if (s_.maxdays <= 0) return;
    fs::path p(s_.filename);
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::string prefix = p.stem().string() + ".", ext = p.extension().string();
    auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24 * s_.maxdays);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name == p.filename().string() || name.rfind(prefix, 0) != 0) continue;
      if (!ext.empty() && (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0))
        continue;
      if (e.last_write_time(ec) < limit) fs::remove(e.path(), ec);
    }
  }

  FileSettings s_;
  spdlog::details::file_helper file_;
  size_t bytes_ = 0, lines_ = 0;
  int day_ = 0;
};

// For example, 5 maps to warn and 6 to info. Anything from 0 to 2 maps to critical.
spdlog::level::level_enum LevelOf(int level) {
  // 0 emergency .. 7 debug, as syslog counts.
  if (level >= 7) return spdlog::level::trace;
  if (level >= 6) return spdlog::level::info;
  if (level >= 4) return spdlog::level::warn;
  if (level >= 3) return spdlog::level::err;
  return spdlog::level::critical;
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> MakeFileSink(const FileSettings& settings) {
  return std::make_shared<RotatingSink>(settings);
}

bool InstallFileLogger(const FileSettings& settings) {
  if (settings.filename.empty()) return false;
  try {
    std::error_code ec;
    fs::path dir = fs::path(settings.filename).parent_path();
    if (!dir.empty()) fs::create_directories(dir, ec);
    auto sink = MakeFileSink(settings);
    // A queue of 8192 messages and one worker thread. The block policy makes a caller wait when
    // the queue is full instead of dropping lines.
    spdlog::init_thread_pool(8192, 1);
    auto logger = std::make_shared<spdlog::async_logger>(
        "velinor", sink, spdlog::thread_pool(), spdlog::async_overflow_policy::block);
    logger->set_pattern("%Y/%m/%d %H:%M:%S.%e [%L] [%s:%#] %v");
    logger->set_level(LevelOf(settings.level));
    // Warnings and errors are flushed at once, and everything else at least once a second.
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    spdlog::flush_every(std::chrono::seconds(1));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace utils::log
