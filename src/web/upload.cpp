/*
 * Decides which uploaded files are taken and where they go, writes them to disk without replacing
 * anything, and counts the bytes stored per day. Extension feeds Allowed and IsImage, and
 * TenantFolder feeds DayFolder. A PartFile is made under a hidden random name, appended to as
 * bytes arrive, then published by a hard link; its destructor unlinks whatever name it still
 * holds. DailyQuota keeps three maps under one mutex: Reserve sets an announced length aside,
 * Charge turns it into a stored count, Refund undoes a charge, and each call first rolls the
 * counts over when the day has changed.
 */
#include "web/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "utils/common.h"
#include "utils/encrypt.h"

namespace web {
namespace {

// Only kinds that no browser runs as a page or a script: no HTML, SVG, XML
// or scripts, so a stored file cannot act with the back office's origin.
constexpr std::array<std::string_view, 6> kImages{"jpg", "jpeg", "png", "gif", "webp", "bmp"};
// The array sizes must equal the number of entries: surplus slots would be empty views, and
// Allowed(".") looks up the empty word.
constexpr std::array<std::string_view, 20> kOthers{
    "mp3", "wav", "amr", "m4a", "mp4",  "webm",                         // audio, video
    "pdf", "txt", "csv", "doc", "docx", "xls",  "xlsx", "ppt", "pptx",  // documents
    "zip", "rar", "7z",  "gz",  "tar"};                                 // archives

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The empty string is not digits, so an empty business_id never names a folder.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The dot is kept: "photo.JPG" gives ".JPG", "x." gives ".", and "a.b/c" gives "" because the last
// slash comes after the last dot.
std::string Extension(std::string_view filename) {
  const size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  const size_t slash = filename.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return "";
  return std::string(filename.substr(dot));
}

// The leading dot is dropped before the lookup, so "." becomes the empty word, which matches no
// entry and is refused.
bool Allowed(std::string_view extension) {
  if (extension.empty()) return true;
  const std::string word = utils::Lower(extension.substr(1));
  return In(kImages, word) || In(kOthers, word);
}

bool IsImage(std::string_view filename) {
  const std::string ext = Extension(filename);
  return !ext.empty() && In(kImages, utils::Lower(std::string_view(ext).substr(1)));
}

// Only digits pass, so slashes, dots and ".." in a client's value can never reach the path.
std::string TenantFolder(std::string_view business_id) {
  if (!utils::Empty(std::string(business_id)) && IsDigits(business_id))
    return std::string(business_id);
  return "";
}

// Month and day are not zero-padded: ("12", 2021, 5, 7) gives "12/2021-5/7".
std::string DayFolder(std::string_view business_id, int year, int month, int day) {
  std::string out = TenantFolder(business_id);
  if (!out.empty()) out += "/";
  return out + std::to_string(year) + "-" + std::to_string(month) + "/" + std::to_string(day);
}

namespace {

// Loops over short writes and retries after EINTR; a write of zero bytes is reported as EIO so the
// loop cannot spin.
utils::Error WriteAll(int fd, std::string_view data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

utils::Error WriteNew(const std::string& path, std::string_view data) {
  // O_EXCL makes an existing path fail (EEXIST) instead of being overwritten, and then nothing is
  // unlinked.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  utils::Error err = WriteAll(fd, data);
  // A failing close is an error too, since buffered data may not have reached the file.
  if (::close(fd) != 0 && !err) err = std::string(std::strerror(errno));
  if (err) ::unlink(path.c_str());
  return err;
}

std::unique_ptr<PartFile> PartFile::Create(const std::string& dir, utils::Error& err) {
  // A name nobody can guess or reach before it is published; the dot keeps
  // it out of sight of whoever lists the folder.
  std::string path = dir + "/.part-" + utils::RandomHex(16);
  // O_EXCL makes a clash with an existing name fail rather than share its file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = std::string(std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<PartFile>(new PartFile(fd, std::move(path)));
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  // A non-empty path_ means the file was never published, so the hidden part is removed.
  if (!path_.empty()) ::unlink(path_.c_str());
}

utils::Error PartFile::Append(std::string_view data) {
  if (fd_ < 0) return std::string(std::strerror(EBADF));
  return WriteAll(fd_, data);
}

utils::Error PartFile::Publish(const std::string& path) {
  if (fd_ < 0 || path_.empty()) return std::string(std::strerror(EBADF));
  // fd_ is cleared before close so that a failed close is never retried by the destructor.
  const int fd = fd_;
  fd_ = -1;
  // On any failure here path_ is still set, so the destructor removes the part; a link to an
  // existing target fails with EEXIST.
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  // A link, unlike a rename, never replaces what is there.
  if (::link(path_.c_str(), path.c_str()) != 0) return std::string(std::strerror(errno));
  ::unlink(path_.c_str());
  // With path_ empty the destructor leaves the published file alone.
  path_.clear();
  return std::nullopt;
}

// Errors are swallowed: a folder that cannot be listed yields no entries, and a file whose time
// cannot be read is skipped.
size_t RemoveStaleParts(const std::string& dir, std::chrono::seconds older_than) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto before = fs::file_time_type::clock::now() - older_than;
  size_t removed = 0;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.path().filename().string().starts_with(".part-") || !e.is_regular_file(ec)) continue;
    if (e.last_write_time(ec) < before && !ec && fs::remove(e.path(), ec)) ++removed;
  }
  return removed;
}

// ---- the daily quota ----------------------------------------------------------

DailyQuota::DailyQuota(DayClock day) : day_clock_(std::move(day)) {}

int64_t DailyQuota::LocalDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_yday is 0 to 365, so the year times 1000 keeps days distinct: the 46th day of 2021 is 121 *
  // 1000 + 45 = 121045.
  return int64_t{local.tm_year} * 1000 + local.tm_yday;
}

