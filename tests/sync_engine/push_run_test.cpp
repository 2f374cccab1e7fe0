// The push through its steps against a store in a local folder: what a first
// push publishes and what a second device pulls from it, the gates, the note
// batches and their faults, remote deletions, attachments, the verified
// manifest write and the remote-state pruning.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "database/notes.h"
#include "database/task_writes.h"
#include "database/tasks.h"
#include "faulty_backend.h"
#include "push_fixture.h"
#include "services/sync_v1/attachment_scan.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/run.h"
#include "util/hash.h"

namespace {

using namespace push_test;
using test_support::BackendOp;
using test_support::FaultKind;
using test_support::FaultyBackend;
using velmora::Result;
using velmora::services::sync_v1::BatchItem;
using velmora::services::sync_v1::LocalBackend;
using velmora::services::sync_v1::PushContext;
namespace sv = velmora::services::sync_v1;
namespace push = velmora::services::sync_v1::push;

// Records the size and concurrency of every batch; answers a busy error for
// the first item of each batch while `busy` is set.
class BatchRecorder final : public Backend {
  public:
    // Keeps a reference only, so the wrapped store must outlive the recorder.
    explicit BatchRecorder(Backend& inner) : inner_(inner) {}
    std::vector<std::pair<std::size_t, unsigned>> batches;
    bool busy = false;

    std::string_view kind() const override { return inner_.kind(); }
    Result<void> test_connection() override { return inner_.test_connection(); }
    Result<std::optional<SyncManifestV1>> read_manifest() override {
        return inner_.read_manifest();
    }
    Result<void> write_manifest(const SyncManifestV1& m) override {
        return inner_.write_manifest(m);
    }
    Result<void> put_note(std::string_view p, std::string_view t) override {
        return inner_.put_note(p, t);
    }
    std::vector<Result<void>> put_notes_batch(std::span<const BatchItem> items,
                                              unsigned concurrency) override {
        // Noted before the call is passed on, so the numbers are what the push asked for.
        batches.emplace_back(items.size(), concurrency);
        // The inner store handles the whole batch first and the first answer is replaced
        // afterwards. The push is told that this note failed although its file may already be
        // written. An empty answer, which means an aborted batch, is left as it is.
        auto out = inner_.put_notes_batch(items, concurrency);
        if (busy && !out.empty())
            out[0] = std::unexpected(velmora::AppError::custom("HTTP 503 Service Unavailable"));
        return out;
    }
    Result<std::optional<std::string>> get_note(std::string_view p) override {
        return inner_.get_note(p);
    }
    Result<void> delete_note(std::string_view p) override { return inner_.delete_note(p); }
    Result<void> put_attachment(std::string_view h, std::string_view b) override {
        return inner_.put_attachment(h, b);
    }
    Result<std::optional<std::string>> get_attachment(std::string_view h,
                                                      std::uint64_t max_bytes) override {
        return inner_.get_attachment(h, max_bytes);
    }
    Result<bool> has_attachment(std::string_view h) override { return inner_.has_attachment(h); }
    Result<std::vector<std::string>> list_attachments() override {
        return inner_.list_attachments();
    }
    Result<std::optional<std::vector<std::string>>> list_root_files() override {
        return inner_.list_root_files();
    }

