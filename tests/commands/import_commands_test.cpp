// take_pending_open_md_path: the launch file is handed to the UI once.
#include <gtest/gtest.h>

#include "state_fixture.h"

namespace {

// Puts a path into the shared state by hand, then checks that the command returns it and clears
// it, so a second call answers null.
class ImportCommandsTest : public test_support::StateCommandTest {};

TEST_F(ImportCommandsTest, TheLaunchFileIsTakenOnceThenNull) {
    **state_->pending_open_path.lock() = "/home/u/笔记.md";
    EXPECT_EQ(ok("take_pending_open_md_path"), "/home/u/笔记.md");
    EXPECT_TRUE(ok("take_pending_open_md_path").is_null());
    EXPECT_FALSE(**state_->pending_open_path.lock());
}

TEST_F(ImportCommandsTest, NoLaunchFileIsNull) {
    EXPECT_TRUE(ok("take_pending_open_md_path").is_null());
}

}  // namespace
