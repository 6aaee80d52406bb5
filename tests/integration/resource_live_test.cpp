// The shared statements of the back-office tables against a real MariaDB, on
// a table that declares every kind of filter and marks deletions by a flag.
// Runs only when VELINOR_TEST_DB_SOCKET names a throw-away server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "live_db.h"
#include "models/resource.h"

namespace {

namespace resource = models::resource;
using live_db::Must;
using utils::Row;

// Notes table: only title, kind and author are written; the "ids" and "who" filters read other
// columns (id and author) than their own names; lists run newest id first; duplicates are judged
// by title alone; a deletion sets `deleted` rather than removing the row.
const resource::Table kNotes{
    .name = "notes",
    .writable = {"title", "kind", "author"},
    .filters = {{"title", resource::Match::kLike},
                {"kind", resource::Match::kEqual},
                {"ids", resource::Match::kIdList, "id"},
                {"who", resource::Match::kLike, "author"}},
    .order = {{"id", models::Dir::kDesc}},
    .duplicate_key = {"title"},
    .soft_delete = {"deleted"},
};

// The scratch database is opened once for the suite and its handle is held until teardown; each
// test then rebuilds `notes` from nothing.
class ResourceLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { live_db::OpenScratch("velinor_unit_resource", lock_); }
  static void TearDownTestSuite() { lock_.reset(); }

  void SetUp() override {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) GTEST_SKIP() << "VELINOR_TEST_DB_SOCKET not set";
    models::Register();
    // CREATE OR REPLACE drops any earlier rows and restarts the ids, so every test begins from an
    // empty table.
    Must(
        "CREATE OR REPLACE TABLE notes (id INT AUTO_INCREMENT PRIMARY KEY, business_id INT NOT "
        "NULL DEFAULT 0, title VARCHAR(50) NOT NULL DEFAULT '', kind INT NOT NULL DEFAULT 0, "
        "author VARCHAR(50) NOT NULL DEFAULT '', secret VARCHAR(50) NOT NULL DEFAULT '', "
        "deleted TINYINT NOT NULL DEFAULT 0, create_time VARCHAR(19) NOT NULL DEFAULT '')");
  }

  // A failed insert is recorded as a non-fatal failure, but the id is still returned so the test
  // can go on.
  static std::string Add(const std::string& tenant, Row form) {
    auto [id, err] = resource::Add(kNotes, tenant, form);
    EXPECT_FALSE(err) << *err;
    return std::to_string(id);
  }

  static inline models::Handle lock_;
};

// The form also carries columns outside the allow-list, a forced id and another tenant; only
// `title` may reach the row.
TEST_F(ResourceLive, WritesOnlyTheAllowList) {
  const std::string id = Add("1", {{"title", "a"},
                                   {"secret", "x"},
                                   {"create_time", "old"},
                                   {"id", "77"},
                                   {"business_id", "2"},
                                   {"token", "t"}});
  Row row = resource::Detail(kNotes, "1", id);
  EXPECT_NE(id, "77");
  EXPECT_EQ(row["secret"], "");
  // The tenant comes from the argument, never from the form; `create_time` is filled in as a
  // 19-character timestamp.
  EXPECT_EQ(row["business_id"], "1");
  EXPECT_EQ(row["create_time"].size(), 19u);

  // Edit answers no error on success, and `secret` stays unchanged.
  EXPECT_FALSE(resource::Edit(kNotes, "1", id, {{"kind", "3"}, {"secret", "y"}}));
  // Nothing writable in the form: nothing to do, and no error.
  EXPECT_FALSE(resource::Edit(kNotes, "1", id, {{"secret", "y"}}));
  row = resource::Detail(kNotes, "1", id);
  EXPECT_EQ(row["kind"], "3");
  EXPECT_EQ(row["secret"], "");
}