  private:
    Backend& inner_;
};

class Push : public ::testing::Test {
  protected:
    Push() : store_(store_dir_.path().string()) {
        // Tests reach the store in two ways: a_.push(store_) hands the backend over directly, and
        // sv::run_push starts from backend row 1. Pointing that row at the same folder makes both
        // work on one store.
        a_.exec("UPDATE sync_backends SET config_json = ?1 WHERE id = 1",
                nlohmann::json{{"path", store_dir_.path().string()}}.dump());
    }
    std::optional<std::string> last_push_ts() {
        return a_.value<std::optional<std::string>>(
            "SELECT last_push_ts FROM sync_backends WHERE id = 1");
    }
    std::optional<std::string> last_error() {
        return a_.value<std::optional<std::string>>(
            "SELECT last_error FROM sync_backends WHERE id = 1");
    }
    // Every live entry of the store's manifest has its note file, and every
    // listed attachment is stored.
    void expect_store_holds_what_it_announces() {
        // The ASSERT lines in these helpers leave only the helper, not the test that called it.
        auto m = manifest_of(store_);
        ASSERT_TRUE(m);
        for (const auto& e : m->entries) {
            // The push deletes the file of a deleted note, so a tombstone has none to check.
            if (e.tombstone) continue;
            auto file = store_.get_note(e.remote_path);
            EXPECT_TRUE(file && *file) << "announced without its file: " << e.stable_id;
        }
        for (const auto& a : m->attachments) {
            // An error from the store counts as a missing attachment.
            EXPECT_TRUE(store_.has_attachment(a.hash).value_or(false)) << a.hash;
        }
    }
    // Every live note entry of the store's manifest names, by its
    // contentHash, the version its note file holds.
    void expect_files_match_their_entries() {
        auto m = manifest_of(store_);
        ASSERT_TRUE(m);
        for (const auto& e : m->entries) {
            // Tombstones have no file, and the hash below is built for unencrypted notes only.
            if (e.tombstone || e.encrypted) continue;
            auto file = store_.get_note(e.remote_path);
            ASSERT_TRUE(file && *file) << e.title;
            // The hash is computed again from the title and body found in the file and compared
            // with the entry. An entry that was merged in without its upload shows up here, where
            // a check for the mere existence of the file would pass.
            const auto parsed = sv::note_md::parse_note_md(**file, e.title);
            EXPECT_EQ(
                sv::content_sync::note_hash_v2(
                    parsed.title, false, velmora::util::sha256_hex(parsed.body), std::nullopt),
                e.content_hash)
                << e.title << ": the manifest announces another version than its file holds ("
                << parsed.body << ")";
        }
    }
    // The content of the note with the tag `tag` on `d`.
    std::string content_on(Device& d, const std::string& tag) {
        return d.value<std::string>("SELECT content FROM notes WHERE stable_uuid = ?1",
                                    test_support::uid(tag));
    }
    // A run of the scheduler's kind: a pull, then a push.
    void sync(Device& d) {
        // The pull comes first so that the push starts from what the store already holds. Both
        // must end without a single line in errors, which makes this helper unfit for tests that
        // expect a failure.
        auto pulled = d.pull(store_);
        ASSERT_TRUE(pulled) << pulled.error().display();
        EXPECT_TRUE(pulled->errors.empty()) << pulled->errors.front();
        auto pushed = d.push(store_);
        ASSERT_TRUE(pushed) << pushed.error().display();
        EXPECT_TRUE(pushed->errors.empty()) << pushed->errors.front();
    }
    // The push as the run frame does it, through `wrap` around the store.
    sv::RunResult<SyncPushResult> run_push(Device& d,
                                           const std::function<void(FaultyBackend&)>& faults) {
        // The frame supplies the context, and the lambda passes on a copy of it with the faulty
        // store in place of the real one. The frame still sees the result, so its bookkeeping in
        // last_push_ts and last_error is tested too. The wrapper lives until the push has
        // returned.
        return sv::run_push(d.env(), 1, [&](const PushContext& ctx) {
            FaultyBackend faulty(ctx.backend);
            faults(faulty);
            // Filled by position, so the values must follow the order of the fields in
            // PushContext.
            const PushContext inner{ctx.db,          ctx.backend_id, faulty,    ctx.app_version,
                                    ctx.device_name, ctx.data_dir,   ctx.events};
            return push::push(inner);
        });
    }

    // A's push paused at its `nth` call of `op` while `meanwhile` runs
    // (another device's push, another writer), then resumed; with A's store
    // calls.
    struct Interleaved {
        // Starts as an error, so a push that never ran cannot be taken for a success.
        Result<SyncPushResult> a = std::unexpected(velmora::AppError::custom("not run"));
        std::uint64_t manifest_writes = 0;
        std::uint64_t batches = 0;
    };
    // The pause comes before the operation reaches the store: a paused read sees what `meanwhile`
    // wrote, and a paused write goes over it. `nth` counts from 1 and must be a call that A really
    // makes. A push with notes to send reads the manifest for the diff, before the batch, before
    // the write and after it; without notes the second of these reads is left out.
    Interleaved push_a_around(BackendOp op, std::uint64_t nth,
                              const std::function<void()>& meanwhile) {
        Interleaved out;
        FaultyBackend paused(store_);
        paused.add_fault({op, nth, FaultKind::Stall});
        std::thread t([&] { out.a = a_.push(paused); });
        paused.wait_for_stall();
        // A's push is halted in the other thread and still in use, so `meanwhile` must leave a_
        // alone.
        meanwhile();
        // Must come before the join, which would otherwise wait for a push that cannot go on.
        paused.release_stalls();
        t.join();
        // Read after the join, so the counts cover the whole push.
        out.manifest_writes = paused.calls(BackendOp::WriteManifest);
        out.batches = paused.calls(BackendOp::PutNotesBatch);
        return out;
    }
    // The same at A's `nth` manifest read, with `b` pushing meanwhile.
    Interleaved push_a_around_b(Device& b, std::uint64_t nth) {
        return push_a_around(BackendOp::ReadManifest, nth, [&] {
            // B gets a backend object of its own on the same folder and shares nothing with A but
            // the files.
            LocalBackend b_store(store_dir_.path().string());
            EXPECT_TRUE(b.push(b_store));
        });
    }

