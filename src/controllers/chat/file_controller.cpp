#include "controllers/chat/file_controller.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "utils/common.h"
#include "utils/encrypt.h"
#include "utils/settings.h"
#include "utils/upload.h"

namespace controllers::chat {
namespace {

namespace fs = std::filesystem;
namespace upload = utils::upload;

constexpr const char* kTooLarge = "文件过大";
constexpr size_t kFormRoom = 64 * 1024;

std::mutex static_dir_mutex;
std::string static_dir = "static";

std::string UploadRoot() {
  std::lock_guard lock(static_dir_mutex);
  return static_dir + "/" + std::string(upload::kFolder);
}

// Today's folder of the tenant, below the uploads folder.
std::string TodaysFolder(const std::string& business_id) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return upload::DayFolder(business_id, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace

void FileController::SetStaticDir(std::string dir) {
  std::lock_guard lock(static_dir_mutex);
  static_dir = std::move(dir);
}

size_t FileController::BodyLimit() {
  return static_cast<size_t>(std::max<int64_t>(0, utils::GetSettings().upload_max_bytes)) +
         kFormRoom;
}

void FileController::Upload() {
  // 1. A body past the bound was never read: there is no file to look at.
  if (ctx_.body_too_large) Outjson(400, kTooLarge);
  std::string field = GetString("filename");
  if (field.empty()) field = "file";

  // 2. The file, and whether it may be stored at all.
  auto it = ctx_.files.find(field);
  // A file input left empty still sends its part, with no name and no bytes.
  if (it == ctx_.files.end() || it->second.empty() ||
      (it->second.front().filename.empty() && it->second.front().data.empty()))
    Outjson(400, "上传文件不存在");
  const web::UploadedFile& file = it->second.front();
  const std::string extension = upload::Extension(file.filename);
  if (!upload::Allowed(extension)) Outjson(400, "不支持的文件类型");
  if (static_cast<int64_t>(file.data.size()) > utils::GetSettings().upload_max_bytes)
    Outjson(400, kTooLarge);

  // 3. The tenant's folder of the day; the tenant id only ever adds digits to the path.
  const std::string folder = TodaysFolder(GetString("business_id"));
  std::error_code ec;
  const fs::path dir = fs::path(UploadRoot()) / folder;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) Outjson(400, "目录权限不够");

  // 4. A fresh name nobody can guess, the client's extension kept as sent.
  const std::string stored = utils::RandomHex(16) + extension;
  if (auto err = upload::WriteNew((dir / stored).string(), file.data)) {
    SPDLOG_ERROR("upload to {}: {}", dir.string(), *err);
    Outjson(400, *err);
  }

  // 5. Where it can be fetched.
  Outjson(200, "上传成功",
          boost::json::object{{"url", std::string(upload::kUrlRoot) + folder + "/" + stored},
                              {"name", utils::HtmlUnescape(file.filename)},
                              {"size", file.data.size()},
                              {"fields", GetString("fields")}});
}

}  // namespace controllers::chat
