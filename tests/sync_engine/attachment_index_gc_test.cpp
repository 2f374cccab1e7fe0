// Collection of unreferenced attachment objects on a real local-folder store,
// with the clock injected: what is marked, kept, unmarked and deleted across
// runs, the marks file, the failures that stop a run and those that do not,
// and the command through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "faulty_backend.h"
#include "pull_fixture.h"
#include "services/sync_v1/attachment_gc.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_local.h"
#include "state_fixture.h"
#include "store_writer.h"
#include "test_app_handle.h"
#include "test_support.h"
#include "vl_core/hash.h"

namespace {

namespace fs = std::filesystem;
namespace gc = velmora::services::sync_v1::attachment_gc;
using test_support::BackendOp;
using test_support::Fault;
using test_support::FaultKind;
using test_support::FaultyBackend;
using velmora::services::sync_v1::attachment_remote_path;

// WallSeconds values are plain seconds, so the grace period of seven days is 7 * kDay = 604800 and
// a test moves the clock by adding to the time it passes in.
constexpr gc::WallSeconds kDay = 24 * 60 * 60;

// Objects are put into a temporary folder through local_, while stored() and marks_file() look at
// that folder directly, so what they report does not depend on the backend a run was given. The
// manifest exists only once write_manifest() is called; until then listed_ merely collects
// entries.
class AttachmentGc : public ::testing::Test {
  protected:
    // Stores an attachment object; listed in the manifest when `listed`.
    std::string object(const std::string& bytes, bool listed) {
        // The name of an object is the hash of its bytes, so a second call with the same bytes
        // addresses the same object. One test uses this to list an object that was first stored as
        // an orphan.
        const std::string hash = vl_core::sha256_hex(bytes);
        EXPECT_TRUE(local_.put_attachment(hash, bytes));
        if (listed) {
            velmora::services::sync_v1::manifest::AttachmentEntry e;
            e.hash = hash;
            e.size = static_cast<std::int64_t>(bytes.size());
            e.paths = {"vl_assets/images/1/" + bytes + ".png"};
            listed_.push_back(e);
        }
        return hash;
    }
    // ASSERT_TRUE needs a function returning void, and a failure here leaves only this helper, not
    // the calling test. Each call writes everything in listed_, so entries listed earlier stay
    // listed.
    void write_manifest() {
        velmora::services::sync_v1::manifest::SyncManifestV1 m;
        m.manifest_version = 1;
        m.hash_algo = "v2";
        m.attachments = listed_;
        ASSERT_TRUE(local_.write_manifest(m));
    }
    // Runs one collection with the clock frozen at `now`, on local_ unless a test passes a
    // wrapping backend. A run that fails as a whole is reported here and gives an empty result;
    // failures of single steps stay in `errors` for the caller to check.
    gc::GcResult run(gc::WallSeconds now, velmora::services::sync_v1::Backend* backend = nullptr) {
        auto r = gc::collect(backend ? *backend : local_, [now] { return now; });
        EXPECT_TRUE(r) << r.error();
        return r.value_or(gc::GcResult{});
    }
    bool stored(const std::string& hash) {
        return fs::exists(store_.path() / attachment_remote_path(hash));
    }
    fs::path marks_file() const { return store_.path() / "attachments/_gc_marks.json"; }
    // parse_marks turns a malformed file into an empty map, so an empty answer alone does not
    // prove that the file was written well. Where that matters the test compares the file's text.
    gc::GcMarks marks() { return gc::parse_marks(test_support::read_file(marks_file())); }
    // The numbers are in the order deleted, newly marked, unmarked, total. The message calls
    // front() only when the check fails, that is when there is a first error to show.
    void counts(const gc::GcResult& r, std::uint64_t deleted, std::uint64_t marked,
                std::uint64_t unmarked, std::uint64_t total) {
        EXPECT_EQ(r.deleted, deleted);
        EXPECT_EQ(r.newly_marked, marked);
        EXPECT_EQ(r.unmarked, unmarked);
        EXPECT_EQ(r.remote_total, total);
        EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    }

