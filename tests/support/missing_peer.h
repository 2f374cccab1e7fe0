// What a test does when a peer it needs is not there. Peers that
// scripts/install-deps.sh installs (the Debian WebDAV servers, python3 for
// our own peer scripts) are part of the build's set-up: in CI (CI=true) a
// missing one fails the test with its name, so that a broken install step
// cannot pass as a row of skips; on a developer's machine the test skips.
// Peers that install-deps cannot promise (moto comes from PyPI, which a
// machine may not reach) always skip, with the reason.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace test_support {

inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace test_support

// Ends the test (or its SetUp) for a missing peer that install-deps installs:
// a failure in CI, a skip elsewhere. `why` names the peer.
#define VL_PEER_MISSING(why)                                                                \
    do {                                                                                    \
        if (::test_support::running_in_ci())                                                \
            FAIL() << "test peer missing (scripts/install-deps.sh installs it): " << (why); \
        GTEST_SKIP() << (why);                                                              \
    } while (0)
