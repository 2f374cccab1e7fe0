// Stores written by someone else: identities are taken as written unless
// they cannot serve safely as a key or a file name, which are refused
// before anything is written; titles are named in lines by their first 200
// characters; a note listed twice and a note file that does not match its
// entry's hash are reported as damage.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "database/sync_v1_pull.h"
#include "pull_fixture.h"
#include "services/sync_v1/conflicts.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/stable_ids.h"
#include "util/hash.h"

namespace {

using namespace velmora;
using namespace pull_test;
using test_support::StoreWriter;
using test_support::uid;
namespace sv = services::sync_v1;
namespace ids = services::sync_v1::stable_ids;

// The four checks are related: an id refused as a record id is refused for every kind, while
// notes, prompts and note templates each add limits of their own. An id such as "urn:x" can thus
// name a record but not a note.
TEST(StableIds, TakenAsWrittenUnlessUnsafeAsAKeyOrName) {
    struct Case {
        std::string id;
        bool record, note, prompt, note_template;
    };
    const std::string uuid = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
    // The length limit is 128 bytes: 128 pass and 129 do not. ".." is refused anywhere in an id,
    // as in "a..b", and not only as a path component. Control characters include DEL and U+0085,
    // the latter written as two UTF-8 bytes; a lone 0xff is refused as invalid UTF-8. For prompts
    // the part after "builtin:" may not be empty or contain capitals as in "Sum"; for note
    // templates the part after "preset:" may not be empty, and 65 characters are too many although
    // the whole id has only 72 bytes.
    const std::vector<Case> cases = {
        {uuid, true, true, true, true},
        {"0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D", true, true, true, true},
        {"F-1", true, true, true, true},
        {"笔记 1", true, true, true, true},
        {std::string(128, 'a'), true, true, true, true},
        {std::string(129, 'a'), false, false, false, false},
        {"", false, false, false, false},
        // The owner of a conflict copy ends before its "_"; a note path
        // holds no ":".
        {uuid + "_x", true, false, true, true},
        {"urn:x", true, false, true, true},
        {"../../app.db", false, false, false, false},
        {"a..b", false, false, false, false},
        {"a/b", false, false, false, false},
        {"a\\b", false, false, false, false},
        {"a\nb", false, false, false, false},
        {"a\x7f", false, false, false, false},
        {"a\xc2\x85", false, false, false, false},
        {"\xff", false, false, false, false},
        {"builtin:summarize", true, false, true, true},
        {"builtin:translate_en", true, false, true, true},
        {"builtin:", true, false, false, true},
        {"builtin:Sum", true, false, false, true},
        {"builtin:a/b", false, false, false, false},
        {"preset:周报", true, false, true, true},
        {"preset:", true, false, true, false},
        {"preset:a\nb", false, false, false, false},
        {"preset:" + std::string(65, 'x'), true, false, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids::is_safe_id(c.id), c.record) << c.id;
        EXPECT_EQ(ids::is_note_id(c.id), c.note) << c.id;
        EXPECT_EQ(ids::is_prompt_id(c.id), c.prompt) << c.id;
        EXPECT_EQ(ids::is_note_template_id(c.id), c.note_template) << c.id;
    }
}

class PullHostileStore : public ::testing::Test {
  protected:
    // The backend is built from this folder's path, so the folder has to be declared first.
    test_support::TempDir store_dir;
    sv::LocalBackend store{store_dir.path().string()};
    Device device;

    std::int64_t count(const std::string& table) {
        // A table name cannot be a bound parameter, so it is formatted into the statement; callers
        // pass fixed names.
        return device.value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table));
    }
};

// A new record of a manifest list, with the identity given.
template <class Entry>
Entry& added(std::vector<Entry>& list, std::string stable_id) {
    // The reference returned is meant for setting fields at once: another addition to the same
    // list may move its elements and leave it dangling.
    list.emplace_back().stable_id = std::move(stable_id);
    return list.back();
}

// The refusal of an identity, as the pull's errors line has it.
std::string refused(const std::string& kind, const std::string& label, const std::string& id) {
    // `id` is expected in the form shown to the user, already shortened and with control
    // characters replaced. An empty label drops its brackets too, as for cards and review logs,
    // which have no name to show.
    return fmt::format(
        "云端清单中的{}{}标识（{}）为空、过长或含控制字符、路径分隔符、「..」，已跳过", kind,
        label.empty() ? "" : "「" + label + "」", id);
}

