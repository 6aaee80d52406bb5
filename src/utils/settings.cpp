/*
 * Holds the process's one set of settings behind an atomic pointer. ReadSettings builds a Settings
 * from the INI keys over the struct's defaults, UseSettings puts it in force, and GetSettings
 * hands out a reference without taking a lock. Each Settings put in force is moved into a kept
 * list that is never emptied, so every reference handed out stays valid after a later swap.
 * EditSettings and ScopedSettings both copy what is in force, edit the copy and store it;
 * ScopedSettings also remembers the previous pointer and puts it back when it ends.
 */
#include "utils/settings.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "utils/config.h"

namespace utils {
namespace {

// A default-constructed Settings made on first use (C++11 static initialisation is thread-safe).
// GetSettings returns it while nothing has been put in force.
const Settings& Defaults() {
  static const Settings defaults;
  return defaults;
}

// Null until the first UseSettings. After that it always points into Keep's list, so what it
// points to never goes away.
std::atomic<const Settings*> current{nullptr};

// Every Settings ever put in force stays alive, so a reader that is still
// holding a reference while a test swaps the settings never dangles. Only
// start-up and tests add to it.
const Settings* Keep(Settings s) {
  static std::mutex mu;
  static std::deque<std::unique_ptr<const Settings>> kept;
  // The lock guards only the list. Readers never take it; they go through current.
  std::lock_guard lock(mu);
  kept.push_back(std::make_unique<const Settings>(std::move(s)));
  return kept.back().get();
}

// A text key written empty is the empty text; a number key written empty
// keeps its default.
void Text(std::string& field, const char* key) {
  field = config::String(key, field);
}

void Number(int64_t& field, const char* key) {
  field = config::Int(key, field);
}

}  // namespace

// Each field starts at its default and is passed as the fallback, so a key missing from the INI
// leaves the default in place. For example, with no HTTPPort key, http_port stays 8080.
Settings ReadSettings() {
  Settings s;
  Text(s.http_addr, "HTTPAddr");
  Number(s.http_port, "HTTPPort");
  Text(s.runmode, "runmode");
  Text(s.logfile, "logfile");
  Text(s.trusted_proxies, "trusted_proxies");
  Number(s.shutdown_grace_s, "shutdown_grace_s");

  Text(s.managerurl, "managerurl");
  Text(s.mobileurl, "mobileurl");
  Text(s.urlmode, "urlmode");
  Text(s.mailuser, "mailuser");
  Text(s.roboturl, "roboturl");

  Text(s.db_host, "db_host");
  Number(s.db_port, "db_port");
  Text(s.db_user, "db_user");
  Text(s.db_password, "db_password");
  Text(s.db_name, "db_name");
  Text(s.db_socket, "db_socket");
  Number(s.db_pool, "db_pool");
  Number(s.db_wait_ms, "db_wait_ms");
  Number(s.db_timeout_s, "db_timeout_s");

  Text(s.smtp_host, "smtp_host");
  Number(s.smtp_port, "smtp_port");
  Text(s.smtp_user, "smtp_user");
  Text(s.smtp_password, "smtp_password");
  Text(s.smtp_cafile, "smtp_cafile");

  Text(s.download_url, "download_url");
  Text(s.ipservice1_url, "ipservice1_url");
  Text(s.ipservice1_key, "ipservice1_key");
  Text(s.ipservice2_url, "ipservice2_url");
  Text(s.ipservice3_url, "ipservice3_url");
  Text(s.chatbot_url, "chatbot_url");
  Number(s.chatbot_timeout_s, "chatbot_timeout_s");

  Text(s.aes_key, "aes_key");
  Text(s.aes_text, "aes_text");
  Text(s.secret_key, "secret_key");

  Number(s.workers, "workers");
  Number(s.request_queue_limit, "request_queue_limit");
  Number(s.sidework_threads, "sidework_threads");
  Number(s.sidework_queue, "sidework_queue");
  Number(s.sidework_wait_ms, "sidework_wait_ms");
  Number(s.outbound_threads, "outbound_threads");
  Number(s.outbound_queue, "outbound_queue");
  Number(s.outbound_wait_ms, "outbound_wait_ms");

  Number(s.row_cache_seconds, "row_cache_seconds");
  Number(s.robot_index_tenants, "robot_index_tenants");
  Number(s.robot_index_seconds, "robot_index_seconds");
  Number(s.robot_index_entries, "robot_index_entries");

  Number(s.ws_queue_limit, "ws_queue_limit");
  Number(s.ws_queue_bytes, "ws_queue_bytes");
  Number(s.ws_max_frame, "ws_max_frame");
  Number(s.ws_frames_per_second, "ws_frames_per_second");
  Number(s.ws_frames_burst, "ws_frames_burst");
  Number(s.ws_max_per_ip, "ws_max_per_ip");
  Number(s.ws_idle_timeout_s, "ws_idle_timeout_s");
  Number(s.max_message_bytes, "max_message_bytes");
  Number(s.upload_max_bytes, "upload_max_bytes");

  Number(s.login_fail_limit, "login_fail_limit");
  Number(s.login_fail_window_s, "login_fail_window_s");
  Number(s.mail_code_interval_s, "mail_code_interval_s");
  Number(s.mail_codes_per_ip_hour, "mail_codes_per_ip_hour");
  Number(s.mail_code_max_wrong, "mail_code_max_wrong");

  Number(s.password_hash_concurrency, "password_hash_concurrency");
  Number(s.password_hash_wait_ms, "password_hash_wait_ms");

  Number(s.offline_mails_per_tenant_hour, "offline_mails_per_tenant_hour");
  Number(s.offline_mails_per_visitor_hour, "offline_mails_per_visitor_hour");
  Number(s.form_max_bytes, "form_max_bytes");
  Number(s.upload_quota_mb_per_day, "upload_quota_mb_per_day");
  Number(s.http_max_per_ip, "http_max_per_ip");
  Number(s.header_timeout_s, "header_timeout_s");
  Text(s.agent_origins, "agent_origins");
  Number(s.token_ttl_h, "token_ttl_h");
  Number(s.signups_per_ip_hour, "signups_per_ip_hour");
  Number(s.login_fail_ip_limit, "login_fail_ip_limit");
  Text(s.metrics_allow, "metrics_allow");
  Text(s.static_dir, "static_dir");
  Text(s.data_dir, "data_dir");
  Text(s.upload_dir, "upload_dir");
  Number(s.message_batch_ms, "message_batch_ms");
  Number(s.message_batch_max, "message_batch_max");
  Text(s.hub_engine, "hub_engine");
  Text(s.redis_url, "redis_url");
  Number(s.redis_wait_ms, "redis_wait_ms");
  Number(s.hub_node_ttl_s, "hub_node_ttl_s");
  return s;
}

const Settings& GetSettings() {
  // Acquire pairs with the release store in UseSettings, so a reader that sees the new pointer
  // also sees the fully built Settings behind it.
  const Settings* s = current.load(std::memory_order_acquire);
  return s ? *s : Defaults();
}

void UseSettings(Settings s) {
  // The Settings is kept first and only then published, so no reader can load a pointer to
  // something not yet stored.
  current.store(Keep(std::move(s)), std::memory_order_release);
}

void EditSettings(const std::function<void(Settings&)>& edit) {
  // Copies what is in force, defaults included, so the edit starts from the current values rather
  // than from a fresh Settings.
  Settings s = GetSettings();
  edit(s);
  UseSettings(std::move(s));
}

ScopedSettings::ScopedSettings(const std::function<void(Settings&)>& edit)
    : previous_(current.load(std::memory_order_acquire)) {
  EditSettings(edit);
}

ScopedSettings::~ScopedSettings() {
  // Restores the pointer, not the values; a null previous_ returns the process to the defaults.
  // Nested scopes must end in reverse order, or an outer one would restore a pointer that an inner
  // one then overwrites.
  current.store(previous_, std::memory_order_release);
}

}  // namespace utils
