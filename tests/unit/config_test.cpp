#include "utils/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(Config, KeysIgnoreCaseAndIncludesOverride) {
  fs::path dir = fs::temp_directory_path() / "velinor_config_test";
  fs::create_directories(dir);
  std::ofstream(dir / "app.conf") << "HTTPPort = 9090\nrunmode = \"dev\"\nsecret_key = old\n"
                                     "include app.local.conf\ninclude missing.conf\n";
  std::ofstream(dir / "app.local.conf") << "SECRET_KEY = new\n";
  utils::config::LoadFile((dir / "app.conf").string());
  EXPECT_EQ(utils::config::Int("httpport", 8080), 9090);
  EXPECT_EQ(utils::config::String("RunMode"), "dev");
  EXPECT_EQ(utils::config::String("secret_key"), "new");
  EXPECT_EQ(utils::config::String("absent"), "");
  EXPECT_EQ(utils::config::Int("absent", 32), 32);
  fs::remove_all(dir);
}

TEST(Config, UnparsableFileThrows) {
  fs::path p = fs::temp_directory_path() / "velinor_bad.conf";
  std::ofstream(p) << "[broken\n";
  EXPECT_THROW(utils::config::LoadFile(p.string()), std::runtime_error);
  fs::remove(p);
}

}  // namespace
