// The display-free parts of the window shell: the asset protocol's scope
// check and Range reader, the path texts of the `path` plugin, event names,
// app URLs, the bridge's reply envelope and its large answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/app_scheme.h"
#include "shell/asset_scope.h"
#include "shell/bridge.h"
#include "shell/bridge_answers.h"
#include "shell/event_hub.h"
#include "shell/path_ops.h"
#include "test_support.h"

namespace fs = std::filesystem;
using velmora::shell::AssetScope;
using Refusal = velmora::shell::AssetScope::Refusal;

namespace {

// The scope tests run against real files, folders and symlinks made anew before each of them,
// while the later tests hand literal inputs to functions and compare what comes back. A scope test
// creates its own scope, grants folders to it and then asks it to resolve paths, so a result
// depends on the grants made so far. The tests for large answers keep texts under generated names
// and take them back piece by piece, where one call changes what the next one gets. This helper
// makes missing parent folders first, since opening an ofstream creates none.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// GoogleTest builds a new fixture object for each test, so links and files that one test adds
// below its root do not carry over to the next.
class AssetScopeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary folder itself may lie behind a symlink (/tmp on some
        // systems); the scope compares canonical paths.
        root = fs::canonical(dir.path());
        data = root / "data";
        outside = root / "outside";
        touch(data / "img" / "a.png");
        touch(data / "top.txt");
        touch(outside / "secret.txt");
        touch(root / "data-evil" / "b.png");
        // The links cross the border both ways: link-out.txt lies inside but leads out,
        // link-in.txt lies outside but leads in, and dir-out puts a whole outside folder below
        // data. Where the name lies and where the file lies thus give opposite answers.
        fs::create_symlink(outside / "secret.txt", data / "link-out.txt");
        fs::create_symlink(data / "top.txt", outside / "link-in.txt");
        fs::create_symlink(outside, data / "dir-out");
    }

    // A member and not a local of SetUp, so the object behind the folder lives as long as the test
    // body that uses its files.
    test_support::TempDir dir;
    // Empty until SetUp runs. The last two extend the canonical root, so grants made from them
    // contain no symlink.
    fs::path root, data, outside;
};

}  // namespace

TEST_F(AssetScopeTest, TreeAllowsOnlyCanonicalPathsBelowTheRoot) {
    AssetScope scope;
    scope.allow_pattern(data.string() + "/**");

    struct Case {
        fs::path path;
        std::optional<Refusal> refusal;  // none: served
    };
    // The comparison happens after links and dots are resolved: data/img/../top.txt becomes
    // data/top.txt and is served, while data/../outside/secret.txt starts with the right text but
    // ends up outside. A missing name below the root is NotFound, not Forbidden, and a relative
    // path is refused as a bad request.
    const Case cases[] = {
        {data / "img" / "a.png", std::nullopt},
        {data / "top.txt", std::nullopt},
        {data / "img" / ".." / "top.txt", std::nullopt},
        {outside / "link-in.txt", std::nullopt},  // the file it names is inside
        {outside / "secret.txt", Refusal::Forbidden},
        {data / "link-out.txt", Refusal::Forbidden},
        {data / "dir-out" / "secret.txt", Refusal::Forbidden},
        {data / ".." / "outside" / "secret.txt", Refusal::Forbidden},
        {root / "data-evil" / "b.png", Refusal::Forbidden},  // a name prefix is no parent
        {data / "missing.png", Refusal::NotFound},
        {data / "img", Refusal::NotFound},  // folders are not served
        {fs::path("img/a.png"), Refusal::BadRequest},
    };
    for (const Case& c : cases) {
        auto got = scope.resolve(c.path.string());
        // The ASSERTs below end the test on a result of the wrong kind, because the next line
        // reads the value or the error and needs that one to be present.
        if (!c.refusal) {
            ASSERT_TRUE(got.has_value()) << c.path;
            // The answer is the resolved target, not the path asked for: outside/link-in.txt must
            // come back as data/top.txt.
            EXPECT_EQ(*got, fs::canonical(c.path)) << c.path;
        } else {
            ASSERT_FALSE(got.has_value()) << c.path;
            EXPECT_EQ(got.error(), *c.refusal) << c.path;
        }
    }
}

