// The run and inspection commands through the dispatcher, against a local
// folder store: pull and push with their busy text, the background sync and
// its event, the connection test, the remote manifest, the four
// missing-manifest texts and the local manifest.
#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.h"
#include "database/mod.h"
#include "database/sync_v1_backends.h"
#include "db_helpers.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/no_manifest.h"
#include "services/sync_v1/run.h"
#include "services/sync_v1_scheduler.h"
#include "store_writer.h"

namespace {

namespace sv = velmora::services::sync_v1;
namespace sched = velmora::services::sync_v1_scheduler;
namespace db_sync = velmora::database::sync_v1;
using nlohmann::json;

// Each test gets its own device, dispatcher and empty store folder. commands_ and state_ are both
// built from device_, so device_ must stay declared before them. state_ shares the AppState the
// commands work on, which lets a test hold its connection or its in-flight set and watch how a
// command reacts.
class RunCommands : public ::testing::Test {
  protected:
    std::int64_t add_local(const std::filesystem::path& folder, bool enabled = true) {
        return commands_.create_backend({db_sync::BackendKind::Local, {{"path", folder.string()}}},
                                        enabled);
    }
    std::int64_t add_local() { return add_local(store_.path()); }

    nlohmann::ordered_json ok(const std::string& command, json payload = json::object()) {
        return commands_.ok(command, std::move(payload));
    }
    std::string error(const std::string& command, json payload = json::object()) {
        return commands_.error(command, std::move(payload));
    }
    // Does not wait for the reply: the busy test calls it while holding the connection the run
    // needs. The recorder and the event sink must therefore outlive the run, and a test has to
    // wait before it reads them.
    void dispatch(const std::string& command, json payload, test_support::ReplyRecorder& recorder,
                  velmora::state::EventSink* events = nullptr) {
        commands_.dispatch(command, std::move(payload), recorder, events);
    }
    template <class T, class... A>
    T value(const std::string& sql, const A&... args) {
        return test_support::query_value<T>(device_.db(), sql, args...);
    }
    void wait_idle() { commands_.invoker().runtime().wait_idle(); }

    test_support::Device device_;
    test_support::DeviceCommands commands_{device_};
    std::shared_ptr<velmora::state::AppState> state_ = device_.shared_state();
    test_support::TempDir store_;
};

TEST_F(RunCommands, PullAndPushAnswerTheirRecordsAndReadTheirArguments) {
    auto id = add_local();
    // A null flag is accepted like false and true. A store without a manifest does not fail the
    // command; the record comes back with one entry in its errors.
    for (const json& allow : {json(nullptr), json(false), json(true)}) {
        auto pulled = ok("sync_v1_pull", {{"id", id}, {"allowMassDelete", allow}});
        EXPECT_EQ(pulled["downloaded"], 0);
        ASSERT_EQ(pulled["errors"].size(), 1u);  // the store has no manifest yet
        EXPECT_EQ(pulled["errors"][0], sv::no_manifest_message(std::vector<std::string>{}));
    }
    // The flag may also be left out. The keys are compared as a list, and ordered_json keeps
    // insertion order, so this pins the order of the fields as well as their names.
    auto pulled = ok("sync_v1_pull", {{"id", id}});
    std::vector<std::string> keys;
    for (const auto& [key, _] : pulled.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"downloaded", "deletedLocal", "conflicts",
                                              "attachmentsDownloaded", "encryptedSkipped",
                                              "deletionsHeld", "localNotes", "errors"}));

    // A number written as a string is refused while the arguments are read, and the text names the
    // argument at fault.
    EXPECT_NE(error("sync_v1_pull", {{"id", "1"}}).find("invalid args `id`"), std::string::npos);
    EXPECT_NE(error("sync_v1_pull", {{"id", id}, {"allowMassDelete", "yes"}})
                  .find("invalid args `allowMassDelete`"),
              std::string::npos);
    EXPECT_EQ(error("sync_v1_pull", {{"id", 999}}), "backend 999 不存在");
    EXPECT_EQ(error("sync_v1_push", {{"id", 999}}), "backend 999 不存在");
    // The missing manifest in the pulls above was reported in their records only; the backend's
    // row still has no error.
    EXPECT_EQ(
        value<std::optional<std::string>>("SELECT last_error FROM sync_backends WHERE id = ?1", id),
        std::nullopt);
}

