// The hidden flag and the two reads of the hidden-notes view.
#include <gtest/gtest.h>

#include "protect_fixture.h"

namespace {

using protect_test::Json;
using protect_test::ProtectTest;

// Tests here change notes through commands and then read the rows back with SQL, so both the
// answer and the stored state are checked. Update times are written by hand, which keeps the sort
// order independent of how fast a test runs.
class HiddenNotes : public ProtectTest {
  protected:
    // Makes a hidden note with a chosen update time. The SQL update has to come last, because
    // set_note_hidden stamps updated_at itself and would overwrite the chosen date.
    std::int64_t hidden_note(const std::string& title, std::optional<std::int64_t> folder,
                             const std::string& updated_at) {
        auto id = note(title, "", folder);
        ok("set_note_hidden", {{"id", id}, {"hidden", true}});
        exec("UPDATE notes SET updated_at = ?1 WHERE id = ?2", updated_at, id);
        return id;
    }
    // Keeps the order of the page, so comparing the result with a list checks the sorting as well
    // as the membership.
    static std::vector<std::int64_t> ids(const Json& page) {
        std::vector<std::int64_t> out;
        for (const auto& item : page.at("items")) out.push_back(item.at("id").get<std::int64_t>());
        return out;
    }
};

TEST_F(HiddenNotes, HidingIsAnEditOfALiveNote) {
    auto id = note("私密");
    exec("UPDATE notes SET updated_at = '2020-01-01 00:00:00' WHERE id = ?1", id);
    // The answer is the new hidden state, not a success flag, which is why unhiding below answers
    // false.
    EXPECT_EQ(ok("set_note_hidden", {{"id", id}, {"hidden", true}}), Json(true));
    EXPECT_EQ(value<std::int64_t>("SELECT is_hidden FROM notes WHERE id = ?1", id), 1);
    EXPECT_NE(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
              "2020-01-01 00:00:00");
    EXPECT_EQ(ok("set_note_hidden", {{"id", id}, {"hidden", false}}), Json(false));
    EXPECT_EQ(value<std::int64_t>("SELECT is_hidden FROM notes WHERE id = ?1", id), 0);

    // Trashed and missing notes are refused and stay as they were.
    exec("UPDATE notes SET is_deleted = 1, updated_at = '2020-01-01 00:00:00' WHERE id = ?1", id);
    // The note is visible again at this point, so a hide that slipped through would show in both
    // columns read below.
    EXPECT_EQ(error("set_note_hidden", {{"id", id}, {"hidden", true}}),
              "未找到: 笔记 " + std::to_string(id) + " 不存在");
    EXPECT_EQ(value<std::int64_t>("SELECT is_hidden FROM notes WHERE id = ?1", id), 0);
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
              "2020-01-01 00:00:00");
    EXPECT_EQ(error("set_note_hidden", {{"id", 999}, {"hidden", true}}), "未找到: 笔记 999 不存在");
}

