#pragma once
// The file logger: asynchronous, each line with the calling file and line, the
// file rotated after `maxlines` lines, after `maxsize` bytes and at the start of
// each day; rotated files older than `maxdays` days are deleted.
#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/sinks/sink.h>

namespace utils::log {

struct FileSettings {
  std::string filename;
  int level = 7;  // 7 = debug: everything is written
  size_t maxlines = 1000000;
  size_t maxsize = 2047104;
  bool daily = true;
  int maxdays = 180;
  bool color = true;  // colours only ever go to a terminal, never into the file
};

// The rotating file sink the logger writes through.
std::shared_ptr<spdlog::sinks::sink> MakeFileSink(const FileSettings& settings);

// Installs the file logger as the default logger. Returns false (and changes
// nothing) when the file cannot be opened, including an empty file name.
bool InstallFileLogger(const FileSettings& settings);

}  // namespace utils::log
