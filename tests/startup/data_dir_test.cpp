/*
 * Checks which folder the program takes as its data directory and how it reports that choice. The
 * sources are tried in order: the environment value, portable.txt beside the program, the pointer
 * data_dir.txt in the default folder, and last the default folder itself. The fixture lays these
 * files out in one temporary folder and hands the environment value and the program path in
 * through ResolveInputs, so a single resolve test touches the real variable. The other tests take
 * the helpers one by one: reading the pointer, judging path forms, finding a database, and writing
 * names and JSON.
 */
#include "services/data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db_files.h"
#include "test_app_handle.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace dd = velmora::services::data_dir;
using dd::DataDirSource;
using startup_test::write_bytes;

// A default folder and a program folder (with a space in its name) in one
// temporary folder; nothing of the real environment is read.
class ResolveTest : public ::testing::Test {
  protected:
    // The environment value stays unset, so a VL_DATA_DIR in the shell that runs the tests has no
    // effect. The program file itself is never created; its path is there to give the folder in
    // which portable.txt is looked for.
    void SetUp() override {
        fs::create_directories(default_dir());
        fs::create_directories(program_dir());
        inputs_.executable = program_dir() / "velmora";
    }

    fs::path root() const { return tmp_.path(); }
    fs::path default_dir() const { return root() / "default"; }
    fs::path program_dir() const { return root() / "prog dir"; }

    void write_pointer(const std::string& text) {
        write_bytes(default_dir() / "data_dir.txt", text);
    }
    void write_portable(const std::string& text) {
        write_bytes(program_dir() / "portable.txt", text);
    }

    // For the cases that must succeed. A failure is reported and an empty result returned, so the
    // test runs on; tests that expect an error call resolve_data_dir themselves.
    dd::ResolvedDataDir resolve() {
        auto r = dd::resolve_data_dir(default_dir(), inputs_);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r.value_or(dd::ResolvedDataDir{});
    }

    test_support::TempDir tmp_;
    test_support::LogCapture log_;
    dd::ResolveInputs inputs_;
};

TEST_F(ResolveTest, NothingSetGivesTheDefaultFolder) {
    auto r = resolve();
    EXPECT_EQ(r.source, DataDirSource::Default);
    EXPECT_EQ(r.current_dir, default_dir());
    EXPECT_EQ(r.default_dir, default_dir());
    EXPECT_FALSE(r.pending_dir);
    EXPECT_FALSE(r.missing_dir);
}

TEST_F(ResolveTest, EnvironmentIsTrimmedCreatedAndWins) {
    // A portable marker and a valid pointer lose against the environment.
    write_portable("");
    fs::create_directories(root() / "pointed");
    write_pointer((root() / "pointed").string());
    // The blanks and the line end around the path must be trimmed. The folder x does not exist
    // yet, so finding it afterwards shows that resolving created it.
    inputs_.env_data_dir = "  " + (root() / "x").string() + " \n";

    auto r = resolve();
    EXPECT_EQ(r.source, DataDirSource::Env);
    EXPECT_EQ(r.current_dir, root() / "x");
    EXPECT_TRUE(fs::is_directory(root() / "x"));
    // The pointer loses but is still reported as the pending folder.
    EXPECT_EQ(r.pending_dir, root() / "pointed");
    EXPECT_FALSE(r.missing_dir);
}

// The pointed folder does not exist, yet it is reported as pending and not as missing, and nothing
// is logged. With the environment in charge the pointer's target is not checked.
TEST_F(ResolveTest, EnvironmentReportsAPointerToAMissingDirectoryUnexamined) {
    write_pointer((root() / "gone").string());
    inputs_.env_data_dir = (root() / "env data").string();
    auto r = resolve();
    EXPECT_EQ(r.source, DataDirSource::Env);
    EXPECT_EQ(r.pending_dir, root() / "gone");
    EXPECT_FALSE(r.missing_dir);
    EXPECT_FALSE(log_.contains("[data_dir]"));
}