TEST_F(HiddenNotes, ListsHiddenNotesByScopeNewestFirst) {
    auto f1 = folder("工作");
    auto f2 = folder("生活");
    auto child = exec("INSERT INTO folders (name, parent_id) VALUES ('子', ?1)", f1);
    auto a = hidden_note("a", f1, "2024-01-01 10:00:00");
    auto b = hidden_note("b", std::nullopt, "2024-01-03 10:00:00");
    auto c = hidden_note("c", f2, "2024-01-02 10:00:00");
    auto d = hidden_note("d", child, "2024-01-04 10:00:00");
    auto scratch = hidden_note("scratch", std::nullopt, "2024-01-05 10:00:00");
    // Set directly after hiding. A scratch note stays in the list, while the trashed one below
    // drops out.
    exec("UPDATE notes SET is_scratch = 1 WHERE id = ?1", scratch);
    auto trashed = hidden_note("trashed", f1, "2024-01-06 10:00:00");
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", trashed);
    note("visible", "", f1);

    auto all = ok("list_hidden_notes");
    // Notes b and c tell date order from id order: c was created later but b has the newer date,
    // so b comes first. The trashed note has the newest date of all and would lead the list if it
    // were not filtered out.
    EXPECT_EQ(ids(all), (std::vector<std::int64_t>{scratch, d, b, c, a}));
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(all["page"], 1);
    EXPECT_EQ(all["page_size"], 20);
    EXPECT_EQ(all["items"][0]["is_hidden"], true);

    // One folder, not its subfolders; uncategorised wins over a folder.
    EXPECT_EQ(ids(ok("list_hidden_notes", {{"folderId", f1}})), (std::vector<std::int64_t>{a}));
    EXPECT_EQ(ids(ok("list_hidden_notes", {{"folderId", f1}, {"uncategorized", true}})),
              (std::vector<std::int64_t>{scratch, b}));
    // An explicit false acts like a missing flag, so the folder filter applies again and finds
    // only a.
    EXPECT_EQ(ok("list_hidden_notes", {{"folderId", f1}, {"uncategorized", false}})["total"], 1);

    // Paging: 0 gives page 1 of one note; above 100 gives 100; a later page.
    auto tiny = ok("list_hidden_notes", {{"page", 0}, {"pageSize", 0}});
    EXPECT_EQ(ids(tiny), (std::vector<std::int64_t>{scratch}));
    EXPECT_EQ(tiny["page"], 1);
    EXPECT_EQ(tiny["page_size"], 1);
    // The total counts all matching notes, not those on the page, so it stays 5 with one item
    // shown.
    EXPECT_EQ(tiny["total"], 5);
    EXPECT_EQ(ok("list_hidden_notes", {{"pageSize", 500}})["page_size"], 100);
    // Page 2 of size 2 skips scratch and d, then takes b and c.
    EXPECT_EQ(ids(ok("list_hidden_notes", {{"page", 2}, {"pageSize", 2}})),
              (std::vector<std::int64_t>{b, c}));
    // A page past the end is an empty list, not an error: the folder holds one note and page 2
    // starts after two.
    EXPECT_EQ(ids(ok("list_hidden_notes", {{"page", 2}, {"pageSize", 2}, {"folderId", f1}})),
              (std::vector<std::int64_t>{}));
    // Unlike 0, a negative page is not raised to 1 but refused as an argument. Only the start of
    // the text is compared.
    EXPECT_EQ(error("list_hidden_notes", {{"page", -1}})
                  .rfind("invalid args `page` for command `list_hidden_notes`", 0),
              0u);
}

TEST_F(HiddenNotes, FolderIdsOfHiddenNotesPutUncategorisedFirst) {
    EXPECT_EQ(ok("list_hidden_folder_ids"), Json::array());
    auto f3 = folder("三");
    for (int i = 0; i < 4; ++i) folder("filler");
    auto f7 = folder("七");
    ASSERT_LT(f3, f7);
    // The higher folder is filled first and the lower one twice, so the expected list proves both
    // the sorting by id and the removal of duplicates. The visible note sits in a filler folder
    // that must not appear.
    hidden_note("x", f7, "2024-01-01 00:00:00");
    hidden_note("y", f3, "2024-01-01 00:00:00");
    hidden_note("z", f3, "2024-01-01 00:00:00");
    note("visible", "", f3 + 1);
    EXPECT_EQ(ok("list_hidden_folder_ids"), Json::array({f3, f7}));
    hidden_note("loose", std::nullopt, "2024-01-01 00:00:00");
    EXPECT_EQ(ok("list_hidden_folder_ids"), Json::array({nullptr, f3, f7}));
}

TEST_F(HiddenNotes, APoisonedConnectionFailsEveryGuard) {
    auto id = note("n");
    // The PIN has to be set before the lock is poisoned, and the correct PIN is sent below, so
    // that the poisoned lock is the only reason left for the check to fail.
    ok("set_hidden_pin", {{"newPin", "1234"}});
    poison_db();
    const std::string poisoned = "poisoned lock: another task failed inside";
    for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"set_note_hidden", {{"id", id}, {"hidden", true}}},
             {"list_hidden_notes", nlohmann::json::object()},
             {"verify_hidden_pin", {{"pin", "1234"}}},
             {"app_lock_status", nlohmann::json::object()},
             {"encrypt_note", {{"id", id}}},
         }) {
        EXPECT_EQ(error(command, args), poisoned) << command;
    }
}

}  // namespace