TEST_F(AssetScopeTest, RootsAreResolvedAtRequestTime) {
    // A scope root that is itself a symlink, and one that does not exist yet.
    fs::create_directory_symlink(data, root / "data-link");
    AssetScope scope;
    scope.allow_pattern((root / "data-link").string() + "/**");
    // A pattern is accepted although its folder is missing; allow_directory, by contrast, refuses
    // such a folder.
    scope.allow_pattern((root / "later").string() + "/**");

    // Asked for by its real path while the pattern names only the link, so the root must be
    // followed to data before the two can match.
    EXPECT_TRUE(scope.resolve((data / "top.txt").string()).has_value());
    EXPECT_EQ(scope.resolve((root / "later" / "f.txt").string()).error(), Refusal::NotFound);
    // The same scope has to serve the file once it appears, with no second grant.
    touch(root / "later" / "f.txt");
    EXPECT_TRUE(scope.resolve((root / "later" / "f.txt").string()).has_value());
}

TEST_F(AssetScopeTest, DirectoriesAddedAtRunTime) {
    AssetScope scope;
    // A scope with no grants refuses even a file that exists.
    EXPECT_EQ(scope.resolve((data / "top.txt").string()).error(), Refusal::Forbidden);

    // With false the grant covers files directly in the folder: top.txt is served, img/a.png one
    // level down is not. Granting the same folder again with true widens it to the levels below.
    ASSERT_TRUE(scope.allow_directory(data, false).has_value());
    EXPECT_TRUE(scope.resolve((data / "top.txt").string()).has_value());
    EXPECT_EQ(scope.resolve((data / "img" / "a.png").string()).error(), Refusal::Forbidden);

    ASSERT_TRUE(scope.allow_directory(data, true).has_value());
    EXPECT_TRUE(scope.resolve((data / "img" / "a.png").string()).has_value());

    // A relative path, a missing folder and a plain file are all refused as directories.
    EXPECT_FALSE(scope.allow_directory("relative/dir", true).has_value());
    EXPECT_FALSE(scope.allow_directory(root / "no-such-folder", true).has_value());
    EXPECT_FALSE(scope.allow_directory(data / "top.txt", true).has_value());
}

TEST(AssetScopeVariables, ExpandOnlyWholeVariables) {
    fs::path app_data = "/home/u/.local/share/com.orvane.vl";
    fs::path data_home = "/home/u/.local/share";
    using velmora::shell::expand_scope_variables;
    EXPECT_EQ(expand_scope_variables("$APPDATA/**", app_data, data_home),
              app_data.string() + "/**");
    EXPECT_EQ(expand_scope_variables("$DATA/com.orvane.vl-dev/**", app_data, data_home),
              "/home/u/.local/share/com.orvane.vl-dev/**");
    // The text begins with $APPDATA, but the name runs on with an X, so it is no known variable
    // and stays as it is. A plain prefix replacement would produce a wrong folder here.
    EXPECT_EQ(expand_scope_variables("$APPDATAX/**", app_data, data_home), "$APPDATAX/**");
    EXPECT_EQ(expand_scope_variables("/abs/**", app_data, data_home), "/abs/**");
}

TEST(PercentDecode, StrictEscapes) {
    using velmora::shell::percent_decode;
    EXPECT_EQ(percent_decode("%2Fhome%2Fu%2Fa%20b.png"), "/home/u/a b.png");
    // Hex digits count in either case. Three bytes make up one character here, so the escapes must
    // be joined as bytes and not turned into characters one at a time.
    EXPECT_EQ(percent_decode("%E4%B8%AD%e6%96%87"), "中文");
    // A plus sign stays a plus sign; only form encoding reads it as a space.
    EXPECT_EQ(percent_decode("plain+text"), "plain+text");
    EXPECT_EQ(percent_decode(""), "");
    // Bad input gives no value, which differs from the empty string that empty input gives. An
    // escape cut short counts as bad, as do digits that are not hex.
    EXPECT_FALSE(percent_decode("%2").has_value());
    EXPECT_FALSE(percent_decode("abc%").has_value());
    EXPECT_FALSE(percent_decode("%zz").has_value());
    // The escape is well formed, yet a zero byte is refused: C file functions would take it as the
    // end of the path.
    EXPECT_FALSE(percent_decode("a%00b").has_value());
}