TEST_F(RunCommands, SecondRunOfABackendInFlightIsBusyAndTheNextIsNot) {
    // While the test holds the connection, the first pull waits inside its
    // run (for the backend's row), so it is certainly in flight meanwhile.
    auto id = add_local();
    // Declared outside the block because the first pull can answer only after the block has given
    // the connection back.
    test_support::ReplyRecorder first, second, push;
    {
        auto held = velmora::database::lock_conn(*state_->db);
        ASSERT_TRUE(held);
        dispatch("sync_v1_pull", {{"id", id}}, first);
        // Without this wait the second pull could enter first and the roles would be swapped.
        ASSERT_TRUE(test_support::wait_until(
            [&] { return sched::is_syncing(state_->sync_in_flight, id); }));
        // Allowing a mass delete does not get a pull past the busy check.
        dispatch("sync_v1_pull", {{"id", id}, {"allowMassDelete", true}}, second);
        dispatch("sync_v1_push", {{"id", id}}, push);
        // Both refusals must arrive while the connection is still held, so the busy check cannot
        // depend on reading the database. The block's end then releases the connection, without
        // which wait_idle below would never return.
        ASSERT_TRUE(
            test_support::wait_until([&] { return second.count() == 1 && push.count() == 1; }));
        EXPECT_EQ(first.count(), 0u);
    }
    EXPECT_EQ(second.replies()[0].error(), "该同步源正在同步中，请等当前同步结束再试");
    EXPECT_EQ(push.replies()[0].error(), "该同步源正在同步中，请等当前同步结束再试");
    wait_idle();
    ASSERT_EQ(first.count(), 1u);
    EXPECT_TRUE(first.replies()[0].ok) << first.replies()[0].json_text;
    EXPECT_FALSE(sched::is_syncing(state_->sync_in_flight, id));
    EXPECT_TRUE(ok("sync_v1_pull", {{"id", id}}).is_object());
}

TEST_F(RunCommands, InspectionDoesNotWaitForARunOfTheSameBackend) {
    auto id = add_local();
    // The guard lives to the end of the test. The last check shows that the inspection commands
    // neither needed the backend's place in the set nor released it.
    auto guard = sched::try_begin_sync(sched::in_flight_set(state_), id);  // a push under way
    EXPECT_EQ(ok("sync_v1_test_connection", {{"id", id}}), nullptr);
    EXPECT_EQ(ok("sync_v1_read_remote_manifest", {{"id", id}}), nullptr);
    EXPECT_TRUE(ok("sync_v1_remote_data_hint", {{"id", id}}).is_string());
    EXPECT_TRUE(sched::is_syncing(state_->sync_in_flight, id));
}

TEST_F(RunCommands, BackgroundSyncRunsForADisabledBackendAndEndsWithItsEvent) {
    auto id = add_local(store_.path(), false);
    test_support::RecordingEvents events;
    test_support::ReplyRecorder reply;
    dispatch("sync_v1_trigger_background_sync", {{"id", id}}, reply, &events);
    wait_idle();
    ASSERT_EQ(reply.count(), 1u);
    // The reply carries no result; the outcome of the sync comes only with the event.
    EXPECT_EQ(reply.replies()[0].json_text, "null");
    // An idle runtime is not taken as proof that the event was sent or the in-flight place freed,
    // so both are polled for.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return !events.named(sched::kAutoTriggeredEvent).empty(); }));
    ASSERT_TRUE(
        test_support::wait_until([&] { return !sched::is_syncing(state_->sync_in_flight, id); }));
    auto event = events.named(sched::kAutoTriggeredEvent).at(0);
    EXPECT_EQ(event["backendId"], id);
    // Leaves open whether the sync succeeded, but ties the two fields together: error is null
    // exactly when ok is true.
    EXPECT_EQ(event["ok"].get<bool>(), event["error"].is_null()) << event.dump();
    EXPECT_EQ(event["encryptedSkipped"], 0);

    EXPECT_EQ(error("sync_v1_trigger_background_sync", {{"id", 4242}}), "backend 4242 不存在");
}

