// The manifest's JSON text: the golden pretty and compact bytes of one
// manifest with every record kind, what other JSON readers make of them,
// the double layouts, and the strict reader's failures with their texts and
// positions. Set VELMORA_WRITE_GOLDEN=1 to rewrite the golden files after a
// deliberate change of the format.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include "manifest_sample.h"
#include "test_support.h"
#include "util/shortest_double.h"
#include "util/strict_json.h"

namespace {

using namespace sync_model_test;
namespace fs = std::filesystem;

// The directory comes from a macro, so it does not depend on where the test is run from.
fs::path fixture(const std::string& name) {
    return fs::path(VELMORA_SYNC_MODEL_FIXTURES) / name;
}

// Returns the stored text to compare with. When the variable is set, the file is first replaced by
// what was just produced, so the comparison that follows passes by design; an empty value counts
// as set too.
std::string golden(const std::string& name, const std::string& produced) {
    if (std::getenv("VELMORA_WRITE_GOLDEN")) test_support::write_file(fixture(name), produced);
    return test_support::read_file(fixture(name));
}

// Standard output of a shell command.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A pipe that could not be opened gives an empty text, which the checks for a leading "{"
    // below turn into a failure.
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    // The status is put in front, so the output of a failed command cannot pass for JSON. It is
    // the raw value from pclose, not the exit code: on Linux, exit code 1 shows as 256. Error
    // output is not captured.
    if (status != 0) out = "<exit " + std::to_string(status) + ">" + out;
    return out;
}

TEST(ManifestFormat, GoldenBytesRoundTripBothForms) {
    const SyncManifestV1 m = sample_manifest();
    for (auto [form, name] : {std::pair{ManifestForm::Pretty, "manifest_pretty.json"},
                              std::pair{ManifestForm::Compact, "manifest_compact.json"}}) {
        SCOPED_TRACE(name);
        // The text goes through three checks: against the stored bytes, read back into an equal
        // manifest, and written once more to the same bytes. The first catches a change of format
        // that the writer and the reader share, which the other two would miss.
        const std::string written = serialize_manifest(m, form);
        EXPECT_EQ(written, golden(name, written));
        auto read = deserialize_manifest(written);
        // Asserted, because the next line takes the value out of the result.
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(*read, m);
        EXPECT_EQ(serialize_manifest(*read, form), written);
    }
}

TEST(ManifestFormat, OtherReadersAgreeOnTheStructure) {
    // Both golden texts parse with jq and Python, and all four readings of
    // the two forms (ours written back compact included) are one structure.
    const std::string pretty = fixture("manifest_pretty.json").string();
    // The test works on the stored files, not on fresh output, so these must exist and be current;
    // the golden test above is what ties them to the writer.
    const std::string compact = fixture("manifest_compact.json").string();
    auto ours = deserialize_manifest(test_support::read_file(pretty));
    ASSERT_TRUE(ours.has_value());
    test_support::TempDir dir;
    // The third text: the pretty file as our reader understood it, written out compact. A member
    // lost in reading would be missing here and differ from the reference.
    const std::string rewritten = dir.file("rewritten.json");
    test_support::write_file(rewritten, serialize_manifest(*ours, ManifestForm::Compact));

    // Loads a file and prints it with sorted keys in one fixed layout, so two files give the same
    // output when their data is the same, whatever their spacing and key order.
    const std::string py =
        "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1],"
        " encoding=\"utf-8\")), sort_keys=True, ensure_ascii=False))' ";
    const std::string reference = run(py + pretty);
    // A test for a leading "{". Without it, a missing interpreter would give the same error text
    // for each file, and the comparisons below would pass on equal failures.
    ASSERT_EQ(reference.rfind("{", 0), 0u) << reference;
    EXPECT_EQ(run(py + compact), reference);
    EXPECT_EQ(run(py + rewritten), reference);
    EXPECT_EQ(run("python3 -m json.tool " + compact + " > /dev/null && echo ok"), "ok\n");

    // Python's own two-space layout is ours byte for byte, but for its
    // exponent form of doubles ("1e+16", "1.5e-07").
    std::string layout = run("python3 -m json.tool --indent 2 --no-ensure-ascii " + pretty);
    for (auto [theirs, mine] : {std::pair{"1e+16", "1e16"}, std::pair{"1.5e-07", "1.5e-7"}}) {
        // Replaces the first occurrence only, and needs one: replace throws std::out_of_range when
        // find returns npos. The sample manifest must therefore keep both numbers, 1e16 and
        // 1.5e-7.
        layout.replace(layout.find(theirs), std::string_view(theirs).size(), mine);
    }
    // The tool ends its output with a newline, which our text does not have.
    EXPECT_EQ(layout, test_support::read_file(pretty) + "\n");

    // The same comparison with a second parser: -S sorts the keys and -c drops the spacing. The
    // leading "{" is checked first here for the same reason as above.
    const std::string jq_ref = run("jq -S -c . " + pretty);
    ASSERT_EQ(jq_ref.rfind("{", 0), 0u) << jq_ref;
    EXPECT_EQ(run("jq -S -c . " + compact), jq_ref);
    EXPECT_EQ(run("jq -S -c . " + rewritten), jq_ref);
}

