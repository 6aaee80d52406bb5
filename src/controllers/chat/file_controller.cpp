#include "controllers/chat/file_controller.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>

#include "utils/common.h"
#include "utils/encrypt.h"
#include "utils/settings.h"
#include "web/upload.h"

namespace controllers::chat {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTooLarge = "文件过大";
constexpr const char* kQuotaSpent = "今日上传已达上限，请明天再试";
constexpr size_t kFormRoom = 64 * 1024;

// Start-up puts the folder it found in force; before that, today's place.
std::string UploadRoot() {
  const std::string& dir = utils::GetSettings().upload_dir;
  return dir.empty() ? "static/" + std::string(web::kFolder) : dir;
}

size_t BodyLimit() {
  return static_cast<size_t>(std::max<int64_t>(0, utils::GetSettings().upload_max_bytes)) +
         kFormRoom;
}

// The bytes a client address, and a tenant, may store a day (0: no bound).
uint64_t DailyBound() {
  const int64_t mb = std::max<int64_t>(0, utils::GetSettings().upload_quota_mb_per_day);
  return static_cast<uint64_t>(mb) * 1024 * 1024;
}

// Files on their way in are written beside where they will be stored, so
// that storing one is a link on the same file system, not a copy.
std::string SpoolDir() {
  const std::string root = UploadRoot();
  std::error_code ec;
  fs::create_directories(root, ec);
  return root;
}

std::shared_ptr<void> Reserve(const std::string& client_ip, uint64_t bytes) {
  return web::Quota().Reserve(client_ip, bytes, DailyBound());
}

int SecondsToMidnight() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return 86400 - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

// Today's folder of the tenant, below the uploads folder.
std::string TodaysFolder(const std::string& business_id) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return web::DayFolder(business_id, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace

web::BodyRule FileController::Body() {
  return web::BodyRule{&BodyLimit, &SpoolDir, &Reserve};
}

void FileController::QuotaSpent() {
  WriteEnvelope(400, kQuotaSpent, nullptr);
  ctx_.res.result(web::http::status::too_many_requests);
  ctx_.res.set(web::http::field::retry_after, std::to_string(SecondsToMidnight()));
  throw web::Halt{};
}

void FileController::Upload() {
  // 1. A body that was not read holds no file to look at.
  if (ctx_.body_too_large) Outjson(400, kTooLarge);
  if (ctx_.body_refused) QuotaSpent();
  if (!ctx_.body_error.empty()) Outjson(400, ctx_.body_error);
  std::string field = GetString("filename");
  if (field.empty()) field = "file";

  // 2. The file, and whether it may be stored at all.
  auto it = ctx_.files.find(field);
  // A file input left empty still sends its part, with no name and no bytes.
  if (it == ctx_.files.end() || it->second.empty() ||
      (it->second.front().filename.empty() && it->second.front().size == 0))
    Outjson(400, "上传文件不存在");
  const web::UploadedFile& file = it->second.front();
  const std::string extension = web::Extension(file.filename);
  if (!web::Allowed(extension)) Outjson(400, "不支持的文件类型");
  if (file.size >
      static_cast<uint64_t>(std::max<int64_t>(0, utils::GetSettings().upload_max_bytes)))
    Outjson(400, kTooLarge);

  // 3. The tenant's folder of the day; the tenant id only ever adds digits to the path.
  const std::string business_id = GetString("business_id");
  const std::string folder = TodaysFolder(business_id);
  std::error_code ec;
  const fs::path dir = fs::path(UploadRoot()) / folder;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) Outjson(400, "目录权限不够");

  // 4. What the client address and the tenant stored today leaves room for it.
  const std::string tenant = web::TenantFolder(business_id);
  auto* hold = static_cast<web::DailyQuota::Hold*>(ctx_.body_ticket.get());
  if (!web::Quota().Charge(ctx_.client_ip, tenant, file.size, DailyBound(), hold)) QuotaSpent();

  // 5. A fresh name nobody can guess, the client's extension kept as sent.
  const std::string stored = utils::RandomHex(16) + extension;
  const std::string path = (dir / stored).string();
  auto err = file.spooled ? file.spooled->Publish(path) : web::WriteNew(path, file.data);
  if (err) {
    web::Quota().Refund(ctx_.client_ip, tenant, file.size);
    SPDLOG_ERROR("upload to {}: {}", dir.string(), *err);
    Outjson(400, *err);
  }

  // 6. Where it can be fetched.
  Outjson(200, "上传成功",
          boost::json::object{{"url", std::string(web::kUrlRoot) + folder + "/" + stored},
                              {"name", utils::HtmlUnescape(file.filename)},
                              {"size", file.size},
                              {"fields", GetString("fields")}});
}

}  // namespace controllers::chat
