/*
 * Checks the config reader and the typed settings built from it. LoadFile parses a file into keys
 * that String and Int then read whatever their case, each with a default for a missing key.
 * ReadSettings turns the keys last loaded into a Settings value, and ScopedSettings changes what
 * GetSettings returns until its scope ends. The tests that load a file write it under the system
 * temp directory and remove it afterwards.
 */
#include "utils/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "utils/settings.h"

namespace {

namespace fs = std::filesystem;

// app.conf sets secret_key to old and then includes app.local.conf, whose SECRET_KEY = new is
// expected to win even though its case differs. The include of missing.conf names no file, and
// loading is expected to go on without throwing.
TEST(Config, KeysIgnoreCaseAndIncludesOverride) {
  fs::path dir = fs::temp_directory_path() / "velinor_config_test";
  fs::create_directories(dir);
  std::ofstream(dir / "app.conf") << "HTTPPort = 9090\nrunmode = \"dev\"\nsecret_key = old\n"
                                     "include app.local.conf\ninclude missing.conf\n";
  std::ofstream(dir / "app.local.conf") << "SECRET_KEY = new\n";
  utils::config::LoadFile((dir / "app.conf").string());
  // The default 8080 is ignored because the key exists under another case, and runmode's quoted
  // value is expected to come back without its quotes.
  EXPECT_EQ(utils::config::Int("httpport", 8080), 9090);
  EXPECT_EQ(utils::config::String("RunMode"), "dev");
  EXPECT_EQ(utils::config::String("secret_key"), "new");
  EXPECT_EQ(utils::config::String("absent"), "");
  EXPECT_EQ(utils::config::Int("absent", 32), 32);
  fs::remove_all(dir);
}

// An unclosed section header is expected to fail the whole load with std::runtime_error rather
// than be skipped.
TEST(Config, UnparsableFileThrows) {
  fs::path p = fs::temp_directory_path() / "velinor_bad.conf";
  std::ofstream(p) << "[broken\n";
  EXPECT_THROW(utils::config::LoadFile(p.string()), std::runtime_error);
  fs::remove(p);
}

// Keys match fields whatever their case (WORKERS, HTTPPort). db_port and request_queue_limit are
// never written, so they keep the defaults that a value-initialized Settings holds.
TEST(Settings, TypedFromTheFileWithDefaultsForAbsentKeys) {
  fs::path p = fs::temp_directory_path() / "velinor_settings_test.conf";
  std::ofstream(p) << "HTTPPort = 9090\nWORKERS = 4\nws_max_frame =\ndb_host =\n"
                      "trusted_proxies = 10.0.0.1\noutbound_wait_ms = 250\n";
  utils::config::LoadFile(p.string());
  const utils::Settings s = utils::ReadSettings();
  fs::remove(p);
  EXPECT_EQ(s.http_port, 9090);
  EXPECT_EQ(s.workers, 4);
  EXPECT_EQ(s.outbound_wait_ms, 250);
  EXPECT_EQ(s.trusted_proxies, "10.0.0.1");
  EXPECT_EQ(s.ws_max_frame, 65536);  // a number written empty keeps its default
  EXPECT_EQ(s.db_host, "");          // a text written empty is empty
  EXPECT_EQ(s.db_port, 3306);
  EXPECT_EQ(s.request_queue_limit, utils::Settings{}.request_queue_limit);
}

TEST(Settings, ScopedEditIsUndone) {
  const int64_t before = utils::GetSettings().ws_queue_limit;
  const utils::Settings* outer;
  {
    // The edit applies only while this object lives, and the earlier values return when it is
    // destroyed.
    utils::ScopedSettings edit([](utils::Settings& s) { s.ws_queue_limit = 3; });
    outer = &utils::GetSettings();
    EXPECT_EQ(utils::GetSettings().ws_queue_limit, 3);
  }
  EXPECT_EQ(utils::GetSettings().ws_queue_limit, before);
  EXPECT_EQ(outer->ws_queue_limit, 3);  // a reference taken earlier stays readable
}

}  // namespace
