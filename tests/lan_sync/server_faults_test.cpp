// The LAN server under faults: no write lands without the live lease (a
// lease released during an upload, a restart in between), uploads that
// outlast the lease time, a stop or a cut connection in the middle of an
// upload, a desktop relay run longer than the lease time, and a server
// killed while it replaces the manifest.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lan_fixture.h"
#include "services/lan_sync.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/manifest.h"
#include "vl_core/hash.h"

extern char** environ;

namespace {

using namespace lan_test;
namespace lan = velmora::services::lan_server;
namespace fs = std::filesystem;
namespace manifest = velmora::services::sync_v1::manifest;

std::string put_head(const std::string& target, const std::string& token, const std::string& lease,
                     std::size_t length) {
    return "PUT " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
           "\r\nx-vl-lease: " + lease + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    return out;
}

class ServerFaultsTest : public LanServerTest {};

TEST_F(ServerFaultsTest, UploadOutlastingTheLeaseTimeSucceeds) {
    runtime_.leases.ttl = std::chrono::milliseconds(600);
    start();
    std::string lease = take_lease();
    std::string bytes(64 * 1024, 'z');
    std::string hash = vl_core::sha256_hex(bytes);
    TlsClient c(port());
    c.send_raw(put_head("/vl-lan/v1/attachment/" + hash, token_, lease, bytes.size()));
    // Four times the lease time, in small pieces.
    for (std::size_t at = 0; at < bytes.size(); at += bytes.size() / 24) {
        c.send_raw(std::string_view(bytes).substr(at, bytes.size() / 24));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto reply = c.read_reply();
    EXPECT_EQ(reply.status, 204u) << reply.body;
}

TEST_F(ServerFaultsTest, LeaseReleasedDuringTheUploadRefusesIt) {
    start();
    std::string lease = take_lease();
    std::string bytes(4096, 'q');
    std::string hash = vl_core::sha256_hex(bytes);
    TlsClient c(port());
    c.send_raw(put_head("/vl-lan/v1/attachment/" + hash, token_, lease, bytes.size()));
    c.send_raw(std::string_view(bytes).substr(0, 100));
    auto other = client();
    ASSERT_EQ(other.request(http::verb::delete_, "/vl-lan/v1/lease/" + lease, auth(token_)).status,
              204u);
    c.send_raw(std::string_view(bytes).substr(100));
    auto reply = c.read_reply();
    EXPECT_EQ(reply.status, 423u);
    EXPECT_EQ(reply.body, "lease required");
    EXPECT_TRUE(files_under(vault()).empty());
}

TEST_F(ServerFaultsTest, NoWriteWithoutTheLiveLeaseAcrossARestart) {
    start();
    configured_port_ = port();
    std::string lease = take_lease();
    lan::release_lease(runtime_.leases, lease);
    start();
    auto c = client();
    EXPECT_EQ(
        c.request(http::verb::put, "/vl-lan/v1/note?path=a.md", auth(token_, lease), "x").status,
        423u);
    EXPECT_EQ(c.request(http::verb::put, "/vl-lan/v1/manifest", auth(token_, lease), "{}").status,
              423u);
    EXPECT_TRUE(files_under(vault()).empty());
}

TEST_F(ServerFaultsTest, StopDuringAnUploadDropsItAndFreesThePort) {
    start();
    configured_port_ = port();
    std::string lease = take_lease();
    test_support::LogCapture log;
    TlsClient c(port());
    std::string hash(64, 'a');
    c.send_raw(put_head("/vl-lan/v1/attachment/" + hash, token_, lease, 10 << 20));
    c.send_raw(std::string(1 << 20, 'x'));
    lan::stop_lan_server(runtime_);
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_EQ(log.count("[lan-sync] 服务已停止"), 1u);
    start();
    EXPECT_EQ(port(), configured_port_);
    EXPECT_TRUE(files_under(vault()).empty());
}

TEST_F(ServerFaultsTest, ClientCuttingItsUploadLeavesNoFile) {
    start();
    std::string lease = take_lease();
    vl_core::log::Level before = vl_core::log::level();
    vl_core::log::set_level(vl_core::log::Level::Debug);
    test_support::LogCapture log;
    {
        TlsClient c(port());
        std::string bytes(1 << 20, 'c');
        c.send_raw(put_head("/vl-lan/v1/attachment/" + vl_core::sha256_hex(bytes), token_, lease,
                            bytes.size()));
        c.send_raw(std::string_view(bytes).substr(0, bytes.size() / 2));
    }
    EXPECT_TRUE(test_support::wait_until([&] { return log.contains("连接结束"); }));
    vl_core::log::set_level(before);
    EXPECT_TRUE(files_under(vault()).empty());
    // The server goes on serving.
    EXPECT_EQ(client().request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
}

TEST_F(ServerFaultsTest, DesktopRelayRunLongerThanTheLeaseTimeKeepsThePhoneOut) {
    runtime_.leases.ttl = std::chrono::milliseconds(400);
    start();
    auto id = velmora::services::lan_sync::read_backend_id(*db_);
    ASSERT_TRUE(id);
    auto desktop = velmora::services::lan_sync::acquire_desktop_lease(runtime_.leases, *db_, *id);
    ASSERT_TRUE(desktop && *desktop);
    auto c = client();
    // Five lease times of refusals.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(c.request(http::verb::post, "/vl-lan/v1/lease", auth(token_)).status, 409u);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    desktop->reset();
    EXPECT_EQ(c.request(http::verb::post, "/vl-lan/v1/lease", auth(token_)).status, 200u);
}

// ---- a server killed while it replaces the manifest ---------------------------

constexpr const char* kChildEnv = "VL_LAN_KILL_CHILD_DIR";

std::string manifest_text(const std::string& device) {
    velmora::services::sync_v1::SyncManifestV1 m;
    m.app_version = "3.5.3";
    m.device = device;
    m.generated_at = "2026-01-01 00:00:00";
    return manifest::serialize_manifest(m, manifest::ManifestForm::Compact);
}

// The server process of the kill test: started by the test below with the
// folder in the environment; serves until it is killed.
TEST(LanServerKillChild, Serve) {
    const char* dir = std::getenv(kChildEnv);
    if (dir == nullptr) GTEST_SKIP() << "runs only as the kill test's server process";
    auto identity = make_test_identity();
    lan::LeaseManager leases;
    lan::LaunchConfig config;
    config.vault_dir = (fs::path(dir) / "lan-vault").string();
    config.cert_der = identity.cert_der;
    config.key_der = identity.key_der;
    config.port = 0;
    config.token = std::string(64, 'k');
    auto handle = lan::launch(config, leases);
    ASSERT_TRUE(handle) << handle.error().display();
    auto lease = lan::try_acquire_lease(leases, lan::kHolderPhone);
    {
        std::ofstream out(fs::path(dir) / "ready.tmp");
        out << (*handle)->port() << " " << *lease << "\n";
    }
    fs::rename(fs::path(dir) / "ready.tmp", fs::path(dir) / "ready");
    while (true) pause();
}

TEST(LanServerKill, KilledDuringManifestPutLeavesTheOldOrTheNew) {
    std::string fresh = manifest_text("new-" + std::string(4 << 20, 'n'));
    for (int round = 0; round < 8; ++round) {
        test_support::TempDir dir;
        fs::path vault = dir.path() / "lan-vault";
        fs::create_directories(vault);
        velmora::services::sync_v1::LocalBackend store(vault.string());
        ASSERT_TRUE(store.write_manifest(*manifest::deserialize_manifest(manifest_text("old"))));

        std::string env = std::string(kChildEnv) + "=" + dir.path().string();
        std::string filter = "--gtest_filter=LanServerKillChild.Serve";
        char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        envp.push_back(env.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(dir.path() / "ready"); }));
        std::ifstream in(dir.path() / "ready");
        unsigned port = 0;
        std::string lease;
        in >> port >> lease;

        {
            TlsClient c(static_cast<std::uint16_t>(port));
            c.send_raw(put_head("/vl-lan/v1/manifest", std::string(64, 'k'), lease, fresh.size()));
            c.send_raw(fresh);
            // Spread over the decode, the write and the rename.
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 4));
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);

        auto after = store.read_manifest();
        ASSERT_TRUE(after && *after) << "round " << round << ": the manifest stays readable";
        const std::string& device = (**after).device;
        EXPECT_TRUE(device == "old" || device.starts_with("new-")) << "round " << round;
    }
}

}  // namespace