TEST_F(PullHostileStore, IdentitiesUnsafeAsAKeyOrANameAreRefusedOneLineEachAndNothingIsWritten) {
    // A local note whose identity a hostile entry borrows with a suffix: its
    // conflict copies would list and resolve as this note's.
    const auto mine = device.note("mine", "Mine", "mine");
    const std::string borrowed = uid("mine") + "_x";
    // Has the name of the remote folder "a/b" but is given no stable id here, so a pull that
    // matched folders by name could hand it the refused identity.
    device.exec("INSERT INTO folders (name) VALUES ('Same name')");
    // Counted before the pull because a new database may already hold built-in rows; the test then
    // asks for an unchanged count instead of zero.
    const std::int64_t builtin_prompts = count("prompt_templates");
    const std::int64_t builtin_templates = count("note_templates");

    StoreWriter w;
    auto odd = entry(borrowed, "Borrowed", 100);
    // entry() turns its tag into a generated id, so the raw identity has to be assigned
    // afterwards. The path is an ordinary one, which leaves the identity as the only reason for
    // refusal.
    odd.stable_id = borrowed;
    odd.remote_path = "notes/odd.md";
    w.add_note(odd, "not for this device");
    auto path_like = entry("x", "Path", 100);
    path_like.stable_id = "../../app";
    path_like.remote_path = "notes/path.md";
    w.add_note(path_like, "nor this");
    // One sound note among the refused records shows that a refusal skips its own record and does
    // not stop the pull.
    w.add_note(entry("fine", "Fine", 100), "welcome");
    auto& m = w.manifest();
    added(m.folders, "a/b").name = "Same name";
    added(m.task_categories, "c\x01").name = "Cat";
    // One byte over the limit of 128. The expected line shows its first 48 characters and an
    // ellipsis.
    added(m.projects, std::string(129, 'p')).name = "Proj";
    added(m.tasks, "..").title = "Task";
    added(m.cards, "");
    // The card reference is well formed, so the line can only be about the log's own id.
    added(m.card_review_logs, "l\\g").card_uuid = uid("card");
    added(m.prompts, "builtin:../x").title = "Prompt";
    added(m.note_templates, "preset:a/b").name = "Tpl";
    ASSERT_TRUE(w.write(store).has_value());

    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const std::vector<std::string> expected = {
        refused("笔记", "Borrowed", borrowed),
        refused("笔记", "Path", "../../app"),
        refused("文件夹", "Same name", "a/b"),
        refused("任务分类", "Cat", "c?"),
        refused("项目", "Proj", std::string(48, 'p') + "…"),
        refused("任务", "Task", ".."),
        refused("卡片", "", ""),
        refused("复习记录", "", "l\\g"),
        refused("提示词模板", "Prompt", "builtin:../x"),
        refused("笔记模板", "Tpl", "preset:a/b"),
    };
    // Compared without sorting: the notes come first in manifest order, then one line for each
    // kind of record.
    EXPECT_EQ(r->errors, expected);
    EXPECT_EQ(r->downloaded, 1u);
    // The local note and "Fine"; neither refused note left a row.
    EXPECT_EQ(count("notes"), 2);
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE id = ?1", mine), "mine");
    // Not even the folder is created, so no copy under the borrowed id can be taken for one of the
    // local note's.
    EXPECT_FALSE(std::filesystem::exists(device.conflict_dir()));
    EXPECT_EQ(device.value<std::int64_t>(
                  "SELECT COUNT(*) FROM folders WHERE name = 'Same name' AND stable_uuid = 'a/b'"),
              0)
        << "a local folder is never given such an identity";
    EXPECT_EQ(count("task_categories"), 0);
    EXPECT_EQ(count("projects"), 0);
    EXPECT_EQ(count("tasks"), 0);
    EXPECT_EQ(count("cards"), 0);
    EXPECT_EQ(count("card_review_logs"), 0);
    EXPECT_EQ(count("prompt_templates"), builtin_prompts);
    EXPECT_EQ(count("note_templates"), builtin_templates);
}

