/*
 * Tests the helpers in utils/func.h by their results alone. Inputs flattens a form with many
 * values per key into one comma-joined text per key. JsonEncode and JsonDecode convert between
 * Value trees and compact JSON text. Urls builds a path from the current module, controller and
 * action names held in a map. The Urls fixture sets the url mode through a ScopedSettings object
 * that lives as long as the fixture, so each test sees only the mode it sets.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "utils/func.h"
#include "utils/settings.h"

namespace {

using utils::List;
using utils::Map;
using utils::Value;

TEST(Inputs, JoinsValuesInOrder) {
  // Values join in their stored order with bare commas and no quoting, so a value that holds a
  // comma cannot be told apart afterwards: {"a,b","","c"} becomes "a,b,,c". A key with no values
  // and a key with one empty value both give "".
  utils::Form form{{"id", {"1", "2"}},  // body value first, then the query's
                   {"name", {"x"}},
                   {"blank", {""}},
                   {"none", {}},
                   {"csv", {"a,b", "", "c"}}};
  utils::Row want{{"id", "1,2"}, {"name", "x"}, {"blank", ""}, {"none", ""}, {"csv", "a,b,,c"}};
  EXPECT_EQ(utils::Inputs(form), want);
}

// Each invalid byte, in a key or in a value, becomes the same three-byte sequence. Valid multibyte
// text passes through, and markup characters are not escaped here.
TEST(Inputs, ReplacesInvalidUtf8) {
  utils::Form form{{"k\xff", {"a\xc3", "\xe4\xbd\xa0"}}, {"ok", {"中文<&>"}}};
  utils::Row want{{"k\xef\xbf\xbd", "a\xef\xbf\xbd,你"}, {"ok", "中文<&>"}};
  EXPECT_EQ(utils::Inputs(form), want);
}

TEST(JsonEncode, CompactSortedEscaped) {
  Value v(Map{{"b", Value("<x>")}, {"a", Value(List{Value(1), Value()})}});
  EXPECT_EQ(utils::JsonEncode(v), R"({"a":[1,null],"b":"\u003cx\u003e"})");
  EXPECT_EQ(utils::JsonEncode(Value()), "null");
  // A NaN cannot be written: the encoder returns an empty string instead of throwing.
  EXPECT_EQ(utils::JsonEncode(Value(std::nan(""))), "");
}

TEST(JsonDecode, UnusableInputGivesEmptyText) {
  // All of these decode to the same empty-text Value: empty text, a top-level null, malformed
  // JSON, trailing data and a cut-off literal. A caller cannot tell a failed decode from a decoded
  // "".
  for (const char* text : {"", "null", " null ", "{", "{'a':1}", "[1,]", "1 2", "nul"}) {
    Value v = utils::JsonDecode(text);
    EXPECT_EQ(v, Value("")) << text;
  }
}

TEST(JsonDecode, DecodesKinds) {
  // Every JSON number decodes as a double, so 12 becomes 12.0.
  EXPECT_EQ(utils::JsonDecode("12"), Value(12.0));
  EXPECT_EQ(utils::JsonDecode(R"("a\u003cb")"), Value("a<b"));
  EXPECT_EQ(utils::JsonDecode("true"), Value(true));
  EXPECT_EQ(utils::JsonDecode(R"([1,"x",null])"), Value(List{Value(1.0), Value("x"), Value()}));
  EXPECT_EQ(utils::JsonDecode(R"({"a":{"b":[]}})"),
            Value(Map{{"a", Value(Map{{"b", Value(List{})}})}}));
  // Bad bytes inside a string do not make the text unusable.
  EXPECT_EQ(utils::JsonDecode("\"a\xff\""), Value("a\xef\xbf\xbd"));
}

TEST(JsonDecode, MemberByKey) {
  const char* text = R"({"name":"x","n":3,"nil":null})";
  // With a key the text must be an object. A missing member and a member holding null both give an
  // absent Value. Text that is not an object, or is unusable, gives empty text, as the
  // one-argument form does.
  EXPECT_EQ(utils::JsonDecode(text, "name"), Value("x"));
  EXPECT_EQ(utils::JsonDecode(text, "n"), Value(3.0));
  EXPECT_TRUE(utils::JsonDecode(text, "missing").IsAbsent());
  EXPECT_TRUE(utils::JsonDecode(text, "nil").IsAbsent());
  EXPECT_EQ(utils::JsonDecode("[1]", "name"), Value(""));
  EXPECT_EQ(utils::JsonDecode("", "name"), Value(""));
}

class Urls : public ::testing::Test {
 protected:
  void UrlMode(const char* mode) {
    // optional::emplace destroys any earlier ScopedSettings before it builds the new one, so a
    // second call in one test replaces the mode.
    mode_.emplace([mode](utils::Settings& s) { s.urlmode = mode; });
  }
  std::optional<utils::ScopedSettings> mode_;
  // The names Urls fills in when a target leaves parts out.
  const std::map<std::string, std::string> base_{
      {"MODULE_NAME", "home"}, {"CONTROLLER_NAME", "index"}, {"ACTION_NAME", "show"}};
};

TEST_F(Urls, BuildsFromParts) {
  UrlMode("1");
  // One leading slash is removed and the rest is split on slashes. One part is the action, two are
  // the controller and the action, and three name all of them. Four parts are returned unchanged:
  // "m/c/a/extra" keeps its missing leading slash. An empty target keeps the current action, but
  // "/" gives an empty action.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/home/index/show"},
      {"act", "/home/index/act"},
      {"/act", "/home/index/act"},
      {"c/a", "/home/c/a"},
      {"/m/c/a", "/m/c/a"},
      {"//m/c/a", "/m/c/a"},  // one slash removed, then four parts are left as they are
      {"m/c/a/extra", "m/c/a/extra"},
      {"/", "/home/index/"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(utils::Urls(base_, url), want) << url;
}

TEST_F(Urls, AppendsParams) {
  // Map parameters come out sorted by key. A list of maps is flattened in list order. A string is
  // appended after "?" as it is.
  EXPECT_EQ(utils::Urls(base_, "c/a", Value(Map{{"b", Value("2")}, {"a", Value("1")}})),
            "/home/c/a?a=1&b=2");
  Value list(List{Value(Map{{"x", Value("1")}}), Value(Map{{"y", Value("2")}, {"z", Value("3")}})});
  EXPECT_EQ(utils::Urls(base_, "c/a", list), "/home/c/a?x=1&y=2&z=3");
  EXPECT_EQ(utils::Urls(base_, "c/a", Value("id=5")), "/home/c/a?id=5");
}

TEST_F(Urls, UrlmodeTwoDropsHomePrefix) {
  UrlMode("2");
  // A result that starts with the /home/ prefix loses that prefix in mode 2.
  EXPECT_EQ(utils::Urls(base_, "a/b"), "/a/b");
  EXPECT_EQ(utils::Urls(base_, "a/b", Value("k=v")), "/a/b?k=v");
  EXPECT_EQ(utils::Urls(base_, "/chat/c/a"), "/chat/c/a");
  // "/home" is a single part, so it becomes an action under the current controller. The result
  // starts with /index, so nothing is stripped.
  EXPECT_EQ(utils::Urls(base_, "/home"), "/index/home");  // one part is an action
  // Only for the home area's prefix and only when something follows it.
  auto chat = base_;
  chat["MODULE_NAME"] = "chat";
  EXPECT_EQ(utils::Urls(chat, "a/b"), "/chat/a/b");
  // The setting is text compared with the decimal text of 2.
  UrlMode("02");
  // "02" is not the text "2", so the prefix stays.
  EXPECT_EQ(utils::Urls(base_, "a/b"), "/home/a/b");
}

}  // namespace
