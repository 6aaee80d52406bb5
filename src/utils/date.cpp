#include "utils/date.h"

#include "utils/common.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace utils {
namespace {

constexpr int64_t kZeroTime = -62135596800;

void ReplaceAll(std::string& s, char what, std::string_view with) {
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, 1, with);
}

// Reads exactly n digits at s[i..]; -1 when they are not there.
int Digits(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string TimeToDate(int64_t seconds, std::string_view format) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (format.empty()) return buf;
  return Date(format, buf);
}

std::string Now() {
  return TimeToDate(Time());
}

std::string Date() {
  return Now();
}

std::string Date(std::string_view format) {
  return Date(format, Now());
}

std::string Date(std::string_view format, std::string_view date) {
  size_t space = date.find(' ');
  if (space == std::string_view::npos) return "";
  std::vector<std::string> ymd = Split(date.substr(0, space), '-');
  std::vector<std::string> his = Split(date.substr(space + 1), ':');
  if (ymd.size() != 3 || his.size() != 3) return "";
  std::string out(format);
  // The order matters only in principle: the inserted fields are digits, so no
  // replacement can touch text an earlier one wrote.
  ReplaceAll(out, 'Y', ymd[0]);
  ReplaceAll(out, 'm', ymd[1]);
  ReplaceAll(out, 'd', ymd[2]);
  ReplaceAll(out, 'H', his[0]);
  ReplaceAll(out, 'i', his[1]);
  ReplaceAll(out, 's', his[2]);
  return out;
}

int64_t DateToTime(std::string_view date) {
  // Layout 2006-01-02 15:04:05: every field has its exact width; a fraction of a
  // second may follow and is ignored.
  if (date.size() < 19 || date[4] != '-' || date[7] != '-' || date[10] != ' ' || date[13] != ':' ||
      date[16] != ':')
    return kZeroTime;
  int year = Digits(date, 0, 4), mon = Digits(date, 5, 2), day = Digits(date, 8, 2);
  int hour = Digits(date, 11, 2), min = Digits(date, 14, 2), sec = Digits(date, 17, 2);
  if (year < 0 || mon < 1 || mon > 12 || day < 1 || hour < 0 || hour > 23 || min < 0 || min > 59 ||
      sec < 0 || sec > 59 || day > DaysIn(year, mon))
    return kZeroTime;
  if (date.size() > 19) {
    if (date[19] != '.' && date[19] != ',') return kZeroTime;
    if (date.size() == 20) return kZeroTime;
    for (size_t k = 20; k < date.size(); ++k)
      if (date[k] < '0' || date[k] > '9') return kZeroTime;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;  // let the zone rules decide summer time
  tm.tm_wday = -1;   // mktime fills it on success; -1 is also a valid time
  std::time_t t = std::mktime(&tm);
  if (tm.tm_wday == -1) return kZeroTime;
  return static_cast<int64_t>(t);
}

int64_t Time(bool ms) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (ms) return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

}  // namespace utils
