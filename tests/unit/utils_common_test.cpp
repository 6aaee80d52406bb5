/*
 * Checks the loose value helpers on Value, List and Map, where the kind of a Value (absent,
 * boolean, integer, double, text, list or map) picks the rule, along with text helpers for
 * escaping, trimming, email search and GBK decoding, random numbers, base conversion and picking
 * form fields. Each table pairs an input with what the helper must return.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "utils/common.h"

namespace {

using utils::List;
using utils::Map;
using utils::Value;

struct EmptyCase {
  const char* name;
  Value v;
  bool empty;
};

// Text is empty only as "" or exactly "0"; "00", " 0" and "0.0" are not, nor is a list holding one
// absent value.
TEST(Empty, ByKind) {
  const EmptyCase cases[] = {
      {"absent", Value(), true},
      {"false", Value(false), true},
      {"true", Value(true), false},
      {"int 0", Value(0), true},
      {"int -1", Value(-1), false},
      {"double 0", Value(0.0), true},
      {"double 0.1", Value(0.1), false},
      {"empty text", Value(""), true},
      {"text 0", Value("0"), true},
      {"text 00", Value("00"), false},
      {"text space", Value(" "), false},
      {"text space 0", Value(" 0"), false},
      {"text 0.0", Value("0.0"), false},
      {"empty list", Value(List{}), true},
      {"list with absent", Value(List{Value()}), false},
      {"empty map", Value(Map{}), true},
      {"map", Value(Map{{"a", Value()}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::Empty(c.v), c.empty) << c.name;
}

TEST(GetInt, ByKindAndText) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // Text must wholly be an optionally signed run of digits, leading zeros allowed, or it reads as
  // 0; doubles are truncated toward zero, and a number past the int64 range clamps to max or min
  // unless junk follows it.
  const std::pair<Value, int64_t> cases[] = {
      {Value(), 0},
      {Value(3.9), 3},
      {Value(-3.9), -3},
      {Value(int64_t{1} << 40), int64_t{1} << 40},
      {Value("-7"), -7},
      {Value("+7"), 7},
      {Value("007"), 7},
      {Value("12abc"), 0},
      {Value(""), 0},
      {Value(" 5"), 0},
      {Value("5 "), 0},
      {Value("1.5"), 0},
      {Value("-"), 0},
      {Value("9223372036854775807"), max},
      {Value("9223372036854775808"), max},
      {Value("99999999999999999999"), max},
      {Value("-9223372036854775808"), min},
      {Value("-99999999999999999999"), min},
      {Value("99999999999999999999x"), 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(utils::GetInt(v), want) << utils::GetString(v);
}

TEST(GetString, ByKind) {
  // Doubles print in scientific form with a capital E, at least two exponent digits and no
  // trailing mantissa zeros, so 12.0 gives 1.2E+01 and 100.0 gives 1E+02.
  const std::pair<Value, const char*> cases[] = {
      {Value(), ""},
      {Value("x y"), "x y"},
      {Value(7), "7"},
      {Value(-42), "-42"},
      {Value(12.0), "1.2E+01"},
      {Value(0.5), "5E-01"},
      {Value(100.0), "1E+02"},
      {Value(0.0), "0E+00"},
      {Value(0.1), "1E-01"},
      {Value(1.0 / 3), "3.333333333333333E-01"},
      {Value(1e100), "1E+100"},
      {Value(-2.5e-7), "-2.5E-07"},
      {Value(1.5f), "1.5E+00"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(utils::GetString(v), want);
}

struct EqualCase {
  Value a, b;
  bool equal;
};

TEST(Equal, LooseByKinds) {
  // The left side picks the rule: a double compares the other side as a double, so 5.5 differs
  // from 5, while an integer or text on the left reads text through GetInt and truncates a double,
  // so 5 equals 5.9 and "5.0" reads as 0.
  const EqualCase cases[] = {
      // text against integer, both orders
      {Value("5"), Value(5), true},
      {Value(5), Value("5"), true},
      {Value("5.0"), Value(5), false},
      {Value(5), Value("5.0"), false},
      {Value(5), Value("05"), true},
      {Value(0), Value("abc"), true},  // a text that is no number reads as 0
      // floating point against text and numbers
      {Value(5.0), Value("5.0"), true},
      {Value(5.0), Value("5"), true},
      {Value(0.0), Value("x"), true},
      {Value(5.5), Value("5.5"), true},
      {Value(5.0), Value("+5"), true},
      {Value(5.0), Value(5), true},
      {Value(5.5), Value(5), false},
      {Value(5), Value(5.9), true},  // the double is truncated
      {Value(5), Value(5.0), true},
      {Value("5"), Value(5.9), true},
      {Value("5.9"), Value(5.9), false},
      {Value("-5"), Value(-5.9), true},
      // same kinds
      {Value("a"), Value("a"), true},
      {Value("a"), Value("A"), false},
      {Value(true), Value(true), true},
      {Value(true), Value(1), false},
      {Value(), Value(), true},
      {Value(), Value(""), false},
      {Value(""), Value(), false},
      {Value(0), Value(), false},
      {Value(List{Value(1)}), Value(List{Value(1)}), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils::Equal(c.a, c.b), c.equal)
        << utils::GetString(c.a) << " vs " << utils::GetString(c.b);
}

// The needle's kind picks a strict comparison, so integer 2 finds neither text "2" nor double 2.0;
// absent and boolean needles are never found, and the haystack may be a typed vector or a List.
TEST(InArray, NeedleKindPicksComparison) {
  const Value ints(std::vector<int64_t>{1, 2, 3});
  const Value texts(std::vector<std::string>{"a", "2"});
  const Value doubles(List{Value(1.5), Value(2.0)});
  EXPECT_TRUE(utils::InArray(Value(2), ints));
  EXPECT_FALSE(utils::InArray(Value(4), ints));
  EXPECT_TRUE(utils::InArray(Value("2"), texts));
  EXPECT_FALSE(utils::InArray(Value("A"), texts));
  EXPECT_FALSE(utils::InArray(Value(2), texts));  // no loose matching across kinds
  EXPECT_TRUE(utils::InArray(Value(1.5), doubles));
  EXPECT_FALSE(utils::InArray(Value(2), doubles));
  EXPECT_FALSE(utils::InArray(Value(), List{Value()}));
  EXPECT_FALSE(utils::InArray(Value(true), List{Value(true)}));
  EXPECT_FALSE(utils::InArray(Value(1), Value(List{})));
}

// Existing entities are escaped again, so &amp; becomes &amp;amp;.
TEST(HtmlEscape, MarkupAndQuotesOnly) {
  EXPECT_EQ(utils::HtmlEscape("<b onclick='x'>\"A&B\"</b>"),
            "&lt;b onclick=&#39;x&#39;&gt;&quot;A&amp;B&quot;&lt;/b&gt;");
  EXPECT_EQ(utils::HtmlEscape("标题：&amp;"), "标题：&amp;amp;");
}

TEST(Trim, SpaceAndMask) {
  EXPECT_EQ(utils::Trim(" \t\r\n a b \n"), "a b");
  // The default set includes the ideographic space U+3000 and the no-break space U+00A0.
  EXPECT_EQ(utils::Trim("\u3000全角\u00a0"), "全角");
  EXPECT_EQ(utils::Trim("   "), "");
  EXPECT_EQ(utils::Trim("xxaxbxx", "x"), "axb");
  EXPECT_EQ(utils::Trim(",a,b,", ",;"), "a,b");
  // The mask is a set of characters, not of bytes: 中 and 文 share their lead byte,
  // which must not be cut from 文.
  EXPECT_EQ(utils::Trim("中文中", "中"), "文");
  // An empty mask trims nothing.
  EXPECT_EQ(utils::Trim("abc", ""), "abc");
}

// The pattern may match anywhere, so an address inside a sentence is found.
TEST(IsEmail, UnanchoredMatch) {
  const std::pair<const char*, bool> cases[] = {
      {"a@b.cn", true},
      {"contact me at first.last+tag@mail.example.com today", true},
      {"x_y-z@sub-domain.co.uk", true},
      {"a@localhost", false},  // no dot after the at sign
      {"@b.cn", false},
      {"a@.cn", false},
      {"plain text", false},
      {"", false},
      {"名字@例子.中国", false},  // \w is ASCII only
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::IsEmail(in), want) << in;
}

TEST(GbkToUtf8, DecodesAndDropsBadBytes) {
  EXPECT_EQ(utils::GbkToUtf8("\xc4\xe3\xba\xc3"), "你好");
  EXPECT_EQ(utils::GbkToUtf8("ip:\xb1\xb1\xbe\xa9"), "ip:北京");
  EXPECT_EQ(utils::GbkToUtf8(""), "");
  // 0xFF starts no GBK character; a lead byte at the end has no trail byte.
  EXPECT_EQ(utils::GbkToUtf8("a\xff"
                             "b\xc4"),
            "ab");
  std::string big, want;
  for (int i = 0; i < 5000; ++i) {
    big += "\xc4\xe3";
    want += "你";
  }
  // Here 10000 GBK bytes become 15000 UTF-8 bytes.
  EXPECT_EQ(utils::GbkToUtf8(big), want);  // longer than one conversion buffer
}

// Both ends are inclusive and err stays empty on success; min above max or max above 2147483647
// sets err.
TEST(Rand, BoundsAndErrors) {
  utils::Error err;
  EXPECT_EQ(utils::Rand(5, 5, &err), 5);
  EXPECT_FALSE(err);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t r = utils::Rand(-2, 2, &err);
    ASSERT_FALSE(err);
    ASSERT_GE(r, -2);
    ASSERT_LE(r, 2);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 5u);  // both ends are reachable

  utils::Rand(6, 5, &err);
  EXPECT_EQ(err, "min: min cannot be greater than max");
  utils::Rand(0, 2147483648, &err);
  EXPECT_EQ(err, "max: max can not be greater than 2147483647");
  // The top of the allowed range is still accepted.
  EXPECT_LE(utils::Rand(2147483646, 2147483647, &err), 2147483647);
  EXPECT_FALSE(err);
}

// Output digits are lowercase and input is read in either case, a minus carries over, and the
// whole int64 range converts, its minimum included; a digit outside the base, empty text or a lone
// sign give an empty result and set err.
TEST(BaseConvert, ConvertsAndReportsParseErrors) {
  struct Case {
    const char* in;
    int from, to;
    const char* want;
  };
  const Case cases[] = {
      {"35", 10, 36, "z"},
      {"255", 10, 16, "ff"},
      {"FF", 16, 10, "255"},
      {"-255", 10, 2, "-11111111"},
      {"0", 10, 36, "0"},
      {"zz", 36, 10, "1295"},
      {"9223372036854775807", 10, 16, "7fffffffffffffff"},
      {"-9223372036854775808", 10, 16, "-8000000000000000"},
  };
  for (const auto& c : cases) {
    utils::Error err;
    EXPECT_EQ(utils::BaseConvert(c.in, c.from, c.to, &err), c.want) << c.in;
    EXPECT_FALSE(err) << c.in;
  }
  for (const char* bad : {"12x", "", "-", "2"}) {
    utils::Error err;
    EXPECT_EQ(utils::BaseConvert(bad, 2, 10, &err), "") << bad;
    EXPECT_TRUE(err) << bad;
  }
  utils::Error err;
  EXPECT_EQ(utils::BaseConvert("9223372036854775808", 10, 16, &err), "");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("out of range"), std::string::npos);
}

// Keys absent from the form are not added, while a present key with an empty value is kept.
TEST(Pick, KeepsOnlyTheNamedKeysThatArePresent) {
  const utils::Row form{{"nickname", "n"}, {"status", "0"}, {"password", ""}};
  const std::string_view keys[] = {"nickname", "password", "email"};
  EXPECT_EQ(utils::Pick(form, keys), (utils::Row{{"nickname", "n"}, {"password", ""}}));
  EXPECT_TRUE(utils::Pick(form, {}).empty());
}

}  // namespace