TEST_F(ResolveTest, BlankOrNonUtf8EnvironmentIsIgnored) {
    for (std::string value :
         {std::string(""), std::string("   \t\n"), std::string("/tmp/\xff\xfe")}) {
        inputs_.env_data_dir = value;
        auto r = resolve();
        EXPECT_EQ(r.source, DataDirSource::Default) << value;
        EXPECT_EQ(r.current_dir, default_dir());
    }
    // The value that is not UTF-8 would name a folder in /tmp; ignoring it also means not creating
    // it.
    EXPECT_FALSE(fs::exists("/tmp/\xff\xfe"));
}

// A regular file as the parent makes creation impossible. The error is returned and there is no
// fall back to the default folder.
TEST_F(ResolveTest, EnvironmentDirectoryThatCannotBeCreatedFails) {
    write_bytes(root() / "a file", "x");
    inputs_.env_data_dir = (root() / "a file" / "sub").string();
    auto r = dd::resolve_data_dir(default_dir(), inputs_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), velmora::ErrorKind::Io);
}

TEST_F(ResolveTest, ProcessEnvironmentIsRead) {
    const char* old = std::getenv("VL_DATA_DIR");
    // Copied before setenv, which may invalidate the pointer from getenv.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("VL_DATA_DIR", (" " + (root() / "from env").string()).c_str(), 1);
    auto r = dd::resolve_data_dir(default_dir());
    // Restored before the assertion, which would leave the test at once and let the changed
    // variable reach later tests.
    if (saved) {
        setenv("VL_DATA_DIR", saved->c_str(), 1);
    } else {
        unsetenv("VL_DATA_DIR");
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->source, DataDirSource::Env);
    EXPECT_EQ(r->current_dir, root() / "from env");
}

TEST_F(ResolveTest, PortableMarkerForms) {
    // The folder used whenever the marker names no usable path of its own.
    const fs::path data = program_dir() / "data";
    struct Case {
        std::string content;
        fs::path expected;
        bool foreign_warning;
    } cases[] = {
        {"", data, false},
        {"  \n\n ", data, false},
        {"C:\\Data", data, true},
        {"c:/Data", data, true},
        {"\\\\server\\share", data, true},
        {"mydata", program_dir() / "mydata", false},
        {" nested/dir \n", program_dir() / "nested/dir", false},
        {(root() / "srv notes").string(), root() / "srv notes", false},
        // Absolute, but with a backslash: taken unchanged.
        {(root() / "back\\slash").string(), root() / "back\\slash", false},
        // Unreadable as UTF-8: counts as empty.
        {"\xff\xfe", data, false},
    };
    // The cases fall into three groups. Empty, blank or non-UTF-8 content gives the data folder
    // without a warning; drive letters and a leading double backslash give the same folder with
    // one. Other text is taken as a path, and a relative one such as "mydata" starts at the
    // program's folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Cleared for each case, or the warning of an earlier one would be found again.
        log_.clear();
        write_portable(c.content);
        auto r = resolve();
        EXPECT_EQ(r.source, DataDirSource::Portable);
        EXPECT_EQ(r.current_dir, c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected));
        EXPECT_FALSE(r.pending_dir);
        EXPECT_FALSE(r.missing_dir);
        EXPECT_EQ(log_.contains("不是本系统（linux）的路径形态"), c.foreign_warning);
    }
}

TEST_F(ResolveTest, PortableMarkerOfAnyKindCountsAndBeatsThePointer) {
    // This folder exists, so the pointer would win if the marker were overlooked.
    fs::create_directories(root() / "pointed");
    write_pointer((root() / "pointed").string());
    fs::create_directories(program_dir() / "portable.txt");  // a folder: unreadable
    auto r = resolve();
    EXPECT_EQ(r.source, DataDirSource::Portable);
    EXPECT_EQ(r.current_dir, program_dir() / "data");
}

TEST_F(ResolveTest, PortableDirectoryThatCannotBeCreatedFails) {
    write_bytes(root() / "a file", "x");
    write_portable((root() / "a file" / "data").string());
    auto r = dd::resolve_data_dir(default_dir(), inputs_);
    ASSERT_FALSE(r.has_value());
    // The kind differs from the one for the environment folder, and the message names the path
    // that could not be created.
    EXPECT_EQ(r.error().kind(), velmora::ErrorKind::Custom);
    EXPECT_TRUE(r.error().display().starts_with("便携模式目标目录创建失败 " +
                                                (root() / "a file" / "data").string() + ": "))
        << r.error().display();
}

