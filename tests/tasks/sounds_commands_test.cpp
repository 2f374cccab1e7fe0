// The reminder sound commands through the dispatcher on a temporary
// application data folder: imports with their checks, free names and size
// bound, the listing, and the name rule that keeps resolve and delete
// inside the sound folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "command_invoker.h"
#include "json_helpers.h"
#include "state_fixture.h"
#include "test_app_handle.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using test_support::keys_of;
using test_support::read_file;
using test_support::write_file;

// The accepted formats exactly as the refusal text lists them, order and separators included. A
// format added to the program must be added here too, or the refusal tests fail.
constexpr const char* kKinds = "mp3 / wav / ogg / m4a / aac / webm / oga";

// Each test gets its own data folder and source folder, so names taken by one test never push
// another onto a counted name. The invoker holds a pointer to app_, which is declared first and so
// destroyed after it.
class SoundCommands : public ::testing::Test {
  protected:
    void SetUp() override { invoker_.set_app(&app_); }

    ojson ok(const std::string& command, json payload = json::object()) {
        return test_support::expect_ok(invoker_.call(command, std::move(payload)), command);
    }
    std::string error(const std::string& command, json payload = json::object()) {
        return test_support::expect_error(invoker_.call(command, std::move(payload)), command);
    }

    // A source file of `size` bytes (sparse beyond its first bytes).
    fs::path source(const std::string& name, std::uintmax_t size = 4) {
        auto path = sources_.path() / name;
        // At most four bytes of 'a' are written, and resize_file then extends the file with zero
        // bytes. A size of 5 gives "aaaa" and one zero, and the 8 MB sources need no buffer of
        // that size.
        write_file(path, std::string(std::min<std::uintmax_t>(size, 4), 'a'));
        if (size > 4) fs::resize_file(path, size);
        return path;
    }
    ojson import(const fs::path& path) {
        return ok("import_reminder_sound", {{"srcPath", path.string()}});
    }
    std::string import_error(const fs::path& path) {
        return error("import_reminder_sound", {{"srcPath", path.string()}});
    }
    // Only builds the path and creates nothing, which lets tests check whether a command made the
    // folder.
    fs::path folder() const { return app_.app_data() / "reminder-sounds"; }

    test_support::TestAppHandle app_;
    test_support::TempDir sources_;
    test_support::CommandInvoker invoker_;
};

TEST_F(SoundCommands, ImportKeepsTheStemAndLowersTheExtension) {
    auto out =
        invoker_.call("import_reminder_sound", {{"srcPath", source("Ding.MP3", 5).string()}});
    EXPECT_EQ(out.replies_at_return, 1u);  // answered inside the dispatcher
    auto sound = test_support::expect_ok(out, "import_reminder_sound");
    EXPECT_EQ(keys_of(sound),
              (std::vector<std::string>{"file_name", "display_name", "path", "size"}));
    EXPECT_EQ(sound["file_name"], "Ding.mp3");
    EXPECT_EQ(sound["display_name"], "Ding");
    EXPECT_EQ(sound["path"], (folder() / "Ding.mp3").string());
    EXPECT_EQ(sound["size"], 5);
    // The fifth byte is the zero from the extended source, so this also shows that the copy does
    // not stop at a zero byte.
    EXPECT_EQ(read_file(folder() / "Ding.mp3"), "aaaa" + std::string(1, '\0'));
    EXPECT_TRUE(fs::exists(sources_.path() / "Ding.MP3"));

    for (const std::string ext : {"WAV", "ogg", "M4a", "aac", "webm", "OGA"}) {
        auto s = import(source("tone." + ext));
        std::string lower;
        for (char c : ext) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // All these sources share the stem "tone", yet none gets a counter: a name is taken only
        // if stem and extension both match.
        EXPECT_EQ(s["file_name"], "tone." + lower);
    }
}

