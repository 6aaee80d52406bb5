/*
 * Checks AttachRelated, which joins fetched related rows onto a page of rows as a Relation
 * describes. A column of each page row is matched against a column of the related rows, and the
 * matches are stored under a new key. Depending on the Attach mode, they are stored as a list, as
 * the first matching row, or as prefixed columns. A match, no match, and nothing fetched at all
 * each give a different result.
 */
#include "models/data_list.h"

#include <gtest/gtest.h>

namespace {

using models::Attach;
using models::AttachRelated;
using models::Relation;
using utils::Value;

const utils::Rows kTabs = {{{"id", "1"}, {"title", "A"}}, {{"id", "2"}, {"title", "B"}}};
const utils::Rows kQuestions = {{{"id", "10"}, {"business_navigation_id", "1"}},
                                {{"id", "11"}, {"business_navigation_id", "1"}}};

// Tab 1 gets questions 10 and 11 in fetch order because both carry business_navigation_id 1. Tab 2
// has no match, so its key holds an absent value rather than an empty list.
TEST(AttachRelated, AllMatchesAsAListAndNullWithoutMatch) {
  const Relation r{"id", "business_question", "business_navigation_id", "questions"};
  const utils::List out = AttachRelated(kTabs, kQuestions, r);
  ASSERT_EQ(out.size(), 2u);
  const utils::Map& first = out[0].AsMap();
  EXPECT_EQ(first.at("title"), Value("A"));
  ASSERT_TRUE(first.at("questions").IsList());
  EXPECT_EQ(first.at("questions").AsList().size(), 2u);
  EXPECT_EQ(first.at("questions").AsList()[1].AsMap().at("id"), Value("11"));
  EXPECT_TRUE(out[1].AsMap().at("questions").IsAbsent());
}

TEST(AttachRelated, NothingFetchedLeavesTheRowsWithoutTheKey) {
  const Relation r{"id", "business_question", "business_navigation_id", "questions"};
  // With an empty fetch the key is not added at all, unlike the no-match case above, where the key
  // is present with an absent value.
  const utils::List out = AttachRelated(kTabs, {}, r);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].AsMap().count("questions"), 0u);
}

TEST(AttachRelated, PrefixedKeepsAValueTheRowAlreadyHas) {
  const utils::Rows page = {{{"id", "7"}, {"g", "1"}, {"group_title", "mine"}},
                            {{"id", "8"}, {"g", "1"}, {"group_title", ""}},
                            {{"id", "9"}, {"g", "5"}}};
  const utils::Rows groups = {{{"id", "1"}, {"title", "VIP"}}};
  // In kPrefixed mode the listed fields id and title of the matched group are copied as group_id
  // and group_title. Row 7 keeps its own non-empty group_title, row 8's empty one is filled from
  // the match, and no group key is added when a match exists.
  const utils::List out = AttachRelated(
      page, groups, {"g", "chat_visiter_group", "id", "group", "id,title", Attach::kPrefixed});
  EXPECT_EQ(out[0].AsMap().at("group_title"), Value("mine"));
  EXPECT_EQ(out[1].AsMap().at("group_title"), Value("VIP"));
  EXPECT_EQ(out[1].AsMap().at("group_id"), Value("1"));
  EXPECT_EQ(out[0].AsMap().count("group"), 0u);
  EXPECT_TRUE(out[2].AsMap().at("group").IsAbsent());  // no match: null under the key itself
}

TEST(AttachRelated, FirstMatchAsARowOrNull) {
  const utils::Rows page = {{{"visiter_id", "3"}}, {{"visiter_id", "4"}}};
  const utils::Rows visitors = {{{"id", "3"}, {"name", "x"}}};
  const utils::List out = AttachRelated(
      page, visitors, {"visiter_id", "chat_visiter", "id", "visiters", "*", Attach::kFirst});
  ASSERT_TRUE(out[0].AsMap().at("visiters").IsMap());
  EXPECT_EQ(out[0].AsMap().at("visiters").AsMap().at("name"), Value("x"));
  EXPECT_TRUE(out[1].AsMap().at("visiters").IsAbsent());
}

}  // namespace