TEST(ByteRanges, AnsweredAgainstTheFileSize) {
    using velmora::shell::answer_range;
    using velmora::shell::RangeOutcome;
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        RangeOutcome outcome;
        // Left at zero and not compared unless the outcome is Partial.
        std::uint64_t first = 0, last = 0;
    };
    // The most bytes one partial answer may carry. Both ends of a range are inclusive, so a capped
    // answer from 0 ends at 99.
    const std::uint64_t cap = 100;
    // With 1000 bytes the last index is 999: a range to 2000 is cut there, the suffix -10 starts
    // at 990, and a start of 1000 is already past the end. An empty file has no byte to start at,
    // so even 0- cannot be met. Of several ranges the first is answered. Reversed, malformed or
    // foreign-unit headers count as absent and give the whole file, as does a start too large for
    // 64 bits.
    const Case cases[] = {
        {std::nullopt, 1000, RangeOutcome::Whole},
        {"bytes=0-", 1000, RangeOutcome::Partial, 0, 99},  // open end: capped
        {"bytes=0-49", 1000, RangeOutcome::Partial, 0, 49},
        {"bytes=990-2000", 1000, RangeOutcome::Partial, 990, 999},
        {"bytes=-10", 1000, RangeOutcome::Partial, 990, 999},
        {"bytes=-5000", 1000, RangeOutcome::Partial, 0, 99},  // the whole file, capped
        {"bytes=5-9, 20-30", 1000, RangeOutcome::Partial, 5, 9},
        {"bytes=1000-", 1000, RangeOutcome::Unsatisfiable},
        {"bytes=-0", 1000, RangeOutcome::Unsatisfiable},
        {"bytes=0-", 0, RangeOutcome::Unsatisfiable},
        {"bytes=9-5", 1000, RangeOutcome::Whole},
        {"items=0-5", 1000, RangeOutcome::Whole},
        {"bytes=abc", 1000, RangeOutcome::Whole},
        {"bytes=99999999999999999999-", 1000, RangeOutcome::Whole},
    };
    for (const Case& c : cases) {
        auto got = answer_range(c.header, c.size, cap);
        SCOPED_TRACE(c.header.value_or("(none)"));
        EXPECT_EQ(got.outcome, c.outcome);
        if (c.outcome == RangeOutcome::Partial) {
            EXPECT_EQ(got.range.first, c.first);
            EXPECT_EQ(got.range.last, c.last);
        }
    }
}

TEST(PathTexts, FollowThePathModuleRules) {
    namespace p = velmora::shell::path_ops;
    // Doubled slashes and single dots vanish, but a trailing slash is kept.
    EXPECT_EQ(p::normalize("a//b/./c/"), "a/b/c/");
    EXPECT_EQ(p::normalize("/a/b/.."), "/a");
    EXPECT_EQ(p::normalize("/../x"), "/x");
    // The first x is cancelled by the .. after it; the remaining .. has nothing to cancel and
    // stays, which leaves two. Below an absolute root, as in /../x, it is dropped instead.
    EXPECT_EQ(p::normalize("../x/../../y"), "../../y");
    EXPECT_EQ(p::normalize(""), ".");
    // A later part with a leading slash does not start over: a, b and ../c reduce to a/c. For
    // resolve it does, so /y discards both x and the working folder.
    EXPECT_EQ(p::join({"a", "/b", "../c"}), "a/c");
    EXPECT_EQ(p::join({}), ".");
    EXPECT_EQ(p::resolve({"x", "/y", "z"}, "/cwd"), "/y/z");
    EXPECT_EQ(p::resolve({"x/"}, "/cwd"), "/cwd/x");
    EXPECT_EQ(p::basename("/a/b.txt/", ".txt"), "b");
    // The suffix is not removed when it is the whole name, which would leave nothing.
    EXPECT_EQ(p::basename(".txt", ".txt"), ".txt");
    EXPECT_EQ(p::basename("/"), "");
    EXPECT_EQ(p::dirname("/a/b/"), "/a");
    EXPECT_EQ(p::dirname("a"), ".");
    EXPECT_EQ(p::dirname("/"), "/");
    EXPECT_EQ(p::extname("a/b.tar.gz"), ".gz");
    EXPECT_EQ(p::extname(".bashrc"), "");
    EXPECT_TRUE(p::is_absolute("/x"));
    EXPECT_FALSE(p::is_absolute("x/y"));
}