TEST_F(SoundCommands, RepeatedImportsCountUpAndFinallyTakeATimeStamp) {
    auto bell = source("bell.mp3");
    EXPECT_EQ(import(bell)["file_name"], "bell.mp3");
    EXPECT_EQ(import(bell)["file_name"], "bell-1.mp3");
    auto third = import(bell);
    EXPECT_EQ(third["file_name"], "bell-2.mp3");
    EXPECT_EQ(third["display_name"], "bell-2");

    // With bell, bell-1 and bell-2 imported, this loop occupies 3 to 998. The next import must
    // then give up counting: had it tried 999, the name would be bell-999.mp3 and the pattern of
    // 13 digits would not match.
    for (int n = 3; n <= 998; ++n)
        write_file(folder() / ("bell-" + std::to_string(n) + ".mp3"), "x");
    auto stamped = import(bell)["file_name"].get<std::string>();
    EXPECT_TRUE(std::regex_match(stamped, std::regex(R"(bell-\d{13}\.mp3)"))) << stamped;
    // The last counted file still holds its own content, so running out of numbers overwrites
    // nothing.
    EXPECT_EQ(read_file(folder() / "bell-998.mp3"), "x");
}

TEST_F(SoundCommands, UnsafeStemCharactersAreCleaned) {
    // Each refused character becomes one underscore, so "a:b*c?" turns into "a_b_c_". The source
    // is created under the raw name first, which needs a file system that permits it.
    EXPECT_EQ(import(source("a:b*c?.wav"))["file_name"], "a_b_c_.wav");
    // CON is a reserved device name on Windows even with an extension, hence the prefix.
    EXPECT_EQ(import(source("CON.ogg"))["file_name"], "_CON.ogg");
}

TEST_F(SoundCommands, RefusalsComeBeforeAnythingIsWritten) {
    EXPECT_EQ(import_error(source("notes.txt")),
              std::string("参数无效: 不支持的音频格式 .txt（支持 ") + kKinds + "）");
    EXPECT_EQ(import_error(source("Makefile")),
              std::string("参数无效: 不支持的音频格式 .（支持 ") + kKinds + "）");
    // std::filesystem treats a name that is only a leading dot and letters as a stem without
    // extension, so ".mp3" gets the same answer as "Makefile".
    EXPECT_EQ(import_error(source(".mp3")),
              std::string("参数无效: 不支持的音频格式 .（支持 ") + kKinds + "）");
    EXPECT_EQ(import_error(source("song.flac")),
              std::string("参数无效: 不支持的音频格式 .flac（支持 ") + kKinds + "）");
    // One byte over 8 * 1024 * 1024. Rounded to one decimal the message still says 8.0 MB, so the
    // comparison has to be made on bytes and not on the displayed figure.
    EXPECT_EQ(import_error(source("huge.mp3", 8388609)),
              "参数无效: 音频文件过大（8.0 MB），上限 8 MB");
    EXPECT_EQ(import_error(source("empty.mp3", 0)), "参数无效: 音频文件是空的");
    // The second path is an existing directory. It gets the same answer as a missing file, so
    // existence alone is not enough for a source.
    for (const auto& missing : {sources_.path() / "none.mp3", sources_.path()}) {
        EXPECT_EQ(import_error(missing), "未找到: 源文件不存在: " + missing.string());
    }
    EXPECT_FALSE(fs::exists(folder()));

    // Exactly the limit is accepted: the bound is inclusive.
    auto limit = import(source("limit.mp3", 8388608));
    EXPECT_EQ(limit["size"], 8388608);
    EXPECT_EQ(fs::file_size(folder() / "limit.mp3"), 8388608u);
}

