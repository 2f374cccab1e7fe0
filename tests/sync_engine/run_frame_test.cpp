// The run frame around a pull or push routine: what the routine is handed,
// the outcome and the hold notice in the backend's row, the failures before
// the routine, the desktop lease of the relay backend, the reminder wake-up,
// and the LAN addresses written back after a run. The routine is injected,
// so these hold whatever the pull and push do.
#include <gtest/gtest.h>

#include <thread>

#include "database/app_config.h"
#include "database/sync_v1_backends.h"
#include "db_helpers.h"
#include "engine_fixture.h"
#include "faulty_backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/progress.h"
#include "services/sync_v1/results.h"
#include "services/sync_v1/run.h"
#include "services/sync_v1_scheduler.h"

namespace {

using namespace std::chrono_literals;
namespace sv = velmora::services::sync_v1;
namespace db_sync = velmora::database::sync_v1;
using velmora::AppError;
using velmora::Result;

class RunFrame : public ::testing::Test {
  protected:
    // Stores the config through insert_backend, the regular way in; tests that need a malformed
    // config overwrite the column afterwards.
    std::int64_t add_backend(db_sync::BackendKind kind, const std::string& config) {
        db_sync::SyncBackendInput input;
        input.kind = kind;
        input.name = "b";
        input.config_json = config;
        auto id = db_sync::insert_backend(device_.db(), input);
        EXPECT_TRUE(id) << id.error().display();
        return *id;
    }
    std::int64_t add_local() {
        // Every row made here points at the same temporary directory, so two local backends in one
        // test differ only by id. Building the text with the JSON library escapes the path where
        // needed.
        return add_backend(db_sync::BackendKind::Local,
                           nlohmann::json{{"path", store_.path().string()}}.dump());
    }
    std::optional<std::string> last_error(std::int64_t id) {
        // Reads the column by SQL, past the database layer; a NULL comes back as nullopt, which
        // the tests take as "no outcome recorded".
        return test_support::query_value<std::optional<std::string>>(
            device_.db(), "SELECT last_error FROM sync_backends WHERE id = ?1", id);
    }
    std::optional<std::string> last_error_at(std::int64_t id) {
        return test_support::query_value<std::optional<std::string>>(
            device_.db(), "SELECT last_error_at FROM sync_backends WHERE id = ?1", id);
    }

    test_support::Device device_;
    test_support::TempDir store_;
};

TEST_F(RunFrame, PullRoutineGetsTheRunInputsAndSuccessClearsTheOutcome) {
    auto id = add_local();
    // An old failure is planted first, since the columns of a new row could not show that a
    // successful run clears them.
    ASSERT_TRUE(db_sync::set_last_error(device_.db(), id, std::string("pull 失败: old")));
    // The expectations inside the routine prove nothing if it is never called, so the call itself
    // is recorded and asserted.
    bool called = false;
    auto outcome = sv::run_pull(device_.env(), id, true, [&](const sv::PullContext& ctx) {
        called = true;
        EXPECT_EQ(ctx.backend_id, id);
        EXPECT_EQ(ctx.backend.kind(), "local");
        EXPECT_EQ(ctx.app_version, "3.5.3");
        EXPECT_EQ(ctx.device_name, sv::device_name());
        EXPECT_EQ(ctx.data_dir, device_.data_dir());
        // One directory for each backend row: id 7 would give sync_conflicts/backend_7 under the
        // app data.
        EXPECT_EQ(ctx.conflict_dir,
                  device_.app().app_data() / "sync_conflicts" / ("backend_" + std::to_string(id)));
        // The frame only names the directory; it does not exist yet when the routine starts.
        EXPECT_FALSE(std::filesystem::exists(ctx.conflict_dir));
        EXPECT_TRUE(ctx.allow_mass_delete);
        ctx.progress("compute", 0, 0, "拉取远端 manifest…");
        sv::SyncPullResult result;
        result.downloaded = 2;
        return Result<sv::SyncPullResult>(result);
    });
    ASSERT_TRUE(called);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->downloaded, 2u);
    EXPECT_EQ(last_error(id), std::nullopt);
    EXPECT_EQ(last_error_at(id), std::nullopt);
    auto progress = device_.events().named("sync_v1:progress");
    ASSERT_EQ(progress.size(), 1u);
    // The routine passed no id, so the frame adds backendId. Comparing the dumped text pins the
    // key order as well as the values.
    EXPECT_EQ(progress[0].dump(),
              R"({"backendId":)" + std::to_string(id) +
                  R"(,"phase":"compute","current":0,"total":0,"message":"拉取远端 manifest…"})");
    // The reminder scheduler was woken for tasks the pull brought in.
    EXPECT_TRUE(device_.state().reminder_wakeup.wait_for(0ms));
}

