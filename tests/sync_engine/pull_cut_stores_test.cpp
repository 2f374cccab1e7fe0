// A pull whose store goes away or answers errors part-way: rclone killed
// while the pull fetches note files, and a WebDAV store (the fault server)
// answering a note's GET with a server error. The pull ends with the
// transport's text as the run's outcome and loses nothing: every local note
// and edit stays, and once the store is back a new pull ends where an
// uninterrupted one would.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <regex>

#include "database/sync_v1_pull.h"
#include "fault_peer.h"
#include "faulty_backend.h"
#include "pull_fixture.h"
#include "services/http/client.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/run.h"
#include "webdav_peers.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using namespace pull_test;
using test_support::BackendOp;
using test_support::FaultKind;
using test_support::FaultyBackend;
using test_support::StoreWriter;
namespace sv = services::sync_v1;

constexpr int kRemoteNotes = 30;

// The store's notes "n00".."n29"; "n05" also lives on the devices, synced
// once and edited there since, and its remote version is newer.
void fill_store(sv::Backend& store) {
    StoreWriter w;
    for (int i = 0; i < kRemoteNotes; ++i)
        w.add_note(entry(fmt::format("n{:02}", i), fmt::format("Note {}", i), 10 + i),
                   fmt::format("remote body {}", i));
    ASSERT_TRUE(w.write(store).has_value());
}

// Local notes of their own and the edited "n05".
void local_state(Device& device) {
    device.note("mine-1", "Mine", "only here");
    device.note("mine-2", "Mine too", "only here as well");
    const auto edited = device.note("n05", "Note 5", "the synced text");
    database::sync_v1::upsert_remote_state(
        device.db(), 1, edited, "notes/" + test_support::uid("n05") + ".md", "old-hash", "t", false)
        .value();
    device.exec("UPDATE notes SET content = 'edited here' WHERE id = ?1", edited);
}

std::string content_of(Device& device, const std::string& tag) {
    return device.value<std::string>("SELECT content FROM notes WHERE stable_uuid = ?1",
                                     test_support::uid(tag));
}

// File name -> text of each conflict copy.
std::map<std::string, std::string> conflict_copies(Device& device) {
    std::map<std::string, std::string> out;
    if (!fs::exists(device.conflict_dir())) return out;
    for (const auto& f : fs::directory_iterator(device.conflict_dir()))
        out[f.path().filename().string()] = test_support::read_file(f.path());
    return out;
}

test_support::StoreRoot webdav_root(const std::string& url) {
    return {database::sync_v1::BackendKind::Webdav,
            {{"url", url},
             {"username", test_support::kDavUser},
             {"password", test_support::kDavPassword}}};
}

// What a request to a server that is gone reads as, in the transport's words.
// curl's text names how long the attempt took ("after 0 ms"), which differs
// between two attempts.
std::string without_elapsed(const std::string& text) {
    static const std::regex elapsed(R"(after \d+ ms)");
    return std::regex_replace(text, elapsed, "after … ms");
}

std::string refused_text(const std::string& url) {
    services::http::HttpClient client(services::http::install_proxy_rule({}));
    services::http::HttpRequest request;
    request.method = "GET";
    request.url = url;
    auto answer = client.block(std::move(request));
    if (answer) return "answered " + std::to_string(answer->status);
    return services::http::describe_network_error(answer.error());
}