// Another program's identities (UUIDs in upper case, ids of its own form)
// arrive as written: the note, its file name in this device's manifest,
// its conflict copy and the listing of that copy all keep the id.
TEST_F(PullHostileStore, APeersIdentitiesAreTakenAsWritten) {
    // Upper case on purpose: an id folded to lower case anywhere on the way would miss the lookups
    // and the file name below.
    const std::string upper = "0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D";
    StoreWriter w;
    auto e = entry("x", "Upper", 100);
    e.stable_id = upper;
    e.remote_path = "notes/" + upper + ".md";
    w.add_note(e, "from a peer");
    auto& m = w.manifest();
    auto& folder = added(m.folders, "F-1");
    folder.name = "Peer folder";
    folder.updated_at = test_support::fixture_time(1);
    added(m.task_categories, "Cat-1").name = "Peer category";
    ASSERT_TRUE(w.write(store).has_value());

    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->errors, std::vector<std::string>{});
    EXPECT_EQ(r->downloaded, 1u);
    const auto id =
        device.value<std::int64_t>("SELECT id FROM notes WHERE stable_uuid = ?1", upper);
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE id = ?1", id),
              "from a peer");
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM folders WHERE stable_uuid = 'F-1'"),
              1);
    EXPECT_EQ(device.value<std::int64_t>(
                  "SELECT COUNT(*) FROM task_categories WHERE stable_uuid = 'Cat-1'"),
              1);
    // Computed from the database after the pull, so it shows the path this device would push to. A
    // different path would leave the peer's file behind as a second copy.
    const auto local = sv::manifest::compute_local_manifest(device.db(), "1", "b").value();
    ASSERT_EQ(local.entries.size(), 1u);
    EXPECT_EQ(local.entries[0].remote_path, e.remote_path) << "the push writes the peer's file";

    // Changed on both sides: the copy is named after the id as written and
    // listed as this note's.
    ASSERT_TRUE(database::sync_v1::upsert_remote_state(device.db(), 1, id, e.remote_path,
                                                       local.entries[0].content_hash, "t", false));
    // The state row holds the hash as pulled, so 'h2' marks a local edit; the peer's entry at 200
    // brings other text, and with both sides changed the pull has to report a conflict.
    device.exec("UPDATE notes SET content = 'edited here', content_hash = 'h2' WHERE id = ?1", id);
    StoreWriter newer;
    auto changed = entry("x", "Upper", 200);
    changed.stable_id = upper;
    changed.remote_path = e.remote_path;
    newer.add_note(changed, "changed by the peer");
    ASSERT_TRUE(newer.write(store).has_value());
    r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->conflicts, 1u);
    EXPECT_TRUE(std::filesystem::exists(device.conflict_dir() / (upper + ".md")));
    auto listed = sv::conflicts::list_conflicts(device.db(), device.app().app_data());
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    // The listing has to get from the file name back to the note, which works only if the id in
    // the name is exactly the one in the database.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].stable_id, upper);
    EXPECT_EQ((*listed)[0].note_id, id);
}

// The id has 103 bytes, below the limit, so the line break is what gets it refused. It is shown as
// "a?b" and 45 times "c", 48 characters in all, then the ellipsis; the control character in the
// title becomes "?" as well.
TEST_F(PullHostileStore, AHostileIdentityIsShownShortAndWithoutControlCharacters) {
    StoreWriter w;
    auto e = entry("x", "T\x01", 100);
    e.stable_id = "a\nb" + std::string(100, 'c');
    e.remote_path = "notes/x.md";
    w.add_note(e, "x");
    ASSERT_TRUE(w.write(store).has_value());
    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->errors,
              std::vector<std::string>{refused("笔记", "T?", "a?b" + std::string(45, 'c') + "…")});
}