    // Members are built in this order and the constructor reads store_dir_ to build store_, so the
    // folder must stay declared before the backend.
    test_support::TempDir store_dir_;
    LocalBackend store_;
    Device a_;
};

TEST_F(Push, FirstPushPublishesEverythingAndASecondDevicePullsIt) {
    a_.note("n1", "Plain", "body one");
    a_.note("n2", "Say \"hi\"\nthere", "body two");
    const auto gone = a_.note("n3", "Gone", "bye");
    // Deleted before any push, so the store has never seen this note. It is still counted as a
    // remote deletion and announced as a tombstone.
    ASSERT_TRUE(velmora::database::notes::soft_delete_note(a_.db(), gone));
    const auto locked = a_.note("n4", "Locked", "");
    // Encrypted but without its blob, this note has nothing to send. The push reports it, skips it
    // and carries on with the others.
    a_.exec("UPDATE notes SET is_encrypted = 1, encrypted_blob = NULL WHERE id = ?1", locked);
    a_.note_with_image("n5", "vl_assets/images/1/a.png", "PNG bytes");

    auto first = sv::run_push(a_.env(), 1, push::push);
    ASSERT_TRUE(first) << first.error();
    // n1, n2 and n5 go up. n3 is the deletion, n4 the one error.
    EXPECT_EQ(first->uploaded, 3u);
    EXPECT_EQ(first->deleted_remote, 1u);
    EXPECT_EQ(first->attachments_uploaded, 1u);
    EXPECT_EQ(first->errors,
              std::vector<std::string>{"加密笔记 Locked 缺 encrypted_blob，跳过上传"});
    // One skipped note does not fail the run: manifest_error stays empty, the time of the push is
    // recorded and last_error is not set.
    EXPECT_FALSE(first->manifest_error);
    EXPECT_TRUE(last_push_ts());
    EXPECT_FALSE(last_error());

    auto m = manifest_of(store_);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hash_algo, "v2");
    EXPECT_TRUE(find_entry(*m, "n1") && find_entry(*m, "n5"));
    ASSERT_TRUE(find_entry(*m, "n3"));
    EXPECT_TRUE(find_entry(*m, "n3")->tombstone);
    EXPECT_FALSE(find_entry(*m, "n4")) << "a note not uploaded is not announced";
    ASSERT_EQ(m->attachments.size(), 1u);
    EXPECT_EQ(m->attachments[0].hash, velmora::util::sha256_hex("PNG bytes"));
    // The quotes and the line break of the title are escaped, which keeps the title on one line of
    // the header.
    EXPECT_EQ(store_.get_note(find_entry(*m, "n2")->remote_path).value().value(),
              "---\ntitle: \"Say \\\"hi\\\"\\nthere\"\n---\n\nbody two");
    EXPECT_EQ(a_.value<std::int64_t>("SELECT count(*) FROM sync_remote_state WHERE tombstone = 1"),
              1);
    // Three uploaded notes and the tombstone of n3. The skipped n4 gets no row, so nothing marks
    // it as synced.
    EXPECT_EQ(a_.value<std::int64_t>("SELECT count(*) FROM sync_remote_state"), 4);

    // Phases in order (the deletion's place in the walk is not fixed).
    std::vector<std::string> phases;
    // Repeated events of one phase are folded into one. "upload" still appears twice because the
    // batch events lie between its first and last message.
    for (const auto& p : a_.events().named("sync_v1:progress")) {
        std::string phase = p["phase"];
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"compute", "diff", "upload", "upload-batch",
                                                "upload", "attachments", "manifest", "done"}));
    EXPECT_EQ(a_.events().named("sync_v1:progress").back()["message"],
              "推送完成: 上传 3 / 跳过 0 / 错误 1");

    Device b("device-b");
    auto pulled = b.pull(store_);
    ASSERT_TRUE(pulled) << pulled.error().display();
    // The three live notes; the tombstone of n3 adds nothing to the count.
    EXPECT_EQ(pulled->downloaded, 3u);
    EXPECT_EQ(b.value<std::string>("SELECT content FROM notes WHERE stable_uuid = ?1",
                                   test_support::uid("n1")),
              "body one");
    EXPECT_EQ(test_support::read_file(b.data_dir() / "vl_assets/images/1/a.png"), "PNG bytes");

    // Nothing new: no note events, the attachment is only asked about.
    a_.events().clear();
    auto second = sv::run_push(a_.env(), 1, push::push);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->uploaded, 0u);
    EXPECT_EQ(second->attachments_skipped, 1u);
    for (const auto& p : a_.events().named("sync_v1:progress")) {
        EXPECT_NE(p["phase"], "upload-batch");
        EXPECT_NE(p["phase"], "upload");
    }
    expect_store_holds_what_it_announces();
}

// A store written by another program keeps a note's file somewhere else than
// notes/<id>.md: the manifest names that file until the push writes the note
// under its own path.
TEST_F(Push, AnEntryNamesTheFileTheStoreHoldsForItsNote) {
    // The pull gives A this note together with its unusual path, so A later pushes a note that it
    // has never written to the store itself.
    test_support::StoreWriter w;
    auto custom = test_support::note_entry("n1", "Custom");
    custom.remote_path = "notes/custom.md";
    w.add_note(custom, "their text");
    ASSERT_TRUE(w.write(store_));
    auto pulled = a_.pull(store_);
    ASSERT_TRUE(pulled) << pulled.error().display();
    ASSERT_EQ(pulled->downloaded, 1u);

    auto unchanged = a_.push(store_);
    ASSERT_TRUE(unchanged) << unchanged.error().display();
    EXPECT_EQ(unchanged->errors, std::vector<std::string>{});
    // Nothing was sent, so no file exists under A's own path. An entry naming that path would
    // leave device B without the text, which B's pull below would show.
    EXPECT_EQ(unchanged->uploaded, 0u);
    // find_entry points into the manifest it is given. Here that is a temporary, so the pointer
    // may be used within this expression only.
    EXPECT_EQ(find_entry(*manifest_of(store_), "n1")->remote_path, "notes/custom.md");
    expect_store_holds_what_it_announces();
    Device b("device-b");
    auto on_b = b.pull(store_);
    ASSERT_TRUE(on_b) << on_b.error().display();
    EXPECT_EQ(on_b->errors, std::vector<std::string>{});
    EXPECT_EQ(b.value<std::string>("SELECT content FROM notes WHERE stable_uuid = ?1",
                                   test_support::uid("n1")),
              "their text");

    // 500 seconds after the fixture's start makes this the newer version. The push now writes the
    // file under notes/<id>.md, and only with that may the entry change its path.
    a_.edit("n1", "mine now", 500);
    auto edited = a_.push(store_);
    ASSERT_TRUE(edited) << edited.error().display();
    EXPECT_EQ(edited->uploaded, 1u);
    const std::string own_path = "notes/" + test_support::uid("n1") + ".md";
    EXPECT_EQ(find_entry(*manifest_of(store_), "n1")->remote_path, own_path);
    EXPECT_NE(store_.get_note(own_path).value().value_or("").find("mine now"), std::string::npos);
    expect_store_holds_what_it_announces();
}

