/*
 * Checks that availability follows the value in one shared status holder, which is reset before
 * and after so that no value leaks into another test.
 */
#include "pkg/status/status.h"

#include <gtest/gtest.h>

namespace {

TEST(QuarnStatus, OnlyOneMeansAvailable) {
  status::ResetQuarnStatusForTest();
  // before the host sets the holder: not available
  EXPECT_EQ(status::CurrentStatus(), 0);
  EXPECT_FALSE(status::Available());

  auto holder = std::make_shared<status::QuarnStatus>(1);
  status::SetQuarnStatus(holder);
  EXPECT_EQ(status::GetQuarnStatus(), holder);
  EXPECT_TRUE(status::Available());
  for (int v : {0, 2, -1, 100}) {
    // The holder is changed after it was set, so Available has to read it afresh.
    holder->SetStatus(v);
    EXPECT_EQ(holder->Status(), v);
    EXPECT_FALSE(status::Available()) << v;
  }
  holder->SetStatus(1);
  EXPECT_TRUE(status::Available());
  status::ResetQuarnStatusForTest();
  EXPECT_FALSE(status::Available());
}

}  // namespace
