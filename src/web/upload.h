#pragma once
// Where an uploaded file goes and which files are taken: the pure rules
// behind the upload action and behind serving the stored files back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/value.h"

namespace web {

// The folder of uploads under the static directory, and its public path.
inline constexpr std::string_view kFolder = "uploadfile";
inline constexpr std::string_view kUrlRoot = "/static/uploadfile/";

// The extension of a client's file name, its case kept: from the last "." to
// the end when that "." comes after the last "/"; "" otherwise.
std::string Extension(std::string_view filename);
// May a file with this extension (as Extension gives it) be stored? Compared
// without regard to case; a file without extension may.
bool Allowed(std::string_view extension);
// Is the file a picture a browser may show inline (by its extension)?
bool IsImage(std::string_view filename);

// The tenant folder a business_id selects: itself when it is decimal digits
// and not empty ("", "0"); "" (the shared folder) otherwise, so the client
// never steers the path.
std::string TenantFolder(std::string_view business_id);
// The day's folder of a tenant below the uploads folder: "12/2021-5/7", or
// "2021-5/7" for the shared folder (see TenantFolder).
std::string DayFolder(std::string_view business_id, int year, int month, int day);

// Writes data as a new file (never over an existing one, mode 0644); a failed
// write leaves no file behind.
utils::Error WriteNew(const std::string& path, std::string_view data);

// A file on its way in: written under a hidden name in its folder as the
// bytes arrive, so that an upload never has to sit in memory, and removed
// unless it is published under its final name.
class PartFile {
 public:
  // A new empty file in dir; null, with err set, when it cannot be made.
  static std::unique_ptr<PartFile> Create(const std::string& dir, utils::Error& err);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  utils::Error Append(std::string_view data);
  // Gives the file its final path, never over an existing file; the file
  // then stays. Once only.
  utils::Error Publish(const std::string& path);
  const std::string& Path() const { return path_; }

 private:
  PartFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;  // "" once published
};

// Removes the part files in dir that nobody has written for `older_than`:
// what a process that stopped dead left behind (a live upload writes at least
// every idle timeout, so one that old is nobody's). Returns how many went.
size_t RemoveStaleParts(const std::string& dir, std::chrono::seconds older_than);

// Bytes stored per client address and per tenant folder within one local
// day, each bounded. A request sets its announced length aside against its
// address before its body is read, so parallel uploads cannot pass the bound
// together, nor hold more than it in temporary files. Counted in memory; the
// counts start empty at every start and every day.
class DailyQuota {
 public:
  // The current day as a number that changes at local midnight (injectable).
  using DayClock = std::function<int64_t()>;
  explicit DailyQuota(DayClock day = LocalDay);

  // What one request has set aside; given back when it goes.
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class DailyQuota;
    Hold(DailyQuota& quota, std::string address, uint64_t bytes)
        : quota_(quota), address_(std::move(address)), bytes_(bytes) {}
    DailyQuota& quota_;
    const std::string address_;
    uint64_t bytes_;  // 0 once given back
  };

  // Sets `bytes` aside for the address when what it stored today and has set
  // aside leaves room for them within `bound`; null otherwise. A bound of 0
  // is no bound.
  std::unique_ptr<Hold> Reserve(const std::string& address, uint64_t bytes, uint64_t bound);
  // Counts a stored file of `bytes` for the address and the tenant folder
  // when both stay within `bound`, and gives back the hold (null: none);
  // false, with nothing counted, otherwise.
  bool Charge(const std::string& address, const std::string& tenant, uint64_t bytes, uint64_t bound,
              Hold* hold);
  // Takes back a charge whose file was not stored after all.
  void Refund(const std::string& address, const std::string& tenant, uint64_t bytes);

  static int64_t LocalDay();

 private:
  void RollLocked();
  void GiveBackLocked(Hold& hold);

  const DayClock day_clock_;
  std::mutex mu_;
  int64_t day_ = 0;
  std::unordered_map<std::string, uint64_t> by_address_;  // stored today
  std::unordered_map<std::string, uint64_t> by_tenant_;   // stored today
  std::unordered_map<std::string, uint64_t> set_aside_;   // by address, in flight
};

// The uploads of this process.
DailyQuota& Quota();

}  // namespace web
