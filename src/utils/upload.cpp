/*
 * Decides which uploaded file names are taken, builds a tenant's per-day folder path, and writes
 * new files without overwriting existing ones. Extension feeds both Allowed and IsImage. Each
 * compares the lower-cased text after the dot against fixed lists: one of images, and one of
 * audio, video, documents and archives.
 */
#include "utils/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "utils/common.h"

namespace utils::upload {
namespace {

// Only kinds that no browser runs as a page or a script: no HTML, SVG, XML
// or scripts, so a stored file cannot act with the back office's origin.
constexpr std::array<std::string_view, 6> kImages{"jpg", "jpeg", "png", "gif", "webp", "bmp"};
constexpr std::array<std::string_view, 20> kOthers{
    "mp3", "wav", "amr", "m4a", "mp4",  "webm",                         // audio, video
    "pdf", "txt", "csv", "doc", "docx", "xls",  "xlsx", "ppt", "pptx",  // documents
    "zip", "rar", "7z",  "gz",  "tar"};                                 // archives

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Extension(std::string_view filename) {
  const size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  const size_t slash = filename.rfind('/');
  // A dot before the last slash belongs to a folder name, so "a.b/c" has no extension while
  // "c.PNG" gives ".PNG".
  if (slash != std::string_view::npos && slash > dot) return "";
  return std::string(filename.substr(dot));
}

bool Allowed(std::string_view extension) {
  if (extension.empty()) return true;
  // Drops the leading dot. An extension that is only "." leaves an empty word, which no list
  // holds, so it is refused.
  const std::string word = Lower(extension.substr(1));
  return In(kImages, word) || In(kOthers, word);
}

bool IsImage(std::string_view filename) {
  const std::string ext = Extension(filename);
  return !ext.empty() && In(kImages, Lower(std::string_view(ext).substr(1)));
}

std::string DayFolder(std::string_view business_id, int year, int month, int day) {
  std::string out;
  // Only an id made wholly of digits becomes a path part. For example, ("12", 2021, 5, 7) gives
  // "12/2021-5/7"; month and day are not zero-padded.
  if (!Empty(std::string(business_id)) && IsDigits(business_id))
    out = std::string(business_id) + "/";
  return out + std::to_string(year) + "-" + std::to_string(month) + "/" + std::to_string(day);
}

Error WriteNew(const std::string& path, std::string_view data) {
  // O_EXCL turns an existing path into an error, so nothing is overwritten. That existing file is
  // never removed, because the unlink below runs only after this open succeeded.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  Error err;
  for (size_t done = 0; done < data.size() && !err;) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried. A write of 0 bytes is reported as EIO, so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = std::string(std::strerror(n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = std::string(std::strerror(errno));
  // Any failure, a failed close included, removes the partial file.
  if (err) ::unlink(path.c_str());
  return err;
}

}  // namespace utils::upload