// Caller holds mu_. set_aside_ is kept across days because each hold gives its own bytes back when
// it goes; day_ starts at 0, so the first call always rolls.
void DailyQuota::RollLocked() {
  const int64_t today = day_clock_();
  if (today == day_) return;
  day_ = today;
  by_address_.clear();
  by_tenant_.clear();
}

namespace {

uint64_t Get(const std::unordered_map<std::string, uint64_t>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// Clamps at zero and erases an entry that reaches zero, so the maps hold only keys with bytes; a
// missing key takes nothing.
void Take(std::unordered_map<std::string, uint64_t>& m, const std::string& key, uint64_t n) {
  auto it = m.find(key);
  if (it == m.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) m.erase(it);
}

// Does `used` + `more` stay within `bound` (0: no bound)?
bool Fits(uint64_t used, uint64_t more, uint64_t bound) {
  // Compares against bound - used only once used <= bound, so used + more is never summed and
  // cannot overflow: with bound 100 and used 90, 10 more fits and 11 does not.
  return bound == 0 || (used <= bound && more <= bound - used);
}

}  // namespace

std::unique_ptr<DailyQuota::Hold> DailyQuota::Reserve(const std::string& address, uint64_t bytes,
                                                      uint64_t bound) {
  std::lock_guard lock(mu_);
  RollLocked();
  // Stored bytes and in-flight holds both count, so parallel requests cannot each reserve the full
  // bound.
  const uint64_t used = Get(by_address_, address) + Get(set_aside_, address);
  if (!Fits(used, bytes, bound)) return nullptr;
  set_aside_[address] += bytes;
  return std::unique_ptr<Hold>(new Hold(*this, address, bytes));
}

void DailyQuota::GiveBackLocked(Hold& hold) {
  Take(set_aside_, hold.address_, hold.bytes_);
  // Zeroing bytes_ makes a second give-back take nothing, so a hold given back by Charge and then
  // destroyed is subtracted only once.
  hold.bytes_ = 0;
}

DailyQuota::Hold::~Hold() {
  // The quota must outlive every hold; Quota never destroys its instance.
  std::lock_guard lock(quota_.mu_);
  quota_.GiveBackLocked(*this);
}

bool DailyQuota::Charge(const std::string& address, const std::string& tenant, uint64_t bytes,
                        uint64_t bound, Hold* hold) {
  std::lock_guard lock(mu_);
  RollLocked();
  // What the hold set aside makes room for this file, not against it.
  uint64_t address_used = Get(by_address_, address) + Get(set_aside_, address);
  // Only a hold for the same address is subtracted. With bound 100, 30 stored and a 50-byte hold,
  // a 60-byte file gives 30 + 50 - 50 = 30 used, and 30 + 60 fits.
  if (hold && hold->address_ == address) address_used -= std::min(address_used, hold->bytes_);
  // The tenant is checked against stored bytes only; holds are kept per address.
  if (!Fits(address_used, bytes, bound) || !Fits(Get(by_tenant_, tenant), bytes, bound))
    return false;
  if (hold) GiveBackLocked(*hold);
  by_address_[address] += bytes;
  by_tenant_[tenant] += bytes;
  return true;
}

void DailyQuota::Refund(const std::string& address, const std::string& tenant, uint64_t bytes) {
  std::lock_guard lock(mu_);
  // After a day change the counts start empty, so a refund for yesterday's charge takes nothing.
  RollLocked();
  Take(by_address_, address, bytes);
  Take(by_tenant_, tenant, bytes);
}

DailyQuota& Quota() {
  // Never destroyed: a request may give its hold back while the process exits.
  static DailyQuota& quota = *new DailyQuota;
  return quota;
}

}  // namespace web