TEST(ShellNames, EventNamesAndAppUrls) {
    using velmora::shell::is_app_url;
    using velmora::shell::is_valid_event_name;
    EXPECT_TRUE(is_valid_event_name("updater://state"));
    EXPECT_TRUE(is_valid_event_name("data_dir:migrate_progress"));
    EXPECT_FALSE(is_valid_event_name(""));
    EXPECT_FALSE(is_valid_event_name("a b"));
    // Quotes, brackets and semicolons are refused, as they could end a string literal in a script
    // that contained the name.
    EXPECT_FALSE(is_valid_event_name("x');alert(1);('"));

    EXPECT_TRUE(is_app_url("vl://localhost/index.html"));
    EXPECT_TRUE(is_app_url("vl://localhost"));
    // The host must end right after localhost, at a slash, a # or the end of the text. A dot or a
    // port carries the host on and makes it a different one.
    EXPECT_TRUE(is_app_url("vl://localhost#/migration-splash"));
    EXPECT_FALSE(is_app_url("vl://localhost.evil/index.html"));
    EXPECT_FALSE(is_app_url("vl://localhost:8080/index.html"));
    EXPECT_FALSE(is_app_url("https://localhost/index.html"));
    EXPECT_EQ(velmora::shell::app_url("index.html#/migration-splash"),
              "vl://localhost/index.html#/migration-splash");
}

