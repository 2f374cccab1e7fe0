// The LAN peer backend finding the paired desktop again by mDNS: in a
// network namespace of the test's own, the program's server runs and is
// announced by the program's responder, the backend's recorded address is
// dead, and the backend opened through open_backend finds the server at its
// announced addresses, serves the run from one of them and hands them all
// to the engine once.
#include <gtest/gtest.h>

#include <set>

#include "netns.h"
#include "services/lan_discovery.h"
#include "services/lan_server/server.h"
#include "services/lan_sync_identity.h"
#include "services/sync_v1/backend_open.h"
#include "test_support.h"

namespace {

namespace lan = velmora::services::lan_server;
namespace ls = velmora::services::lan_sync;

TEST(PeerRediscovery, AStaleAddressIsReplacedByTheAnnouncedOnes) {
    if (lan_test::ran_in_namespace()) return;
    test_support::TempDir dir;
    test_support::LogCapture log;
    auto cert = ls::generate_lan_cert();
    ASSERT_TRUE(cert.has_value()) << cert.error().display();
    const std::string fp = ls::cert_fingerprint(cert->cert_der);

    lan::LaunchConfig config;
    config.vault_dir = (dir.path() / "lan-vault").string();
    config.cert_der.assign(cert->cert_der.begin(), cert->cert_der.end());
    config.key_der.assign(cert->key_der.begin(), cert->key_der.end());
    config.port = 0;
    config.token = std::string(64, 'c');
    config.device_name = "desk";
    lan::LeaseManager leases;
    auto server = lan::launch(config, leases);
    ASSERT_TRUE(server.has_value()) << server.error().display();
    const auto port = (*server)->port();
    auto announced = velmora::services::lan_discovery::announce(fp, port, "desk");
    ASSERT_TRUE(announced.has_value()) << announced.error();

    // Nothing listens on port 1 in the namespace.
    velmora::database::sync_v1::LanConfig paired{{"127.0.0.1:1"}, port, fp, config.token};
    auto backend = velmora::services::sync_v1::backend::open_backend(paired);
    ASSERT_TRUE(backend.has_value()) << backend.error().display();
    auto tested = (*backend)->test_connection();
    ASSERT_TRUE(tested.has_value()) << tested.error().display();

    const std::string p = ":" + std::to_string(port);
    const std::set<std::string> announced_hosts = {"10.0.0.5" + p, "10.45.3.2" + p,
                                                   "172.17.0.1" + p};
    auto hosts = (*backend)->take_rediscovered_hosts();
    ASSERT_TRUE(hosts.has_value());
    EXPECT_EQ(std::set<std::string>(hosts->begin(), hosts->end()), announced_hosts);
    EXPECT_FALSE((*backend)->take_rediscovered_hosts().has_value());
    EXPECT_TRUE(log.contains("[lan-sync] 记下的地址连不上，mDNS 找到电脑新地址 https://"));

    // The run goes on at the address found.
    auto written = (*backend)->put_note("notes/a.md", "from the other desktop");
    EXPECT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(test_support::read_file(dir.path() / "lan-vault/notes/a.md"),
              "from the other desktop");
}

}  // namespace
