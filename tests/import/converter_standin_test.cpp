// The converter against a stand-in soffice: how it is found, what it is run
// with, and every failure text the UI shows.
#include "converter_standin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "services/converter.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace converter = velmora::services::converter;
using converter_test::StandInTest;
using test_support::write_file;

// Drives the converter directly, without the command layer, against a scripted soffice, and
// compares results, arguments and error texts exactly. Each test writes a behaviour and a source
// document, converts into the `out` folder and looks at the file, the recorded arguments or the
// log. The look-up is cached for the process, so PATH changes must come before the first look-up
// or be followed by a reset. Sources and results lie in separate folders of one temporary
// directory.
class ConverterStandIn : public ::testing::Test, protected StandInTest {
  protected:
    // A source document beside the stand-in's folder.
    fs::path source(const std::string& name = "report.doc") {
        fs::path path = dir().path() / "in" / name;
        write_file(path, "document");
        return path;
    }
    fs::path out_dir() const { return dir().path() / "out"; }

    std::string convert_error(const fs::path& src,
                              std::chrono::milliseconds timeout = converter::kConvertTimeout) {
        auto result = converter::convert_doc_to_docx(src, out_dir(), timeout);
        // A success comes back as marked text, so a test that expected a failure shows the path it
        // got instead.
        if (result) return "<ok " + result->string() + ">";
        return result.error().display();
    }
};

TEST_F(ConverterStandIn, FindsTheFirstExecutableSofficeOnPathAndKeepsIt) {
    // An earlier PATH folder with a soffice that cannot run, and a relative
    // entry that would name the current folder: both passed over.
    fs::path blocked = dir().path() / "blocked";
    write_file(blocked / "soffice", "#!/bin/sh\n");
    ::chmod((blocked / "soffice").c_str(), 0644);
    std::string path_env = blocked.string() + "::bin:" + bin().string() + ":/usr/bin";
    ::setenv("PATH", path_env.c_str(), 1);
    fs::path program = install(converter_test::kWriteZip);

    // Capturing starts before the first look-up, since the detection line is written then and not
    // on the cached answer.
    test_support::LogCapture log;
    auto found = converter::converter_status();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "LibreOffice");
    EXPECT_EQ(found->program, program);
    EXPECT_TRUE(log.contains("检测到 LibreOffice，将用于 .doc 转换"));

    // Cached for the process: a changed PATH is not looked at again.
    ::setenv("PATH", "/nonexistent", 1);
    log.clear();
    auto again = converter::converter_status();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->program, program);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConverterStandIn, FallsBackToInstallPathsAndReportsNone) {
    ::setenv("PATH", (dir().path() / "empty").c_str(), 1);
    fs::path elsewhere = dir().path() / "opt" / "program" / "soffice";
    write_file(elsewhere, "#!/bin/sh\n");
    ::chmod(elsewhere.c_str(), 0755);
    // The first path does not exist, so finding the second shows that the list is walked on past a
    // miss.
    converter::reset_converter_status_for_tests(
        std::vector<fs::path>{dir().path() / "missing" / "soffice", elsewhere});
    auto found = converter::converter_status();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->program, elsewhere);

    hide_every_soffice();
    test_support::LogCapture log;
    EXPECT_FALSE(converter::converter_status().has_value());
    auto lines = log.lines();
    // Exactly one line: finding nothing is reported once, as a warning and not an error.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, vl_core::log::Level::Warn);
    EXPECT_EQ(lines[0].message, "未检测到 .doc 转换器，.doc 文件将仅作为附件保存");

    EXPECT_EQ(convert_error(source()), "LibreOffice 不可用");
    // A missing source is named before the converter is looked at.
    fs::path missing = dir().path() / "in" / "missing.doc";
    EXPECT_EQ(convert_error(missing), "源文件不存在: " + missing.string());
}

TEST_F(ConverterStandIn, RunsSofficeHeadlessWithAProfileOfItsOwn) {
    install(converter_test::kWriteZip);
    fs::path src = source("季度 报告.doc");
    auto docx = converter::convert_doc_to_docx(src, out_dir());
    ASSERT_TRUE(docx.has_value()) << docx.error().display();
    // The space and the Chinese characters survive, and only the extension changes.
    EXPECT_EQ(*docx, out_dir() / "季度 报告.docx");
    EXPECT_EQ(test_support::read_file(*docx),
              "PK\x03\x04"
              "docx");

    auto args = last_args();
    // Seven makes room for the profile, --headless, two options with a value each, and the source,
    // which must come last because the script takes its final argument as the input.
    ASSERT_EQ(args.size(), 7u);
    const std::string profile_arg = args[0];
    // Two slashes belong to the URL scheme and the third begins the absolute path.
    EXPECT_TRUE(profile_arg.starts_with("-env:UserInstallation=file:///")) << profile_arg;
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"--headless", "--convert-to", "docx", "--outdir",
                                        out_dir().string(), src.string()}));
    // The profile folder lived for the run only.
    fs::path profile = profile_arg.substr(std::string("-env:UserInstallation=file://").size());
    EXPECT_FALSE(fs::exists(profile)) << profile;

    // An HTML page needs Word's filter named; the extension in any case.
    for (const char* name : {"page.html", "PAGE.HTM"}) {
        // The content is the plain word \"document\" in both files, so the filter can only have
        // been chosen by the extension.
        auto page = converter::convert_doc_to_docx(source(name), out_dir());
        ASSERT_TRUE(page.has_value()) << name << ": " << page.error().display();
        EXPECT_EQ(last_arg_after("--convert-to"), "docx:MS Word 2007 XML") << name;
    }
}