    // Must stay declared before local_, whose initializer takes its path from here; members are
    // initialized in order of declaration.
    test_support::TempDir store_;
    velmora::services::sync_v1::LocalBackend local_{store_.path().string()};
    std::vector<velmora::services::sync_v1::manifest::AttachmentEntry> listed_;
    // Dereferenced without a check; the first test below covers that this very text parses. Marks
    // made by a run at t0_ therefore read "2024-03-09 21:05:33".
    const gc::WallSeconds t0_ = *gc::parse_mark_time("2024-03-09 21:05:33");
};

TEST(AttachmentGcTime, MarkTimesReadAndWrite) {
    auto t = gc::parse_mark_time("2024-03-09 21:05:33");
    ASSERT_TRUE(t);
    EXPECT_EQ(gc::format_mark_time(*t), "2024-03-09 21:05:33");
    EXPECT_EQ(gc::format_mark_time(*t + 7 * kDay), "2024-03-16 21:05:33");
    // 28 February to 1 March 2024 passes through the 29th, so the difference is 172800 seconds; in
    // 2023 it would be one day.
    EXPECT_EQ(
        *gc::parse_mark_time("2024-03-01 00:00:00") - *gc::parse_mark_time("2024-02-28 00:00:00"),
        2 * kDay);  // a leap year
    // Zero seconds must print as midnight of the epoch, which pins the text to UTC: local time in
    // a zone with an offset would show another hour.
    EXPECT_EQ(gc::format_mark_time(0), "1970-01-01 00:00:00");
    // The whole text has to match. Besides fields out of range this covers a 29 February outside a
    // leap year, a missing time, one trailing space, a "T" as separator, hour 24 and minute 60.
    for (const char* bad :
         {"2024-13-40 25:00:00", "2023-02-29 00:00:00", "2024-03-09", "2024-03-09 21:05:33 ",
          "2024-03-09T21:05:33", "", "not a time", "2024-03-09 24:00:00", "2024-03-09 21:60:00"})
        EXPECT_FALSE(gc::parse_mark_time(bad)) << bad;
}

TEST(AttachmentGcMarks, LenientReadAndPrettyWrite) {
    const std::string h(64, 'a');
    // An unknown key beside "marks" is ignored and does not cost the marks that are there.
    EXPECT_EQ(gc::parse_marks(R"({"marks": {")" + h + R"(": "2024-03-09 21:05:33"}, "x": 1})"),
              (gc::GcMarks{{h, "2024-03-09 21:05:33"}}));
    // Each of these gives no marks rather than an error: no JSON at all, the wrong type at either
    // level, a mark that is not a string, "marks" given twice, text after the document, and an
    // object left unclosed.
    for (const char* empty : {"", "[]", "42", "{}", R"({"marks": []})", R"({"marks": {"a": 1}})",
                              R"({"marks": {}, "marks": {}})", R"({"marks": {}} trailing)",
                              "{\"marks\": {\"a\": \"b\"}"})
        EXPECT_TRUE(gc::parse_marks(empty).empty()) << empty;
    // The text is compared exactly: two spaces of indentation, an empty map on one line, and no
    // newline at the end.
    EXPECT_EQ(gc::write_marks({}), "{\n  \"marks\": {}\n}");
    EXPECT_EQ(gc::write_marks({{h, "2024-03-09 21:05:33"}}),
              "{\n  \"marks\": {\n    \"" + h + "\": \"2024-03-09 21:05:33\"\n  }\n}");
}

TEST_F(AttachmentGc, EmptyStoreAndStoreWithoutManifestTouchNothing) {
    counts(run(t0_), 0, 0, 0, 0);
    EXPECT_FALSE(fs::exists(marks_file()));

    // Both objects are unlisted, but there is no manifest yet. Without one every object would look
    // unreferenced, so the run counts the two and stops before marking; no marks file appears.
    object("a", false);
    object("b", false);
    test_support::LogCapture log;
    counts(run(t0_), 0, 0, 0, 2);
    EXPECT_TRUE(log.contains("[attachment-gc] 远端无 manifest，跳过 GC（避免误删）"));
    EXPECT_FALSE(fs::exists(marks_file()));
}

TEST_F(AttachmentGc, MarksThenDeletesAfterSevenDaysNeverAListedHash) {
    const auto kept = object("listed", true);
    const auto a = object("orphan-a", false);
    const auto b = object("orphan-b", false);
    write_manifest();

    // The first run only marks. The total of 3 includes the listed object, which gets no mark.
    counts(run(t0_), 0, 2, 0, 3);
    EXPECT_EQ(marks(), (gc::GcMarks{{a, "2024-03-09 21:05:33"}, {b, "2024-03-09 21:05:33"}}));

    // Nothing is newly marked here, and the marks keep their first time. If each run renewed them,
    // frequent runs would keep an orphan forever.
    counts(run(t0_ + 7 * kDay - 3600), 0, 0, 0, 3);  // 6 days 23 hours
    EXPECT_TRUE(stored(a));
    // One second short of 604800: the orphans still stay.
    counts(run(t0_ + 7 * kDay - 1), 0, 0, 0, 3);

    // The limit is inclusive, so an age of exactly seven days is enough. The total is still 3
    // because it counts what the listing held before the deletions, and a deleted object does not
    // count as unmarked.
    counts(run(t0_ + 7 * kDay), 2, 0, 0, 3);
    EXPECT_FALSE(stored(a));
    EXPECT_FALSE(stored(b));
    EXPECT_TRUE(stored(kept));
    // The marks of deleted objects leave the file with them, but the file itself stays, with an
    // empty map.
    EXPECT_EQ(test_support::read_file(marks_file()), "{\n  \"marks\": {}\n}");

    // The listed object survives any passage of time, and the next listing shows it alone.
    counts(run(t0_ + 30 * kDay), 0, 0, 0, 1);
    EXPECT_TRUE(stored(kept));
}

TEST_F(AttachmentGc, ListedAgainOrGoneIsUnmarkedAndOddMarksStartOver) {
    const auto back = object("back", false);
    const auto gone = object("gone", false);
    const auto odd = object("odd", false);
    const auto future = object("future", false);
    write_manifest();
    // The marks are written by hand. Those of "back" and "gone" are 68 days old at t0_, far past
    // the grace period, so "back" would be deleted if age were looked at before the manifest.
    test_support::write_file(marks_file(),
                             gc::write_marks({{back, "2024-01-01 00:00:00"},
                                              {gone, "2024-01-01 00:00:00"},
                                              {odd, "2024-13-40 25:00:00"},
                                              {future, gc::format_mark_time(t0_ + 3 * kDay)}}));
    // "back" is listed again, "gone" has left the store.
    object("back", true);
    write_manifest();
    fs::remove(store_.path() / attachment_remote_path(gone));

    // Expected: "odd" is newly marked, "back" and "gone" are unmarked, and the total of 3 is
    // "back", "odd" and "future".
    auto r = run(t0_);
    // The unreadable mark gets a fresh one instead of ending its grace
    // period; a mark ahead of this clock keeps its object.
    counts(r, 0, 1, 2, 3);
    EXPECT_TRUE(stored(odd));
    EXPECT_TRUE(stored(future));
    // The mark ahead of the clock keeps its own time and is not reset to the time of the run.
    EXPECT_EQ(marks(), (gc::GcMarks{{odd, "2024-03-09 21:05:33"},
                                    {future, gc::format_mark_time(t0_ + 3 * kDay)}}));
}

TEST_F(AttachmentGc, InvalidMarksFileIsReplacedByFreshMarks) {
    const auto a = object("a", false);
    write_manifest();
    // Every round overwrites the marks left by the one before, so one new mark each time shows
    // that the broken text was read as empty.
    for (const char* text : {"[]", "17", "{\"marks\": {\"x\": 1}}"}) {
        test_support::write_file(marks_file(), text);
        counts(run(t0_), 0, 1, 0, 1);
        EXPECT_EQ(marks(), (gc::GcMarks{{a, "2024-03-09 21:05:33"}})) << text;
    }
}

TEST_F(AttachmentGc, DuplicateListingCountsOnce) {
    const auto a = object("a", false);
    write_manifest();
    // The same object under a second folder: the local store lists it twice.
    test_support::write_file(store_.path() / "attachments/zz" / a, "a");
    // One object and one mark: entries are merged by hash, where counting listed files would give
    // 2.
    counts(run(t0_), 0, 1, 0, 1);
}

TEST_F(AttachmentGc, FailuresThatStopTheRunAndThoseThatDoNot) {
    const auto a = object("a", false);
    const auto b = object("b", false);
    write_manifest();
    // Both orphans now carry a mark from t0_, so from here on every run after seven days has
    // deletions due.
    ASSERT_EQ(run(t0_).newly_marked, 2u);

    {
        FaultyBackend faulty(local_);
        faulty.add_fault(Fault{BackendOp::ListAttachments, 1, FaultKind::Fail, "列表失败"});
        EXPECT_EQ(gc::collect(faulty, [&] { return t0_ + 8 * kDay; }).error(), "列表失败");
        faulty.add_fault(Fault{BackendOp::ReadManifest, 1, FaultKind::Fail, "读取失败"});
        EXPECT_EQ(gc::collect(faulty, [&] { return t0_ + 8 * kDay; }).error(), "读取失败");
        // Attachment objects are deleted through the backend's DeleteNote operation. The count
        // shows that neither failed run attempted a deletion, although both marks were eight days
        // old.
        EXPECT_EQ(faulty.calls(BackendOp::DeleteNote), 0u);
        EXPECT_TRUE(stored(a));
    }
    {
        // One refused deletion keeps its mark for the next run.
        FaultyBackend faulty(local_);
        faulty.add_fault(Fault{BackendOp::DeleteNote, 1, FaultKind::Fail, "拒绝删除"});
        auto r = run(t0_ + 8 * kDay, &faulty);
        EXPECT_EQ(r.deleted, 1u);
        // Orphans are taken in the order of their hashes, so the refused first deletion hits the
        // smaller one. The run goes on and deletes the other.
        const std::string first = std::min(a, b);
        ASSERT_EQ(r.errors, std::vector<std::string>{"删除孤儿附件 " + first + " 失败: 拒绝删除"});
        EXPECT_TRUE(stored(first));
        EXPECT_EQ(marks().size(), 1u);
        EXPECT_TRUE(marks().contains(first));
    }
    {
        // An unreadable marks file counts as empty; a failed write-back is
        // one line and the result stands.
        FaultyBackend faulty(local_);
        faulty.add_fault(Fault{BackendOp::GetNote, 1, FaultKind::Fail, "读不到"});
        faulty.add_fault(Fault{BackendOp::PutNote, 1, FaultKind::Fail, "写不了"});
        test_support::LogCapture log;
        // The object refused above is overdue, but with its mark unreadable it counts as newly
        // found: it is marked again and not deleted. The read failure is only logged, while the
        // failed write is the single entry in `errors`.
        auto r = run(t0_ + 9 * kDay, &faulty);
        EXPECT_TRUE(log.contains("[attachment-gc] 读取标记文件失败 (读不到), 当作空标记继续"));
        EXPECT_EQ(r.deleted, 0u);
        EXPECT_EQ(r.newly_marked, 1u);
        EXPECT_EQ(r.errors, std::vector<std::string>{"写回 GC 标记文件失败: 写不了"});
    }
}

// The run frame reaches the application's folders through the handle the
// shell gives every invocation.
class AttachmentGcCommand : public test_support::StateCommandTest {
  protected:
    // GoogleTest calls only the most derived SetUp, so the base one has to be called from here.
    void SetUp() override {
        StateCommandTest::SetUp();
        invoker_.set_app(&app_);
    }
    test_support::TestAppHandle app_;
};

TEST_F(AttachmentGcCommand, RunsForOneBackendById) {
    test_support::TempDir store;
    velmora::services::sync_v1::LocalBackend local(store.path().string());
    ASSERT_TRUE(local.put_attachment(vl_core::sha256_hex("x"), "x"));
    velmora::services::sync_v1::manifest::SyncManifestV1 m;
    // An empty manifest makes the stored object an orphan. With no manifest the collection would
    // be skipped and newlyMarked would be 0.
    m.manifest_version = 1;
    ASSERT_TRUE(local.write_manifest(m));
    // The backend's configuration is a string holding JSON, hence the inner dump(). Its path is
    // the folder that `local` has just filled.
    const nlohmann::json input = {{"kind", "local"},
                                  {"name", "本地"},
                                  {"configJson", nlohmann::json{{"path", store.path()}}.dump()}};
    const auto id = ok("sync_v1_create_backend", {{"input", input}}).get<std::int64_t>();

    // The command is given no time, yet the answer does not depend on the date: an object seen for
    // the first time is only marked.
    EXPECT_EQ(
        ok("sync_v1_gc_attachments", {{"id", id}}),
        nlohmann::ordered_json::parse(
            R"({"deleted": 0, "newlyMarked": 1, "unmarked": 0, "remoteTotal": 1, "errors": []})"));
    EXPECT_EQ(error("sync_v1_gc_attachments", {{"id", id + 100}}),
              "backend " + std::to_string(id + 100) + " 不存在");
    EXPECT_TRUE(error("sync_v1_gc_attachments")
                    .starts_with("invalid args `id` for command `sync_v1_gc_attachments`"));
}

// The collection through the backend row on every real store. Stores that
// cannot list their attachment objects (apache2 and nginx refuse a listing
// of unbounded depth) give an empty listing, so nothing is ever deleted there.
class AttachmentGcStores : public pull_test::StorePullTest {};

TEST_P(AttachmentGcStores, OrphansGoAfterTheGracePeriodListedObjectsStay) {
    test_support::StoreWriter w;
    const std::string kept = w.add_attachment("listed", {"vl_assets/images/1/l.png"}).hash;
    ASSERT_TRUE(w.write(store()).has_value());
    const std::string a = vl_core::sha256_hex("orphan a");
    const std::string b = vl_core::sha256_hex("orphan b");
    // The orphans go straight to the store after the manifest was written, so it does not name
    // them.
    ASSERT_TRUE(store().put_attachment(a, "orphan a"));
    ASSERT_TRUE(store().put_attachment(b, "orphan b"));
    const gc::WallSeconds t0 = *gc::parse_mark_time("2024-03-09 21:05:33");
    // Unlike collect() in the tests above, this starts from the device's environment and a backend
    // id. The check on `errors` is skipped for a failed run, which the line before it has already
    // reported.
    auto run = [&](gc::WallSeconds now) {
        auto r = gc::gc_attachments(device.env(), 1, [now] { return now; });
        EXPECT_TRUE(r) << r.error();
        EXPECT_TRUE(!r || r->errors.empty()) << r->errors.front();
        return r.value_or(gc::GcResult{});
    };
    // The marks on the store; none (failing the test) when the file cannot
    // be read.
    auto stored_marks = [&]() -> std::optional<gc::GcMarks> {
        // The answer has two levels: an error when the read fails, and an empty value when there
        // is no such file. Both fail the test, so a missing file cannot pass for an empty map of
        // marks.
        auto text = store().get_note(gc::kMarksPath);
        EXPECT_TRUE(text && *text) << (text ? "no marks file" : text.error().display());
        if (!text || !*text) return std::nullopt;
        return gc::parse_marks(**text);
    };

    // With an empty listing the total is 0 even though three objects were stored, and the orphan
    // is still there at thirty days.
    if (!factory().lists_attachments()) {
        EXPECT_EQ(run(t0 + 30 * kDay).remote_total, 0u);
        EXPECT_EQ(store().has_attachment(a).value_or(false), true);
        return;
    }
    auto first = run(t0);
    EXPECT_EQ(first.remote_total, 3u);
    EXPECT_EQ(first.newly_marked, 2u);
    EXPECT_EQ(stored_marks(),
              (gc::GcMarks{{a, "2024-03-09 21:05:33"}, {b, "2024-03-09 21:05:33"}}));
    // The marks file is no attachment of the listing.
    EXPECT_EQ(run(t0 + 6 * kDay).remote_total, 3u);

    auto late = run(t0 + 7 * kDay);
    EXPECT_EQ(late.deleted, 2u);
    // The value_or defaults here and below are the opposite of what is expected, so a query that
    // fails also fails the check.
    EXPECT_EQ(store().has_attachment(a).value_or(true), false);
    EXPECT_EQ(store().has_attachment(b).value_or(true), false);
    EXPECT_EQ(store().has_attachment(kept).value_or(false), true);
    // The file must still exist and hold no marks; stored_marks() would report a missing one.
    EXPECT_EQ(stored_marks(), gc::GcMarks{});
}

INSTANTIATE_TEST_SUITE_P(Stores, AttachmentGcStores,
                         test_support::store_params(test_support::kAllStores),
                         test_support::store_param_name);

}  // namespace
