// The backend contract suite, run over every store a test file registers.
#include "contract.h"

#include <fmt/format.h>

#include <algorithm>

#include "vl_core/hash.h"

namespace sync_transport_test {

using velmora::AppError;
using velmora::services::sync_v1::attachment_remote_path;
using velmora::services::sync_v1::BatchItem;
using velmora::services::sync_v1::SyncManifestV1;
using namespace velmora::services::sync_v1::manifest;

namespace {

// Puts each registered store through the same reads, writes, listings and deletions and expects
// the same answers. A test starts from a fresh backend, writes through one method and often reads
// back through another: the manifest is also the note "manifest.json", and an attachment is also a
// file at its remote path. Results are nested, the outer layer telling of failure and the inner
// optional of absence, so both are asserted before a value is used. Where stores differ, the test
// asks store() what it can list, or kind() for the LAN case. The helpers build small manifests,
// oversized manifest text and hashes.
SyncManifestV1 manifest_with(std::string device, int notes) {
    SyncManifestV1 m;
    m.app_version = "1.0.0";
    m.device = std::move(device);
    m.generated_at = "2026-03-01 08:30:00";
    for (int i = 0; i < notes; ++i) {
        ManifestEntry e;
        e.stable_id = fmt::format("note-{}", i);
        e.title = fmt::format("笔记 {}", i);
        e.content_hash = fmt::format("{:04x}", i);
        e.updated_at = "2026-03-01 08:00:00";
        e.remote_path = fmt::format("notes/note-{}.md", i);
        m.entries.push_back(e);
    }
    return m;
}

}  // namespace

// Assembles the JSON as text, with the shortest records that still carry their fields. The first
// literal leaves the outer object open and the return closes the folder list and the object. A
// comma goes before each record but the first, so zero records give a valid empty list.
std::string manifest_of_records(std::size_t attachments, std::size_t folders) {
    std::string text =
        R"({"manifestVersion":1,"appVersion":"x","device":"d","generatedAt":"t","entries":[])";
    text += R"(,"attachments":[)";
    for (std::size_t i = 0; i < attachments; ++i)
        text += i ? R"(,{"hash":"","size":0})" : R"({"hash":"","size":0})";
    text += R"(],"folders":[)";
    for (std::size_t i = 0; i < folders; ++i)
        text += std::string(i ? "," : "") +
                R"({"stableId":"","contentHash":"","updatedAt":"","name":""})";
    return text + "]}";
}

namespace {

// Works on its own copy. Listing order is not part of the contract, so both sides are sorted
// before comparing; duplicates remain and would still show as a difference.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// Pads with zeros to 64 lower-case hex digits: 1 becomes 63 zeros and a 1. The number must not be
// negative, since a minus sign would take up one place.
std::string test_hash(int n) {
    return fmt::format("{:064x}", n);
}

// Absent is not an error: a fresh store has no manifest, no notes, no
// attachments, and deleting what is not there succeeds.
TEST_P(BackendContract, AbsentThingsAreAbsentNotErrors) {
    auto backend = fresh();
    auto manifest = backend->read_manifest();
    ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
    // The read succeeded; the inner optional is what says that no manifest exists.
    EXPECT_FALSE(manifest->has_value());

    auto note = backend->get_note("notes/missing.md");
    ASSERT_TRUE(note.has_value()) << note.error().display();
    EXPECT_FALSE(note->has_value());

    auto attachment = backend->get_attachment(test_hash(1));
    ASSERT_TRUE(attachment.has_value()) << attachment.error().display();
    EXPECT_FALSE(attachment->has_value());

    auto has = backend->has_attachment(test_hash(1));
    ASSERT_TRUE(has.has_value()) << has.error().display();
    EXPECT_FALSE(*has);

    auto deleted = backend->delete_note("notes/missing.md");
    EXPECT_TRUE(deleted.has_value()) << deleted.error().display();

    auto listed = backend->list_attachments();
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    EXPECT_TRUE(listed->empty());

    EXPECT_FALSE(backend->take_rediscovered_hosts().has_value());
    // Asked a second time because the call takes its value: neither the first nor a repeated call
    // may report hosts on a fresh backend.
    EXPECT_FALSE(backend->take_rediscovered_hosts().has_value());
}

TEST_P(BackendContract, ConnectionTestSucceedsAndLeavesNoProbe) {
    auto backend = fresh();
    auto tested = backend->test_connection();
    ASSERT_TRUE(tested.has_value()) << tested.error().display();
    // A store that cannot list its root can only show that the connection test succeeds; the check
    // for leftovers needs the listing.
    if (!store().lists_root_files()) return;
    auto root = backend->list_root_files();
    ASSERT_TRUE(root.has_value()) << root.error().display();
    ASSERT_TRUE(root->has_value());
    EXPECT_TRUE((*root)->empty()) << fmt::format("{}", fmt::join(**root, ", "));
}

// The manifest is replaced whole: the second write wins, and what was read
// back equals what was written.
TEST_P(BackendContract, ManifestIsReplacedWhole) {
    auto backend = fresh();
    // Three notes first, then one: a store that merged entries, or wrote the shorter text over the
    // longer without cutting the rest, would fail the comparison.
    auto first = manifest_with("first", 3);
    ASSERT_TRUE(backend->write_manifest(first).has_value());
    auto second = manifest_with("second", 1);
    auto written = backend->write_manifest(second);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    auto read = backend->read_manifest();
    ASSERT_TRUE(read.has_value()) << read.error().display();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, second);

