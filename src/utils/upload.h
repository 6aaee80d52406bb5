#pragma once
// Where an uploaded file goes and which files are taken: the pure rules
// behind the upload action and behind serving the stored files back.
#include <string>
#include <string_view>

#include "utils/value.h"

namespace utils::upload {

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

// The day's folder of a tenant below the uploads folder: "12/2021-5/7", or
// "2021-5/7" when business_id is empty ("", "0") or holds anything but
// decimal digits, so the client never steers the path.
std::string DayFolder(std::string_view business_id, int year, int month, int day);

// Writes data as a new file (never over an existing one, mode 0644); a failed
// write leaves no file behind.
Error WriteNew(const std::string& path, std::string_view data);

}  // namespace utils::upload