TEST_F(RunCommands, BackgroundSyncOfABackendInFlightIsIgnored) {
    auto id = add_local();
    auto guard = sched::try_begin_sync(sched::in_flight_set(state_), id);
    test_support::RecordingEvents events;
    test_support::LogCapture logs;
    test_support::ReplyRecorder reply;
    dispatch("sync_v1_trigger_background_sync", {{"id", id}}, reply, &events);
    wait_idle();
    // The same null reply as for a sync that was started, so a caller cannot tell from it that the
    // trigger was ignored.
    EXPECT_EQ(reply.replies().at(0).json_text, "null");
    EXPECT_EQ(logs.count("[sync_v1] backend #" + std::to_string(id) +
                         " 已在同步中，忽略本次后台同步触发"),
              1u);
    EXPECT_TRUE(sched::is_syncing(state_->sync_in_flight, id));  // still the holder's
    // An ignored trigger sends no event, so nothing may wait for one after it.
    EXPECT_TRUE(events.all().empty());
}

TEST_F(RunCommands, ConnectionTestAndRemoteManifest) {
    auto id = add_local(store_.path(), false);  // disabled backends are tested all the same
    EXPECT_EQ(ok("sync_v1_test_connection", {{"id", id}}), nullptr);
    EXPECT_EQ(error("sync_v1_test_connection", {{"id", 77}}), "backend 77 不存在");
    // The digits are right but the type is not; the string form of a valid id is refused too.
    EXPECT_NE(error("sync_v1_test_connection", {{"id", std::to_string(id)}}).find("invalid args"),
              std::string::npos);
    EXPECT_NE(error("sync_v1_read_remote_manifest", {{"id", 1.5}}).find("invalid args"),
              std::string::npos);

    // A store without a manifest reads as null, not as an error.
    EXPECT_EQ(ok("sync_v1_read_remote_manifest", {{"id", id}}), nullptr);

    sv::LocalBackend store(store_.path().string());
    test_support::StoreWriter writer;
    // A version other than the local manifest's 1 and an absent hash algorithm show that the
    // remote manifest is passed on as stored: the version stays 2, and the absent field is left
    // out of the reply, not filled with a default.
    writer.manifest().manifest_version = 2;
    writer.manifest().hash_algo.reset();
    writer.add_note(test_support::note_entry("n1", "Title"), "body");
    ASSERT_TRUE(writer.write(store));
    auto remote = ok("sync_v1_read_remote_manifest", {{"id", id}});
    EXPECT_EQ(remote["manifestVersion"], 2);
    EXPECT_EQ(remote["entries"][0]["stableId"], test_support::uid("n1"));
    EXPECT_FALSE(remote.contains("hashAlgo"));
    EXPECT_FALSE(remote.contains("tasks"));

    // The temporary stream truncates the manifest and closes at the end of the statement, so the
    // next command reads the single brace. Unlike a missing manifest, one that cannot be parsed is
    // an error.
    std::ofstream(store_.path() / "manifest.json") << "{";
    auto broken = error("sync_v1_read_remote_manifest", {{"id", id}});
    EXPECT_NE(broken.find("manifest"), std::string::npos) << broken;
    // The hint passes the same error on and does not present a damaged store as one without data.
    EXPECT_EQ(error("sync_v1_remote_data_hint", {{"id", id}}), broken);
}

