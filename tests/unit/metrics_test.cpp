// The Prometheus text the process reports, and the address lists that guard it.
#include "utils/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/address_list.h"

namespace {

using utils::metrics::Exposition;
using utils::metrics::Histogram;

// Family writes HELP before TYPE, labels keep the order they were given, and in a label value each
// quote, backslash and newline becomes a backslash escape; a Sample given no labels writes just
// its name and value.
TEST(MetricsText, FamiliesSamplesAndEscapedLabels) {
  Exposition out;
  out.Family("velinor_http_requests_total", "counter", "HTTP requests answered.");
  out.Sample("velinor_http_requests_total", {{"route", "/a\"b\\c\nd"}, {"status", "200"}}, 3);
  out.Sample("velinor_up", 1);
  EXPECT_EQ(out.Text(),
            "# HELP velinor_http_requests_total HTTP requests answered.\n"
            "# TYPE velinor_http_requests_total counter\n"
            "velinor_http_requests_total{route=\"/a\\\"b\\\\c\\nd\",status=\"200\"} 3\n"
            "velinor_up 1\n");
}

TEST(MetricsText, Values) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers print without a decimal point, 1e20 prints in exponent form, and positive
  // infinity (1.0 / 0.0) prints as "+Inf".
  const std::vector<Case> cases = {{0, "0"},       {42, "42"},      {-7, "-7"},
                                   {0.25, "0.25"}, {1e20, "1e+20"}, {1.0 / 0.0, "+Inf"}};
  for (const auto& c : cases) EXPECT_EQ(utils::metrics::FormatValue(c.value), c.text) << c.value;
}

TEST(MetricsHistogram, BucketsAreCumulativeWithInfLast) {
  Histogram h({0.1, 1});
  // Traced: 0.05 and 0.1 count under 0.1, so a bucket's bound is inclusive; 0.5 brings the count
  // under 1 to 3; 3.0 counts only under +Inf. The sum is 0.05 + 0.1 + 0.5 + 3.0 = 3.65.
  for (double v : {0.05, 0.1, 0.5, 3.0}) h.Observe(v);
  Exposition out;
  // le comes after the given labels, while _sum and _count carry only the given labels.
  h.Write(out, "t", {{"route", "/x"}});
  EXPECT_EQ(out.Text(),
            "t_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "t_bucket{route=\"/x\",le=\"1\"} 3\n"
            "t_bucket{route=\"/x\",le=\"+Inf\"} 4\n"
            "t_sum{route=\"/x\"} 3.65\n"
            "t_count{route=\"/x\"} 4\n");
}

TEST(AddressList, AddressesAndNetworks) {
  std::vector<std::string> bad;
  const auto list =
      web::AddressList::Parse("127.0.0.1, ::1,10.0.0.0/8 fd00::/8,nonsense,300.1.1.1", &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"nonsense", "300.1.1.1"}));
  struct Case {
    const char* address;
    bool in;
  };
  // IPv4-mapped IPv6 addresses match the IPv4 entries, while a network string or a host name
  // passed to Contains never matches.
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"::1", true},
      {"10.200.3.4", true},
      {"11.0.0.1", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:127.0.0.1", true},
      {"fd12:3456::1", true},
      {"fe80::1", false},
      {"", false},
      {"10.0.0.0/8", false},
      {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Contains(c.address), c.in) << c.address;
  // Empty input gives an empty list that matches nothing, and the bad list may be left out.
  EXPECT_TRUE(web::AddressList::Parse("").Empty());
  EXPECT_FALSE(web::AddressList::Parse("").Contains("127.0.0.1"));
}

}  // namespace
