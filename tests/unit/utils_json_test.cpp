/*
 * Fixes the exact bytes that JsonWrite produces from Boost.JSON values, and how ToJson and
 * FromJson move data between utils Values, rows and JSON. Keys are sorted by their bytes. Markup
 * characters and line separators are escaped. Invalid UTF-8 is replaced byte by byte. Numbers
 * switch to exponent form at the thresholds Go uses. Non-finite numbers throw
 * std::invalid_argument. Str lets test bytes, including invalid ones, reach the writer with no
 * check on the way.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "utils/json.h"

namespace {

namespace json = boost::json;
using utils::JsonWrite;
using utils::List;
using utils::Map;
using utils::Value;

// Holds the bytes exactly as given, so a malformed sequence reaches JsonWrite unchanged.
json::value Str(std::string_view s) {
  return json::string(s);
}

TEST(JsonWrite, SortsKeysByBytes) {
  json::object o;
  o["b"] = 1;
  o["é"] = 0;
  o["a"] = json::object{{"z", 1}, {"y", 2}};
  o["B"] = 3;
  o["a1"] = nullptr;
  // Sorting is by byte value. "B" (0x42) comes before "a", "a" comes before "a1" because it is a
  // prefix, and the two-byte "é" comes after "b". Nested objects are sorted the same way.
  EXPECT_EQ(JsonWrite(o), R"({"B":3,"a":{"y":2,"z":1},"a1":null,"b":1,"é":0})");
  // The envelope comes out in the order code, data, msg by sorting alone.
  EXPECT_EQ(JsonWrite(json::object{{"msg", "ok"}, {"data", nullptr}, {"code", 200}}),
            R"({"code":200,"data":null,"msg":"ok"})");
}

TEST(JsonWrite, EscapesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                   "\x7f\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"中文 😀", "\"中文 😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xbd", R"("\ufffd\ufffd")"},                      // truncated sequence, byte by byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong slash
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JsonWrite(Str(in)), want) << want;
  // Keys get the same treatment.
  EXPECT_EQ(JsonWrite(json::object{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

// Integral values print with no decimal point up to 1e20. From 1e21 up, and below 1e-6, the
// exponent form is used: the exponent has a sign and no padding. The int64 and uint64 extremes
// print exactly. NaN throws, and so does an infinity nested in an array.
TEST(JsonWrite, NumbersAsGoWritesThem) {
  const std::pair<json::value, const char*> cases[] = {
      {json::value(1.0), "1"},
      {json::value(-0.0), "-0"},
      {json::value(0.1), "0.1"},
      {json::value(1.0 / 3), "0.3333333333333333"},
      {json::value(123456789.0), "123456789"},
      {json::value(1e20), "100000000000000000000"},
      {json::value(1e21), "1e+21"},
      {json::value(1.5e300), "1.5e+300"},
      {json::value(0.000001), "0.000001"},
      {json::value(1e-7), "1e-7"},
      {json::value(-1.2345e-10), "-1.2345e-10"},
      {json::value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {json::value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json::value(true), "true"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(JsonWrite(v), want);
  EXPECT_THROW(JsonWrite(json::value(std::nan(""))), std::invalid_argument);
  EXPECT_THROW(JsonWrite(json::array{1, HUGE_VAL}), std::invalid_argument);
}

TEST(JsonWrite, IndentsTwoSpacesPerLevel) {
  json::value v = {{"code", 200},
                   {"data",
                    {{"list", json::array{1, json::object{{"a", "b"}}}},
                     {"empty", json::array{}},
                     {"none", json::object{}}}},
                   {"msg", "ok"}};
  // Each member and element goes on its own line, indented two spaces per level, with ": " after
  // each key. Empty containers stay as [] and {}, and scalars are unchanged.
  EXPECT_EQ(JsonWrite(v, true),
            "{\n"
            "  \"code\": 200,\n"
            "  \"data\": {\n"
            "    \"empty\": [],\n"
            "    \"list\": [\n"
            "      1,\n"
            "      {\n"
            "        \"a\": \"b\"\n"
            "      }\n"
            "    ],\n"
            "    \"none\": {}\n"
            "  },\n"
            "  \"msg\": \"ok\"\n"
            "}");
  EXPECT_EQ(JsonWrite(json::array{}, true), "[]");
  EXPECT_EQ(JsonWrite(Str("a<b"), true), R"("a\u003cb")");
}

TEST(ToJson, RowsAndValues) {
  // An empty Rows writes as null, not []. An empty Row writes as {}.
  EXPECT_EQ(JsonWrite(utils::ToJson(utils::Rows{})), "null");
  utils::Rows rows{{{"name", "x"}, {"id", "1"}}, {}};
  EXPECT_EQ(JsonWrite(utils::ToJson(rows)), R"([{"id":"1","name":"x"},{}])");
  EXPECT_EQ(JsonWrite(utils::ToJson(utils::Row{})), "{}");

  Value v(Map{{"n", Value()},
              {"l", Value(List{Value(1), Value(2.5), Value(true), Value("t")})},
              {"m", Value(Map{})}});
  // Map keys are sorted, an absent Value writes as null, and 1 and 2.5 keep their shortest forms.
  EXPECT_EQ(JsonWrite(utils::ToJson(v)), R"({"l":[1,2.5,true,"t"],"m":{},"n":null})");
  EXPECT_EQ(JsonWrite(utils::ToJson(Value())), "null");
}

TEST(FromJson, NumbersBecomeDoubles) {
  // Every number becomes a double, including an integer and a uint64 too large to hold exactly.
  // JSON null becomes an absent Value.
  Value v = utils::FromJson(json::parse(R"({"i":7,"u":18446744073709551615,"d":1.5,
      "n":null,"b":false,"s":"x","a":[1,"2"]})"));
  ASSERT_TRUE(v.IsMap());
  const Map& m = v.AsMap();
  EXPECT_EQ(m.at("i"), Value(7.0));
  EXPECT_TRUE(m.at("u").IsDouble());
  EXPECT_EQ(m.at("d"), Value(1.5));
  EXPECT_TRUE(m.at("n").IsAbsent());
  EXPECT_EQ(m.at("b"), Value(false));
  EXPECT_EQ(m.at("s"), Value("x"));
  EXPECT_EQ(m.at("a"), Value(List{Value(1.0), Value("2")}));
}

}  // namespace
