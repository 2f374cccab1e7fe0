// What a pull holds of what the store hands it: a note file over the size
// bound, and an attachment file over its own, is one line for that file
// while the others arrive, a thread of the pull that meets an exception
// ends the run with an error instead of the program, and the attachments
// fetched ahead of their writers are bounded by their bytes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "database/note_sync.h"
#include "database/notes.h"
#include "faulty_backend.h"
#include "pull_fixture.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/pull_attachments.h"
#include "util/file_write.h"
#include "util/hash.h"
#include "vl_core/cjk_index.h"

namespace {

using namespace velmora;
using namespace pull_test;
using test_support::StoreWriter;
namespace sv = services::sync_v1;

class PullNoteBoundTest : public StorePullTest {};

// A 64 GiB sparse file (a few blocks on disk) where a note file should be:
// its size alone must stop the read, on the store's side as on ours.
TEST_P(PullNoteBoundTest, ANoteFileOverTheBoundIsOneLineAndTheOtherNotesArrive) {
    StoreWriter w;
    w.add_note(test_support::note_entry("small", "Small"), "small body");
    const std::string big_path =
        w.add_note(test_support::note_entry("big", "Big"), "x").remote_path;
    ASSERT_TRUE(w.write(store()).has_value());
    const auto folder = factory().folder_on_disk(root);
    ASSERT_TRUE(folder);
    ASSERT_EQ(::truncate((*folder / big_path).c_str(), off_t{64} << 30), 0);

    auto r = device.pull(store());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->downloaded, 1u);
    ASSERT_EQ(r->errors.size(), 1u) << ::testing::PrintToString(r->errors);
    EXPECT_NE(r->errors[0].find("「Big」"), std::string::npos) << r->errors[0];
    EXPECT_NE(r->errors[0].find("512 MiB"), std::string::npos) << r->errors[0];
    EXPECT_EQ(device.value<std::string>("SELECT group_concat(title) FROM notes"), "Small");
    // The file is there: the entry is not taken for a missing one.
    auto manifest = store().read_manifest();
    ASSERT_TRUE(manifest && *manifest);
    EXPECT_EQ((*manifest)->entries.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, PullNoteBoundTest,
                         test_support::store_params({test_support::StoreKind::Local,
                                                     test_support::StoreKind::Apache,
                                                     test_support::StoreKind::LanServer}),
                         test_support::store_param_name);

class PullAttachmentBoundTest : public StorePullTest {};

// An attachment is read up to the size its entry declares: a 64 GiB sparse
// file, and a file one byte longer than declared, are each one line naming
// the attachment, and the other attachment arrives.
TEST_P(PullAttachmentBoundTest, AnAttachmentOverItsBoundIsOneLineAndTheOthersArrive) {
    StoreWriter w;
    w.add_attachment("small bytes", {"vl_assets/images/small.png"});
    const std::string sparse = w.add_attachment("sparse", {"vl_assets/images/sparse.png"}).hash;
    const std::string longer = w.add_attachment("longer", {"vl_assets/images/longer.png"}).hash;
    ASSERT_TRUE(w.write(store()).has_value());
    const auto folder = factory().folder_on_disk(root);
    ASSERT_TRUE(folder);
    ASSERT_EQ(::truncate((*folder / sv::attachment_remote_path(sparse)).c_str(), off_t{64} << 30),
              0);
    ASSERT_EQ(::truncate((*folder / sv::attachment_remote_path(longer)).c_str(), 7), 0);

    auto r = device.pull(store());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->attachments_downloaded, 1u);
    ASSERT_EQ(r->errors.size(), 2u) << ::testing::PrintToString(r->errors);
    for (const auto& [hash, line] : {std::pair{sparse, r->errors[0]}, {longer, r->errors[1]}}) {
        EXPECT_TRUE(line.starts_with("下载附件 " + hash.substr(0, 8) + " 失败: ")) << line;
        EXPECT_NE(line.find("读取上限"), std::string::npos) << line;
    }
    const fs::path images = device.data_dir() / "vl_assets/images";
    EXPECT_EQ(test_support::read_file(images / "small.png"), "small bytes");
    EXPECT_FALSE(fs::exists(images / "sparse.png"));
    EXPECT_FALSE(fs::exists(images / "longer.png"));
}

