// A full phone session against the program's server: the Python "phone"
// (standard library only, certificate checked by its SHA-256) uploads what a
// second device pushed to a folder; its release starts the relay backend's
// background sync, which brings the note into the desktop's database.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "../sync_engine/command_fixture.h"
#include "database/app_config.h"
#include "database/notes.h"
#include "lan_fixture.h"
#include "services/lan_server/after_sync.h"
#include "services/lan_sync.h"

namespace {

using namespace lan_test;
namespace lan = velmora::services::lan_server;
namespace scheduler = velmora::services::sync_v1_scheduler;

// Runs cmd through the shell and returns what it wrote to standard output; standard error is
// included only if cmd redirects it. status is set only once the pipe has opened, so callers start
// it at -1 and a failed popen does not read as success.
std::string run_command(const std::string& cmd, int& status) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        // Waits for the child to end. The result is a wait status, not the exit code: 0 still
        // means a clean exit, but exit code 1 arrives as 256 on Linux.
        status = pclose(p);
    }
    return out;
}

TEST(LanPhone, FullSessionIsMergedIntoTheDatabase) {
    // What the phone carries: a note pushed by another device to a folder.
    test_support::Device other;
    test_support::TempDir source;
    ASSERT_TRUE(velmora::database::notes::create_note(
        other.db(), {"来自手机的笔记", "在手机上写的", std::nullopt}));
    {
        test_support::DeviceCommands commands(other);
        // The backend's folder is the temporary directory that the script later gets as --source,
        // so this push produces the very files the phone carries.
        auto id = commands.create_backend(
            {velmora::database::sync_v1::BackendKind::Local, {{"path", source.path().string()}}});
        auto pushed = commands.ok("sync_v1_push", {{"id", id}});
        ASSERT_EQ(pushed["uploaded"], 1) << pushed.dump();
    }

    test_support::Device desktop;
    test_support::DeviceCommands desktop_commands(desktop);
    // app holds bare pointers into desktop and desktop_commands, and the server's callback copies
    // those pointers, so both objects must outlive the running server.
    scheduler::SchedulerApp app{&desktop_commands.invoker().states(), &desktop.app(),
                                &desktop.events()};
    auto identity = make_test_identity();
    std::string token(64, 'f');
    // The lambdas below that capture by reference read identity and token, which therefore have to
    // stay alive as long as the server may call them.
    lan::LanServices services;
    services.load_or_create_lan_cert =
        [&](velmora::database::DbHandle&) -> velmora::Result<lan::LanCertificate> {
        return lan::LanCertificate{identity.cert_der, identity.key_der};
    };
    services.cert_fingerprint = [](std::string_view der) { return fingerprint_of(der); };
    // With port 0 the system picks a free port; the real one is read from the running server after
    // the start.
    services.configured_port = [](velmora::database::DbHandle&) { return std::uint16_t{0}; };
    services.load_or_create_token =
        [&](velmora::database::DbHandle&) -> velmora::Result<std::string> { return token; };
    services.device_name = [] { return std::string("桌面"); };
    auto& runtime = *desktop.state().lan;
    auto started =
        lan::start_lan_server([app] { lan::run_after_sync(app); }, desktop.data_dir().string(),
                              runtime, desktop.db(), services);
    ASSERT_TRUE(started) << started.error().display();
    auto port = lan::running_server(runtime)->port();

    int status = -1;
    // Errors are merged into the output so that a Python traceback shows up in the failed
    // assertion. In a good run the script must print its JSON report and nothing else, or the
    // parse below throws.
    std::string out =
        run_command(fmt::format("/usr/bin/python3 {}/lan_phone.py --port {} --token {} "
                                "--fp {} --source {} 2>&1",
                                VELMORA_TEST_PEERS_DIR, port, token, identity.fingerprint,
                                source.path().string()),
                    status);
    ASSERT_EQ(status, 0) << out;
    auto report = nlohmann::json::parse(out);
    EXPECT_EQ(report["info"]["device_name"], "桌面");
    // The vault is new, so the phone finds no manifest before its upload.
    EXPECT_EQ(report["manifest_before"], 404);
    EXPECT_EQ(report["notes"].size(), 1u);

    // The sync runs in the background and may still be going when the script exits. The event has
    // to be there before front() is called and the database is read.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return !desktop.events().named("sync_v1:auto-triggered").empty(); }));
    auto event = desktop.events().named("sync_v1:auto-triggered").front();
    EXPECT_EQ(event["ok"], true) << event.dump();
    EXPECT_EQ(event["backendId"], *velmora::services::lan_sync::read_backend_id(desktop.db()));
    auto titles = test_support::query_value<std::int64_t>(
        desktop.db(), "SELECT COUNT(*) FROM notes WHERE title = ?1 AND content = ?2",
        "来自手机的笔记", std::string("在手机上写的"));
    // Exactly one row: the note arrived with title and content intact and was not inserted twice.
    EXPECT_EQ(titles, 1);
    auto last = velmora::database::app_config::get_value(desktop.db(), "lan_sync.last_client_sync");
    // The outer check is that the read succeeded, the inner one that the key has a value.
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->size(), 19u);
    lan::stop_lan_server(runtime);
}

// The phone gives up on a certificate it was not paired with, before any
// request (and so before the token) is sent.
TEST(LanPhone, WrongFingerprintSendsNoToken) {
    test_support::Device desktop;
    auto identity = make_test_identity();
    lan::LaunchConfig config;
    config.vault_dir = (desktop.data_dir() / "lan-vault").string();
    config.cert_der = identity.cert_der;
    config.key_der = identity.key_der;
    config.port = 0;
    config.token = std::string(64, 'e');
    auto handle = lan::launch(config, desktop.state().lan->leases);
    ASSERT_TRUE(handle);
    int status = -1;
    // A second make_test_identity() yields another certificate, so its fingerprint cannot match
    // the one the server presents.
    std::string out = run_command(fmt::format("/usr/bin/python3 {}/lan_phone.py --port {} --token "
                                              "{} --fp {} --source /nonexistent 2>&1",
                                              VELMORA_TEST_PEERS_DIR, (*handle)->port(),
                                              config.token, make_test_identity().fingerprint),
                                  status);
    EXPECT_NE(status, 0);
    // The exit status alone would prove little, since the missing source folder could also make
    // the script fail. The message shows that it stopped at the certificate.
    EXPECT_NE(out.find("fingerprint mismatch"), std::string::npos) << out;
    (*handle)->shut_down();
}

}  // namespace
