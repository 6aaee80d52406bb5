/*
 * Checks that SqlEscape puts a backslash before dots and equals signs.
 */
#include <gtest/gtest.h>

#include "utils/common.h"

TEST(Common, SqlEscapeDotAndEquals) { EXPECT_EQ(utils::SqlEscape("a.b=c"), "a\\.b\\=c"); }
