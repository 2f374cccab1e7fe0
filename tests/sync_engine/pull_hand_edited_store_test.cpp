// A note file of a store changed by another program than ours, as a person
// who edits the files of a local-folder store with another editor does: the
// manifest's contentHash no longer names the file, and the pull takes the
// file's text. The note then counts as synced at that text: a pull with
// nothing new keeps no conflict copy, the store's next version of the note
// arrives as a plain download, and only an edit made here makes that
// version a conflict. Large files and files that are no valid UTF-8 alike.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/notes.h"
#include "pull_fixture.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/note_md.h"
#include "util/hash.h"

namespace {

using namespace velmora;
using namespace pull_test;
using test_support::StoreWriter;

class HandEditedStore : public StorePullTest {
  protected:
    // The content hash the note holds here.
    std::string held_hash() {
        return device.value<std::string>("SELECT content_hash FROM notes WHERE stable_uuid = ?1",
                                         test_support::uid("n"));
    }
    bool no_conflict_copies() {
        return !fs::exists(device.conflict_dir()) || fs::is_empty(device.conflict_dir());
    }
    // The note as pushed, then its file rewritten by hand, then pulled.
    void pull_hand_edited(const std::string& hand_text) {
        StoreWriter pushed;
        pushed.add_note(entry("n", "Title", 100), "the text as pushed");
        ASSERT_TRUE(pushed.write(store()).has_value());
        ASSERT_TRUE(store().put_note("notes/" + test_support::uid("n") + ".md", hand_text));

        auto taken = device.pull(store());
        ASSERT_TRUE(taken.has_value()) << taken.error().display();
        EXPECT_EQ(taken->downloaded, 1u);
        ASSERT_EQ(taken->errors.size(), 1u);
        EXPECT_NE(taken->errors[0].find("contentHash 不符"), std::string::npos) << taken->errors[0];
        // As the store hands it over: damaged bytes read as U+FFFD.
        const auto parsed = services::sync_v1::note_md::parse_note_md(
            services::sync_v1::note_text_from_bytes(std::string_view(hand_text)), "Title");
        EXPECT_EQ(held_hash(), util::sha256_hex(parsed.body)) << "the file's text is taken";
    }
    // The store's next version of the note, written as a push writes it.
    void next_version(const std::string& text) {
        StoreWriter next;
        next.add_note(entry("n", "Title", 200), text);
        ASSERT_TRUE(next.write(store()).has_value());
    }
};

TEST_P(HandEditedStore, ANoteTakenInByItsFileIsSyncedAtWhatItTook) {
    struct Case {
        const char* name;
        std::string hand_text;
    };
    std::string large;
    for (int i = 0; large.size() < (10U << 20); ++i)
        large += fmt::format("line {} of a long text 一段很长的笔记\n", i);
    const std::vector<Case> cases = {
        {"a short text", "---\ntitle: \"Title\"\n---\n\nthe text as edited by hand"},
        {"a text of 10 MiB", "---\ntitle: \"Title\"\n---\n\n" + large},
        {"a text that is no valid UTF-8", "---\ntitle: \"Title\"\n---\n\ncaf\xe9 au lait \xff\xfe"},
        {"a heading in place of the front matter, its title no valid UTF-8",
         "# Ti\xfftle\n\nthe body under it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.exec("DELETE FROM notes");
        pull_hand_edited(c.hand_text);
        ASSERT_FALSE(HasFatalFailure());

        auto again = device.pull(store());
        ASSERT_TRUE(again.has_value()) << again.error().display();
        EXPECT_EQ(again->conflicts, 0u) << "the store holds what is here";
        EXPECT_EQ(again->downloaded, 0u);
        EXPECT_TRUE(no_conflict_copies());

        next_version("the next version");
        auto next = device.pull(store());
        ASSERT_TRUE(next.has_value()) << next.error().display();
        EXPECT_EQ(next->conflicts, 0u) << "never edited here";
        EXPECT_EQ(next->downloaded, 1u);
        EXPECT_TRUE(next->errors.empty()) << next->errors.front();
        EXPECT_EQ(held_hash(), util::sha256_hex("the next version"));
        EXPECT_TRUE(no_conflict_copies());
    }
}

TEST_P(HandEditedStore, AnEditHereStillMakesTheNextVersionAConflict) {
    pull_hand_edited("---\ntitle: \"Title\"\n---\n\nthe text as edited by hand");
    ASSERT_FALSE(HasFatalFailure());
    const auto id = database::notes::find_note_id_by_uuid(device.db(), test_support::uid("n"));
    ASSERT_TRUE(id && *id);
    ASSERT_TRUE(database::notes::update_note_content(device.db(), **id, "edited here"));
    device.exec("UPDATE notes SET updated_at = ?1 WHERE id = ?2", test_support::fixture_time(150),
                **id);

    next_version("the next version");
    auto next = device.pull(store());
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ(next->conflicts, 1u);
    EXPECT_EQ(next->downloaded, 0u);
    EXPECT_EQ(held_hash(), util::sha256_hex("edited here"));
}

INSTANTIATE_TEST_SUITE_P(Stores, HandEditedStore,
                         test_support::store_params({test_support::StoreKind::Local,
                                                     test_support::StoreKind::Rclone}),
                         test_support::store_param_name);

}  // namespace
