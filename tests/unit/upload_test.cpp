/*
 * Checks the upload helpers: the day folder built from a tenant id and a date, extensions against
 * the allow list, writes that never replace a file, removal of abandoned part files, part files
 * published under a final name, and the daily byte quota per address and tenant. Calls that return
 * an error give an empty value on success, so most write steps expect false.
 */
#include "web/upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utils/common.h"

namespace {

// Only an id made wholly of digits, and not "0", becomes the leading folder; month and day are not
// zero padded, so 2021, 5, 7 gives 2021-5/7.
TEST(Upload, DayFolderKeepsOnlyDigitTenantsAndDropsLeadingZeros) {
  struct Case {
    const char* business_id;
    int y, m, d;
    const char* folder;
  } cases[] = {
      {"12", 2021, 5, 7, "12/2021-5/7"}, {"", 2021, 1, 9, "2021-1/9"},
      {"0", 2021, 12, 31, "2021-12/31"}, {"1.2", 2021, 5, 7, "2021-5/7"},
      {"../1", 2021, 5, 7, "2021-5/7"},  {"1/2", 2021, 5, 7, "2021-5/7"},
      {"12 ", 2021, 5, 7, "2021-5/7"},   {"-3", 2021, 5, 7, "2021-5/7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::DayFolder(c.business_id, c.y, c.m, c.d), c.folder) << c.business_id;
}

// The extension starts at the last dot of the final path component, so dir.v1/notes has none and
// evil.jpg/x.html counts as .html; case is ignored, no extension is allowed, and a bare dot is
// not.
TEST(Upload, ExtensionAndAllowList) {
  struct Case {
    const char* name;
    const char* extension;
    bool allowed;
  } cases[] = {
      {"photo.JPG", ".JPG", true},
      {"a.b.pdf", ".pdf", true},
      {"README", "", true},
      {"dir.v1/notes", "", true},
      {"page.html", ".html", false},
      {"logo.svg", ".svg", false},
      {"x.php", ".php", false},
      {"trailing.", ".", false},
      {"clip.WebM", ".WebM", true},
      {"a.tar.gz", ".gz", true},
      {"evil.jpg/x.html", ".html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::Extension(c.name), c.extension) << c.name;
    EXPECT_EQ(web::Allowed(web::Extension(c.name)), c.allowed) << c.name;
  }
  EXPECT_TRUE(web::IsImage("a.PNG"));
  EXPECT_FALSE(web::IsImage("a.svg"));
  EXPECT_FALSE(web::IsImage("png"));
}

TEST(Upload, WriteNewNeverReplacesAFile) {
  const auto dir = std::filesystem::temp_directory_path() / "velinor_upload_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "f.txt").string();
  // The three bytes include a NUL, and the size check below shows the second write left them
  // untouched.
  EXPECT_FALSE(web::WriteNew(path, std::string("a\0b", 3)));
  EXPECT_TRUE(web::WriteNew(path, "other"));
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  // A missing parent folder is not created, so this write fails.
  EXPECT_TRUE(web::WriteNew((dir / "missing" / "f").string(), "x"));
  std::filesystem::remove_all(dir);
}

TEST(Upload, OnlyPartFilesNobodyWritesAreRemoved) {
  namespace fs = std::filesystem;
  const auto dir =
      fs::temp_directory_path() / ("velinor_stale_parts_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {".part-left", ".part-live", "picture.jpg", "part-not-hidden"})
    ASSERT_FALSE(web::WriteNew((dir / name).string(), "x"));
  for (const char* name : {".part-left", "picture.jpg", "part-not-hidden"})
    fs::last_write_time(dir / name, old);
  // Only .part-left is both aged and named with the hidden part prefix; .part-live has the prefix
  // but is younger than the hour.
  EXPECT_EQ(web::RemoveStaleParts(dir.string(), std::chrono::hours(1)), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".part-live", "part-not-hidden", "picture.jpg"}));
  EXPECT_EQ(web::RemoveStaleParts((dir / "missing").string(), std::chrono::hours(1)), 0u);
  fs::remove_all(dir);
}

TEST(Upload, PartFileIsPublishedOnceAndNeverOverAFile) {
  const auto dir = std::filesystem::temp_directory_path() / "velinor_partfile_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto count = [&] { return std::distance(std::filesystem::directory_iterator(dir), {}); };
  utils::Error err;
  {
    auto part = web::PartFile::Create(dir.string(), err);
    ASSERT_TRUE(part) << *err;
    EXPECT_FALSE(part->Append("ab"));
    EXPECT_FALSE(part->Append("c"));
    // The first publish moves the three appended bytes to a.txt; a second one from the same object
    // fails.
    EXPECT_FALSE(part->Publish((dir / "a.txt").string()));
    EXPECT_TRUE(part->Publish((dir / "b.txt").string()));
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "a.txt"), 3u);
  EXPECT_EQ(count(), 1);  // published, and nothing else left
  {
    auto part = web::PartFile::Create(dir.string(), err);
    ASSERT_TRUE(part);
    EXPECT_FALSE(part->Append("other"));
    // Publishing over the existing a.txt fails, and the count below shows the part file is gone
    // once the object leaves scope.
    EXPECT_TRUE(part->Publish((dir / "a.txt").string()));
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "a.txt"), 3u);
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(web::PartFile::Create((dir / "missing").string(), err));
  EXPECT_TRUE(err);
  std::filesystem::remove_all(dir);
}

TEST(Upload, DailyQuotaBoundsAddressesAndTenants) {
  int64_t day = 1;
  web::DailyQuota quota([&day] { return day; });
  const uint64_t bound = 100;
  // Set aside before the body is read: parallel requests share the bound.
  auto a1 = quota.Reserve("a", 60, bound);
  ASSERT_TRUE(a1);
  // 60 held plus 50 asked is 110, over the bound of 100.
  EXPECT_FALSE(quota.Reserve("a", 50, bound));
  auto b1 = quota.Reserve("b", 100, bound);
  ASSERT_TRUE(b1);
  // The stored size counts, not the announced one; the hold goes back.
  EXPECT_TRUE(quota.Charge("a", "12", 40, bound, a1.get()));
  // After the charge a stands at 40 stored bytes, so 60 more reaches exactly 100.
  auto a2 = quota.Reserve("a", 60, bound);
  ASSERT_TRUE(a2);
  a2.reset();  // a request that ends without storing gives its share back
  // The tenant's bound holds whoever sends.
  EXPECT_FALSE(quota.Charge("b", "12", 61, bound, b1.get()));
  EXPECT_TRUE(quota.Charge("b", "13", 61, bound, b1.get()));
  EXPECT_TRUE(quota.Charge("c", "12", 60, bound, nullptr));
  // Address c is at 60, so 41 more is 101, even with no tenant named.
  EXPECT_FALSE(quota.Charge("c", "", 41, bound, nullptr));
  quota.Refund("c", "12", 60);
  // After the refund c is back at 0, so 100 fits and then not one byte more.
  EXPECT_TRUE(quota.Charge("c", "", 100, bound, nullptr));
  EXPECT_FALSE(quota.Reserve("c", 1, bound));
  // A bound of 0 is none; a new day starts afresh.
  EXPECT_TRUE(quota.Reserve("c", 1u << 30, 0));
  day = 2;
  EXPECT_TRUE(quota.Reserve("c", 100, bound));
  EXPECT_TRUE(quota.Charge("d", "12", 100, bound, nullptr));
}

// References are decoded in one pass, so &amp;lt; gives &lt;; an unknown name, a missing
// semicolon, &#0;, a surrogate or a code point out of range stays as written.
TEST(HtmlUnescape, DecodesReferencesAndLeavesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a&amp;b&lt;c&gt;&quot;&#39;&apos;", "a&b<c>\"''"},
      {"&#x4E2D;&#25991;.txt", "中文.txt"},
      {"&unknown; & &amp &#0; &#xD800; &#99999999;", "&unknown; & &amp &#0; &#xD800; &#99999999;"},
      {"&amp;lt;", "&lt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::HtmlUnescape(c.in), c.out) << c.in;
}

}  // namespace