TEST_F(Push, GatesOfTheRemoteManifest) {
    a_.note("n1", "One", "x");
    {  // a newer format: nothing is sent
        test_support::StoreWriter w;
        w.manifest().manifest_version = 2;
        w.add_note(test_support::note_entry("r1", "R"), "r");
        ASSERT_TRUE(w.write(store_));
        FaultyBackend counted(store_);
        auto out = a_.push(counted);
        ASSERT_FALSE(out);
        EXPECT_EQ(
            out.error().display(),
            "远端同步数据的格式版本（v2）高于当前应用支持的版本（v1）。已中止推送以免覆盖并损坏其他"
            "设备的数据 —— 请先把本机应用升级到最新版本。");
        // All calls made were manifest reads: the gate closes before anything is written, deleted
        // or even asked about.
        EXPECT_EQ(counted.total_calls(), counted.calls(BackendOp::ReadManifest));
    }
    {  // old hashes: the remote state is forgotten and everything sent again as v2
        // The version 2 manifest would stop the next push as well, so it is removed first. The
        // push then publishes n1 and leaves the remote-state row that the hash upgrade has to
        // clear.
        std::filesystem::remove(store_dir_.path() / "manifest.json");
        ASSERT_TRUE(a_.push(store_));  // one remote-state row for n1
        auto m = manifest_of(store_).value();
        m.hash_algo.reset();
        ASSERT_TRUE(store_.write_manifest(m));
        // A second backend with a row for the same note shows how far the clearing reaches.
        a_.exec("INSERT INTO sync_backends (id, kind, name) VALUES (2, 'local', 'other')");
        a_.exec(
            "INSERT INTO sync_remote_state (backend_id, note_id, remote_path, last_synced_hash, "
            "last_synced_ts, tombstone) SELECT 2, id, 'x', 'h', 't', 0 FROM notes");
        auto out = a_.push(store_);
        ASSERT_TRUE(out) << out.error().display();
        // n1 has not changed since the last push. It is sent again only because its remote state
        // was forgotten.
        EXPECT_EQ(out->uploaded, 1u);
        EXPECT_EQ(manifest_of(store_)->hash_algo, "v2");
        EXPECT_EQ(
            a_.value<std::int64_t>("SELECT count(*) FROM sync_remote_state WHERE backend_id = 2"),
            1)
            << "only this backend's state is cleared";
    }
    {  // old hashes but no entries: used as it is
        SyncManifestV1 bare;
        bare.device = "old";
        ASSERT_TRUE(store_.write_manifest(bare));
        const auto rows = a_.value<std::int64_t>("SELECT count(*) FROM sync_remote_state");
        auto out = a_.push(store_);
        ASSERT_TRUE(out);
        EXPECT_EQ(a_.value<std::int64_t>("SELECT count(*) FROM sync_remote_state"), rows);
    }
    {  // upgraded by another device between the diff and the batch: nothing is sent
        a_.note("n9", "Nine", "z");
        // Read 1 serves the diff and still finds version 1; the pause is at read 2, just before
        // the batch. A gate found closed this late does not turn the result into an error as in
        // the first block: the push returns normally, with the message in errors and
        // manifest_error set, and without a batch or a manifest write.
        auto run = push_a_around(BackendOp::ReadManifest, 2, [&] {
            auto m = manifest_of(store_).value();
            m.manifest_version = 2;
            EXPECT_TRUE(store_.write_manifest(m));
        });
        const auto& out = run.a;
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(run.batches, 0u);
        EXPECT_EQ(run.manifest_writes, 0u);
        ASSERT_FALSE(out->errors.empty());
        EXPECT_TRUE(out->errors.front().starts_with("远端同步数据的格式版本（v2）"))
            << out->errors.front();
        EXPECT_TRUE(out->manifest_error);
    }
}

