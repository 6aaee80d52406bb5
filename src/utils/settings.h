#pragma once
// Every setting of the server as a typed field with its default. The INI file
// (utils::config) is read once at start-up into one Settings; the hot paths
// then read plain fields: no lock, no key lookup. conf/app.conf and the README
// list the same keys with the same defaults.
#include <cstdint>
#include <functional>
#include <string>

namespace utils {

struct Settings {
  // Listener and process.
  std::string http_addr;  // HTTPAddr: all interfaces when empty
  int64_t http_port = 8080;
  std::string runmode;  // "dev": SQL printed, JSON indented
  std::string logfile;
  std::string trusted_proxies = "127.0.0.1,::1";
  int64_t shutdown_grace_s = 20;  // what a stop waits for in flight and queued work

  // Pages, links and people.
  std::string managerurl;
  std::string mobileurl;
  std::string urlmode;  // text: only "2" drops a leading /home
  std::string mailuser;
  std::string roboturl;

  // Database.
  std::string db_host = "127.0.0.1";
  int64_t db_port = 3306;
  std::string db_user = "root";
  std::string db_password;
  std::string db_name = "velinor";
  std::string db_socket;
  int64_t db_pool = 48;
  int64_t db_wait_ms = 2000;  // longest wait for a free connection
  int64_t db_timeout_s = 10;  // longest wait for the server's reply

  // Outbound mail.
  std::string smtp_host;
  int64_t smtp_port = 587;
  std::string smtp_user;
  std::string smtp_password;
  std::string smtp_cafile;

  // Outside web services.
  std::string download_url;
  std::string ipservice1_url;
  std::string ipservice1_key;
  std::string ipservice2_url;
  std::string ipservice3_url;
  std::string chatbot_url;
  int64_t chatbot_timeout_s = 30;  // a chatbot call in all, connection included

  // Secrets and checks.
  std::string aes_key;
  std::string aes_text = "123456";
  std::string secret_key;

  // Pools: request workers, side work, slow outbound calls.
  int64_t workers = 32;
  int64_t request_queue_limit = 2000;
  int64_t sidework_threads = 16;
  int64_t sidework_queue = 10000;
  int64_t sidework_wait_ms = 5000;
  int64_t outbound_threads = 8;
  int64_t outbound_queue = 1000;
  int64_t outbound_wait_ms = 3000;

  // Caches.
  int64_t row_cache_seconds = 30;
  int64_t robot_index_tenants = 1000;   // tenants whose robot title index is kept
  int64_t robot_index_seconds = 600;    // longest life of one such index
  int64_t robot_index_entries = 10000;  // a tenant's newest entries indexed at most

  // WebSocket and chat limits.
  int64_t ws_queue_limit = 1000;
  int64_t ws_queue_bytes = 4 * 1024 * 1024;
  int64_t ws_max_frame = 65536;
  int64_t ws_frames_per_second = 20;
  int64_t ws_frames_burst = 50;
  int64_t ws_max_per_ip = 500;
  int64_t ws_idle_timeout_s = 60;  // nothing read for this long: the peer is gone
  int64_t max_message_bytes = 65536;
  int64_t upload_max_bytes = 20 * 1024 * 1024;

  // Guessing limits.
  int64_t login_fail_limit = 10;
  int64_t login_fail_window_s = 900;
  int64_t mail_code_interval_s = 60;
  int64_t mail_codes_per_ip_hour = 20;
  int64_t mail_code_max_wrong = 5;

  // Password hashing (Argon2id, 64 MiB each): how many run at once (0: one per
  // core) and how long a request waits its turn before it is answered busy.
  int64_t password_hash_concurrency = 0;
  int64_t password_hash_wait_ms = 2000;

  // Offline-message mails within an hour, per tenant and per visitor; past
  // either the message is still stored, but not mailed.
  int64_t offline_mails_per_tenant_hour = 200;
  int64_t offline_mails_per_visitor_hour = 10;
  // Reading requests: forms' bodies; uploads stored per client address and
  // per tenant a day (MiB, 0: no bound); connections per peer address (0: no
  // bound); seconds a request's head may take to arrive.
  int64_t form_max_bytes = 1024 * 1024;
  int64_t upload_quota_mb_per_day = 200;
  int64_t http_max_per_ip = 500;
  int64_t header_timeout_s = 10;
  // Origins (a comma list) whose pages may be agents' pages on /ws; empty: the
  // server's own origin only.
  std::string agent_origins;

  // Sessions and sign-up: an agent's token ends after this many hours without
  // use (0: never); sign-ups from one client address in an hour at most;
  // failed log-ins from one client address, whatever the names, within
  // login_fail_window_s before it is refused (login_fail_limit counts one name
  // from one address).
  int64_t token_ttl_h = 72;
  int64_t signups_per_ip_hour = 10;
  int64_t login_fail_ip_limit = 50;
  // Client addresses and networks that may read /metrics.
  std::string metrics_allow = "127.0.0.1,::1";
  // The folders of the program's files. static_dir empty: "static" under the
  // working directory when it is there, else beside the program (start-up
  // puts the folder found in force). upload_dir empty: uploadfile/ of
  // static_dir, served at /static/uploadfile/ either way.
  std::string static_dir;
  std::string data_dir = "data";
  std::string upload_dir;
  // Group commit of chat messages: how long a batch may gather (ms) and its
  // rows at most.
  int64_t message_batch_ms = 2;
  int64_t message_batch_max = 64;
  // The hub: "memory" (this process alone) or "redis" (the processes on one
  // Redis form one hub). No call waits on Redis longer than redis_wait_ms; a
  // process that stopped beating leaves the shared presence after
  // hub_node_ttl_s. redis_url may carry a password: keep it in secrets.
  std::string hub_engine = "memory";
  std::string redis_url = "redis://127.0.0.1:6379/0";
  int64_t redis_wait_ms = 200;
  int64_t hub_node_ttl_s = 10;

  bool IsDev() const { return runmode == "dev"; }
};

// The settings as the loaded INI keys give them; an absent key keeps its
// default.
Settings ReadSettings();

// The settings in force: defaults until UseSettings. Readers take no lock; a
// reference stays valid for the life of the process.
const Settings& GetSettings();
// Puts s in force (start-up, and tests that keep a setting for good).
void UseSettings(Settings s);
// Puts in force the settings in force with `edit` applied.
void EditSettings(const std::function<void(Settings&)>& edit);

// Tests: the settings in force with `edit` applied, until this object goes.
class ScopedSettings {
 public:
  explicit ScopedSettings(const std::function<void(Settings&)>& edit);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  const Settings* previous_;
};

}  // namespace utils