TEST(ManifestFormat, EmptyLibraryAndMinimalDocument) {
    // The version is not set here and is still written as 1, its default. Of all the lists only
    // entries appears when empty; the others are left out, as are the optional members without a
    // value.
    SyncManifestV1 m;
    m.app_version = "1";
    m.device = "d";
    m.generated_at = "t";
    EXPECT_EQ(
        serialize_manifest(m, ManifestForm::Compact),
        R"({"manifestVersion":1,"appVersion":"1","device":"d","generatedAt":"t","entries":[]})");
    EXPECT_EQ(serialize_manifest(m, ManifestForm::Pretty),
              "{\n  \"manifestVersion\": 1,\n  \"appVersion\": \"1\",\n  \"device\": \"d\",\n"
              "  \"generatedAt\": \"t\",\n  \"entries\": []\n}");
    // The members come in reverse order with spaces around the document, and the two optional ones
    // are null. The result must equal the manifest built above, so null there means the same as
    // absent.
    auto read = deserialize_manifest(
        R"( {"entries":[],"generatedAt":"t","device":"d","appVersion":"1","manifestVersion":1,"vault":null,"hashAlgo":null} )");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, m);
}

// Checks two layouts of the same number. The JSON one keeps a sign of being a double, a ".0" or an
// exponent, and the plain one writes whole numbers without a point and uses no exponent.
TEST(ManifestFormat, DoubleLayouts) {
    struct Case {
        double value;
        const char* json;
        const char* plain;
    };
    // The rows sit on both sides of the points where the JSON layout changes to an exponent: 1e15
    // is written out and 1e16 is not, 0.00001 is written out and 9.99e-6 is not. Negative zero
    // keeps its sign in JSON and loses it in the plain form.
    const Case cases[] = {
        {3.0, "3.0", "3"},
        {0.35, "0.35", "0.35"},
        {12.5, "12.5", "12.5"},
        {2.5, "2.5", "2.5"},
        {0.0, "0.0", "0"},
        {-0.0, "-0.0", "0"},
        {1e16, "1e16", "10000000000000000"},
        {1e15, "1000000000000000.0", "1000000000000000"},
        {1.5e-7, "1.5e-7", "0.00000015"},
        {1e-7, "1e-7", "0.0000001"},
        {1e-5, "0.00001", "0.00001"},
        {9.99e-6, "9.99e-6", "0.00000999"},
        {-4.25, "-4.25", "-4.25"},
        {123456789.125, "123456789.125", "123456789.125"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {1.7976931348623157e308, "1.7976931348623157e308", nullptr},
        {5e-324, "5e-324", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(velmora::util::json_double_text(c.value), c.json);
        // The largest and smallest doubles carry no plain text in the table, as it would run to
        // hundreds of characters.
        if (c.plain) {
            EXPECT_EQ(velmora::util::plain_double_text(c.value), c.plain);
        }
        // The JSON layout reads back to the same double.
        velmora::util::strict_json::Reader r(c.json);
        auto back = velmora::util::strict_json::read_f64(r);
        ASSERT_TRUE(back.has_value());
        // Compared without a tolerance: the shortest text must still lead back to exactly this
        // double. That is why 0.1 + 0.2 needs all its 17 digits.
        EXPECT_EQ(*back, c.value);
    }
    // 1e300 has 301 digits before the point, and neither a point nor a fraction may follow them.
    EXPECT_EQ(velmora::util::plain_double_text(1e300).size(), 301u);
}

// A minimal valid manifest whose text at the marker @ is replaced.
std::string with(const std::string& member) {
    // The text before the member is 80 characters long, so the member starts at column 81. The
    // expected columns below count on this; a change to the prefix shifts them all.
    return R"({"manifestVersion":1,"appVersion":"a","device":"d","generatedAt":"g","entries":[)" +
           member + "]}";
}

// A note with its five required fields, to which extra is added before the closing brace. The
// extra text must be empty or start with a comma. That comma lands on column 159, so in the
// folderPath row the null begins at column 173.
std::string note(const std::string& extra) {
    return with(
        R"({"stableId":"s","title":"t","contentHash":"h","updatedAt":"u","remotePath":"r")" +
        extra + "}");
}

TEST(ManifestFormat, ReaderFailuresWithTheirTexts) {
    struct Case {
        std::string input;
        std::string error;
    };
    // Left open after the fourth member, at 68 characters, so rows can add a member with a leading
    // comma and close the object themselves. Closing it at once puts the brace at column 69, where
    // the missing entries are reported.
    const std::string head =
        R"({"manifestVersion":1,"appVersion":"a","device":"d","generatedAt":"g")";
    // The position depends on the kind of failure. A missing field is reported at the closing
    // brace, a wrong type at the first character of the value, a duplicate one column past the end
    // of the second key. The first failure met ends the reading: a null version is refused before
    // its duplicate is seen. The range rows use the first value that does not fit: 4294967296 for
    // u32 and 2147483648 for i32. In the last row, column 261 is the 256th bracket, after the five
    // characters that open the object.
    const Case cases[] = {
        // Missing, duplicate and null.
        {"{}", "missing field `manifestVersion` at line 1 column 2"},
        {R"({"manifestVersion":1})", "missing field `appVersion` at line 1 column 21"},
        {head + "}", "missing field `entries` at line 1 column 69"},
        {with(R"({"stableId":"s"})"), "missing field `title` at line 1 column 96"},
        {with(R"({"stableId":"s","stableId":"s"})"),
         "duplicate field `stableId` at line 1 column 107"},
        {note(R"(,"title":null)"), "duplicate field `title` at line 1 column 167"},
        {R"({"manifestVersion":null,"manifestVersion":1})",
         "invalid type: null, expected u32 at line 1 column 20"},
        {head + R"(,"entries":null})",
         "invalid type: null, expected a sequence at line 1 column 80"},
        {head + R"(,"entries":[],"attachments":null})",
         "invalid type: null, expected a sequence at line 1 column 97"},
        {note(R"(,"folderPath":null)"),
         "invalid type: null, expected a string at line 1 column 173"},
        {with("null"), "invalid type: null, expected struct ManifestEntry at line 1 column 81"},
        // Types.
        {note(R"(,"tombstone":1)"),
         "invalid type: integer `1`, expected a boolean at line 1 column 172"},
        {note(R"(,"tags":"a")"),
         "invalid type: string \"a\", expected a sequence at line 1 column 167"},
        {note(R"(,"tags":[1])"),
         "invalid type: integer `1`, expected a string at line 1 column 168"},
        {head + R"(,"entries":[],"vault":[]})",
         "invalid type: sequence, expected struct VaultMeta at line 1 column 91"},
        {head + R"(,"entries":[],"vault":{"salt":"s"}})",
         "missing field `verifier` at line 1 column 102"},
        {"[1,\"a\",\"d\",\"g\",[]]",
         "invalid type: sequence, expected struct SyncManifestV1 at line 1 column 1"},
        {"\"manifest\"",
         "invalid type: string \"manifest\", expected struct SyncManifestV1 at line 1 column 1"},
        {R"({"manifestVersion":1.0})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        {R"({"manifestVersion":"1"})",
         "invalid type: string \"1\", expected u32 at line 1 column 20"},
        // Ranges.
        {R"({"manifestVersion":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {R"({"manifestVersion":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        {head + R"(,"entries":[],"attachments":[{"hash":"h","size":12.5}])",
         "invalid type: floating point `12.5`, expected i64 at line 1 column 117"},
        {head +
             R"(,"entries":[],"folders":[{"stableId":"f","contentHash":"h","updatedAt":"u","name":"n","sortOrder":2147483648}])",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 167"},
        {head + R"(,"entries":[],"cards":[{"state":2.0}])",
         "invalid type: floating point `2.0`, expected i64 at line 1 column 101"},
        {head +
             R"(,"entries":[],"prompts":[{"stableId":"p","contentHash":"h","updatedAt":"u","title":"t","description":"","prompt":"","outputMode":"o","sortOrder":1}])",
         "missing field `enabled` at line 1 column 215"},
        {head +
             R"(,"entries":[],"prompts":[{"stableId":"p","contentHash":"h","updatedAt":"u","title":"t","description":"","prompt":"","outputMode":"o","enabled":true}])",
         "missing field `sortOrder` at line 1 column 216"},
        {head +
             R"(,"entries":[],"cardReviewLogs":[{"stableId":"r","cardUuid":"k","rating":1,"state":1,"due":"d","elapsedDays":1,"lastElapsedDays":1,"scheduledDays":1,"review":"r"}])",
         "missing field `stability` at line 1 column 229"},
        {head + R"(,"entries":[],"tasks":[[]]})",
         "invalid type: sequence, expected struct TaskManifestEntry at line 1 column 92"},
        // Trailing characters and syntax.
        {with("") + " {}", "trailing characters at line 1 column 84"},
        {with("") + "\n\n  x", "trailing characters at line 3 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"manifestVersion")", "EOF while parsing an object at line 1 column 18"},
        {R"({"manifestVersion":1,})", "trailing comma at line 1 column 22"},
        {R"({"appVersion":"a)", "EOF while parsing a string at line 1 column 16"},
        {"{\"appVersion\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
        {"{\"appVersion\":\"a\xff\"}", "invalid unicode code point at line 1 column 17"},
        {R"({"appVersion":"\x"})", "invalid escape at line 1 column 17"},
        {R"({"x":tru})", "expected ident at line 1 column 9"},
        {R"({"x":1e999})", "number out of range at line 1 column 10"},
        {R"({"x":-})", "invalid number at line 1 column 7"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"x" 1})", "expected `:` at line 1 column 6"},
        {R"({"x":1 "y":2})", "expected `,` or `}` at line 1 column 8"},
        {std::string(300, '['),
         "invalid type: sequence, expected struct SyncManifestV1 at line 1 column 1"},
        {R"({"x":)" + std::string(300, '['), "recursion limit exceeded at line 1 column 261"},
    };
    for (const auto& c : cases) {
        // Cut to 200 characters, so the rows with 300 brackets do not flood the failure message.
        SCOPED_TRACE(c.input.substr(0, 200));
        auto read = deserialize_manifest(c.input);
        // Stops the whole test if a document is accepted, because there would be no error to read
        // on the next line.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().text(), c.error);
    }
}

TEST(ManifestFormat, ReaderAcceptsWhatTheRulesAllow) {
    // Version 0 is accepted: the reader checks that the number fits u32, not that it is a version
    // it knows.
    const std::string head =
        R"({"manifestVersion":0,"appVersion":"a","device":"d","generatedAt":"g")";
    // Unknown keys with any value, escapes, a stability given as an integer,
    // a negative size, 64-bit counters and a category carrying keys it does
    // not know.
    const std::string text =
        head +
        R"(,"entries":[{"color":{"deep":[1,[2,{"x":null}]]},"stableId":"s","title":"\u6807\ud83d\ude00\u00e9\/\"","contentHash":"h","updatedAt":"u","remotePath":"r","tags":null,"dailyDate":""},{"stableId":"s","title":"\ud800x","contentHash":"h","updatedAt":"u","remotePath":"r","folderPath":"F","tombstone":true}],)"
        R"("attachments":[{"hash":"h","size":-5}],)"
        R"("cards":[{"stableId":"k","contentHash":"h","updatedAt":"u","front":"f","back":"b","deck":"d","due":"d","stability":3,"difficulty":-1e-7,"elapsedDays":2147483648,"scheduledDays":0,"reps":-1,"lapses":0,"state":0}],)"
        R"("taskCategories":[{"stableId":"c","name":"n","contentHash":"h","color":"","updatedAt":"u","tombstone":true}],)"
        R"("tasks":[{"stableId":"t","title":"t","contentHash":"h","updatedAt":"u","repeatCount":null}],)"
        R"("manifestVersionX":1})";
    // One document gathers all the allowed oddities, so a single rule that becomes too strict
    // refuses the whole text; the error printed below then tells which one by its position.
    auto read = deserialize_manifest(text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    const auto& m = *read;
    EXPECT_EQ(m.manifest_version, 0u);
    ASSERT_EQ(m.entries.size(), 2u);
    EXPECT_EQ(m.entries[0].title, "标😀é/\"");
    // Null is allowed for tags and means no list, while for folderPath it is refused in the
    // failures above.
    EXPECT_FALSE(m.entries[0].tags.has_value());
    EXPECT_EQ(m.entries[0].daily_date, "");
    // The first note has no folderPath at all, and an absent one reads as empty.
    EXPECT_EQ(m.entries[0].folder_path, "");
    // A high surrogate without its partner is not an error: it becomes the replacement character
    // U+FFFD, the three bytes EF BF BD, and the text after it is kept.
    EXPECT_EQ(m.entries[1].title, "\xEF\xBF\xBDx");
    EXPECT_TRUE(m.entries[1].tombstone);
    EXPECT_EQ(m.attachments[0].size, -5);
    EXPECT_TRUE(m.attachments[0].paths.empty());
    // The document gives the stability as the integer 3. This goes one way only: a state of 2.0
    // for an integer field is refused above.
    EXPECT_EQ(m.cards[0].stability, 3.0);
    // One more than a signed 32-bit number can hold, so a narrower counter would fail here.
    EXPECT_EQ(m.cards[0].elapsed_days, 2147483648LL);
    EXPECT_EQ(m.tasks[0].kanban_stage, "");
    EXPECT_FALSE(m.tasks[0].repeat_count.has_value());

    // Writing the manifest again shows what the reader kept, what it dropped and which defaults
    // the writer spells out.
    const std::string again = serialize_manifest(m, ManifestForm::Compact);
    // The integer 3 comes back as 3.0, so reading and writing a foreign document need not give
    // back its bytes.
    EXPECT_NE(again.find(R"("stability":3.0,"difficulty":-1e-7)"), std::string::npos);
    // The category loses the updatedAt and tombstone it came with, and gains a sortOrder of 0 that
    // the document did not have.
    EXPECT_NE(
        again.find(
            R"("taskCategories":[{"stableId":"c","name":"n","contentHash":"h","color":"","sortOrder":0}])"),
        std::string::npos);
    // The task gave none of these four members, yet the writer puts them out with their defaults.
    EXPECT_NE(
        again.find(R"("kanbanStage":"","repeatKind":"","repeatInterval":0,"tombstone":false}])"),
        std::string::npos);
    // The unknown color object of the first note is gone. The search includes the opening brace
    // because the category has a color of its own, a string, which must stay.
    EXPECT_EQ(again.find("color\":{"), std::string::npos);
    // An empty dailyDate that was given is written out again as empty, not left out.
    EXPECT_NE(again.find(R"("dailyDate":"","isHidden":false})"), std::string::npos) << again;
}

// A document cut anywhere, or with bytes flipped, never crashes the reader;
// a cut one is always refused (the closing brace is its last byte).
TEST(ManifestFormat, CutAndFlippedDocumentsAreRefusedSafely) {
    for (auto form : {ManifestForm::Pretty, ManifestForm::Compact}) {
        const std::string text = serialize_manifest(sample_manifest(), form);
        // Tries each length from nothing to one byte short of the whole; the full text is excluded
        // because it is valid. The work grows with the square of the text's length, so a much
        // larger sample would slow this down.
        for (std::size_t cut = 0; cut < text.size(); ++cut) {
            auto read = deserialize_manifest(std::string_view(text).substr(0, cut));
            ASSERT_FALSE(read.has_value()) << cut;
            EXPECT_FALSE(read.error().message.empty());
        }
        // A fixed seed, set anew for each form, so a failure can be repeated with the same
        // standard library. The distributions may give other values on a different one.
        std::mt19937 rng(20260301);
        // Both ends are included, hence the minus one to stay inside the text.
        std::uniform_int_distribution<std::size_t> where(0, text.size() - 1);
        // Drawn as int because the standard does not allow a distribution over char. The whole
        // byte range is used, so control characters and broken UTF-8 come up as well.
        std::uniform_int_distribution<int> byte(0, 255);
        int refused = 0;
        for (int round = 0; round < 3000; ++round) {
            std::string flipped = text;
            // One to four bytes are replaced, depending on the round: round 4 replaces one, round
            // 7 four. A draw may hit the same place twice or put back the same byte, so a text can
            // also come out unchanged.
            for (int k = 0; k < 1 + round % 4; ++k)
                flipped[where(rng)] = static_cast<char>(byte(rng));
            auto read = deserialize_manifest(flipped);
            if (!read) {
                ++refused;
                // Even for damaged input the error must carry its position, not only a message.
                EXPECT_NE(read.error().text().find(" at line "), std::string::npos);
            } else {
                // Whatever was accepted writes out as text that reads again.
                EXPECT_TRUE(deserialize_manifest(serialize_manifest(*read, form)).has_value());
            }
        }
        // Counted for each form on its own. It guards against a reader that accepts nearly
        // anything, which would pass the checks in the loop. The bound is well below 3000 because
        // a byte changed inside a string often leaves a valid document.
        EXPECT_GT(refused, 1000);
    }
}

}  // namespace
