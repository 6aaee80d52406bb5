// The IP range file, the name clean-up of the geolocation and the hour keys.
// The web services are exercised by the API tests against fake services.
#include "clients/ip/ip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/settings.h"

namespace {

namespace fs = std::filesystem;
using clients::ip::FindRange;
using clients::ip::GetIpInfo;

// Writes a range file the way operators' files look: "begin\tend\tdata" lines.
// A range is given by its first and last dotted address.
struct IpDataWriter {
  std::ostringstream out;

  static uint32_t N(const std::string& dotted) { return *clients::ip::Ipv4Number(dotted); }

  IpDataWriter& Range(const std::string& first, const std::string& last, const std::string& data) {
    out << N(first) << '\t' << N(last) << '\t' << data << '\n';
    return *this;
  }
  IpDataWriter& Line(const std::string& raw) {
    out << raw << '\n';
    return *this;
  }
  clients::ip::IpTable Parse() const {
    std::istringstream in(out.str());
    return clients::ip::ParseIpData(in);
  }
  void Save(const fs::path& path) const { std::ofstream(path, std::ios::binary) << out.str(); }
};

IpDataWriter SampleFile() {
  IpDataWriter w;
  w.Line("abc\t5\t零段\t零段")  // begin not a number: 0
      .Range("1.0.0.0", "1.0.0.255", "广东省\t深圳市\t电信")
      .Range("1.0.1.0", "1.0.1.0", "北京市\t北京市")
      .Line("nothing\tbut-two")  // too few fields
      .Line(std::to_string(IpDataWriter::N("1.0.2.9")) + "\t" +
            std::to_string(IpDataWriter::N("1.0.2.0")) + "\t倒序\t倒序")  // end below begin
      .Range("1.0.3.0", "1.0.3.255", "江苏省")                            // one part only
      .Range("255.255.255.0", "255.255.255.255", "新疆维吾尔自治区\t乌鲁木齐市")
      .Range("9.0.0.0", "9.0.0.9", "浙江省\t杭州市");  // appended out of order
  return w;
}

TEST(IpData, LookupBoundariesAndAddressForms) {
  const auto table = SampleFile().Parse();
  ASSERT_EQ(table.size(), 6u);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0.0.0.1", "零段\t零段"},
      {"0.0.0.5", "零段\t零段"},
      {"0.0.0.6", std::nullopt},
      {"0.0.0.0", std::nullopt},  // never matches, even inside a range
      {"1.0.0.0", "广东省\t深圳市\t电信"},
      {"1.0.0.255", "广东省\t深圳市\t电信"},
      {"1.0.1.0", "北京市\t北京市"},
      {"1.0.1.1", std::nullopt},  // in the gap after a one-address range
      {"0.255.255.255", std::nullopt},
      {"1.0.2.5", std::nullopt},  // the reversed line is dropped
      {"1.0.3.7", "江苏省"},
      {"9.0.0.9", "浙江省\t杭州市"},
      {"255.255.255.255", "新疆维吾尔自治区\t乌鲁木齐市"},
      {"::ffff:1.0.0.7", "广东省\t深圳市\t电信"},
      {"2001:db8::1", std::nullopt},
      {" 1.0.0.7", std::nullopt},
      {"1.0.0.7:80", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(FindRange(table, address), want) << address;
  EXPECT_EQ(FindRange({}, "1.0.0.1"), std::nullopt);
}

TEST(IpData, OverlongLineEndsTheFile) {
  IpDataWriter w;
  w.Range("1.0.0.0", "1.0.0.255", "广东省\t深圳市")
      .Line("16777472\t16777472\t" + std::string(70 * 1024, 'x'))
      .Range("2.0.0.0", "2.0.0.255", "北京\t北京");
  const auto table = w.Parse();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].data, "广东省\t深圳市");
}

class IpLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // No web service: only the file and the fallback answer.
    no_services_.emplace(
        [](utils::Settings& s) { s.ipservice1_url = s.ipservice2_url = s.ipservice3_url = ""; });
    dir_ = fs::temp_directory_path() /
           ("velinor-ip-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = (dir_ / "ip.data").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::optional<utils::ScopedSettings> no_services_;
  fs::path dir_;
  std::string file_;
};