TEST_F(ConverterStandIn, AnswersEachFailureOfTheRun) {
    const std::string old_doc =
        "转换器存出的仍是老 .doc 格式（常见于 Office 2003 等不支持 docx 的旧版 Word），请安装 "
        "Office 2007+ / WPS，或先用 WPS 另存为 .docx 再导入";
    const std::string not_docx =
        "转换器输出的不是 docx 文件（文件可能已加密或转换器不支持），可先用 WPS / Word 另存为 "
        ".docx 再导入";
    struct Case {
        const char* what;
        std::string behaviour;
        std::string expected;
    };
    // Each row pairs shell text with the full message. The header dump shows at most eight bytes:
    // `hello world` stops at 6F, the o of world. Where several lines were printed, the javaldx
    // warning is passed over for the Error line. TERM is signal 15.
    const Case cases[] = {
        {"exits non-zero", "echo 'Error: boom' >&2; exit 3",
         "LibreOffice 转换失败: 退出码 3（Error: boom）"},
        {"killed by a signal", "kill -TERM $$", "LibreOffice 转换失败: 信号 15"},
        {"writes nothing, says why",
         "echo 'Warning: failed to launch javaldx - java may not function correctly' >&2\n"
         "echo 'Error: source file could not be loaded' >&2",
         "LibreOffice 转换失败: 未生成 report.docx（Error: source file could not be loaded）"},
        {"writes nothing silently", "true", "LibreOffice 转换失败: 未生成 report.docx"},
        {"writes an old .doc", converter_test::kWriteOldDoc,
         old_doc + "（文件头: D0 CF 11 E0 A1 B1 1A E1）"},
        {"writes text", converter_test::kWriteText,
         not_docx + "（文件头: 68 65 6C 6C 6F 20 77 6F）"},
        {"writes an empty file", R"(: > "$out")", not_docx + "（文件头: 空）"},
    };
    for (const auto& c : cases) {
        install(c.behaviour);
        // Clears the folder so that no case meets a report.docx left by another; the script makes
        // the folder again itself.
        fs::remove_all(out_dir());
        EXPECT_EQ(convert_error(source()), c.expected) << c.what;
    }
}

TEST_F(ConverterStandIn, BoundsWhatSofficePrinted) {
    // 300 KB of output on one line and more lines after it.
    install("head -c 300000 /dev/zero | tr '\\0' x >&2; echo >&2; seq 1 20000 >&2; exit 1");
    std::string text = convert_error(source());
    EXPECT_TRUE(text.starts_with("LibreOffice 转换失败: 退出码 1（xxxx")) << text.substr(0, 80);
    // The limit is in bytes, and covers the fixed words around the quoted output too.
    EXPECT_LT(text.size(), 2100u);
    // The ellipsis marks the cut, and the closing bracket still follows it, so the cut falls on
    // the quoted output and not on the finished message.
    EXPECT_TRUE(text.ends_with("…）")) << text.substr(text.size() - 20);
}

TEST_F(ConverterStandIn, AnOldFileOfTheSameNameIsNoResult) {
    // The leftover starts like a real package, so a check of the first bytes alone would accept it
    // as the result.
    write_file(out_dir() / "report.docx", "PK\x03\x04 from before");
    install("echo 'Error: source file could not be loaded' >&2");
    EXPECT_EQ(convert_error(source()),
              "LibreOffice 转换失败: 未生成 report.docx（Error: source file could not be loaded）");
    // One soffice does write over it.
    install(converter_test::kWriteZip);
    // The same leftover must not block a run that does write the file.
    EXPECT_TRUE(converter::convert_doc_to_docx(source(), out_dir()).has_value());
}

TEST_F(ConverterStandIn, AProgramThatCannotStart) {
    // Found as executable, but no program the system can run.
    write_program("this is no program\n");
    // The file has the execute bit but no #! line, so the system answers ENOEXEC, and the text is
    // not handed to a shell to try as a script.
    EXPECT_EQ(convert_error(source()), "LibreOffice 启动失败: Exec format error");

    // Executable when found, no longer when run.
    fs::path program = install(converter_test::kWriteZip);
    converter::reset_converter_status_for_tests(std::vector<fs::path>{});
    // Fills the cache while the program can still run. After the chmod a new look-up would pass it
    // over, and the answer would be that no converter is available.
    ASSERT_TRUE(converter::converter_status().has_value());
    ::chmod(program.c_str(), 0644);
    EXPECT_EQ(convert_error(source()), "LibreOffice 启动失败: Permission denied");
}

TEST_F(ConverterStandIn, AHungSofficeIsKilledWithWhatItStarted) {
    fs::path pids = dir().path() / "pids";
    // Starts a background child, writes the shell's own pid and the child's, then waits. The pids
    // go out before the wait, so they are on disk when the time limit strikes.
    install("sleep 600 & echo $$ $! > '" + pids.string() + "'; wait");
    EXPECT_EQ(convert_error(source(), std::chrono::milliseconds(2000)),
              "LibreOffice 转换失败: 超时");
    std::string shell_pid, sleep_pid;
    std::ifstream(pids) >> shell_pid >> sleep_pid;
    // Stops here when the script did not get as far as writing both pids within its two seconds.
    ASSERT_FALSE(sleep_pid.empty());
    EXPECT_TRUE(converter_test::process_gone(shell_pid));
    // The shell is the converter's direct child and must be gone on return. The sleep is a
    // grandchild that another process has to reap, so it is given a little time.
    EXPECT_TRUE(test_support::wait_until([&] { return converter_test::process_gone(sleep_pid); }))
        << "the stand-in's child still runs";
    // The script records its arguments before anything else, so they can be read even after a
    // killed run.
    fs::path profile =
        last_args().at(0).substr(std::string("-env:UserInstallation=file://").size());
    EXPECT_FALSE(fs::exists(profile));
}

}  // namespace
