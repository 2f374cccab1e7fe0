// The start raises the soft limit on open descriptors to the hard limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "util/posix.h"

namespace {

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardLimitOnce) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // With a hard limit of 256 the lowered soft limit would already equal it and leave nothing to
    // raise; with a smaller one setrlimit would refuse a soft limit above the hard one.
    if (original.rlim_max <= 256) GTEST_SKIP() << "hard limit " << original.rlim_max;
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    auto raised = velmora::util::raise_descriptor_limit();
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    // The second call starts with the soft limit already at the hard one, so its before and now
    // must agree and its error must stay 0.
    auto again = velmora::util::raise_descriptor_limit();
    ::setrlimit(RLIMIT_NOFILE, &original);

    EXPECT_EQ(raised.error, 0);
    EXPECT_EQ(raised.before, 256u);
    EXPECT_EQ(raised.now, original.rlim_max);
    EXPECT_EQ(raised.hard, original.rlim_max);
    EXPECT_EQ(after.rlim_cur, original.rlim_max);
    EXPECT_EQ(again.before, again.now);
    EXPECT_EQ(again.error, 0);
}

}  // namespace