    // The stored file is the pretty form.
    auto text = backend->get_note("manifest.json");
    ASSERT_TRUE(text.has_value() && text->has_value());
    // Compares the stored text itself, which the comparison of parsed manifests above would not
    // pin: spacing is lost in parsing.
    EXPECT_EQ(**text, serialize_manifest(second, ManifestForm::Pretty));
}

TEST_P(BackendContract, AManifestThatDoesNotParseIsAnError) {
    auto backend = fresh();
    if (std::string(backend->kind()) == "lan")
        GTEST_SKIP() << "the LAN server takes the manifest through its checked route only";
    // The bad text goes in as an ordinary note, so the write succeeds and the fault must surface
    // on reading, as an error and not as an absent manifest.
    ASSERT_TRUE(backend->put_note("manifest.json", "{").has_value());
    auto read = backend->read_manifest();
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().display().starts_with("远端 manifest 解析失败: "))
        << read.error().display();
}

// A manifest of more records than any library holds is refused, however
// the store hands it over.
TEST_P(BackendContract, AManifestOfTooManyRecordsIsRefused) {
    auto backend = fresh();
    if (std::string(backend->kind()) == "lan")
        GTEST_SKIP() << "the LAN server takes the manifest through its checked route only";
    // One record over the bound, in a single list, in text that is otherwise well formed, so the
    // count alone causes the refusal.
    ASSERT_TRUE(backend->put_note("manifest.json", manifest_of_records(kMaxManifestRecords + 1, 0))
                    .has_value());
    auto read = backend->read_manifest();
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().display().starts_with("远端 manifest 的条目超过 500000 条"))
        << read.error().display();
}

TEST_P(BackendContract, NotesRoundTripAndAreReplacedAndDeleted) {
    auto backend = fresh();
    // Mixes LF, CRLF and multi-byte characters, so newline translation or re-encoding on the way
    // would change the text.
    const std::string text = "# 标题\n\n正文 with ✓ and a\r\nCRLF line\n";
    ASSERT_TRUE(backend->put_note("notes/deep/er/a.md", text).has_value());
    // An empty note exists: it must read back as present with no text, not as absent.
    ASSERT_TRUE(backend->put_note("notes/empty.md", "").has_value());
    auto got = backend->get_note("notes/deep/er/a.md");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, text);
    auto empty = backend->get_note("notes/empty.md");
    ASSERT_TRUE(empty.has_value() && empty->has_value());
    EXPECT_EQ(**empty, "");

    ASSERT_TRUE(backend->put_note("notes/deep/er/a.md", "v2").has_value());
    EXPECT_EQ(**backend->get_note("notes/deep/er/a.md"), "v2");

    ASSERT_TRUE(backend->delete_note("notes/deep/er/a.md").has_value());
    auto gone = backend->get_note("notes/deep/er/a.md");
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    // Deleting again must succeed as well, so a repeated clean-up is no error.
    EXPECT_TRUE(backend->delete_note("notes/deep/er/a.md").has_value());
}

// One result per item, in input order; a bad item fails alone.
TEST_P(BackendContract, BatchAnswersOneResultPerItemInOrder) {
    auto backend = fresh();
    std::vector<BatchItem> items;
    // Spreads twelve notes over three folders, so number 5 lands in notes/f2/n5.md and parallel
    // writes meet in the same folder.
    for (int i = 0; i < 12; ++i)
        items.push_back({fmt::format("notes/f{}/n{}.md", i % 3, i), fmt::format("note {}", i)});
    // The same items are sent with one worker and then with four; the second round overwrites the
    // first and must succeed just the same.
    for (unsigned concurrency : {1u, 4u}) {
        auto results = backend->put_notes_batch(items, concurrency);
        ASSERT_EQ(results.size(), items.size()) << "concurrency " << concurrency;
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a good result.
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_TRUE(results[i].has_value()) << i << ": " << results[i].error().display();
    }
    for (const auto& item : items) {
        auto got = backend->get_note(item.remote_path);
        ASSERT_TRUE(got.has_value() && got->has_value()) << item.remote_path;
        EXPECT_EQ(**got, item.text);
    }
    auto none = backend->put_notes_batch({}, 4);
    EXPECT_TRUE(none.empty());
}