TEST(PullCutConnection, RcloneKilledWhileNotesAreFetchedLosesNothing) {
    std::string why;
    auto peer = test_support::WebDavPeer::start(test_support::WebDavServer::Rclone, why);
    ASSERT_TRUE(peer) << "rclone cannot run here: " << why;
    const std::string folder = peer->fresh_folder();
    fill_store(*peer->backend_for(folder));
    ASSERT_FALSE(HasFatalFailure());

    Device device;
    local_state(device);
    use_store(device, webdav_root(peer->url() + "/" + folder));
    const std::string url_before =
        peer->url() + "/" + folder + "/notes/" + test_support::uid("n09") + ".md";

    // The pull stops before its tenth note file; the server dies; the call
    // then goes out to a port nobody listens on.
    std::promise<FaultyBackend*> made;
    auto routine = [&](const sv::PullContext& ctx) -> Result<SyncPullResult> {
        FaultyBackend wrapped(ctx.backend);
        wrapped.add_fault({BackendOp::GetNote, 10, FaultKind::Stall});
        made.set_value(&wrapped);
        sv::PullContext through = {.db = ctx.db,
                                   .backend_id = ctx.backend_id,
                                   .backend = wrapped,
                                   .app_version = ctx.app_version,
                                   .device_name = ctx.device_name,
                                   .data_dir = ctx.data_dir,
                                   .conflict_dir = ctx.conflict_dir,
                                   .events = ctx.events,
                                   .allow_mass_delete = ctx.allow_mass_delete};
        return sv::pull::pull(through);
    };
    auto run = std::async(std::launch::async,
                          [&] { return sv::run_pull(device.env(), 1, false, routine); });
    // Should the pull end before its tenth note file (or before it wraps
    // its store at all), the test says so instead of waiting for ever.
    const auto pull_ended = [&] {
        return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    auto wrapped = made.get_future();
    while (wrapped.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        ASSERT_FALSE(pull_ended()) << "the pull ended before it reached the store";
    FaultyBackend* faulty = wrapped.get();
    ASSERT_TRUE(faulty->wait_for_stall(pull_ended)) << "the pull ended before its tenth note file";
    ASSERT_TRUE(peer->kill_server());
    faulty->release_stalls();
    const auto outcome = run.get();

    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(without_elapsed(outcome.error()),
              without_elapsed("下载失败: " + refused_text(url_before)));
    EXPECT_EQ(device.value<std::string>("SELECT last_error FROM sync_backends WHERE id = 1"),
              "pull 失败: " + outcome.error());
    EXPECT_EQ(device.value<std::string>(
                  "SELECT COALESCE(last_pull_ts, '') FROM sync_backends WHERE id = 1"),
              "");
    EXPECT_EQ(content_of(device, "mine-1"), "only here");
    EXPECT_EQ(content_of(device, "mine-2"), "only here as well");
    EXPECT_EQ(content_of(device, "n05"), "edited here");

    // The store back (on a new port), the pull again: as one that was never
    // cut, whose device started from the same state.
    ASSERT_TRUE(peer->restart(why)) << why;
    use_store(device, webdav_root(peer->url() + "/" + folder));
    auto resumed = sv::run_pull(device.env(), 1, false, sv::pull::pull);
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    EXPECT_TRUE(resumed->errors.empty()) << resumed->errors.front();

    Device reference;
    local_state(reference);
    use_store(reference, webdav_root(peer->url() + "/" + folder));
    auto whole = sv::run_pull(reference.env(), 1, false, sv::pull::pull);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(whole->conflicts, 1u);
    EXPECT_EQ(device.dump(), reference.dump());
    EXPECT_EQ(conflict_copies(device), conflict_copies(reference));
    EXPECT_EQ(content_of(device, "n05"), "edited here");
    EXPECT_EQ(device.value<std::optional<std::string>>(
                  "SELECT last_error FROM sync_backends WHERE id = 1"),
              std::nullopt);

    // And a further pull changes nothing.
    const std::string settled = device.dump();
    ASSERT_TRUE(sv::run_pull(device.env(), 1, false, sv::pull::pull).has_value());
    EXPECT_EQ(device.dump(), settled);
}

TEST(PullCutConnection, AStoreAnsweringAnErrorEndsThePullWithItsText) {
    auto peer = test_support::FaultPeer::start();
    ASSERT_TRUE(peer) << "the fault server (python3 tests/peers/fault_server.py) did not start";
    services::webdav::WebDavClient top(peer->url(""), test_support::kDavUser,
                                       test_support::kDavPassword);
    ASSERT_TRUE(sv::runtime().block_on<void>(top.ensure_dir("dav")).has_value());
    Device device;
    local_state(device);
    use_store(device, webdav_root(peer->url("/dav")));
    fill_store(*test_support::open_store(webdav_root(peer->url("/dav"))));
    ASSERT_FALSE(HasFatalFailure());

    nlohmann::json answer = {{"status", 500}, {"body", "disk on fire"}};
    nlohmann::json rule = {{"method", "GET"},
                           {"path", "/dav/notes/" + test_support::uid("n03") + ".md"}};
    rule["answers"] = nlohmann::json::array({answer});
    peer->script(nlohmann::json::array({rule}));

    auto outcome = sv::run_pull(device.env(), 1, false, sv::pull::pull);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "下载失败，服务器返回 500 Internal Server Error");
    EXPECT_EQ(device.value<std::string>("SELECT last_error FROM sync_backends WHERE id = 1"),
              "pull 失败: " + outcome.error());
    EXPECT_EQ(content_of(device, "mine-1"), "only here");
    EXPECT_EQ(content_of(device, "n05"), "edited here");

    // The store mended: the pull goes through.
    peer->script(nlohmann::json::array());
    auto again = sv::run_pull(device.env(), 1, false, sv::pull::pull);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(
        device.value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE stable_uuid NOT IN (?1, ?2)",
                                   test_support::uid("mine-1"), test_support::uid("mine-2")),
        kRemoteNotes);
    EXPECT_EQ(content_of(device, "n05"), "edited here");
}

}  // namespace