TEST_F(RunFrame, FailuresAreRecordedWithTheOperation) {
    auto id = add_local();
    auto failing_pull = [](const sv::PullContext&) -> Result<sv::SyncPullResult> {
        return velmora::fail(AppError::custom("远端 manifest 解析失败: x"));
    };
    auto first = sv::run_pull(device_.env(), id, false, failing_pull);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "远端 manifest 解析失败: x");
    // The caller gets the bare error text, while the row gets it with the operation in front, so a
    // reader of the row can tell a pull from a push.
    EXPECT_EQ(last_error(id), "pull 失败: 远端 manifest 解析失败: x");
    EXPECT_TRUE(last_error_at(id).has_value());
    // This poll also uses up the wake-up. Without it, the signal left by the pull would make the
    // check after the push below fail.
    EXPECT_TRUE(device_.state().reminder_wakeup.wait_for(0ms));  // woken on failure too

    auto push = sv::run_push(device_.env(), id,
                             [](const sv::PushContext& ctx) -> Result<sv::SyncPushResult> {
                                 EXPECT_EQ(ctx.app_version, "3.5.3");
                                 return velmora::fail(AppError::io_text("disk full"));
                             });
    ASSERT_FALSE(push);
    // Two prefixes are stacked here: "IO 错误: " belongs to the error kind and "push 失败: " is added
    // by the frame.
    EXPECT_EQ(last_error(id), "push 失败: IO 错误: disk full");
    EXPECT_FALSE(device_.state().reminder_wakeup.wait_for(0ms));  // a push does not wake it

    // A push that succeeds clears the failure of the push before it, just as a pull does.
    ASSERT_TRUE(sv::run_push(device_.env(), id, [](const sv::PushContext&) {
        return Result<sv::SyncPushResult>(sv::SyncPushResult{});
    }));
    EXPECT_EQ(last_error(id), std::nullopt);
}

TEST_F(RunFrame, HeldDeletionsLeaveTheHoldNotice) {
    auto id = add_local();
    auto outcome = sv::run_pull(device_.env(), id, false, [](const sv::PullContext&) {
        sv::SyncPullResult result;
        // The routine succeeds and only reports 25 deletions held back out of 60 local notes. Both
        // numbers reappear in the notice.
        result.deletions_held = 25;
        result.local_notes = 60;
        return Result<sv::SyncPullResult>(result);
    });
    ASSERT_TRUE(outcome);
    // The notice shares the column with failures but has no "pull 失败: " prefix, because the run
    // itself returned a result.
    EXPECT_EQ(last_error(id),
              "远端要求删除 25 篇笔记（本机共 60 篇），数量异常已暂停；请在「设置 → "
              "同步」手动拉取并确认");
    EXPECT_TRUE(last_error_at(id).has_value());
}

TEST_F(RunFrame, FailuresBeforeTheRoutine) {
    // Stands in for the routine where the run has to stop earlier; being called is itself the
    // failure, and the returned value only satisfies the signature.
    auto never = [](const sv::PullContext&) -> Result<sv::SyncPullResult> {
        ADD_FAILURE() << "routine called";
        return sv::SyncPullResult{};
    };
    // No row: the text names the id, and recording touches no row.
    test_support::LogCapture logs;
    // No backend has been added in this test yet, so 41 matches no row. The missing row must not
    // produce a log line about a failed recording either.
    auto missing = sv::run_pull(device_.env(), 41, false, never);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "backend 41 不存在");
    EXPECT_FALSE(logs.contains("记录同步结果失败"));

    struct Case {
        db_sync::BackendKind kind;
        std::string stored;  // written straight into config_json
        std::string error;
    };
    // The cases fail at different steps: opening the stored password, finding a required key, and
    // parsing the JSON at all.
    const std::vector<Case> cases = {
        {db_sync::BackendKind::Webdav,
         R"({"url":"http://127.0.0.1:9/dav","username":"u","password":"enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
         "参数无效: "
         "保存的同步密码无法解密（更换电脑或修改主机名后会出现），请在同步设置里编辑该后端、"
         "重新填写密码后保存"},
        {db_sync::BackendKind::Local, R"({"dir":"/x"})", "参数无效: config_json 缺字段: path"},
        {db_sync::BackendKind::Local, "{", ""},  // the parser's text
    };
    for (const auto& c : cases) {
        auto id = add_backend(c.kind, "{}");
        // The row is inserted with an empty object and then overwritten by SQL, so the run meets
        // exactly the stored text of the case.
        test_support::exec_sql(
            device_.db(), "UPDATE sync_backends SET config_json = ?1 WHERE id = ?2", c.stored, id);
        auto outcome = sv::run_pull(device_.env(), id, false, never);
        ASSERT_FALSE(outcome) << c.stored;
        // An empty expected text marks the case whose ending comes from the JSON parser; there
        // only the fixed beginning is compared.
        if (c.error.empty())
            EXPECT_TRUE(outcome.error().starts_with("config_json 解析失败: ")) << outcome.error();
        else
            EXPECT_EQ(outcome.error(), c.error);
        // Failures before the routine are recorded in the same form as those the routine returns.
        EXPECT_EQ(last_error(id), "pull 失败: " + outcome.error());
    }
}