TEST_F(ResolveTest, UnknownProgramFolderSkipsPortableMode) {
    write_portable("");
    // Either no path is known or it is a bare name without a folder part. The second must not be
    // read as the current working directory.
    for (auto exe : {std::optional<fs::path>{}, std::optional<fs::path>{"velmora"}}) {
        inputs_.executable = exe;
        EXPECT_EQ(resolve().source, DataDirSource::Default);
    }
    EXPECT_FALSE(fs::exists(program_dir() / "data"));
}

TEST_F(ResolveTest, PointerSurroundedByBlankLinesNamesAnExistingDirectory) {
    fs::path notes = root() / "home u" / "notes";
    // The folder has to exist beforehand, since a pointer is followed only to an existing
    // directory.
    fs::create_directories(notes);
    write_pointer("\n\n   " + notes.string() + "  \n\n");
    auto r = resolve();
    EXPECT_EQ(r.source, DataDirSource::Pointer);
    EXPECT_EQ(r.current_dir, notes);
    // When the pointer wins, the pending folder and the current one are the same.
    EXPECT_EQ(r.pending_dir, notes);
    EXPECT_FALSE(r.missing_dir);
}

TEST_F(ResolveTest, PointerOfForeignFormFallsBackWithoutMissingDir) {
    // A drive letter, a relative path, and an absolute path with a backslash. The last is accepted
    // in portable.txt but not here.
    for (std::string text : {"D:\\Notes", "relative/notes", "/with\\backslash"}) {
        SCOPED_TRACE(text);
        log_.clear();
        write_pointer(text);
        auto r = resolve();
        EXPECT_EQ(r.source, DataDirSource::Default);
        EXPECT_EQ(r.current_dir, default_dir());
        EXPECT_FALSE(r.pending_dir);
        EXPECT_FALSE(r.missing_dir);
        EXPECT_TRUE(log_.contains("[data_dir] 指针文件里的路径 " + text +
                                  " 不是本系统（linux）的绝对路径形态"));
        // The rejected pointer file keeps its content, so the setting is not lost.
        EXPECT_EQ(startup_test::read_bytes(default_dir() / "data_dir.txt"), text);
    }
}

TEST_F(ResolveTest, PointerToAMissingDirectoryOrARegularFileSetsMissingDir) {
    write_bytes(root() / "plain file", "x");
    // A regular file at the pointed path is treated like a missing directory.
    for (fs::path target : {root() / "gone", root() / "plain file"}) {
        SCOPED_TRACE(target);
        log_.clear();
        write_pointer(target.string());
        auto r = resolve();
        EXPECT_EQ(r.source, DataDirSource::Default);
        EXPECT_EQ(r.current_dir, default_dir());
        EXPECT_FALSE(r.pending_dir);
        EXPECT_EQ(r.missing_dir, target);
        EXPECT_TRUE(log_.contains("[data_dir] 指针指向的目录不存在: " + target.string() +
                                  "，本次启动回落默认目录 " + default_dir().string()));
    }
    // Unlike the environment and portable folders, a pointed folder is not created.
    EXPECT_FALSE(fs::exists(root() / "gone"));
}

TEST_F(ResolveTest, BlankPointerCountsAsNone) {
    write_pointer(" \n\t\n");
    auto r = resolve();
    EXPECT_EQ(r.source, DataDirSource::Default);
    EXPECT_FALSE(r.missing_dir);
    EXPECT_FALSE(log_.contains("[data_dir]"));
}

TEST_F(ResolveTest, UnreadablePointerIsAnIoError) {
    // Bytes that are not UTF-8 are an error in the pointer, whereas in portable.txt they count as
    // empty.
    write_pointer("/home/\xff\xfe");
    auto r = dd::resolve_data_dir(default_dir(), inputs_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), velmora::ErrorKind::Io);

    // The environment only reports the pointer; its read error does not count there.
    inputs_.env_data_dir = (root() / "env").string();
    auto with_env = resolve();
    EXPECT_EQ(with_env.source, DataDirSource::Env);
    EXPECT_FALSE(with_env.pending_dir);
}

