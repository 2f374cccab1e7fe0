// The LAN server's single lease and the desktop's side of it: acquiring,
// renewing and releasing, the relay backend id, and a desktop lease that
// stays exclusive for a run longer than the lease's time-to-live.
#include "services/lan_server/lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/app_config.h"
#include "db_fixture.h"
#include "services/lan_sync.h"

namespace {

using namespace std::chrono_literals;
namespace lan = velmora::services::lan_server;
namespace lan_sync = velmora::services::lan_sync;

TEST(Lease, OneLiveLeaseOfAnyHolder) {
    lan::LeaseManager manager;
    auto phone = lan::try_acquire_lease(manager, lan::kHolderPhone);
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->size(), 32u);
    EXPECT_EQ(phone->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ((*phone)[12], '4');
    EXPECT_FALSE(lan::try_acquire_lease(manager, lan::kHolderDesktop));
    EXPECT_FALSE(lan::try_acquire_lease(manager, lan::kHolderPhone));

    lan::LeaseManager copy = manager;  // copies share the slot
    EXPECT_TRUE(lan::renew_lease(copy, *phone, false));
    EXPECT_FALSE(lan::renew_lease(copy, "other", true));
    EXPECT_FALSE(lan::release_lease(manager, *phone + "x"));
    EXPECT_FALSE(lan::release_lease(manager, *phone));  // never used by a write
    EXPECT_FALSE(lan::renew_lease(manager, *phone, false));

    auto second = lan::try_acquire_lease(manager, lan::kHolderPhone);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *phone);
    EXPECT_TRUE(lan::renew_lease(manager, *second, true));
    EXPECT_TRUE(lan::renew_lease(manager, *second, false));  // used is never cleared
    EXPECT_TRUE(lan::release_lease(manager, *second));
}

TEST(Lease, ExpiredLeaseIsReplacedButCanStillBeReleased) {
    lan::LeaseManager manager;
    manager.ttl = 50ms;
    // Looks at the slot without renewing what it finds.
    auto expired = [&] {
        std::lock_guard lock(manager.slot->mutex);
        return manager.slot->lease &&
               std::chrono::steady_clock::now() >= manager.slot->lease->expires_at;
    };
    auto first = lan::try_acquire_lease(manager, lan::kHolderPhone);
    ASSERT_TRUE(first);
    ASSERT_TRUE(test_support::wait_until(expired));
    EXPECT_FALSE(lan::renew_lease(manager, *first, false));
    // Expired, still in the slot: release takes it out.
    EXPECT_FALSE(lan::release_lease(manager, *first));
    EXPECT_FALSE(manager.slot->lease.has_value());

    auto again = lan::try_acquire_lease(manager, lan::kHolderPhone);
    ASSERT_TRUE(again);
    ASSERT_TRUE(test_support::wait_until(expired));
    EXPECT_TRUE(lan::try_acquire_lease(manager, lan::kHolderDesktop));
}

class DesktopLeaseTest : public test_support::DbTest {
  protected:
    void set_relay(const std::string& text) {
        ASSERT_TRUE(velmora::database::app_config::set_value(*db_, lan_sync::kBackendIdKey, text));
    }
};

TEST_F(DesktopLeaseTest, RelayBackendIdText) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> id;
    };
    const std::vector<Case> cases = {
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"7a", std::nullopt},
        {"+-7", std::nullopt},
        {"+", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    EXPECT_EQ(lan_sync::read_backend_id(*db_), std::nullopt);
    for (const auto& c : cases) {
        set_relay(c.text);
        EXPECT_EQ(lan_sync::read_backend_id(*db_), c.id) << "'" << c.text << "'";
    }
}

TEST_F(DesktopLeaseTest, OtherBackendsNeverWaitAndTheRelayWaitsForThePhone) {
    lan::LeaseManager manager;
    auto phone = lan::try_acquire_lease(manager, lan::kHolderPhone);
    ASSERT_TRUE(phone);
    set_relay("5");

    auto other = lan_sync::acquire_desktop_lease(manager, *db_, 6);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, nullptr);

    auto busy =
        lan_sync::acquire_desktop_lease(manager, *db_, 5, {.deadline = 200ms, .step = 20ms});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "手机正在通过局域网同步，稍后会自动重试");

    // The phone gives the lease back while the desktop waits.
    std::jthread release([&] {
        std::this_thread::sleep_for(100ms);
        lan::release_lease(manager, *phone);
    });
    auto taken = lan_sync::acquire_desktop_lease(manager, *db_, 5, {.deadline = 30s, .step = 20ms});
    ASSERT_TRUE(taken);
    ASSERT_NE(*taken, nullptr);
    EXPECT_EQ(manager.slot->lease->holder, "desktop");
    taken->reset();
    EXPECT_FALSE(manager.slot->lease.has_value());
}

TEST_F(DesktopLeaseTest, RunLongerThanTheLeaseTimeKeepsThePhoneOut) {
    lan::LeaseManager manager;
    manager.ttl = 1s;  // renewed every 250 ms
    set_relay("3");
    auto lease = lan_sync::acquire_desktop_lease(manager, *db_, 3);
    ASSERT_TRUE(lease && *lease);

    // Several lease times pass; the phone is refused throughout. The loop
    // ends on the slot's own clock, not on a count of sleeps.
    auto until = std::chrono::steady_clock::now() + 3 * manager.ttl;
    std::size_t refused = 0;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(lan::try_acquire_lease(manager, lan::kHolderPhone));
        ++refused;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(refused, 0u);
    lease->reset();
    EXPECT_TRUE(lan::try_acquire_lease(manager, lan::kHolderPhone));
}

}  // namespace
