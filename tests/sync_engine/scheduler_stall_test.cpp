// A store that takes the connection and never answers: the automatic sync of
// its backend ends within the WebDAV transport's read time-out as a counted
// failure, a run of another backend goes on meanwhile, and the same pass then
// syncs the next due backend.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "database/sync_v1_backends.h"
#include "engine_fixture.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1_scheduler.h"
#include "state/registry.h"

namespace {

using namespace std::chrono_literals;
namespace sv = velmora::services::sync_v1;
namespace sched = velmora::services::sync_v1_scheduler;
namespace db_sync = velmora::database::sync_v1;

// Listens on 127.0.0.1 and never accepts: the kernel completes connections
// into the backlog, so a client connects, sends its request and waits.
class SilentSocket {
  public:
    SilentSocket() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen failed");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentSocket() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(SchedulerStall, StalledStoreEndsItsRunWhileOtherBackendsGoOn) {
    test_support::Device device;
    test_support::TempDir store;
    SilentSocket silent;
    velmora::state::StateRegistry states;
    states.manage(device.shared_state());
    auto add = [&](db_sync::BackendKind kind, nlohmann::json config) {
        db_sync::SyncBackendInput input;
        input.kind = kind;
        input.name = "b";
        input.config_json = config.dump();
        input.auto_sync = true;
        return *db_sync::insert_backend(device.db(), input);
    };
    auto stalled = add(db_sync::BackendKind::Webdav,
                       {{"url", "http://127.0.0.1:" + std::to_string(silent.port()) + "/dav"},
                        {"username", "u"},
                        {"password", "p"}});
    auto local = add(db_sync::BackendKind::Local, {{"path", store.path().string()}});

    sched::FailureTable failures;
    sched::Clock clock{[] { return std::string("2024-05-01 08:00:00"); },
                       [] { return std::chrono::steady_clock::now(); },
                       [](std::chrono::milliseconds, std::stop_token) { return true; }};
    sched::SchedulerApp app{&states,
                            &device.app(),
                            &device.events(),
                            {sv::pull::pull,
                             [](const sv::PushContext&) {
                                 return velmora::Result<sv::SyncPushResult>(sv::SyncPushResult{});
                             }},
                            &failures,
                            &clock};

    std::thread pass([&] { EXPECT_TRUE(sched::tick(app)); });
    ASSERT_TRUE(test_support::wait_until(
        [&] { return sched::is_syncing(device.state().sync_in_flight, stalled); }));
    // Meanwhile another backend syncs in parallel, unhindered.
    sched::auto_sync_backend(app, local);
    auto events = device.events().named(sched::kAutoTriggeredEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["backendId"], local);
    EXPECT_TRUE(events[0]["ok"].get<bool>()) << events[0].dump();
    EXPECT_TRUE(sched::is_syncing(device.state().sync_in_flight, stalled));
    pass.join();  // bounded by the transport's read time-out

    events = device.events().named(sched::kAutoTriggeredEvent);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["backendId"], stalled);
    EXPECT_FALSE(events[1]["ok"].get<bool>());
    EXPECT_EQ(events[1]["error"].get<std::string>().rfind("pull 失败: ", 0), 0u)
        << events[1].dump();
    EXPECT_EQ(events[2]["backendId"], local);  // the pass went on to the next due backend
    EXPECT_TRUE(events[2]["ok"].get<bool>());
    EXPECT_EQ((*failures.lock())->at(stalled).count, 1u);
}

}  // namespace