INSTANTIATE_TEST_SUITE_P(Stores, PullAttachmentBoundTest,
                         test_support::store_params({test_support::StoreKind::Local,
                                                     test_support::StoreKind::Apache,
                                                     test_support::StoreKind::LanServer}),
                         test_support::store_param_name);

// A local folder store for the tests below, which need no other.
class LocalPullTest : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    sv::LocalBackend local{dir.file("store")};
    Device device;
};

// An entry that declares a size no attachment can have is not asked for:
// the store's file is never read for it, and the next entry still comes.
TEST_F(LocalPullTest, AnAttachmentDeclaringAnImpossibleSizeIsNotFetched) {
    const struct {
        std::int64_t size;
        const char* says;
    } cases[] = {{-1, "字节无效"},
                 {static_cast<std::int64_t>(sv::kMaxAttachmentFileBytes) + 1, "4096 MiB 的上限"}};
    for (const auto& c : cases) {
        Device fresh;
        test_support::TempDir dir;
        sv::LocalBackend store(dir.file("store"));
        StoreWriter w;
        auto& odd = w.add_attachment("odd", {"vl_assets/images/odd.png"});
        odd.size = c.size;
        const std::string hash = odd.hash;
        w.add_attachment("plain", {"vl_assets/images/plain.png"});
        ASSERT_TRUE(w.write(store).has_value());
        test_support::FaultyBackend faulty(store);

        std::uint64_t downloaded = 0;
        std::vector<std::string> errors;
        sv::pull::download_attachments(fresh.db(), fresh.data_dir(), faulty,
                                       w.manifest().attachments, {}, downloaded, errors);
        EXPECT_EQ(faulty.calls(test_support::BackendOp::GetAttachment), 1u) << c.size;
        EXPECT_EQ(downloaded, 1u) << c.size;
        ASSERT_EQ(errors.size(), 1u) << c.size;
        EXPECT_TRUE(errors[0].starts_with("下载附件 " + hash.substr(0, 8) + " 失败: "))
            << errors[0];
        EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
        EXPECT_FALSE(fs::exists(fresh.data_dir() / "vl_assets/images/odd.png"));
    }
}

TEST_F(LocalPullTest, AnExceptionWhileNotesAreFetchedEndsThePullWithItsText) {
    StoreWriter w;
    for (int i = 0; i < 3; ++i)
        w.add_note(test_support::note_entry("n" + std::to_string(i), "N" + std::to_string(i)),
                   "body " + std::to_string(i));
    ASSERT_TRUE(w.write(local).has_value());
    test_support::FaultyBackend faulty(local);
    faulty.add_fault(
        {test_support::BackendOp::GetNote, 2, test_support::FaultKind::Throw, "内存不足（注入）"});

    auto r = device.pull(faulty);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("内存不足（注入）"), std::string::npos)
        << r.error().display();
    // The note fetched before it is in; nothing after it was asked for.
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes"), 1);
    EXPECT_EQ(faulty.calls(test_support::BackendOp::GetNote), 2u);
}