TEST_F(SoundCommands, ListShowsAudioFilesOnlyInByteOrderOfTheirNames) {
    // A folder that does not exist yet lists as empty, and listing does not create it.
    EXPECT_EQ(ok("list_reminder_sounds"), ojson::array());
    EXPECT_FALSE(fs::exists(folder()));

    write_file(folder() / "a.mp3", "aa");
    write_file(folder() / "B.wav", "bbb");
    write_file(folder() / "c.txt", "c");
    write_file(folder() / "d", "d");
    write_file(folder() / "Z.OGG", "z");
    // A directory with an audio extension, to show that the name alone does not make an entry a
    // sound.
    fs::create_directories(folder() / "e.ogg");
    auto list = ok("list_reminder_sounds");
    std::vector<std::string> names;
    for (const auto& s : list) names.push_back(s["file_name"].get<std::string>());
    // Capitals sort before small letters in byte order: B, Z, a. Z.OGG was written without an
    // import, so the listing must accept the extension in any case and leave the name as it is.
    EXPECT_EQ(names, (std::vector<std::string>{"B.wav", "Z.OGG", "a.mp3"}));
    EXPECT_EQ(list[0]["display_name"], "B");
    EXPECT_EQ(list[0]["path"], (folder() / "B.wav").string());
    EXPECT_EQ(list[0]["size"], 3);
}

TEST_F(SoundCommands, ResolveAndDeleteTakeOnlyPlainNamesInsideTheFolder) {
    // This file really exists one level above the sound folder, so "../secret.mp3" would find
    // something if the name rule let it through.
    write_file(app_.app_data() / "secret.mp3", "outside");
    // The last name needs its explicit length of 7, because a plain literal would end at the zero
    // byte and become "a".
    const std::vector<std::string> bad = {
        "", "   ", ".", " .. ", "../secret.mp3", "a\\b.mp3", "x/", std::string("a\0b.mp3", 7)};
    for (const auto& name : bad) {
        for (const std::string command : {"resolve_reminder_sound", "delete_reminder_sound"}) {
            // The message repeats the name untrimmed, even for " .. ", which is only recognised as
            // a parent reference once its spaces are gone.
            EXPECT_EQ(error(command, {{"fileName", name}}), "参数无效: 非法的提示音文件名: " + name)
                << command << " [" << name << "]";
        }
    }
    EXPECT_EQ(read_file(app_.app_data() / "secret.mp3"), "outside");

    import(source("chime.wav"));
    EXPECT_EQ(ok("resolve_reminder_sound", {{"fileName", "  chime.wav\t"}}),
              (folder() / "chime.wav").string());
    EXPECT_EQ(ok("delete_reminder_sound", {{"fileName", " chime.wav "}}), nullptr);
    EXPECT_FALSE(fs::exists(folder() / "chime.wav"));
    // Deleting a sound that is already gone succeeds again, whereas resolving it is an error.
    EXPECT_EQ(ok("delete_reminder_sound", {{"fileName", "chime.wav"}}), nullptr);
    // The lookup trims the name but the message quotes it as given, hence two spaces after the
    // colon.
    EXPECT_EQ(error("resolve_reminder_sound", {{"fileName", " chime.wav"}}),
              "未找到: 提示音文件已不存在:  chime.wav");
}

class BrokenDataFolder : public test_support::TestAppHandle {
  public:
    std::expected<fs::path, std::string> app_data_dir() const override {
        return std::unexpected(std::string("no home folder"));
    }
};

TEST(SoundCommandsWithoutDataFolder, AnswerTheResolverFailure) {
    BrokenDataFolder app;
    test_support::CommandInvoker invoker;
    invoker.set_app(&app);
    // The arguments are well formed, so no name or format check can answer first. The import
    // source is a path this test never creates, and still the folder failure is reported instead
    // of a missing source.
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"import_reminder_sound", {{"srcPath", "/x.mp3"}}},
             {"list_reminder_sounds", json::object()},
             {"resolve_reminder_sound", {{"fileName", "a.mp3"}}},
             {"delete_reminder_sound", {{"fileName", "a.mp3"}}}}) {
        EXPECT_EQ(test_support::expect_error(invoker.call(command, args), command),
                  "无法获取 app_data_dir: no home folder");
    }
}

}  // namespace