TEST_F(RunFrame, RelayBackendRunsUnderTheDesktopLease) {
    auto relay = add_local();
    auto other = add_local();
    // This setting, holding the row id as text, is what makes a backend the relay; the two rows
    // are otherwise alike.
    ASSERT_TRUE(velmora::database::app_config::set_value(device_.db(), "lan_sync.backend_id",
                                                         std::to_string(relay)));
    auto& leases = device_.state().lan->leases;
    // Reads the current holder under the slot's mutex, with an empty string for no lease. The lock
    // ends with the call, so a lease can be requested right after it.
    auto holder = [&]() -> std::string {
        std::lock_guard lock(leases.slot->mutex);
        return leases.slot->lease ? leases.slot->lease->holder : "";
    };

    ASSERT_TRUE(sv::run_pull(device_.env(), relay, false, [&](const sv::PullContext&) {
        EXPECT_EQ(holder(), "desktop");
        // While the desktop holds the lease, a request under another name is turned away.
        EXPECT_FALSE(velmora::services::lan_server::try_acquire_lease(leases, "lan-client"));
        return Result<sv::SyncPullResult>(sv::SyncPullResult{});
    }));
    EXPECT_EQ(holder(), "");  // given back at the end of the run

    // Another backend takes no lease, even while a phone holds it.
    auto phone = velmora::services::lan_server::try_acquire_lease(leases, "lan-client");
    ASSERT_TRUE(phone);
    // The run goes through although the lease is taken, and the holder stays the phone: the frame
    // neither waits for the lease nor replaces it.
    ASSERT_TRUE(sv::run_pull(device_.env(), other, false, [&](const sv::PullContext&) {
        EXPECT_EQ(holder(), "lan-client");
        return Result<sv::SyncPullResult>(sv::SyncPullResult{});
    }));
}

TEST_F(RunFrame, RelayRunLongerThanTheLeaseTimeKeepsThePhoneOut) {
    auto relay = add_local();
    ASSERT_TRUE(velmora::database::app_config::set_value(device_.db(), "lan_sync.backend_id",
                                                         std::to_string(relay)));
    auto& leases = device_.state().lan->leases;
    // Shortened before the run starts, so the test can outlast a lease in seconds.
    leases.ttl = 800ms;
    std::size_t refused = 0;
    ASSERT_TRUE(sv::run_pull(device_.env(), relay, false, [&](const sv::PullContext&) {
        // Three lease times, 2400 ms with the 800 ms above. A lease taken once and not extended
        // would lapse after the first third, and a later request in the loop would then get it.
        auto until = std::chrono::steady_clock::now() + 3 * leases.ttl;
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_FALSE(velmora::services::lan_server::try_acquire_lease(leases, "lan-client"));
            ++refused;
            std::this_thread::sleep_for(20ms);
        }
        return Result<sv::SyncPullResult>(sv::SyncPullResult{});
    }));
    // Shows that the loop made at least one request, so the expectation inside it was really
    // evaluated.
    EXPECT_GT(refused, 0u);
    // The phone gets the lease at once, without waiting for the desktop's to expire.
    EXPECT_TRUE(velmora::services::lan_server::try_acquire_lease(leases, "lan-client"));
}

TEST_F(RunFrame, OpenByIdGivesTheTransportOrTheRowsFailure) {
    auto id = add_local();
    auto opened = sv::open_backend_by_id(device_.env(), id);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->kind(), "local");
    // With a single row in the table, id + 100 names none; for id 1 the text is "backend 101 不存在",
    // the same wording a run gives.
    EXPECT_EQ(sv::open_backend_by_id(device_.env(), id + 100).error(),
              "backend " + std::to_string(id + 100) + " 不存在");
}