TEST(Bridge, ReplyEnvelopeAndScript) {
    using nlohmann::json;
    // The second argument is JSON text and becomes part of the envelope as it stands; quoting it
    // again would make v a string here instead of an object. Comparing parsed values leaves
    // spacing and key order open.
    json ok = json::parse(velmora::shell::reply_envelope(true, R"({"a":[1,2]})"));
    EXPECT_EQ(ok, json::parse(R"({"ok":true,"v":{"a":[1,2]}})"));
    json err = json::parse(velmora::shell::reply_envelope(false, R"("Command x not found")"));
    EXPECT_EQ(err["v"], "Command x not found");
    EXPECT_FALSE(err["ok"].get<bool>());

    std::string token = velmora::shell::new_ipc_token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(token, velmora::shell::new_ipc_token());
    // The label contains quotes, so it must arrive escaped or it would end its string literal in
    // the script.
    std::string script = velmora::shell::bridge_script(token, "popout-note-\"1\"");
    EXPECT_NE(script.find('"' + token + '"'), std::string::npos);
    EXPECT_NE(script.find(R"("popout-note-\"1\"")"), std::string::npos);
    // No placeholder may be left in the finished script.
    EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
    EXPECT_EQ(script.find("@ANSWERS@"), std::string::npos);

    json named = json::parse(velmora::shell::named_reply_envelope(false, token, 3));
    EXPECT_EQ(named, json({{"ok", false}, {"f", token}, {"p", 3}}));
}

// An answer waits for the page whose call it answers: no other page gets
// it, that page gets each piece once and in order, and it goes with its last
// piece or with the page.
TEST(Bridge, LargeAnswersGoPieceByPieceToTheirOwnPage) {
    using velmora::shell::kAnswerPieceBytes;
    velmora::shell::LargeAnswers answers;
    // Two full pieces and five bytes over make three pieces. The brackets differ from the filler,
    // so a lost or misplaced first or last piece shows when the joined text is compared.
    std::string text(2 * kAnswerPieceBytes + 5, 'x');
    text.front() = '[';
    text.back() = ']';
    const auto big = answers.keep(1, text);
    const auto small = answers.keep(1, "[1]");
    const auto other = answers.keep(2, "[2]");
    EXPECT_EQ(big.name.size(), 64u);
    EXPECT_NE(big.name, small.name);
    EXPECT_EQ(big.pieces, 3u);
    EXPECT_EQ(small.pieces, 1u);

    // Turns a refusal into the word none, so refusals and texts can be compared alike. A piece
    // points into the whole text by offset and length.
    auto bytes = [](const std::optional<velmora::shell::LargeAnswers::Piece>& piece) {
        return piece ? piece->text->substr(piece->offset, piece->length) : std::string("none");
    };
    EXPECT_EQ(bytes(answers.take(big.name, 0, 2)), "none");  // another page
    // One character short of the 64 in the name, so a partial match is not enough.
    EXPECT_EQ(bytes(answers.take(big.name.substr(0, 63), 0, 1)), "none");
    EXPECT_EQ(bytes(answers.take(big.name, 1, 1)), "none");  // not the next piece
    // The refused tries above must have left the answer untouched: piece 0 is still the next one.
    std::string got = bytes(answers.take(big.name, 0, 1));
    EXPECT_EQ(bytes(answers.take(big.name, 0, 1)), "none");  // served once
    got += bytes(answers.take(big.name, 1, 1));
    got += bytes(answers.take(big.name, 2, 1));
    EXPECT_EQ(got, text);
    EXPECT_EQ(bytes(answers.take(big.name, 3, 1)), "none");  // gone with its last piece

    answers.drop_page(1);
    EXPECT_EQ(bytes(answers.take(small.name, 0, 1)), "none");
    EXPECT_EQ(bytes(answers.take(other.name, 0, 2)), "[2]");
    // All three have gone by different routes: big with its third piece, small with its page,
    // other with its only piece.
    EXPECT_EQ(answers.size(), 0u);
}

// An answer whose page stopped asking for its pieces goes with the next
// answer kept or piece asked for; one still being fetched stays.
TEST(Bridge, LargeAnswersThatTheirPageStoppedFetchingGo) {
    using velmora::shell::kAnswerIdleLimit;
    using velmora::shell::kAnswerPieceBytes;
    velmora::shell::LargeAnswers answers;
    // Times are passed in, so the idle limit is tested without waiting.
    const auto t0 = velmora::shell::LargeAnswers::Clock::time_point{} + std::chrono::hours(1);
    const std::string text(2 * kAnswerPieceBytes, 'x');
    const auto fetched = answers.keep(1, text, t0);
    const auto left = answers.keep(1, text, t0);
    // The first is still asked for, just within the limit each time.
    EXPECT_TRUE(answers.take(fetched.name, 0, 1, t0 + kAnswerIdleLimit));
    // Exactly the limit is not yet too long: the second answer has been idle since t0 and still
    // counts.
    EXPECT_EQ(answers.size(), 2u);
    // One second later the untouched answer is over the limit, while the fetched one has been idle
    // for one second, counted from its last take. One goes and one comes, so the size stays at
    // two.
    const auto later = answers.keep(2, "[2]", t0 + kAnswerIdleLimit + std::chrono::seconds(1));
    EXPECT_EQ(answers.size(), 2u);  // the one left has gone
    EXPECT_FALSE(answers.take(left.name, 0, 1, t0 + kAnswerIdleLimit + std::chrono::seconds(1)));
    // Last asked for at the limit, so its idle time is again exactly the limit. This second piece
    // is also its last, and taking it removes the answer.
    EXPECT_TRUE(answers.take(fetched.name, 1, 1, t0 + 2 * kAnswerIdleLimit));
    EXPECT_TRUE(answers.take(later.name, 0, 2, t0 + 2 * kAnswerIdleLimit));
    EXPECT_EQ(answers.size(), 0u);
}