TEST(ReadPointerFile, MissingFileOrFolderIsNone) {
    test_support::TempDir tmp;
    // The outer value tells whether reading worked, the inner one whether there is a pointer. A
    // missing file is therefore a success without content.
    auto none = dd::read_pointer_file(tmp.path());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
    auto no_folder = dd::read_pointer_file(tmp.path() / "nope");
    ASSERT_TRUE(no_folder.has_value());
    EXPECT_FALSE(*no_folder);
}

TEST(IsNativeAbsolute, Forms) {
    struct Case {
        std::string text;
        bool expected;
    } cases[] = {
        {"/home/u", true}, {"  /home/u \n", true}, {"/", true},           {"/a\\b", false},
        {"home/u", false}, {"C:\\Data", false},    {"\\\\srv\\s", false}, {"", false},
        {"  ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dd::is_native_absolute(c.text), c.expected) << c.text;
}

// In SQLite, committed rows may still lie in the -wal file alone, so that file counts as a
// database. The -shm file is an index that can be rebuilt and holds no rows.
TEST(DirHasDatabase, CountsMainFilesAndLogsButNotSharedMemory) {
    struct Case {
        std::vector<std::string> files;
        bool expected;
    } cases[] = {
        {{}, false},
        {{"app.db-shm"}, false},
        {{"app.db-shm", "dev-app.db-shm", "notes.db"}, false},
        {{"app.db"}, true},
        {{"app.db-wal"}, true},
        {{"dev-app.db"}, true},
        {{"dev-app.db-wal"}, true},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps the files from adding up. They are empty, so the names
        // alone decide.
        test_support::TempDir tmp;
        for (const auto& f : c.files) write_bytes(tmp.path() / f, "");
        EXPECT_EQ(dd::dir_has_database(tmp.path()), c.expected)
            << ::testing::PrintToString(c.files);
    }
}

TEST(ResolvedDataDirJson, KeysInOrderWithLossyPaths) {
    dd::ResolvedDataDir r;
    r.default_dir = "/d";
    // The byte 0xFF cannot stand in UTF-8; the JSON shows U+FFFD in its place, the three bytes EF
    // BF BD. An unset folder is written as null and its key is kept.
    r.current_dir = "/bad\xff/x";
    r.source = DataDirSource::Pointer;
    r.pending_dir = "/bad\xff/x";
    EXPECT_EQ(dd::to_json(r).dump(),
              "{\"defaultDir\":\"/d\",\"currentDir\":\"/bad\xEF\xBF\xBD/x\",\"source\":\"pointer\","
              "\"pendingDir\":\"/bad\xEF\xBF\xBD/x\",\"missingDir\":null}");

    // Each source has two spellings, lower case for JSON and capitalised for the log.
    const std::pair<DataDirSource, std::pair<const char*, const char*>> names[] = {
        {DataDirSource::Env, {"env", "Env"}},
        {DataDirSource::Portable, {"portable", "Portable"}},
        {DataDirSource::Pointer, {"pointer", "Pointer"}},
        {DataDirSource::Default, {"default", "Default"}},
    };
    for (const auto& [source, texts] : names) {
        EXPECT_EQ(dd::source_json_name(source), texts.first);
        EXPECT_EQ(dd::source_log_name(source), texts.second);
    }
}

// Stands for a shell that cannot name its data folder, which gives the test below its error path.
class FailingHandle : public test_support::TestAppHandle {
  public:
    std::expected<fs::path, std::string> app_data_dir() const override {
        return std::unexpected(std::string("no home folder"));
    }
};

TEST(DefaultDataDir, ComesFromTheShellOrNamesItsError) {
    test_support::TestAppHandle ok;
    EXPECT_EQ(dd::default_data_dir(ok).value(), ok.app_data());
    EXPECT_EQ(dd::default_data_dir_or_message(ok).value(), ok.app_data());

    FailingHandle failing;
    EXPECT_EQ(dd::default_data_dir(failing).error(), "no home folder");
    // This variant puts a prefix before the shell's error, while default_data_dir passes the error
    // on unchanged.
    EXPECT_EQ(dd::default_data_dir_or_message(failing).error(),
              "无法获取 app_data_dir: no home folder");
}

}  // namespace