// Fetched attachments wait for the three writers by what they hold: with
// the writers held up, the fetching stops once the next attachment would
// pass the bound, not after a number of them.
TEST_F(LocalPullTest, AttachmentsWaitingForTheirWritersAreBoundedByTheirBytes) {
    constexpr std::size_t kSize = 20u << 20;  // three fit in the bound, a fourth does not
    static_assert(3 * kSize <= sv::pull::kHeldAttachmentBytes &&
                  4 * kSize > sv::pull::kHeldAttachmentBytes);
    StoreWriter w;
    for (int i = 0; i < 5; ++i)
        w.add_attachment(std::string(kSize, static_cast<char>('a' + i)),
                         {"vl_assets/images/a" + std::to_string(i) + ".png"});
    ASSERT_TRUE(w.write(local).has_value());
    test_support::FaultyBackend faulty(local);

    std::mutex m;
    std::condition_variable cv;
    bool released = false, waited = false;
    std::uint64_t fetched_when_waiting = 0;
    // Each writer is held on the first file it writes, the attachment's path.
    util::set_write_fault_hook([&](const fs::path& file) {
        if (file.string().find("vl_assets/images/a") == std::string::npos) return 0;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
        return 0;
    });
    sv::pull::set_attachment_room_wait_hook([&] {
        std::lock_guard lock(m);
        if (!waited) fetched_when_waiting = faulty.calls(test_support::BackendOp::GetAttachment);
        waited = true;
        cv.notify_all();
    });
    std::uint64_t downloaded = 0;
    std::vector<std::string> errors;
    auto step = std::async(std::launch::async, [&] {
        sv::pull::download_attachments(device.db(), device.data_dir(), faulty,
                                       w.manifest().attachments, {}, downloaded, errors);
    });
    {
        // Either the fetching waits for room, or (unbounded) it fetched them
        // all and the step waits for the writers in its end.
        // A fetcher stuck in between fails the test after two minutes.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        std::unique_lock lock(m);
        while (!waited && faulty.calls(test_support::BackendOp::GetAttachment) < 5 &&
               std::chrono::steady_clock::now() < limit)
            cv.wait_for(lock, std::chrono::milliseconds(20));
        EXPECT_TRUE(waited);
        EXPECT_EQ(fetched_when_waiting, 4u);
        released = true;
        cv.notify_all();
    }
    step.get();
    util::set_write_fault_hook(nullptr);
    sv::pull::set_attachment_room_wait_hook(nullptr);
    EXPECT_EQ(downloaded, 5u);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// A large text is written over a note with the row's update triggers taken
// out and their work done beside the statement: what that leaves (the
// full-text entries, the side index's log, the word count, the triggers)
// is what the triggers leave for the same text.
TEST_F(LocalPullTest, ALargeOverwriteLeavesWhatTheUpdateTriggersLeave) {
    const std::string old_text = "旧的 words before";
    std::string large;
    while (large.size() < (2u << 20)) large += "大文本 fresh words and a zebraword ";
    const std::int64_t by_triggers = device.note("t", "Old", old_text);
    const std::int64_t pulled = device.note("p", "Old", old_text);
    auto triggers = [&] {
        return device.value<std::string>(
            "SELECT group_concat(name || sql, '|') FROM (SELECT name, sql FROM sqlite_master "
            "WHERE type = 'trigger' ORDER BY name)");
    };
    const std::string before = triggers();
    // The page cache is held small for the large text only.
    const auto cache = device.value<std::int64_t>("PRAGMA cache_size");
    // The side index has taken in the new notes: the overwrites log their
    // old texts.
    device.exec("DELETE FROM notes_cjk_log");

    ASSERT_TRUE(database::notes::update_note_fields(device.db(), by_triggers,
                                                    {"Same", large, std::nullopt}));
    ASSERT_TRUE(database::notes::overwrite_note_from_sync(
        device.db(), pulled, {"Same", large, std::nullopt}, "2024-05-01 09:00:00"));
    EXPECT_EQ(triggers(), before);
    EXPECT_EQ(device.value<std::int64_t>("PRAGMA cache_size"), cache);
    auto row = [&](std::int64_t id) {
        return device.value<std::string>(
            "SELECT word_count || '|' || (SELECT group_concat(COALESCE(old_title, '-') || ':' || "
            "COALESCE(old_body, '-'), ',') FROM notes_cjk_log WHERE note_id = ?1) FROM notes "
            "WHERE id = ?1",
            id);
    };
    EXPECT_EQ(row(pulled), row(by_triggers));
    EXPECT_NE(row(pulled).find(old_text), std::string::npos);
    auto found = [&](const std::string& word) {
        return device.value<std::string>(
            "SELECT COALESCE(group_concat(rowid), '') FROM notes_fts WHERE notes_fts MATCH ?1",
            word);
    };
    EXPECT_EQ(found("zebraword"), fmt::format("{},{}", by_triggers, pulled));
    EXPECT_EQ(found("before"), "");
    device.exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");

    // A note that is not there changes nothing, the triggers included.
    EXPECT_FALSE(database::notes::overwrite_note_from_sync(device.db(), 999999,
                                                           {"X", large, std::nullopt}, "t"));
    EXPECT_EQ(triggers(), before);
    EXPECT_EQ(device.value<std::int64_t>("PRAGMA cache_size"), cache);
}

// The word count a large overwrite writes with the row is the one the
// update trigger gives the row, for a note of every kind.
TEST_F(LocalPullTest, ALargeOverwriteCountsTheWordsOfEveryKindOfNote) {
    std::string large;
    while (large.size() < (2u << 20)) large += "大文本 fresh words ";
    struct Kind {
        const char* uuid;
        const char* make;  // the row made of that kind, with ?1 its id
    };
    const Kind kinds[] = {
        {"plain", "UPDATE notes SET note_type = 'markdown' WHERE id = ?1"},
        {"board",
         "UPDATE notes SET note_type = 'whiteboard', search_text = '白板 上 words' "
         "WHERE id = ?1"},
        {"board-blank",
         "UPDATE notes SET note_type = 'whiteboard', search_text = NULL "
         "WHERE id = ?1"},
        {"sealed", "UPDATE notes SET is_encrypted = 1 WHERE id = ?1"},
    };
    for (const auto& kind : kinds) {
        const std::int64_t id = device.note(kind.uuid, "Old", "old words");
        device.exec(kind.make, id);
        ASSERT_TRUE(database::notes::overwrite_note_from_sync(
            device.db(), id, {"New", large, std::nullopt}, "2024-05-01 09:00:00"));
        EXPECT_EQ(device.value<std::int64_t>("SELECT word_count FROM notes WHERE id = ?1", id),
                  device.value<std::int64_t>(
                      "SELECT vl_word_count(CASE WHEN note_type = 'whiteboard' THEN "
                      "COALESCE(search_text, '') ELSE content END, is_encrypted) FROM notes "
                      "WHERE id = ?1",
                      id))
            << kind.uuid;
    }
}

// A note file is stored as the text its bytes give, whatever they are:
// valid UTF-8 as it is, every invalid sequence (a cut last character, a
// file in GBK) as U+FFFD, with the hash, word count and index entries that
// a note of that text written here gets; for a short note and for one large
// enough to take the pull's ways for large texts.
TEST_F(LocalPullTest, ANoteFileOfAnyBytesHoldsTheTextItsBytesGive) {
    struct Kind {
        std::string name, bytes, text;
    };
    // In GBK "一中" is D2 BB D6 D0: the first two bytes happen to be the
    // UTF-8 of U+04BB, the others start nothing.
    const Kind kinds[] = {
        {"valid", "数据库 words 中文", "数据库 words 中文"},
        {"cut", "数据库 words 中\xE6\x96", "数据库 words 中\uFFFD"},
        {"gbk", "words \xD2\xBB\xD6\xD0", "words \u04BB\uFFFD\uFFFD"},
    };
    std::vector<Kind> notes;
    for (const Kind& k : kinds) {
        notes.push_back(k);
        Kind large{k.name + "-large", "", ""};
        while (large.bytes.size() < (3u << 19)) {
            large.bytes += k.bytes + "\n";
            large.text += k.text + "\n";
        }
        large.bytes += k.bytes;
        large.text += k.text;
        notes.push_back(std::move(large));
    }
    StoreWriter w;
    for (const Kind& n : notes) w.add_note(test_support::note_entry(n.name, "T " + n.name), n.text);
    ASSERT_TRUE(w.write(local).has_value());
    // The files as these bytes, in place of the ones the writer made.
    for (const Kind& n : notes) {
        ASSERT_TRUE(
            util::replace_file(dir.file("store") + "/notes/" + test_support::uid(n.name) + ".md",
                               sv::note_md::note_file_text("T " + n.name, n.bytes)));
    }

    auto r = device.pull(local);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->errors, std::vector<std::string>{});
    EXPECT_EQ(r->downloaded, notes.size());
    for (const Kind& n : notes) {
        const std::int64_t here = device.note(n.name + "-here", "T " + n.name, n.text);
        EXPECT_EQ(device.value<std::int64_t>(
                      "SELECT COUNT(*) FROM notes a, notes b WHERE a.stable_uuid = ?1 AND b.id = "
                      "?2 AND a.content = b.content AND a.content_hash = b.content_hash AND "
                      "a.word_count = b.word_count AND a.content_hash = ?3",
                      test_support::uid(n.name), here, util::sha256_hex(n.text)),
                  1)
            << n.name;
    }
    EXPECT_EQ(
        device.value<std::int64_t>("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'words'"),
        static_cast<std::int64_t>(2 * notes.size()));
    device.exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");
    auto guard = database::lock_conn(device.db());
    ASSERT_TRUE(guard);
    auto applied = vl_core::cjk_index::apply_changes(guard->conn());
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    EXPECT_TRUE(
        guard->conn().exec_batch("INSERT INTO notes_cjk (notes_cjk) VALUES ('integrity-check')"));
}

}  // namespace