TEST_F(IpLookup, FileAnswersOrNothingIsPlaced) {
  IpDataWriter w = SampleFile();
  w.Range("3.0.0.0", "3.0.0.255", " 香港特别行政区 \t XX ").Range("4.0.0.0", "4.0.0.255", "XX\tXX");
  w.Save(file_);
  struct Case {
    const char* address;
    const char* province;
    const char* city;
    utils::Value detail;
  };
  const Case cases[] = {
      {"1.0.0.9", "广东", "深圳", "广东省\t深圳市\t电信"},
      {"255.255.255.1", "新疆", "乌鲁木齐", "新疆维吾尔自治区\t乌鲁木齐市"},
      {"3.0.0.1", "香港", "XX", " 香港特别行政区 \t XX "},  // only a province "XX" is unknown
      {"4.0.0.1", "", "", "XX\tXX"},
      {"1.0.3.1", "", "", utils::Value()},  // a province alone is not used
      {"8.8.8.8", "", "", utils::Value()},  // nowhere: no place at all
  };
  for (const auto& c : cases) {
    auto info = GetIpInfo(c.address, file_);
    EXPECT_EQ(info.province, c.province) << c.address;
    EXPECT_EQ(info.city, c.city) << c.address;
    EXPECT_EQ(info.detail, c.detail) << c.address;
  }
  fs::remove(file_);
  EXPECT_EQ(GetIpInfo("9.0.0.1", file_).province, "");  // missing file: no ranges
}

TEST_F(IpLookup, ChangedFileIsReadAgain) {
  IpDataWriter().Range("1.0.0.0", "1.0.0.255", "广东省\t深圳市").Save(file_);
  const auto first = clients::ip::LoadIpData(file_);
  EXPECT_EQ(clients::ip::LoadIpData(file_).table, first.table);  // unchanged: parsed once
  EXPECT_EQ(GetIpInfo("1.0.0.1", file_).city, "深圳");

  // Same address, new answer: the cached result belongs to the old file.
  IpDataWriter().Range("1.0.0.0", "1.0.0.255", "浙江省\t杭州市\t新版").Save(file_);
  const auto second = clients::ip::LoadIpData(file_);
  EXPECT_NE(second.version, first.version);
  ASSERT_EQ(second.table->size(), 1u);
  EXPECT_EQ(GetIpInfo("1.0.0.1", file_).city, "杭州");
}

TEST(IpNames, FinishNames) {
  struct Case {
    const char *province, *city, *want_province, *want_city;
  };
  const Case cases[] = {
      {"广东省", "深圳市", "广东", "深圳"},
      {"新疆维吾尔自治区", "乌鲁木齐市", "新疆", "乌鲁木齐"},
      {"香港特别行政区", "香港", "香港", "香港"},
      {"宁夏回族自治区", "银川市", "宁夏", "银川"},
      {"广西壮族", "南宁", "广西", "南宁"},
      {"内蒙古自治区", "呼和浩特市", "内蒙古", "呼和浩特"},
      {"北京市", "北京市", "北京", "北京"},
      {"", "深圳市", "深圳", "深圳"},    // each side fills the other
      {"广东省", "", "广东", "广东省"},  // the city only loses "市"
      {"0", "深圳", "深圳", "深圳"},
      {"", "", "", ""},  // unknown stays unknown
      {"0", "0", "", ""},
      {"XX", "深圳", "", ""},
      {"市省", "市", "", ""},  // nothing left after the clean-up is not refilled
  };
  for (const auto& c : cases) {
    auto [p, city] = clients::ip::FinishNames(c.province, c.city);
    EXPECT_EQ(p, c.want_province) << c.province << "/" << c.city;
    EXPECT_EQ(city, c.want_city) << c.province << "/" << c.city;
  }
}

TEST(IpNames, SplitPageLocation) {
  using Names = std::optional<std::pair<std::string, std::string>>;
  const std::pair<const char*, Names> cases[] = {
      {"广西壮族自治区南宁市 电信", Names({"广西壮族", "南宁"})},
      {"北京市 联通", Names({"北京", "北京"})},
      {"广东省深圳市 电信", Names({"广东", "深圳"})},
      {"内蒙古自治区呼和浩特市", Names({"内蒙古", "呼和浩特"})},
      {"  上海市", Names({"上海", "上海"})},
      {"甲省乙省丙市", Names({"甲省乙省丙", "甲省乙省丙"})},  // not exactly two parts
      {"美国 加利福尼亚州", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(clients::ip::SplitPageLocation(text), want) << text;
}

TEST(IpHour, OneKeyPerHour) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-05 00:00:00", "00"}, {"2024-03-05 00:59:59", "00"}, {"2024-03-05 07:30:00", "07"},
      {"2024-03-05 10:00:00", "10"}, {"2024-03-05 23:59:59", "23"}, {"2024-3-5 7:3:0", "07"},
      {"2024-03-05 24:00:00", "00"}, {"2024-03-05", "00"},          {"", "00"},
  };
  for (const auto& [time, want] : cases) EXPECT_EQ(clients::ip::GetHour(time), want) << time;
}

}  // namespace