TEST_F(Push, BatchesAdaptToBusyAnswersAndFailedNotesAreNotAnnounced) {
    for (int i = 0; i < 25; ++i) a_.note(fmt::format("n{:02}", i), fmt::format("T{}", i), "b");
    BatchRecorder rec(store_);
    auto out = a_.push(rec);
    ASSERT_TRUE(out);
    // Batches hold ten notes at most, so 25 make 10, 10 and 5. Quiet answers raise the concurrency
    // from 4 to 6 and 8.
    EXPECT_EQ(rec.batches,
              (std::vector<std::pair<std::size_t, unsigned>>{{10, 4}, {10, 6}, {5, 8}}));
    EXPECT_EQ(out->uploaded, 25u);

    for (int i = 0; i < 25; ++i) a_.edit(fmt::format("n{:02}", i), "changed", 100);
    BatchRecorder busy(store_);
    busy.busy = true;
    out = a_.push(busy);
    ASSERT_TRUE(out);
    // Each busy answer halves the concurrency for the next batch, 4, 2, 1, while the batch sizes
    // stay the same.
    EXPECT_EQ(busy.batches,
              (std::vector<std::pair<std::size_t, unsigned>>{{10, 4}, {10, 2}, {5, 1}}));
    // One note fails in each of the three batches: 25 - 3 = 22.
    EXPECT_EQ(out->uploaded, 22u);
    ASSERT_EQ(out->errors.size(), 3u);
    EXPECT_TRUE(out->errors[0].starts_with("上传失败 ")) << out->errors[0];
    // The three failed notes keep their old entries on the store.
    auto m = manifest_of(store_).value();
    std::size_t old_versions = 0;
    // Adds 1 for each entry still at the time of creation. The 22 uploaded notes carry 100
    // seconds, so exactly the three failed ones are counted.
    for (const auto& e : m.entries) old_versions += e.updated_at == test_support::fixture_time(0);
    EXPECT_EQ(old_versions, 3u);
    expect_store_holds_what_it_announces();
}

TEST_F(Push, AnAbortedBatchWritesNoManifestAndCountsAsAFailedRun) {
    // Two chunks, of ten and of two notes. The first is stored, the second gets no answers, which
    // leaves 10 uploaded and 2 remaining.
    for (int i = 0; i < 12; ++i) a_.note(fmt::format("n{:02}", i), "T", "b");
    // The second chunk is answered with an empty list.
    auto out = run_push(a_, [](FaultyBackend& f) {
        f.add_fault({BackendOp::PutNotesBatch, 2, FaultKind::None});
    });
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->uploaded, 10u);
    ASSERT_EQ(out->errors.size(), 2u);
    EXPECT_EQ(out->errors[0], "批量上传已中止（剩余 2 条未上传）：远端不可用");
    const std::string manifest_error =
        "批量上传中止，已跳过远端 manifest 更新（避免宣告未上传的笔记）；远端恢复后重试即可";
    EXPECT_EQ(out->errors[1], manifest_error);
    // The same sentence is the last line of errors and the manifest_error. The run frame puts the
    // latter into last_error and leaves last_push_ts empty, although ten notes did reach the
    // store.
    EXPECT_EQ(out->manifest_error, manifest_error);
    EXPECT_FALSE(manifest_of(store_)) << "no manifest written";
    EXPECT_FALSE(last_push_ts());
    EXPECT_EQ(last_error(), "push 失败: " + manifest_error);
    // One more progress event follows this message, so it is the second from the end.
    EXPECT_EQ(a_.events().named("sync_v1:progress").end()[-2]["message"],
              "批量上传中止 → 跳过 manifest 更新");
    // The store is back: the next push publishes all of it and clears the error.
    auto again = sv::run_push(a_.env(), 1, push::push);
    ASSERT_TRUE(again);
    // Twelve and not two: the ten files of the aborted run were never announced, and a note
    // missing from the manifest is sent again.
    EXPECT_EQ(again->uploaded, 12u);
    EXPECT_FALSE(last_error());
    expect_store_holds_what_it_announces();
}

TEST_F(Push, RemoteDeletionsAreRetriedUntilTheStoreConfirmsThem) {
    const auto id = a_.note("n1", "Gone", "x");
    ASSERT_TRUE(a_.push(store_));
    ASSERT_TRUE(velmora::database::notes::soft_delete_note(a_.db(), id));

    FaultyBackend failing(store_);
    // The store refuses the deletion, so the row keeps tombstone = 0. That flag is what makes the
    // next push try again; set before the store's answer, it would leave the file there for good.
    failing.add_fault({BackendOp::DeleteNote, 1, FaultKind::Fail, "磁盘满"});
    failing.add_fault({BackendOp::WriteManifest, 1, FaultKind::Fail, "写不进去"});
    auto out = a_.push(failing);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->deleted_remote, 0u);
    EXPECT_EQ(out->errors.front(), "删除远端笔记 Gone 失败（下次推送重试）: 磁盘满");
    EXPECT_EQ(
        a_.value<std::int64_t>("SELECT tombstone FROM sync_remote_state WHERE note_id = ?1", id),
        0);

    // Deleted now, but the manifest still lists the note as live.
    FaultyBackend no_manifest(store_);
    no_manifest.add_fault({BackendOp::WriteManifest, 1, FaultKind::Fail, "写不进去"});
    out = a_.push(no_manifest);
    ASSERT_TRUE(out);
    // The store confirmed the deletion this time. It is counted and marked in the remote state
    // even though the manifest write fails afterwards.
    EXPECT_EQ(out->deleted_remote, 1u);
    EXPECT_FALSE(store_.get_note("notes/n1.md").value());
    // Already done for this backend: skipped without asking the store.
    FaultyBackend counted(store_);
    out = a_.push(counted);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->skipped, 1u);
    EXPECT_EQ(counted.calls(BackendOp::DeleteNote), 0u);
    // The tombstone reaches the manifest without a new deletion: a push that skips the finished
    // work still announces it.
    EXPECT_TRUE(find_entry(*manifest_of(store_), "n1")->tombstone);
}

