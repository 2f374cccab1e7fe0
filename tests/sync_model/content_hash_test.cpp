// Content hashes of every record kind: the exact hash input, and the hash
// checked against sha256sum of the same bytes written by printf, so that a
// fault in our SHA-256 use or in a join cannot hide behind a vector that was
// computed by the code under test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "services/sync_v1/content_sync.h"
#include "test_support.h"
#include "util/hash.h"

namespace {

using namespace velmora::services::sync_v1;
using namespace velmora::services::sync_v1::manifest;

// sha256sum of `printf '<format>'`; the format uses printf escapes (\n).
std::string sha256sum_of_printf(const std::string& format) {
    // printf adds no newline of its own, so exactly the given bytes are hashed. The single quotes
    // keep the shell from touching the backslashes, which printf itself then turns into newlines.
    std::string command = "printf '" + format + "' | sha256sum";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    // sha256sum prints 64 hex digits followed by a file name column; only the digits are kept.
    return out.substr(0, 64);
}

// The printf format of raw bytes (only "\n" needs an escape here; "%" and
// "'" and "\" are not used by the vectors).
std::string printf_format(const std::string& bytes) {
    std::string f;
    // A newline becomes the two characters backslash and n. Both branches are built as std::string
    // so that the conditional has one type.
    for (char c : bytes) f += c == '\n' ? std::string("\\n") : std::string(1, c);
    return f;
}

// One case with two checks: bytes must equal input, and hash must equal sha256sum of input. Where
// a function returns nothing but the hash, the case repeats the input as bytes, and the hash
// comparison alone does the work.
struct Vector {
    const char* name;
    std::string input;  // expected hash input
    std::string hash;   // what the code computed
    std::string bytes;  // what the code hashed
};

TEST(ContentHash, EveryKindMatchesSha256sumOfItsInput) {
    std::vector<Vector> vectors;
    // For inputs built by hand from HashInput, bytes comes from the object itself, so the first
    // check is a real one here.
    auto add = [&](const char* name, std::string input, content_sync::HashInput in) {
        vectors.push_back({name, std::move(input), in.hex(), in.bytes()});
    };
    using J = content_sync::HashInput::Join;

    // Notes, v2: title + "\n" + content text.
    vectors.push_back({"note plain", "T\nabc123",
                       content_sync::note_hash_v2("T", false, std::string("abc123"), std::nullopt),
                       "T\nabc123"});
    // A missing content hash counts as empty text, and the newline after the title stays.
    vectors.push_back({"note NULL content hash", "T\n",
                       content_sync::note_hash_v2("T", false, std::nullopt, std::nullopt), "T\n"});
    // The SHA-256 of empty input. An encrypted note without a blob hashes as if its blob were
    // empty, and the "ignored" text shows that the plain content hash plays no part once a note is
    // encrypted.
    const std::string empty_sha =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    vectors.push_back({"note encrypted without blob", "T\n" + empty_sha,
                       content_sync::note_hash_v2("T", true, std::string("ignored"), std::nullopt),
                       "T\n" + empty_sha});
    // The blob's hex text is hashed, not the raw bytes.
    const std::string hex_sha = velmora::util::sha256_hex("00ff7a");
    // The three bytes become the six characters 00ff7a, whose SHA-256 then follows the title.
    vectors.push_back({"note encrypted with blob", "T\n" + hex_sha,
                       content_sync::note_hash_v2("T", true, std::nullopt,
                                                  std::vector<std::uint8_t>{0x00, 0xff, 0x7a}),
                       "T\n" + hex_sha});

    // The ids "f" and "u" do not appear in the hash input. Negative numbers keep their sign, false
    // is written as 0, and the last field ends in a newline too.
    FolderManifestEntry folder{"f", "", "u", "Inbox", "p-1", -2, "#fff", false};
    vectors.push_back({"folder", "Inbox\np-1\n-2\n#fff\n0\n",
                       content_sync::folder_content_hash(folder), "Inbox\np-1\n-2\n#fff\n0\n"});
    // An unset optional leaves an empty line, so later fields keep their positions. Unlike the
    // folder, this kind has no newline after its last field.
    ProjectManifestEntry project{"p",          "Proj",       "",   "u", std::nullopt, "#1677ff",
                                 "2026-01-01", std::nullopt, true, 7,   false};
    vectors.push_back({"project", "Proj\n\n#1677ff\n2026-01-01\n\n1\n7\n0",
                       content_sync::project_content_hash(project),
                       "Proj\n\n#1677ff\n2026-01-01\n\n1\n7\n0"});
    // The parent is added as a further line with the prefix "parent:".
    TaskCategoryManifestEntry category{"c", "Work", "", "#f00", std::nullopt, 3, "c-0"};
    vectors.push_back({"task category with parent", "Work\n#f00\n\n3\nparent:c-0",
                       content_sync::task_category_content_hash(category),
                       "Work\n#f00\n\n3\nparent:c-0"});
    // Without a parent the line is dropped altogether instead of being left empty, so the input
    // ends at 3.
    category.parent_stable_id.reset();
    vectors.push_back({"task category at the top", "Work\n#f00\n\n3",
                       content_sync::task_category_content_hash(category), "Work\n#f00\n\n3"});

    TaskManifestEntry task;
    task.title = "Do";
    task.priority = 1;
    task.status = 0;
    task.kanban_stage = "todo";
    task.repeat_kind = "none";
    task.repeat_interval = 1;
    task.project_uuid = "p";
    task.repeat_count = -4;
    // A reminder of 0 minutes is a value and adds the line "remind:0"; it must not be treated like
    // an unset one.
    task.remind_before_minutes = 0;
    const std::string task_input = "Do\n\n1\n0\n0\n\n\n\ntodo\n\np\n\nnone\n1\n\n\n-4\n0\nremind:0";
    vectors.push_back(
        {"task with reminder 0", task_input, content_sync::task_content_hash(task), task_input});
    // Unset, the reminder leaves no line, and the tombstone set next turns the final 0 into 1: the
    // input now ends in -4 and 1.
    task.remind_before_minutes.reset();
    task.tombstone = true;
    const std::string task_plain = "Do\n\n1\n0\n0\n\n\n\ntodo\n\np\n\nnone\n1\n\n\n-4\n1";
    vectors.push_back(
        {"task without reminder", task_plain, content_sync::task_content_hash(task), task_plain});

    CardManifestEntry card;
    card.front = "Q";
    card.back = "A";
    card.deck = "D";
    card.due = "2026-01-01 00:00:00";
    // Numbers are written in their shortest plain form: 3.0 becomes 3, and 1e-7 becomes 0.0000001
    // without an exponent. Any other spelling would give a different hash for the same card.
    card.stability = 3.0;
    card.difficulty = 1e-7;
    card.elapsed_days = -2;
    card.scheduled_days = 10;
    card.reps = 1;
    card.lapses = 0;
    card.state = 2;
    const std::string card_input =
        "Q\nA\nD\n\n2026-01-01 00:00:00\n3\n0.0000001\n-2\n10\n1\n0\n2\n\n0\n";
    vectors.push_back({"card", card_input, content_sync::card_content_hash(card), card_input});

    // The two flags at the end, true and false, become 1 and 0, and the unset optional before "b"
    // becomes an empty line.
    PromptManifestEntry prompt{"p",       "",           "u", "T", "D",  "P",
                               "replace", std::nullopt, "b", 2,   true, false};
    vectors.push_back({"prompt", "T\nD\nP\nreplace\n\nb\n2\n1\n0\n",
                       content_sync::prompt_content_hash(prompt),
                       "T\nD\nP\nreplace\n\nb\n2\n1\n0\n"});
    NoteTemplateManifestEntry tmpl{"n", "", "u", "N", "", "C", false};
    vectors.push_back({"note template", "N\n\nC\n0\n",
                       content_sync::note_template_content_hash(tmpl), "N\n\nC\n0\n"});

    // The three tombstones hash their empty fields.
    PromptManifestEntry prompt_tomb{};
    // The braces above leave strings empty and numbers zero, so the tombstone flag is the one
    // field that differs from a blank record: six empty lines, then 0, 0 and 1.
    prompt_tomb.tombstone = true;
    vectors.push_back({"prompt tombstone", "\n\n\n\n\n\n0\n0\n1\n",
                       content_sync::prompt_content_hash(prompt_tomb), "\n\n\n\n\n\n0\n0\n1\n"});
    NoteTemplateManifestEntry tmpl_tomb{};
    tmpl_tomb.tombstone = true;
    vectors.push_back({"note template tombstone", "\n\n\n1\n",
                       content_sync::note_template_content_hash(tmpl_tomb), "\n\n\n1\n"});
    FolderManifestEntry folder_tomb{};
    folder_tomb.tombstone = true;
    vectors.push_back({"folder tombstone", "\n\n0\n\n1\n",
                       content_sync::folder_content_hash(folder_tomb), "\n\n0\n\n1\n"});

    // An empty text still takes its own line. The two joins differ only at the end: the terminated
    // one adds a newline after "b".
    add("separated join", "a\n\nb",
        content_sync::HashInput(J::Separated).text("a").text("").text("b"));
    add("terminated join", "a\n\nb\n",
        content_sync::HashInput(J::Terminated).text("a").text("").text("b"));

    for (const auto& v : vectors) {
        // Names the failing case in the output, since all cases share the two checks below.
        SCOPED_TRACE(v.name);
        // Compared before the hash, so a wrong join shows up as readable text and not just as two
        // unequal digests.
        EXPECT_EQ(v.bytes, v.input);
        EXPECT_EQ(v.hash, sha256sum_of_printf(printf_format(v.input)));
    }
    // Pinned prefixes of the tombstone hashes, the same on every device.
    EXPECT_EQ(content_sync::folder_content_hash(folder_tomb).substr(0, 8), "4ee5136d");
    // A changed field order, separator or default in an empty record would alter these digits.
    EXPECT_EQ(content_sync::prompt_content_hash(prompt_tomb).substr(0, 8), "06322ab3");
    EXPECT_EQ(content_sync::note_template_content_hash(tmpl_tomb).substr(0, 8), "c26f4c6b");
    EXPECT_EQ(content_sync::note_hash_v2("T", false, std::nullopt, std::nullopt).substr(0, 8),
              "678f81a7");
    // Same title as the line above, yet a different hash, because the encrypted form adds the
    // digest of an empty blob after the newline.
    EXPECT_EQ(content_sync::note_hash_v2("T", true, std::nullopt, std::nullopt).substr(0, 8),
              "56c4097a");
}

TEST(ContentHash, CutoffsAreLocalTextsOfWholeDays) {
    // 2026-03-01 12:00:00 UTC; the suite runs with TZ=UTC.
    const std::time_t now = 1772366400;
    // Zero days gives the moment itself as text.
    EXPECT_EQ(content_sync::cutoff_days_ago(0, now), "2026-03-01 12:00:00");
    // Thirty days back: 28 through February lead to 1 February, two more to 30 January. The time
    // of day is kept and not cut to midnight.
    EXPECT_EQ(content_sync::tombstone_cutoff(now), "2026-01-30 12:00:00");
    // No 29 February lies in between, so 365 days land on the same date a year earlier.
    EXPECT_EQ(content_sync::cutoff_days_ago(365, now), "2025-03-01 12:00:00");
}

}  // namespace
