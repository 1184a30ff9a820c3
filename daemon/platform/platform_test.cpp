#include "daemon/platform/platform.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

TEST(ItemsSummary, OneNameOrACount) {
  EXPECT_EQ(items_summary({{"report.pdf"}}), "report.pdf");
  EXPECT_EQ(items_summary({{"a"}, {"b", true}}), "2 items");
  EXPECT_EQ(items_summary({}), "0 items");
}

}  // namespace
}  // namespace veldrune