// A title of any size is named in a line, a progress message or a log line
// by its first 200 characters, cut between two characters.
TEST_F(PullHostileStore, ARemoteTitleIsNamedByItsFirst200Characters) {
    // 200,000 characters of three bytes each, 600,000 bytes in all. A cut counted in bytes would
    // keep fewer characters and could split one.
    std::string title;
    for (int i = 0; i < 100000; ++i) title += "标题";
    const std::string shown = title.substr(0, 200 * 3) + "…";
    StoreWriter w;
    // Listed in the manifest without a note file, which leads to the line about the missing text.
    w.add_entry_only(entry("gone", title, 100));
    auto bad_path = entry("bad", title, 100);
    // The path is bad and long as well, so its own shortening is tested: the slash counts as a
    // character, which leaves 199 of the title.
    bad_path.remote_path = "/" + title;
    w.add_entry_only(bad_path);
    auto sealed = entry("sealed", title, 100);
    sealed.encrypted = true;
    // With no vault on this device the note is skipped, which puts the title into a log line
    // instead of the errors.
    w.add_encrypted_note(sealed, "\x01\x02");
    ASSERT_TRUE(w.write(store).has_value());
    test_support::LogCapture log;
    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::vector<std::string> expected = {
        fmt::format(
            "云端缺少「{}」的正文文件（notes/{}.md），已从云端清单移除；有这篇笔记的设备下次"
            "同步会自动补传",
            shown, uid("gone")),
        fmt::format("远端笔记「{}」的文件路径不合法（路径为空或过长），已跳过: /{}", shown,
                    title.substr(0, 199 * 3) + "…"),
    };
    std::vector<std::string> errors = r->errors;
    // Both lists are sorted because the order of the two lines is not part of what is tested.
    std::sort(errors.begin(), errors.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(r->encrypted_skipped, 1u);
    EXPECT_TRUE(log.contains("跳过加密笔记 " + shown));
    // Even one character more than the 200 shown would be found here, in whichever log line it
    // appeared.
    EXPECT_FALSE(log.contains(title.substr(0, 201 * 3)));
    // The shown title takes 603 bytes with its ellipsis, so 2000 leaves room for the other fields,
    // while a whole title would be far over.
    for (const auto& event : device.events().all())
        EXPECT_LT(event.payload.dump().size(), 2000u) << event.name;
}

TEST_F(PullHostileStore, ADuplicateAndAFileThatDoesNotMatchItsHashAreReportedAndTaken) {
    StoreWriter w;
    auto altered = entry("altered", "Altered", 100);
    // The hash of another text than the file holds.
    altered.content_hash = sv::content_sync::note_hash_v2(
        "Altered", false, util::sha256_hex("the first text"), std::nullopt);
    w.add_note(altered, "a text someone changed");
    auto sealed = entry("sealed", "Sealed", 100);
    sealed.encrypted = true;
    // Cannot match any file, so the encrypted note is reported as damaged as well.
    sealed.content_hash = "0000";
    w.add_encrypted_note(sealed, "\x01\x02");
    w.add_note(entry("twice", "Twice old", 100), "old");
    // Same tag, hence the same stable id as the entry before; the later one has to win, in title
    // and in text.
    w.add_note(entry("twice", "Twice new", 200), "new");
    w.add_note(entry("sound", "Sound", 100), "sound");
    ASSERT_TRUE(w.write(store).has_value());

    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The duplicate first, then the files in the order they were fetched
    // (which the comparison does not fix).
    std::vector<std::string> errors = r->errors;
    // Fatal on purpose: sorting from the second element needs at least one element to be there.
    ASSERT_EQ(errors.size(), 3u);
    std::sort(errors.begin() + 1, errors.end());
    // The whole line is rebuilt, path included, so the test also pins which file is named.
    auto mismatch = [](const std::string& title, const std::string& tag) {
        return fmt::format(
            "云端笔记「{}」的文件（notes/{}.md）与云端清单记录的 contentHash "
            "不符，云端数据可能已损坏；已按文件内容同步",
            title, uid(tag));
    };
    EXPECT_EQ(errors, (std::vector<std::string>{
                          fmt::format("云端清单中笔记 {} 出现了 2 次（云端数据可能已损坏），只采用"
                                      "最后一条",
                                      uid("twice")),
                          mismatch("Altered", "altered"), mismatch("Sealed", "sealed")}));
    // "Altered", "Twice new" and "Sound". The encrypted note is not counted, yet its mismatch is
    // still reported: its file is checked against the hash without being decrypted.
    EXPECT_EQ(r->downloaded, 3u) << "the encrypted note waits for a vault";
    // A mismatch does not block the note: the file's text is stored as it is.
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE stable_uuid = ?1",
                                        uid("altered")),
              "a text someone changed");
    EXPECT_EQ(device.value<std::string>("SELECT title || '|' || content FROM notes WHERE "
                                        "stable_uuid = ?1",
                                        uid("twice")),
              "Twice new|new");
}

}  // namespace
