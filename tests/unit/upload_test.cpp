#include "utils/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "utils/common.h"

namespace {

namespace upload = utils::upload;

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
    EXPECT_EQ(upload::DayFolder(c.business_id, c.y, c.m, c.d), c.folder) << c.business_id;
}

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
    EXPECT_EQ(upload::Extension(c.name), c.extension) << c.name;
    EXPECT_EQ(upload::Allowed(upload::Extension(c.name)), c.allowed) << c.name;
  }
  EXPECT_TRUE(upload::IsImage("a.PNG"));
  EXPECT_FALSE(upload::IsImage("a.svg"));
  EXPECT_FALSE(upload::IsImage("png"));
}

TEST(Upload, WriteNewNeverReplacesAFile) {
  const auto dir = std::filesystem::temp_directory_path() / "velinor_upload_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "f.txt").string();
  EXPECT_FALSE(upload::WriteNew(path, std::string("a\0b", 3)));
  EXPECT_TRUE(upload::WriteNew(path, "other"));
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  EXPECT_TRUE(upload::WriteNew((dir / "missing" / "f").string(), "x"));
  std::filesystem::remove_all(dir);
}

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
