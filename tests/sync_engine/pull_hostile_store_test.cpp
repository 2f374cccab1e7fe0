// Stores written by someone else: identities of no form our programs write
// are refused before anything is written, a note listed twice and a note
// file that does not match its entry's hash are reported as damage.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "pull_fixture.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/stable_ids.h"
#include "util/hash.h"

namespace {

using namespace velmora;
using namespace pull_test;
using test_support::StoreWriter;
using test_support::uid;
namespace sv = services::sync_v1;
namespace ids = services::sync_v1::stable_ids;

TEST(StableIds, OnlyTheFormsOurProgramsWrite) {
    struct Case {
        std::string id;
        bool uuid, prompt, note_template;
    };
    const std::string uuid = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
    const std::vector<Case> cases = {
        {uuid, true, true, true},
        {"0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D", false, false, false},
        {uuid + "_x", false, false, false},
        {uuid.substr(1), false, false, false},
        {"0b1c2d3e4f504a6b8c7d9e0f1a2b3c4d0000", false, false, false},
        {"0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4g", false, false, false},
        {"../../app.db", false, false, false},
        {"", false, false, false},
        {"builtin:summarize", false, true, false},
        {"builtin:translate_en", false, true, false},
        {"builtin:", false, false, false},
        {"builtin:Sum", false, false, false},
        {"builtin:a/b", false, false, false},
        {"preset:周报", false, false, true},
        {"preset:", false, false, false},
        {"preset:a/b", false, false, false},
        {"preset:a\nb", false, false, false},
        {"preset:" + std::string(65, 'x'), false, false, false},
        {"preset:\xff", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids::is_uuid(c.id), c.uuid) << c.id;
        EXPECT_EQ(ids::is_prompt_id(c.id), c.prompt) << c.id;
        EXPECT_EQ(ids::is_note_template_id(c.id), c.note_template) << c.id;
    }
}

class PullHostileStore : public ::testing::Test {
  protected:
    test_support::TempDir store_dir;
    sv::LocalBackend store{store_dir.path().string()};
    Device device;

    std::int64_t count(const std::string& table) {
        return device.value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table));
    }
};

// A new record of a manifest list, with the identity given.
template <class Entry>
Entry& added(std::vector<Entry>& list, std::string stable_id) {
    list.emplace_back().stable_id = std::move(stable_id);
    return list.back();
}

TEST_F(PullHostileStore, IdentitiesOfAnotherFormAreRefusedOneLineEachAndNothingIsWritten) {
    // A local note whose identity a hostile entry borrows with a suffix: its
    // conflict copies would list and resolve as this note's.
    const auto mine = device.note("mine", "Mine", "mine");
    const std::string borrowed = uid("mine") + "_x";
    device.exec("INSERT INTO folders (name) VALUES ('Same name')");
    const std::int64_t builtin_prompts = count("prompt_templates");
    const std::int64_t builtin_templates = count("note_templates");

    StoreWriter w;
    auto odd = entry(borrowed, "Borrowed", 100);
    odd.stable_id = borrowed;
    odd.remote_path = "notes/odd.md";
    w.add_note(odd, "not for this device");
    auto path_like = entry("x", "Path", 100);
    path_like.stable_id = "../../app";
    path_like.remote_path = "notes/path.md";
    w.add_note(path_like, "nor this");
    w.add_note(entry("fine", "Fine", 100), "welcome");
    auto& m = w.manifest();
    added(m.folders, "F-1").name = "Same name";
    added(m.task_categories, "cat").name = "Cat";
    added(m.projects, "proj").name = "Proj";
    added(m.tasks, uid("task") + " ").title = "Task";
    added(m.cards, "card");
    added(m.card_review_logs, "log").card_uuid = uid("card");
    added(m.prompts, "builtin:../x").title = "Prompt";
    added(m.note_templates, "preset:a/b").name = "Tpl";
    ASSERT_TRUE(w.write(store).has_value());

    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const std::vector<std::string> expected = {
        fmt::format("云端清单中的笔记「Borrowed」标识不是本程序写出的格式（{}），已跳过", borrowed),
        "云端清单中的笔记「Path」标识不是本程序写出的格式（../../app），已跳过",
        "云端清单中的文件夹「Same name」标识不是本程序写出的格式（F-1），已跳过",
        "云端清单中的任务分类「Cat」标识不是本程序写出的格式（cat），已跳过",
        "云端清单中的项目「Proj」标识不是本程序写出的格式（proj），已跳过",
        fmt::format("云端清单中的任务「Task」标识不是本程序写出的格式（{} ），已跳过", uid("task")),
        "云端清单中的卡片标识不是本程序写出的格式（card），已跳过",
        "云端清单中的复习记录标识不是本程序写出的格式（log），已跳过",
        "云端清单中的提示词模板「Prompt」标识不是本程序写出的格式（builtin:../x），已跳过",
        "云端清单中的笔记模板「Tpl」标识不是本程序写出的格式（preset:a/b），已跳过",
    };
    EXPECT_EQ(r->errors, expected);
    EXPECT_EQ(r->downloaded, 1u);
    EXPECT_EQ(count("notes"), 2);
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE id = ?1", mine), "mine");
    EXPECT_FALSE(std::filesystem::exists(device.conflict_dir()));
    EXPECT_EQ(device.value<std::int64_t>(
                  "SELECT COUNT(*) FROM folders WHERE name = 'Same name' AND stable_uuid = 'F-1'"),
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

TEST_F(PullHostileStore, AHostileIdentityIsShownShortAndWithoutControlCharacters) {
    StoreWriter w;
    auto e = entry("x", "T\x01", 100);
    e.stable_id = "a\nb" + std::string(100, 'c');
    e.remote_path = "notes/x.md";
    w.add_note(e, "x");
    ASSERT_TRUE(w.write(store).has_value());
    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors[0], "云端清单中的笔记「T?」标识不是本程序写出的格式（a?b" +
                                std::string(45, 'c') + "…），已跳过");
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
    sealed.content_hash = "0000";
    w.add_encrypted_note(sealed, "\x01\x02");
    w.add_note(entry("twice", "Twice old", 100), "old");
    w.add_note(entry("twice", "Twice new", 200), "new");
    w.add_note(entry("sound", "Sound", 100), "sound");
    ASSERT_TRUE(w.write(store).has_value());

    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The duplicate first, then the files in the order they were fetched
    // (which the comparison does not fix).
    std::vector<std::string> errors = r->errors;
    ASSERT_EQ(errors.size(), 3u);
    std::sort(errors.begin() + 1, errors.end());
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
    EXPECT_EQ(r->downloaded, 3u) << "the encrypted note waits for a vault";
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE stable_uuid = ?1",
                                        uid("altered")),
              "a text someone changed");
    EXPECT_EQ(device.value<std::string>("SELECT title || '|' || content FROM notes WHERE "
                                        "stable_uuid = ?1",
                                        uid("twice")),
              "Twice new|new");
}

}  // namespace
