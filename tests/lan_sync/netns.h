// Runs a test again inside a network namespace of its own (`unshare -rn`),
// where multicast to 224.0.0.251 stays on the loopback device and nothing
// reaches a real interface: lo carries multicast, two bridge devices stand
// in for docker0 and a mobile link, wlan0 (10.0.0.5) holds the default
// route.
//
//   TEST(MdnsNamespace, Something) {
//       if (lan_test::ran_in_namespace()) return;
//       ...  // runs inside the namespace
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace lan_test {

inline constexpr const char* kInsideNamespaceEnv = "VL_TEST_IN_NETNS";

// True in the outer run, whose only job is to check that the inner one
// passed; false inside.
inline bool ran_in_namespace() {
    if (std::getenv(kInsideNamespaceEnv)) return false;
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
    std::string command = "unshare -rn sh -c '" + setup + "exec env " + kInsideNamespaceEnv +
                          "=1 " + self + " --gtest_filter=" + filter + "' 2>&1";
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