TEST_F(Push, AttachmentsThatDidNotReachTheStoreAreNotAnnounced) {
    a_.note_with_image("n1", "vl_assets/images/1/a.png", "AAA");
    a_.note_with_image("n2", "vl_assets/images/1/b.png", "BBB");
    // Changed on disk after it was indexed.
    a_.note_with_image("n3", "vl_assets/images/1/c.png", "CCC");
    // Indexes all three images now, so the change to c.png below leaves a row whose hash no longer
    // fits the bytes on disk.
    ASSERT_TRUE(velmora::services::sync_v1::attachment_scan::scan_attachments(
        a_.db(), a_.data_dir(), false));
    test_support::write_file(a_.data_dir() / "vl_assets/images/1/c.png", "CCC changed");

    FaultyBackend f(store_);
    // Hits the first attachment sent. With c.png turned down for its changed bytes, one of the
    // three gets through, and the two others give one error each.
    f.add_fault({BackendOp::PutAttachment, 1, FaultKind::Fail, "对象存储拒绝"});
    auto out = a_.push(f);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->attachments_uploaded, 1u);
    ASSERT_EQ(out->errors.size(), 2u);
    auto m = manifest_of(store_).value();
    // Only the attachment that arrived is listed, although the local index knows three.
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_TRUE(store_.has_attachment(m.attachments[0].hash).value());
    EXPECT_FALSE(store_.has_attachment(velmora::util::sha256_hex("CCC")).value())
        << "bytes are stored only under their own hash";
    // The scan time of n3 is cleared, which makes the next push scan the note again instead of
    // trusting the outdated row.
    EXPECT_FALSE(a_.value<std::optional<std::string>>(
        "SELECT attachment_scan_at FROM notes WHERE stable_uuid = ?1", test_support::uid("n3")));

    // The next push indexes the new bytes and sends both.
    out = a_.push(store_);
    ASSERT_TRUE(out);
    // The attachment refused before and the new bytes of c.png. The one already stored is not sent
    // again.
    EXPECT_EQ(out->attachments_uploaded, 2u);
    EXPECT_TRUE(store_.has_attachment(velmora::util::sha256_hex("CCC changed")).value());
    EXPECT_TRUE(out->errors.empty()) << out->errors.front();
}

TEST_F(Push, AnIndexedPathOutsideTheAssetTreesIsNotReadNorAnnounced) {
    const auto id = a_.note_with_image("n1", "vl_assets/images/1/a.png", "AAA");
    // The real image is indexed first, so the push has one good row to send beside the two bad
    // ones.
    ASSERT_TRUE(velmora::services::sync_v1::attachment_scan::scan_attachments(
        a_.db(), a_.data_dir(), false));
    // Rows no scan writes, as a damaged index may hold them; "app.db" is
    // there to be read, beside the asset trees.
    const std::vector<std::string> outside = {"../outside.png", "app.db"};
    for (const auto& path : outside)
        a_.exec(
            "INSERT INTO note_attachments (note_id, local_rel_path, sha256_hex, size) "
            "VALUES (?1, ?2, ?3, 3)",
            id, path, velmora::util::sha256_hex(path));

    auto out = a_.push(store_);
    ASSERT_TRUE(out) << out.error().display();
    // The bad rows stop neither the push nor the good attachment.
    EXPECT_EQ(out->attachments_uploaded, 1u);
    std::vector<std::string> refused;
    for (const auto& line : out->errors)
        for (const auto& path : outside)
            if (line.starts_with(fmt::format("读取本地附件 {} 失败: ", path)) &&
                line.find("附件路径不在资源目录内") != std::string::npos)
                refused.push_back(path);
    // The order of the errors is not fixed, so they are sorted before the comparison. `outside` is
    // already in sorted order, since '.' comes before 'a'.
    std::sort(refused.begin(), refused.end());
    // One line for each bad path and nothing else; the loop above alone would not notice further
    // errors.
    EXPECT_EQ(out->errors.size(), 2u) << testing::PrintToString(out->errors);
    EXPECT_EQ(refused, outside) << testing::PrintToString(out->errors);
    auto m = manifest_of(store_).value();
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].hash, velmora::util::sha256_hex("AAA"));
    // Checks the store itself besides the manifest, so bytes sent but not announced would be found
    // too.
    EXPECT_EQ(store_.list_attachments().value(),
              std::vector<std::string>{velmora::util::sha256_hex("AAA")});
}