TEST_F(ResourceLive, DuplicatesByKeyOrByEveryColumn) {
  Add("1", {{"title", "a"}, {"kind", "1"}});
  // With a duplicate key, a match needs the same title within the same tenant, so tenant 2 sees no
  // duplicate.
  EXPECT_TRUE(resource::Exists(kNotes, resource::Writable(kNotes, {{"title", "a"}}, "1")));
  EXPECT_FALSE(resource::Exists(kNotes, resource::Writable(kNotes, {{"title", "a"}}, "2")));

  resource::Table every = kNotes;
  every.duplicate_key.clear();
  auto exists = [&](Row form) {
    return resource::Exists(every, resource::Writable(every, form, "1"));
  };
  // Without a key, every column in the form must match; a form holding only the title still
  // matches the row.
  EXPECT_TRUE(exists({{"title", "a"}, {"kind", "1"}}));
  EXPECT_TRUE(exists({{"title", "a"}}));
  EXPECT_FALSE(exists({{"title", "a"}, {"kind", "2"}}));
}

TEST_F(ResourceLive, FiltersOfEveryKind) {
  const std::string a = Add("1", {{"title", "apple"}, {"kind", "0"}, {"author", "ann"}});
  const std::string b = Add("1", {{"title", "banana"}, {"kind", "1"}, {"author", "bob"}});
  const std::string c = Add("1", {{"title", "cherry"}, {"kind", "1"}, {"author", "ann"}});
  Add("2", {{"title", "apple"}});
  auto ids = [](const resource::Page& p) {
    std::vector<std::string> out;
    for (const auto& row : p.list) out.push_back(row.at("id"));
    return out;
  };
  using V = std::vector<std::string>;
  // The `id` descending order gives c, b, a.
  EXPECT_EQ(ids(resource::Lists(kNotes, "1", {}, utils::Paging(1, 10))), (V{c, b, a}));
  // "an" is matched as a substring, so only "banana" qualifies.
  EXPECT_EQ(ids(resource::Lists(kNotes, "1", {{"title", "an"}}, utils::Paging(1, 10))), (V{b}));
  EXPECT_EQ(ids(resource::Lists(kNotes, "1", {{"kind", "0"}}, utils::Paging(1, 10))), (V{a}));
  // An empty filter value applies no filter.
  EXPECT_EQ(ids(resource::Lists(kNotes, "1", {{"kind", ""}}, utils::Paging(1, 10))), (V{c, b, a}));
  EXPECT_EQ(ids(resource::Lists(kNotes, "1", {{"ids", a + "," + c}}, utils::Paging(1, 10))),
            (V{c, a}));
  // The filters combine, so only ann's kind-1 note is left.
  EXPECT_EQ(
      ids(resource::Lists(kNotes, "1", {{"who", "ann"}, {"kind", "1"}}, utils::Paging(1, 10))),
      (V{c}));
  // Page 2 with two per page holds the third row, while `count` stays the total across all pages.
  resource::Page page = resource::Lists(kNotes, "1", {}, utils::Paging(2, 2));
  EXPECT_EQ(ids(page), (V{a}));
  EXPECT_EQ(page.count, 3);
}

TEST_F(ResourceLive, SoftDeleteFlagsRowsAndHidesThem) {
  const std::string a = Add("1", {{"title", "a"}});
  const std::string b = Add("1", {{"title", "b"}});
  const std::string theirs = Add("2", {{"title", "c"}});
  // Rows of another tenant in the id list are skipped without any error.
  EXPECT_FALSE(resource::Del(kNotes, "1", a + "," + theirs));
  EXPECT_EQ(models::DB().M("notes").Where("id", a).GetField("deleted").value, "1");
  EXPECT_EQ(models::DB().M("notes").Where("id", theirs).GetField("deleted").value, "0");
  // Flagged rows are left out of Lists and its count, out of Detail and out of First.
  resource::Page page = resource::Lists(kNotes, "1", {}, utils::Paging(1, 10));
  ASSERT_EQ(page.list.size(), 1u);
  EXPECT_EQ(page.list[0]["id"], b);
  EXPECT_EQ(page.count, 1);
  EXPECT_TRUE(resource::Detail(kNotes, "1", a).empty());
  EXPECT_EQ(resource::First(kNotes, "1")["id"], b);
}

}  // namespace