TEST(RunFrameParts, DeviceNameResultsAndProgressJson) {
    EXPECT_FALSE(sv::device_name().empty());
    // Zero counts and the empty error list are written out too. The comparison is on text, so
    // renaming or reordering a key breaks it.
    EXPECT_EQ(sv::to_json(sv::SyncPullResult{}).dump(),
              R"({"downloaded":0,"deletedLocal":0,"conflicts":0,"attachmentsDownloaded":0,)"
              R"("encryptedSkipped":0,"deletionsHeld":0,"localNotes":0,"errors":[]})");
    sv::SyncPushResult pushed;
    pushed.uploaded = 3;
    pushed.errors = {"e"};
    EXPECT_EQ(sv::to_json(pushed).dump(),
              R"({"uploaded":3,"deletedRemote":0,"skipped":0,"attachmentsUploaded":0,)"
              R"("attachmentsSkipped":0,"errors":["e"]})");
    // Cut to the first eight characters; a shorter hash comes back whole, without padding.
    EXPECT_EQ(sv::short_hash("0123456789abcdef"), "01234567");
    EXPECT_EQ(sv::short_hash("abc"), "abc");
    sv::emit_progress(nullptr, {});  // no shell: dropped
}

class LanHosts : public RunFrame {};

TEST_F(LanHosts, RediscoveredHostsAreWrittenBackSealed) {
    // The key "x" is one the sync code has no field for in this test; it is there to show that
    // rewriting the hosts keeps the rest of the config.
    auto id =
        add_backend(db_sync::BackendKind::Lan,
                    R"({"hosts":["10.0.0.1"],"port":47321,"fp":"f","token":"secret-token","x":1})");
    // Two checks, because the query can fail and can also succeed without finding a row.
    auto row = db_sync::get_backend(device_.db(), id);
    ASSERT_TRUE(row && *row);
    sv::LocalBackend local(store_.path().string());
    // Wraps a plain local store: persist_lan_hosts needs only a backend that reports hosts, so no
    // LAN peer is contacted.
    test_support::FaultyBackend backend(local);

    // The raw column, not the value from get_backend, so that even a rewrite with equal meaning
    // but different text would be noticed.
    std::string before = test_support::query_value<std::string>(
        device_.db(), "SELECT config_json FROM sync_backends WHERE id = ?1", id);
    velmora::services::sync_v1_scheduler::persist_lan_hosts(device_.db(), **row,
                                                            backend);  // none found
    EXPECT_EQ(test_support::query_value<std::string>(
                  device_.db(), "SELECT config_json FROM sync_backends WHERE id = ?1", id),
              before);

    test_support::LogCapture logs;
    backend.hand_out_hosts({"192.168.1.7", "host.local"});
    velmora::services::sync_v1_scheduler::persist_lan_hosts(device_.db(), **row, backend);
    std::string stored = test_support::query_value<std::string>(
        device_.db(), "SELECT config_json FROM sync_backends WHERE id = ?1", id);
    // The column must not hold the token in clear, while get_backend below returns it readable.
    // Checking both shows that it was sealed again and not lost.
    EXPECT_EQ(stored.find("secret-token"), std::string::npos);
    auto reread = db_sync::get_backend(device_.db(), id);
    EXPECT_EQ(
        (*reread)->config_json,
        R"({"hosts":["192.168.1.7","host.local"],"port":47321,"fp":"f","token":"secret-token","x":1})");
    EXPECT_TRUE(logs.contains("电脑地址已更新为 192.168.1.7、host.local"));
    EXPECT_FALSE(logs.contains("secret-token"));

    // A row whose token this machine cannot open is not written back.
    auto unreadable = **row;
    unreadable.config_json =
        R"({"hosts":[],"port":1,"fp":"f","token":"","_secretUnreadable":true})";
    // An address not used before, so that a write would show in the row.
    backend.hand_out_hosts({"10.9.9.9"});
    velmora::services::sync_v1_scheduler::persist_lan_hosts(device_.db(), unreadable, backend);
    EXPECT_TRUE(logs.contains("配置读不出或凭据已失效，不写回新地址"));
    // Writing this copy back would have replaced the stored token with an empty one, so the row
    // has to stay as it was.
    EXPECT_EQ((*db_sync::get_backend(device_.db(), id))->config_json, (*reread)->config_json);
}

}  // namespace
