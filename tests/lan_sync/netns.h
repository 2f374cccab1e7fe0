// Network-namespace runs for the tests that send multicast: the test runs
// again in a namespace of its own (`unshare -rn`), so nothing it announces
// leaves on a real interface of the machine.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace lan_test {

inline constexpr const char* kInsideEnv = "VL_TEST_IN_NETNS";

// Runs the current test again inside a fresh network namespace with lo
// carrying multicast, two bridge devices standing in for docker0 and a
// mobile link, and a default route. True in the outer run, whose only job
// is to check the inner one passed; false inside.
inline bool ran_in_namespace() {
    if (std::getenv(kInsideEnv)) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    std::string setup =
        "set -e; ip link set lo up multicast on; ip route add 224.0.0.0/4 dev lo; "
        "ip link add docker0 type bridge; ip addr add 172.17.0.1/16 dev docker0; "
        "ip link set docker0 up; "
        "ip link add rmnet_data0 type bridge; ip addr add 10.45.3.2/24 dev rmnet_data0; "
        "ip link set rmnet_data0 up; "
        "ip link add wlan0 type bridge; ip addr add 10.0.0.5/24 dev wlan0; ip link set wlan0 up; "
        "ip route add default dev wlan0; ";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string command = "unshare -rn sh -c '" + setup + "exec env " + kInsideEnv + "=1 " + self +
                          " --gtest_filter=" + filter + "' 2>&1";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return true;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return true;
}

}  // namespace lan_test