// Attachments are named by the SHA-256 of their bytes (the LAN server
// checks it).
TEST_P(BackendContract, AttachmentsRoundTripAndAreListedByHash) {
    auto backend = fresh();
    // The explicit length is needed because the data begins with a zero byte; built from the
    // pointer alone, the string would be empty.
    std::string bytes("\x00\x01\xff\xfe binary \x00", 12);
    const std::string hash7 = vl_core::sha256_hex(bytes), hash8 = vl_core::sha256_hex("");
    ASSERT_TRUE(backend->put_attachment(hash7, bytes).has_value());
    ASSERT_TRUE(backend->put_attachment(hash8, "").has_value());
    auto got = backend->get_attachment(hash7);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, bytes);
    EXPECT_TRUE(*backend->has_attachment(hash7));
    // The attachment without bytes must count as present, so existence may not be judged by size.
    EXPECT_TRUE(*backend->has_attachment(hash8));

    // The clean-up marks live under "attachments" but are no attachment.
    ASSERT_TRUE(backend->put_note("attachments/_gc_marks.json", "{}").has_value());
    // A store that cannot list attachments answers with an empty list and no error, which is why
    // the expected value depends on this flag.
    const bool lists = store().lists_attachments();
    auto listed = backend->list_attachments();
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    EXPECT_EQ(sorted(*listed), lists ? sorted({hash7, hash8}) : std::vector<std::string>{});

    // Garbage collection deletes by remote path.
    ASSERT_TRUE(backend->delete_note(attachment_remote_path(hash7)).has_value());
    EXPECT_FALSE(*backend->has_attachment(hash7));
    EXPECT_TRUE(*backend->has_attachment(hash8));
    EXPECT_EQ(*backend->list_attachments(),
              lists ? std::vector<std::string>{hash8} : std::vector<std::string>{});
}

TEST_P(BackendContract, RootFilesAreThePlainFilesAtTheRoot) {
    auto backend = fresh();
    ASSERT_TRUE(backend->write_manifest(manifest_with("d", 1)).has_value());
    ASSERT_TRUE(backend->put_note("notes/a.md", "a").has_value());
    ASSERT_TRUE(backend->put_note("readme.txt", "r").has_value());
    ASSERT_TRUE(backend->put_attachment(vl_core::sha256_hex("x"), "x").has_value());
    auto root = backend->list_root_files();
    ASSERT_TRUE(root.has_value()) << root.error().display();
    if (!store().lists_root_files()) {
        // Here lack of support is an absent list, unlike list_attachments, so a caller can tell it
        // from an empty root.
        EXPECT_FALSE(root->has_value());
        return;
    }
    ASSERT_TRUE(root->has_value());
    // Of the four things written, the note and the attachment lie in folders, and neither they nor
    // the folder names may appear.
    EXPECT_EQ(sorted(**root), sorted({"manifest.json", "readme.txt"}));
}

TEST_P(BackendContract, NoteBytesThatAreNotUtf8ReadAsReplacementCharacters) {
    auto backend = fresh();
    // put_attachment stores bytes as given; the same file read as a note
    // comes back as text (the LAN server sends it so).
    const std::string hash = vl_core::sha256_hex("\xff\xfe");
    ASSERT_TRUE(backend->put_attachment(hash, "\xff\xfe").has_value());
    auto got = backend->get_note(attachment_remote_path(hash));
    ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "" : got.error().display());
    // Each bad byte becomes its own U+FFFD, encoded as EF BF BD, so two bytes read back as six.
    EXPECT_EQ(**got, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A name that breaks the hash rule is never offered as an attachment: the
// network stores refuse it before any request, the local folder keeps it
// out of the listing.
TEST_P(BackendContract, NamesThatBreakTheHashRuleAreNeverListed) {
    auto backend = fresh();
    const std::string bad[] = {std::string(63, 'a'), std::string(65, 'a'),
                               "A" + std::string(63, 'a'), std::string(63, 'a') + "g"};
    for (const auto& hash : bad) {
        auto put = backend->put_attachment(hash, "x");
        // Both outcomes are allowed: a store may accept the name, but if it refuses, the text is
        // fixed. The empty listing below must hold either way.
        if (!put) {
            EXPECT_EQ(put.error().display(), "附件 hash 格式不对") << hash;
        }
    }
    auto listed = backend->list_attachments();
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    EXPECT_TRUE(listed->empty()) << fmt::format("{}", fmt::join(*listed, ", "));
}

}  // namespace sync_transport_test
