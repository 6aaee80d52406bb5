/*
 * Describes the visitor window's tabs and quick questions as resource tables and joins them
 * through GetDataList. VisitorTabs reads the active tabs and attaches to each tab the questions
 * whose business_navigation_id is the tab's id. WithTabs joins the other way, attaching to each
 * question the id and title of its tab. HasQuestions is a single existence check through
 * resource::AnyIn.
 */
#include "models/knowledge/navigation.h"

#include "models/data_list.h"
#include "models/db/db.h"

namespace models::knowledge {

// The types filter takes a comma-separated list, which Narrow turns into an IN condition;
// questions instead filter types by equality.
const resource::Table kNavigations{
    .name = "business_navigation",
    .writable = {"title", "types", "url", "content", "status", "sort"},
    .filters = {{"title", resource::Match::kLike},
                {"status", resource::Match::kEqual},
                {"types", resource::Match::kIdList}},
    .order = {{"id", Dir::kDesc}},
    .duplicate_key = {"title"},
};

const resource::Table kQuestions{
    .name = "business_question",
    .writable = {"business_navigation_id", "title", "types", "url", "content", "status"},
    .filters = {{"title", resource::Match::kLike},
                {"status", resource::Match::kEqual},
                {"business_navigation_id", resource::Match::kEqual},
                {"types", resource::Match::kEqual}},
    .order = {{"id", Dir::kDesc}},
    .duplicate_key = {"title"},
};

bool HasQuestions(const std::string& business_id, const std::string& tab_ids) {
  return resource::AnyIn(kQuestions.name, business_id, "business_navigation_id", tab_ids);
}

utils::List VisitorTabs(const std::string& business_id) {
  // A failed read shows the window without tabs.
  const utils::Rows tabs = DB().M(kNavigations.name)
                               .Where("business_id", business_id)
                               .Where("status", "1")
                               .Order("sort", Dir::kAsc)
                               .Select()
                               .value_or_empty();
  // Each tab's id is the key looked up in the questions' business_navigation_id column, and no
  // status condition is passed for the questions.
  return GetDataList(tabs, {.key = "id",
                            .table = kQuestions.name,
                            .id = "business_navigation_id",
                            .returnkey = "questions",
                            .business_id = business_id});
}

utils::List WithTabs(const utils::Rows& questions, const std::string& business_id) {
  // Only the tab's id and title are read, and the prefixed shape is what turns them into
  // navigation_id and navigation_title on each question.
  return GetDataList(questions, {.key = "business_navigation_id",
                                 .table = kNavigations.name,
                                 .id = "id",
                                 .returnkey = "navigation",
                                 .field = "id,title",
                                 .shape = Attach::kPrefixed,
                                 .business_id = business_id});
}

}  // namespace models::knowledge