TEST_F(Push, VerifiedWrite) {
    a_.note("n1", "One", "x");
    {  // the manifest is lost right after each write: three attempts, no waiting
        FaultyBackend lost(store_);
        // n1 is new, so reads 1 to 3 are for the diff, the batch and the merge, and read 4 checks
        // the first write. Each further attempt reads twice, before and after its write: 5 and 6,
        // then 7 and 8. The faults make the three checks find no manifest.
        for (std::uint64_t nth : {4u, 6u, 8u})
            lost.add_fault({BackendOp::ReadManifest, nth, FaultKind::None});
        auto out = a_.push(lost);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->manifest_error, "写完 manifest 后重读发现远端为空，疑似 race / 写入未生效");
        EXPECT_EQ(lost.calls(BackendOp::WriteManifest), 3u);
        EXPECT_FALSE(last_push_ts());
    }
    {  // a real second writer between A's write and its read-back
        Device b("device-b");
        b.note("m1", "Theirs", "y");
        // The writes of the block above did reach the store, so A has no note to send and makes no
        // read before a batch. That moves the read-back from the fourth read to the third.
        auto run = push_a_around_b(b, 3);  // paused at A's read-back
        const auto& a_out = run.a;
        ASSERT_TRUE(a_out) << a_out.error().display();
        EXPECT_FALSE(a_out->manifest_error);
        // B's m1 changes the fingerprint that A reads back. A takes this as a lost race, merges
        // with the new manifest and writes once more.
        EXPECT_EQ(run.manifest_writes, 2u) << "merged again on top of B's";
        auto m = manifest_of(store_).value();
        EXPECT_TRUE(find_entry(m, "n1") && find_entry(m, "m1"));
        // One more push each reaches the fixpoint.
        LocalBackend b_store(store_dir_.path().string());
        auto b_again = b.push(b_store);
        ASSERT_TRUE(b_again);
        // B's note is still announced after A's second write, so B has nothing to send again.
        EXPECT_EQ(b_again->uploaded, 0u);
        EXPECT_EQ(manifest_of(store_)->entries.size(), 2u);
        expect_store_holds_what_it_announces();
    }
}

TEST_F(Push, AConcurrentTaskChangeIsHealedByTheWritersNextPush) {
    // The fingerprint covers notes and attachments only: B's task, written
    // between A's re-read and A's write, is lost on the store until B pushes
    // again, which brings it back.
    a_.note("n1", "One", "x");
    // With n1 already on the store, the next push of A changes neither a note nor an attachment,
    // and the fingerprint is the same with and without B's task.
    ASSERT_TRUE(a_.push(store_));
    Device b("device-b");
    velmora::database::tasks::CreateTaskInput task;
    task.title = "B's task";
    ASSERT_TRUE(velmora::database::tasks::create_task(b.db(), task));

    LocalBackend b_store(store_dir_.path().string());
    // A has merged before it stops at the write, so its manifest knows nothing of the task. Once
    // released it goes over B's manifest.
    const auto a_out = push_a_around(BackendOp::WriteManifest, 1, [&] {
                           EXPECT_TRUE(b.push(b_store));
                           EXPECT_EQ(manifest_of(store_)->tasks.size(), 1u);
                       }).a;
    ASSERT_TRUE(a_out);
    // A's read-back finds the expected fingerprint, so the push counts as a success.
    EXPECT_FALSE(a_out->manifest_error);
    EXPECT_TRUE(manifest_of(store_)->tasks.empty());

    // B still has the task in its own database, and the merge puts it beside the entry of n1.
    ASSERT_TRUE(b.push(b_store));
    auto m = manifest_of(store_).value();
    ASSERT_EQ(m.tasks.size(), 1u);
    EXPECT_EQ(m.tasks[0].title, "B's task");
    EXPECT_TRUE(find_entry(m, "n1"));
}

TEST_F(Push, ANoteNewerOnTheRemoteKeepsItsFile) {
    a_.note("n1", "Shared", "v0");
    ASSERT_TRUE(a_.push(store_));
    Device b("device-b");
    ASSERT_TRUE(b.pull(store_));
    a_.edit("n1", "A's edit", 20);
    b.edit("n1", "B's edit", 30);

    // A pauses after its diff (at the read before the batch), B pushes.
    auto a_out = push_a_around_b(b, 2).a;
    ASSERT_TRUE(a_out) << a_out.error().display();
    EXPECT_EQ(a_out->uploaded, 0u);

    const auto m = manifest_of(store_).value();
    const auto* e = find_entry(m, "n1");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->updated_at, test_support::fixture_time(30));
    // The entry and the file must both be B's; either of them alone could be right while the other
    // is not.
    EXPECT_EQ(store_.get_note(e->remote_path).value().value(),
              sv::note_md::note_file_text("Shared", "B's edit"));
}

TEST_F(Push, AnEditInTheSecondOfTheLastPushReachesTheOtherDevice) {
    a_.note("n1", "Shared", "first");
    ASSERT_TRUE(a_.push(store_));
    Device b("device-b");
    ASSERT_TRUE(b.pull(store_));
    // Edited again within the second the pushed version carries.
    a_.edit("n1", "second, the edit", 0);

    // The pull in this run meets the store's older text under the same time as the local edit. It
    // must leave the edit alone without a conflict copy, and the push must still send it.
    sync(a_);
    EXPECT_TRUE(!fs::exists(a_.conflict_dir()) || fs::is_empty(a_.conflict_dir()))
        << "the device's own pushed version is no conflict";
    expect_files_match_their_entries();
    sync(b);
    EXPECT_EQ(content_on(b, "n1"), "second, the edit");
    // B has not edited the note, so the new text simply replaces the old one.
    EXPECT_TRUE(!fs::exists(b.conflict_dir()) || fs::is_empty(b.conflict_dir()));

    // An edit of the other device afterwards travels back as usual.
    b.edit("n1", "b's edit", 50);
    // B goes first, since A can pull the edit only after B has pushed it.
    sync(b);
    sync(a_);
    expect_files_match_their_entries();
    EXPECT_EQ(content_on(a_, "n1"), "b's edit");
}