TEST_F(RunCommands, RemoteDataHintGivesTheFourMissingManifestTexts) {
    auto in = [&](const std::string& name) { return store_.path() / name; };
    // Adds a new backend on each call, so one folder can be asked about repeatedly and no case
    // depends on the row of another.
    auto hint = [&](const std::filesystem::path& folder) {
        return ok("sync_v1_remote_data_hint", {{"id", add_local(folder)}});
    };
    // A root that cannot be listed (here: a file, not a folder).
    std::ofstream(in("plain-file")) << "x";
    // nullopt stands for a listing that failed, while an empty vector, as in the first test,
    // stands for a folder that was listed and is empty. The two lead to different texts.
    EXPECT_EQ(hint(in("plain-file")), sv::no_manifest_message(std::nullopt));
    EXPECT_EQ(hint(in("plain-file")).get<std::string>().rfind("远端还没有多端同步数据", 0), 0u);

    std::filesystem::create_directories(in("empty"));
    EXPECT_EQ(hint(in("empty")).get<std::string>().rfind("远端目录是空的", 0), 0u);
    EXPECT_EQ(hint(in("missing")), hint(in("empty")));  // a folder not there lists as empty

    std::filesystem::create_directories(in("snap"));
    std::ofstream(in("snap") / "vl-sync-20240501-080000.zip") << "zip";
    // A stray file beside the archive must neither change which text is chosen nor be named in it.
    std::ofstream(in("snap") / "readme.txt") << "text";
    auto snapshot = hint(in("snap")).get<std::string>();
    EXPECT_EQ(
        snapshot.rfind("这个目录里只有「快照归档」的整包备份（vl-sync-20240501-080000.zip）", 0),
        0u)
        << snapshot;
    EXPECT_EQ(snapshot.find("readme"), std::string::npos);

    std::filesystem::create_directories(in("other"));
    // A name in capitals and without the date and time is not taken for a snapshot archive, so the
    // general text for other files is given.
    std::ofstream(in("other") / "VL-SYNC-1.ZIP") << "x";
    EXPECT_EQ(hint(in("other")).get<std::string>().rfind("远端目录里没有多端同步数据", 0), 0u);

    sv::LocalBackend store((in("synced")).string());
    test_support::StoreWriter writer;
    ASSERT_TRUE(writer.write(store));
    // A manifest without a single note still counts as sync data, so there is nothing to hint at.
    EXPECT_EQ(hint(in("synced")), nullptr);
}

TEST_F(RunCommands, LocalManifestIsComputedAndNothingIsWritten) {
    test_support::exec_sql(
        device_.db(),
        "INSERT INTO notes (title, content, stable_uuid) VALUES ('T', 'body', 'u-1')");
    // SQLite's total_changes() counts the rows changed since the connection was opened. It is read
    // after the insert, so an equal value later means the command changed no row through this
    // connection.
    auto before = value<std::int64_t>("SELECT total_changes()");
    auto manifest = ok("sync_v1_get_local_manifest");
    EXPECT_EQ(value<std::int64_t>("SELECT total_changes()"), before);
    EXPECT_EQ(manifest["manifestVersion"], 1);
    EXPECT_EQ(manifest["appVersion"], "3.5.3");
    EXPECT_EQ(manifest["device"], sv::device_name());
    EXPECT_EQ(manifest["hashAlgo"], "v2");
    ASSERT_EQ(manifest["entries"].size(), 1u);
    EXPECT_EQ(manifest["entries"][0]["stableId"], "u-1");

    // Must come last, since the command fails once the lock is poisoned. The failure has to arrive
    // as an error reply.
    test_support::poison_lock(device_.db());
    EXPECT_FALSE(error("sync_v1_get_local_manifest").empty());
}

}  // namespace