TEST_F(Push, TwoEditsInOneSecondLeaveTheStoreAsItsFilesAre) {
    a_.note("n1", "Shared", "v0");
    ASSERT_TRUE(a_.push(store_));
    Device b("device-b");
    ASSERT_TRUE(b.pull(store_));
    // Both edits get second 20, so neither is the newer one. Unlike in the test above, the store's
    // version now comes from another device and is a real conflict for B.
    a_.edit("n1", "A's edit", 20);
    b.edit("n1", "B's edit", 20);

    ASSERT_TRUE(a_.push(store_));
    // B's pull keeps B's edit and the store's version as its conflict copy;
    // B's push has nothing to upload for the note and must not announce
    // B's edit over A's file.
    auto pulled = b.pull(store_);
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_EQ(pulled->conflicts, 1u);
    auto pushed = b.push(store_);
    ASSERT_TRUE(pushed) << pushed.error().display();
    // Equal times are no reason to upload, so the store keeps A's file, and the entry must keep
    // A's hash with it.
    EXPECT_EQ(pushed->uploaded, 0u);
    expect_files_match_their_entries();
    EXPECT_EQ(content_on(b, "n1"), "B's edit");

    auto again = a_.pull(store_);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(again->errors.empty()) << again->errors.front();
    // A's pull finds its own version on the store and changes nothing. Each device keeps its own
    // text for now.
    EXPECT_EQ(content_on(a_, "n1"), "A's edit");
}

TEST_F(Push, PruningKeepsRemoteStateOfRecentDeletionsOnly) {
    const auto old_id = a_.note("old", "Old", "x");
    const auto recent_id = a_.note("recent", "Recent", "y");
    const auto live_id = a_.note("live", "Live", "z");
    a_.exec("INSERT INTO sync_backends (id, kind, name) VALUES (2, 'local', 'other')");
    // Six rows, all with tombstone = 1. What is kept must therefore depend on the note and not on
    // the row's own flag.
    for (auto id : {old_id, recent_id, live_id})
        for (int backend : {1, 2})
            a_.exec(
                "INSERT INTO sync_remote_state (backend_id, note_id, remote_path, "
                "last_synced_hash, "
                "last_synced_ts, tombstone) VALUES (?1, ?2, 'p', 'h', 't', 1)",
                backend, id);
    // One clock value serves both the deletion times and the pruning, so 31 and 29 days stay on
    // their sides of the 30 day limit.
    const auto now = std::time(nullptr);
    a_.exec("UPDATE notes SET is_deleted = 1, deleted_at = ?1 WHERE id = ?2",
            sv::content_sync::cutoff_days_ago(31, now), old_id);
    a_.exec("UPDATE notes SET is_deleted = 1, deleted_at = ?1 WHERE id = ?2",
            sv::content_sync::cutoff_days_ago(29, now), recent_id);
    // Backend 2 exists, so the row is accepted although no note has this id.
    a_.exec(
        "INSERT INTO sync_remote_state (backend_id, note_id, remote_path, last_synced_hash, "
        "last_synced_ts, tombstone) VALUES (2, 99999, 'p', 'h', 't', 1)");
    push::prune_remote_state(a_.db(), now);
    EXPECT_EQ(
        a_.value<std::int64_t>("SELECT count(*) FROM sync_remote_state WHERE note_id = ?1", old_id),
        0);
    // Both backends keep their row. The deletion of 31 days ago lost both of its rows above, so
    // pruning works across all backends in one call.
    EXPECT_EQ(a_.value<std::int64_t>("SELECT count(*) FROM sync_remote_state WHERE note_id = ?1",
                                     recent_id),
              2);
    // A live note keeps its rows, even though they are marked as tombstones.
    EXPECT_EQ(a_.value<std::int64_t>("SELECT count(*) FROM sync_remote_state WHERE note_id = ?1",
                                     live_id),
              2);
    EXPECT_EQ(
        a_.value<std::int64_t>("SELECT count(*) FROM sync_remote_state WHERE note_id = 99999"), 0);
}

}  // namespace

namespace {

TEST(PushRemoteState, AnUploadWhoseRemoteStateCannotBeWrittenStillCounts) {
    // Backend 7 has no row, so its remote-state rows break the foreign key.
    push_test::Device a;
    a.note("n1", "One", "x");
    a.note("n2", "Two", "y");
    test_support::TempDir dir;
    LocalBackend store(dir.path().string());
    // Built by hand because Device::push fixes the backend id at 1. The push is also run without
    // an event sink here.
    const PushContext ctx{.db = a.db(),
                          .backend_id = 7,
                          .backend = store,
                          .app_version = "3.5.3",
                          .device_name = "a",
                          .data_dir = a.data_dir(),
                          .events = nullptr};
    auto out = push::push(ctx);
    ASSERT_TRUE(out) << out.error().display();
    // A note counts as uploaded once its file is on the store. The failed row adds one error line
    // for each note and takes nothing from the count.
    EXPECT_EQ(out->uploaded, 2u);
    ASSERT_EQ(out->errors.size(), 2u);
    for (const auto& line : out->errors)
        EXPECT_TRUE(line.starts_with("upsert sync_remote_state 失败 (note ")) << line;
    EXPECT_EQ(a.value<std::int64_t>("SELECT count(*) FROM sync_remote_state"), 0);
}

}  // namespace
