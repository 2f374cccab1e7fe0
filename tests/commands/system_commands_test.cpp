// The greeting, file, path and OCR-availability commands through the
// program's own command table, on real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "command_invoker.h"
#include "commands/ocr.h"
#include "crypto/crypto.h"
#include "env_guard.h"
#include "plain_user.h"
#include "state/app_state.h"
#include "test_support.h"
#include "util/file_write.h"
#include "util/posix.h"
#include "util/user_file.h"

namespace fs = std::filesystem;
using test_support::CommandInvoker;
using test_support::TempDir;

namespace {

// Calls commands by name, compares their answer text, then looks at the disk to see what was
// really done. Two helpers write and read files without the code under test, and the fixture's
// wrappers turn an answer into a string to compare. Permission tests run the write as an
// unprivileged user, because root is not held back by mode bits. Some tests change process-wide
// settings such as the umask, a size limit or a fault hook, and put them back before they end.
// Path resolution needs an application state registered first.
constexpr std::uint64_t kLimit = 33'554'432;

// Reads raw bytes with no newline translation. A file that cannot be opened gives an empty string,
// so tests that care about the difference check existence separately.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes by length, so NUL bytes are kept, and replaces old content. The stream closes on return,
// so the bytes are visible to the command called next. A failed write is not reported here.
void spit(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// No application state is registered here, so a command that needs one fails until the test itself
// calls manage. Members are destroyed in reverse order, so the folder outlives the invoker.
class SystemCommandsTest : public ::testing::Test {
  protected:
    TempDir dir;
    CommandInvoker invoker;

    // Besides the failure itself, this requires that the single reply had already arrived when the
    // call returned. The bracketed fallback texts match no expected message, so the caller's
    // comparison fails too. EXPECT is used because ASSERT cannot return from a function with a
    // result.
    std::string error_of(const std::string& command, const nlohmann::json& payload) {
        auto out = invoker.call(command, payload);
        EXPECT_TRUE(out.handled) << command;
        EXPECT_EQ(out.replies_at_return, 1u) << command;
        if (!out.answered_once()) return "<no answer>";
        EXPECT_FALSE(out.answer().ok) << out.answer().json_text;
        return out.answer().ok ? "<ok>" : out.answer().error();
    }
    // Returns the raw JSON text, not the parsed value: a command without a result gives the four
    // letters null, and a string keeps its quotes and escapes.
    std::string ok_of(const std::string& command, const nlohmann::json& payload) {
        auto out = invoker.call(command, payload);
        EXPECT_TRUE(out.handled) << command;
        if (!out.answered_once()) return "<no answer>";
        EXPECT_TRUE(out.answer().ok) << out.answer().json_text;
        return out.answer().json_text;
    }
};

TEST_F(SystemCommandsTest, Greet) {
    EXPECT_EQ(error_of("greet", {{"name", ""}}), "名称不能为空");
    auto blank = invoker.call("greet", {{"name", " "}}).answer().value().get<std::string>();
    // One space counts as a name and is not trimmed, hence two spaces between the comma and the
    // exclamation mark.
    EXPECT_TRUE(blank.starts_with("Hello,  ! ")) << blank;
    auto named = invoker.call("greet", {{"name", "小明"}}).answer().value().get<std::string>();
    EXPECT_TRUE(named.starts_with("Hello, 小明! ")) << named;
    // Something must follow the greeting, but its wording is left open.
    EXPECT_GT(named.size(), std::string("Hello, 小明! ").size());
    EXPECT_EQ(error_of("greet", nlohmann::json::object()),
              "invalid args `name` for command `greet`: command greet missing required key name");
}

TEST_F(SystemCommandsTest, WriteTextFileCreatesAndTruncates) {
    auto path = dir.file("note.md");
    EXPECT_EQ(ok_of("write_text_file", {{"path", path}, {"content", "第一版 long text"}}), "null");
    EXPECT_EQ(slurp(path), "第一版 long text");
    // The second text is shorter than the first, so a write that did not cut the file would leave
    // the old tail behind.
    EXPECT_EQ(ok_of("write_text_file", {{"path", path}, {"content", "short"}}), "null");
    EXPECT_EQ(slurp(path), "short");

    // With this mask a new file gets 0666 & ~027 = 0640, which is what is expected below. The
    // umask belongs to the whole process, so it is put back right after the call.
    mode_t old = ::umask(027);
    auto masked = dir.file("masked.txt");
    ok_of("write_text_file", {{"path", masked}, {"content", ""}});
    ::umask(old);
    EXPECT_EQ(fs::status(masked).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SystemCommandsTest, WriteFailuresNameThePathAndTheSystemError) {
    auto missing = dir.file("no-such-folder/x.txt");
    EXPECT_EQ(error_of("write_text_file", {{"path", missing}, {"content", "x"}}),
              "写入文件失败 " + missing + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir.path() / "no-such-folder"));
    // The data is valid Base64 for "hi", so the failure can only come from the path being a
    // folder.
    EXPECT_EQ(
        error_of("write_binary_file", {{"path", dir.path().string()}, {"base64Data", "aGk="}}),
        "写入文件失败 " + dir.path().string() + ": Is a directory");
    // This device can be opened but refuses the bytes written to it, so the error comes from the
    // write and not from the open.
    EXPECT_EQ(error_of("write_text_file", {{"path", "/dev/full"}, {"content", "x"}}),
              "写入文件失败 /dev/full: No space left on device");
    // A NUL byte would silently shorten the path to another file.
    std::string with_nul = dir.file("a") + std::string(1, '\0') + "b";
    EXPECT_TRUE(error_of("write_text_file", {{"path", with_nul}, {"content", "x"}})
                    .starts_with("写入文件失败 "));
    // A path cut at the NUL would have created exactly this file.
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

// A write that fails half-way leaves the old file (12 KB of it, and 21 KB
// of new text that does not fit): the new bytes go beside it, through a
// link beside the file it names, and take its place only when all are
// written, with its permission bits.
TEST_F(SystemCommandsTest, AFailedWriteLeavesTheOldFileWhole) {
    const std::string old_text(12 * 1024, 'o');
    const std::string new_text(21'861, 'n');
    const fs::path real = dir.path() / "real.md";
    const fs::path link = dir.path() / "link.md";
    spit(real, old_text);
    ::chmod(real.c_str(), 0640);
    fs::create_symlink(real, link);

    // Larger files than the process may write: the kernel cuts the write.
    auto small_file_limit = [] {
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit lowered = old;
        // Only the soft limit is lowered, so an unprivileged process can raise it again. At 4096
        // bytes it is far below the 21,861 bytes to be written.
        lowered.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
        // Passing the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
        // the write fails with EFBIG instead, which reads "File too large".
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        return std::function<void()>([old, old_handler] {
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, old_handler);
        });
    };
    auto disk_error = [](int err) {
        // The hook stays installed until it is set to null, so the returned function must run or
        // later writes in this process would fail as well.
        velmora::util::set_write_fault_hook([err](const fs::path&) { return err; });
        return std::function<void()>([] { velmora::util::set_write_fault_hook(nullptr); });
    };
    struct Case {
        const char* what;
        std::function<std::function<void()>()> fault;
        std::string reason;
    } cases[] = {
        {"file size limit", small_file_limit, "File too large"},
        {"full disk", [&] { return disk_error(ENOSPC); }, "No space left on device"},
        {"failing disk", [&] { return disk_error(EIO); }, "Input/output error"},
    };
    const std::string base64 = velmora::crypto::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(new_text.data()), new_text.size()));
    // Three faults, two paths and two commands make twelve failed writes in a row on the same old
    // file, so damage from one of them would also show in the rounds after it.
    for (const Case& c : cases) {
        for (const fs::path& path : {real, link}) {
            const auto lift = c.fault();
            const std::string text =
                error_of("write_text_file", {{"path", path.string()}, {"content", new_text}});
            const std::string binary =
                error_of("write_binary_file", {{"path", path.string()}, {"base64Data", base64}});
            // Lifted before the checks, because the size limit covers the whole process and could
            // also cut a failure message going to a log file.
            lift();
            // The message names the path as the caller gave it, so a write through the link
            // reports the link and not its target.
            const std::string expected = "写入文件失败 " + path.string() + ": " + c.reason;
            EXPECT_EQ(text, expected) << c.what;
            EXPECT_EQ(binary, expected) << c.what;
            // Read from the real file even when the write went through the link. Comparing inside
            // EXPECT_TRUE prints a size on failure instead of 12 KB of text.
            const std::string now = slurp(real);
            EXPECT_TRUE(now == old_text) << c.what << " " << path << ": " << now.size() << " bytes";
        }
    }
    EXPECT_TRUE(fs::is_symlink(link));
    // Only real.md and link.md may be here; a leftover temporary file would make the count three
    // or more.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u) << "no temporary file is left";

    // The same write succeeds once the faults are gone, which shows that they caused the failures
    // above.
    EXPECT_EQ(ok_of("write_text_file", {{"path", link.string()}, {"content", new_text}}), "null");
    // Replacing the link itself would leave a regular file under this name and the old text in
    // real.md.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), new_text);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

using test_support::as_plain_user;
using test_support::kPlainUser;

// A writable file in a folder where no new file can be made is written in
// place, shorter or longer than before, and nothing is left beside it.
TEST_F(SystemCommandsTest, AFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
    // The folder gets mode 0555, so no entry can be added or renamed in it, while the file's 0666
    // still lets another user write it. The outer temporary folder is opened to 0755 so that this
    // user can reach the file.
    const fs::path closed = dir.path() / "closed";
    const fs::path file = closed / "f.md";
    fs::create_directory(closed);
    spit(file, "an old text of some length");
    ::chmod(file.c_str(), 0666);
    ::chmod(closed.c_str(), 0555);
    ::chmod(dir.path().c_str(), 0755);
    // The old text has 26 bytes, so the first write shrinks the file to 5 and the second grows it
    // to 5000. Shrinking shows that the leftover tail is cut off.
    for (const std::string& text : {std::string("short"), std::string(5000, 'x')}) {
        EXPECT_EQ(as_plain_user(dir.path() / "home",
                                [&] {
                                    auto done = velmora::util::replace_user_file(file, text);
                                    return done ? std::string("ok") : done.error().message();
                                }),
                  "ok");
        EXPECT_TRUE(slurp(file) == text) << text.size();
    }
    // Only f.md may be left. The folder's write permission is then restored so that the temporary
    // folder can be removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(closed), fs::directory_iterator()), 1);
    ::chmod(closed.c_str(), 0755);
}

// The file's own permissions decide, as they do for any program that opens
// it for writing, whatever the folder allows; a file that may be written
// stays the same file, with its owner, group, mode, extended attributes and
// second name.
TEST_F(SystemCommandsTest, AFileTheUserProtectedIsRefusedAndAWrittenOneStaysTheSameFile) {
    test_support::SharedTempDir shared;
    const fs::path folder = shared.path() / "notes";  // the user's, writable
    fs::create_directory(folder);
    ::chown(folder.c_str(), kPlainUser, kPlainUser);
    const fs::path home = shared.path() / "home";
    // Runs the command as the unprivileged user with an invoker of its own, and passes the outcome
    // back as a string: null on success, otherwise the failure text.
    auto write_as_user = [&](const fs::path& path, const std::string& text) {
        return as_plain_user(home, [&] {
            CommandInvoker child_invoker;
            auto out =
                child_invoker.call("write_text_file", {{"path", path.string()}, {"content", text}});
            if (!out.answered_once()) return std::string("<no answer>");
            return out.answer().ok ? std::string("null") : out.answer().error();
        });
    };
    // Sorted, because directory iteration has no fixed order and the lists are compared element by
    // element.
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };

    struct Refused {
        const char* name;
        unsigned mode;
        uid_t owner;
    };
    // The user owns both this file and the writable folder, so replacing the file by a rename
    // would work. The refusal therefore has to come from the file's own mode, 0444.
    std::vector<Refused> refused = {{"read-only.md", 0444, kPlainUser}};
    // Only root can create a file owned by root, so this case is added only then. The user falls
    // under the last digit of 0644, which allows reading alone.
    if (::geteuid() == 0) refused.push_back({"roots.md", 0644, 0});
    for (const Refused& r : refused) {
        const fs::path file = folder / r.name;
        spit(file, "kept as it is");
        ::chown(file.c_str(), r.owner, r.owner);
        ::chmod(file.c_str(), r.mode);
        // Taken after the file has been made, so a difference later can only come from the refused
        // write.
        const auto before = entries();
        EXPECT_EQ(write_as_user(file, "overwritten"),
                  "写入文件失败 " + file.string() + ": Permission denied")
            << r.name;
        EXPECT_EQ(slurp(file), "kept as it is") << r.name;
        EXPECT_EQ(entries(), before) << r.name;
    }

    // Shared with the user's group (as root: root's file, the group the
    // user's), with an extended attribute and a second name.
    const fs::path shared_file = folder / "shared.md";
    const fs::path second = folder / "second-name.md";
    spit(shared_file, std::string(3000, 'o'));
    // As root, the file belongs to root and the user gets in only through the group bits of 0660.
    // Otherwise the current user's own group is used, since changing to a foreign one needs
    // privileges.
    const gid_t group = ::geteuid() == 0 ? kPlainUser : ::getegid();
    ::chown(shared_file.c_str(), ::geteuid(), group);
    ::chmod(shared_file.c_str(), 0660);
    fs::create_hard_link(shared_file, second);
    // Some file systems do not take user attributes. The result is remembered, and the attribute
    // checks are skipped there.
    const bool xattrs = ::setxattr(shared_file.c_str(), "user.velmora-test", "keep", 4, 0) == 0;
    struct stat before {};
    ASSERT_EQ(::stat(shared_file.c_str(), &before), 0);

    // The file goes from 3000 bytes to 15 (five characters of three bytes each) and then to 9000,
    // so both shrinking and growing are covered.
    for (const std::string& text : {std::string("新的短文本"), std::string(9000, 'n')}) {
        EXPECT_EQ(write_as_user(shared_file, text), "null");
        struct stat after {};
        ASSERT_EQ(::stat(shared_file.c_str(), &after), 0);
        // A new file renamed into place would have another inode number, and the hard link would
        // keep showing the old text.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode & 07777, 0660u);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_TRUE(slurp(second) == text) << "the second name";
        if (xattrs) {
            // The attribute is stored as four bytes without a terminator. The zeroed buffer
            // supplies it, so the string comparison below ends in the right place.
            char value[16] = {};
            EXPECT_EQ(::getxattr(shared_file.c_str(), "user.velmora-test", value, sizeof value), 4);
            EXPECT_STREQ(value, "keep");
        }
    }
    // The refused files are still in the folder, and roots.md is there only when running as root,
    // so their names are added from the list.
    std::vector<std::string> expected = {"second-name.md", "shared.md"};
    for (const Refused& r : refused) expected.push_back(r.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    // The iterator throws if this folder is missing, so the check requires it to exist and to be
    // empty after the writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "com.orvane.vl" / "user-writes"),
                            fs::directory_iterator()),
              0)
        << "no undo record is left";
}

// Two writes of one file at once (two write-backs of a note, say) take
// turns: the file ends with one text or the other, never a mix of both.
TEST_F(SystemCommandsTest, TwoWritesOfOneFileAtOnceLeaveOneTextWhole) {
    const fs::path file = dir.path() / "both.md";
    spit(file, "old");
    const std::string longer(300'000, 'a');
    const std::string shorter(100'000, 'b');
    // Overlap depends on thread timing, so one round proves little; twenty give a bad interleaving
    // more chances to appear.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        auto writer = [&](const std::string& text) {
            ++ready;
            // Each thread waits here until both have started, so that the two writes begin at
            // nearly the same moment.
            while (ready.load() < 2) {
            }
            // Both calls must succeed: the later one has to wait for its turn, not give up because
            // the file is busy.
            EXPECT_TRUE(velmora::util::replace_user_file(file, text));
        };
        // std::thread copies its arguments, so references are passed to avoid copying the large
        // texts. Both strings outlive the joins below.
        std::thread first(writer, std::cref(longer));
        std::thread second(writer, std::cref(shorter));
        first.join();
        second.join();
        const std::string now = slurp(file);
        // The differing lengths make a mix visible: 100,000 times b followed by 200,000 times a
        // would equal neither text.
        ASSERT_TRUE(now == longer || now == shorter) << "round " << round << ": " << now.size();
    }
}

TEST_F(SystemCommandsTest, ReadTextFile) {
    auto path = dir.file("read.txt");
    spit(path, "héllo\n");
    // The answer is compared as JSON text, so the newline appears as a backslash and an n, while
    // the accented letter stays as it is.
    EXPECT_EQ(ok_of("read_text_file", {{"path", path}}), R"("héllo\n")");

    auto missing = dir.file("missing.txt");
    EXPECT_EQ(error_of("read_text_file", {{"path", missing}}),
              "读取文件失败 " + missing + ": No such file or directory");
    EXPECT_EQ(error_of("read_text_file", {{"path", dir.path().string()}}),
              "读取文件失败 " + dir.path().string() + ": Is a directory");

    auto latin1 = dir.file("latin1.txt");
    // In UTF-8 the byte E9 opens a three-byte sequence, but the file ends right after it, so the
    // text is invalid and must be refused rather than altered.
    spit(latin1, "caf\xe9");
    EXPECT_TRUE(error_of("read_text_file", {{"path", latin1}})
                    .starts_with("读取文件失败 " + latin1 + ": "));

    EXPECT_EQ(error_of("read_text_file", nlohmann::json::object()),
              "invalid args `path` for command `read_text_file`: command read_text_file missing "
              "required key path");
}

TEST_F(SystemCommandsTest, ReadTextFileSizeLimit) {
    auto over = dir.file("over.bin");
    { std::ofstream(over, std::ios::binary); }
    // One byte over the limit is already refused, although the message, which gives whole
    // megabytes, shows 32 for both the size and the limit.
    fs::resize_file(over, kLimit + 1);  // sparse: nothing is written or read
    EXPECT_EQ(error_of("read_text_file", {{"path", over}}), "文件 32 MB 过大（上限 32 MB）");

    // Five times 33,554,432 bytes is 160 MB, which shows that the message reports the actual size.
    fs::resize_file(over, 5 * kLimit);
    EXPECT_EQ(error_of("read_text_file", {{"path", over}}), "文件 160 MB 过大（上限 32 MB）");

    auto exact = dir.file("exact.txt");
    // A file of exactly the limit is still read, so the limit is inclusive. This one has real
    // content, since it is read in full.
    spit(exact, std::string(kLimit, 'x'));
    auto out = invoker.call("read_text_file", {{"path", exact}});
    ASSERT_TRUE(out.answered_once());
    ASSERT_TRUE(out.answer().ok);
    // The two extra bytes are the JSON quotes; the letter x needs no escaping.
    EXPECT_EQ(out.answer().json_text.size(), kLimit + 2);
}

TEST_F(SystemCommandsTest, WriteBinaryFile) {
    auto path = dir.file("img.bin");
    EXPECT_EQ(ok_of("write_binary_file", {{"path", path}, {"base64Data", "AAEC/w=="}}), "null");
    // The length is given because the first byte is NUL, which would otherwise end the literal at
    // once and make an empty string.
    EXPECT_EQ(slurp(path), std::string("\x00\x01\x02\xff", 4));

    // Empty data empties the file.
    EXPECT_EQ(ok_of("write_binary_file", {{"path", path}, {"base64Data", ""}}), "null");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    auto fresh = dir.file("fresh.bin");
    EXPECT_EQ(ok_of("write_binary_file", {{"path", fresh}, {"base64Data", ""}}), "null");
    EXPECT_TRUE(fs::exists(fresh));

    // Broken Base64 writes nothing: neither a new file nor over an old one.
    spit(path, "keep");
    // In order: padding missing twice, a newline after the padding, a single data character,
    // leftover bits that are not zero, and characters outside the alphabet. In "aGl=" the l stands
    // for 100101, whose last two bits belong to no byte and must be 00, as in "aGk=".
    for (const char* bad : {"aGk", "AAEC/w", "aGk=\n", "a===", "aGl=", "****"}) {
        auto text = error_of("write_binary_file", {{"path", path}, {"base64Data", bad}});
        EXPECT_TRUE(text.starts_with("base64 解码失败: ")) << bad << ": " << text;
        auto unpadded = dir.file("unpadded.bin");
        // The same input is sent to a path that does not exist yet, because opening the file
        // before decoding would leave an empty one behind.
        error_of("write_binary_file", {{"path", unpadded}, {"base64Data", bad}});
        EXPECT_FALSE(fs::exists(unpadded)) << bad;
    }
    EXPECT_EQ(slurp(path), "keep");
}

TEST_F(SystemCommandsTest, PathExists) {
    auto file = dir.file("f");
    spit(file, "");
    // The target is never created, so this link is broken. The answer follows links, so it counts
    // as missing although the link itself is there.
    fs::create_symlink(dir.path() / "gone", dir.path() / "broken");
    fs::create_symlink(file, dir.path() / "link");
    fs::create_directory(dir.path() / "closed");
    spit(dir.path() / "closed" / "inner", "");
    // Without any permission on the folder, an ordinary user cannot look up the file inside it,
    // and the command then answers false rather than failing.
    fs::permissions(dir.path() / "closed", fs::perms::none);

    struct Case {
        std::string path;
        bool exists;
    };
    // The last case adds a NUL to the name of an existing file. If the path were cut there, the
    // answer would wrongly be true.
    const std::vector<Case> cases = {
        {file, true},
        {dir.path().string(), true},
        {(dir.path() / "link").string(), true},
        {(dir.path() / "broken").string(), false},
        {dir.file("missing"), false},
        {"", false},
        {file + std::string(1, '\0'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok_of("path_exists", {{"path", c.path}}), c.exists ? "true" : "false") << c.path;
    }
    // Below an unreadable folder (root reads everything, so only checked as a user).
    if (::geteuid() != 0) {
        EXPECT_EQ(ok_of("path_exists", {{"path", (dir.path() / "closed" / "inner").string()}}),
                  "false");
    }
    // Given back so that the temporary folder can be emptied and removed.
    fs::permissions(dir.path() / "closed", fs::perms::owner_all);
}

TEST_F(SystemCommandsTest, OcrAvailableFollowsTheRecordedEngineFile) {
    using namespace velmora::commands::ocr;
    // The path is recorded once per process; a fixed name per process lets
    // the test run again in the same process.
    auto engine = fs::temp_directory_path() / ("vl-test-ocr-engine-" + std::to_string(::getpid()));
    // Skipped when the test repeats in one process, since the path is then already recorded and
    // the state before recording cannot be seen again.
    if (!ocr_engine_path()) {
        // Accepts any payload: it reads no argument.
        EXPECT_EQ(ok_of("ocr_available", nlohmann::json::object()), "false");
        EXPECT_EQ(ok_of("ocr_available", {{"unused", 1}}), "false");
        EXPECT_EQ(invoker.call_bytes("ocr_available", {}).answer().json_text, "false");
        EXPECT_TRUE(set_ocr_engine_path(engine));
    }
    ASSERT_EQ(ocr_engine_path(), engine);
    // A second path is turned down and the first one stays in force.
    EXPECT_FALSE(set_ocr_engine_path(dir.path() / "other"));
    EXPECT_EQ(ocr_engine_path(), engine);

    // The file is created after its path was recorded, and without execute bits. The answer still
    // turns true, then false after the removal, so it is worked out on each call from the file's
    // presence.
    spit(engine, "#!/bin/sh\n");
    EXPECT_EQ(ok_of("ocr_available", nullptr), "true");
    fs::remove(engine);
    EXPECT_EQ(ok_of("ocr_available", nullptr), "false");
}

TEST_F(SystemCommandsTest, ResolveAssetAbsolutePath) {
    // Nothing has been registered yet, so the command must fail for lack of the state. Finding the
    // text at position 0 means that the message starts with it.
    EXPECT_EQ(
        error_of("resolve_asset_absolute_path", {{"rel", "a.png"}})
            .find("state not managed for field `state` on command `resolve_asset_absolute_path`. "),
        0u);

    auto state = std::make_shared<velmora::state::AppState>();
    state->data_dir = dir.path().string();
    invoker.states().manage(state);
    const std::string base = dir.path().string();

    struct Case {
        std::string rel;
        std::string answer;  // the absolute path, or the failure text
        bool ok;
    };
    // Leading slashes and single dots are dropped, and an empty rest gives the data folder itself.
    // A double dot is refused anywhere, even in a/../b, which would stay inside. The message shows
    // the path after its leading slashes are removed, so //../etc/passwd is reported as
    // ../etc/passwd.
    const std::vector<Case> cases = {
        {"vl_assets/images/1/a.png", base + "/vl_assets/images/1/a.png", true},
        {"//vl_assets/images/1/a.png", base + "/vl_assets/images/1/a.png", true},
        {"./vl_assets/./a.png", base + "/vl_assets/a.png", true},
        {"", base, true},
        {"///", base, true},
        {"a/../b", "非法相对路径（含 .. 或绝对前缀）: a/../b", false},
        {"..", "非法相对路径（含 .. 或绝对前缀）: ..", false},
        {"//../etc/passwd", "非法相对路径（含 .. 或绝对前缀）: ../etc/passwd", false},
        {"a/b/..", "非法相对路径（含 .. 或绝对前缀）: a/b/..", false},
    };
    for (const auto& c : cases) {
        auto out = invoker.call("resolve_asset_absolute_path", {{"rel", c.rel}});
        ASSERT_TRUE(out.answered_once()) << c.rel;
        EXPECT_EQ(out.answer().ok, c.ok) << c.rel;
        // One field serves both outcomes: the parsed path on success, the failure text otherwise.
        EXPECT_EQ(c.ok ? out.answer().value().get<std::string>() : out.answer().error(), c.answer)
            << c.rel;
    }
    EXPECT_EQ(error_of("resolve_asset_absolute_path", nlohmann::json::object()),
              "invalid args `rel` for command `resolve_asset_absolute_path`: command "
              "resolve_asset_absolute_path missing required key rel");
}

}  // namespace

namespace {

// Needs no fixture folder, as the path is only put together and the data folder named here does
// not have to exist.
TEST(ResolveAssetAbsolutePathText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    CommandInvoker invoker;
    auto state = std::make_shared<velmora::state::AppState>();
    // Neither FF nor FE can occur in UTF-8, and a Linux path may still contain them. The answer is
    // JSON text, so each of the two bytes becomes one U+FFFD.
    state->data_dir = "/data/\xff\xfe";
    invoker.states().manage(state);
    auto out = invoker.call("resolve_asset_absolute_path", {{"rel", "a.png"}});
    ASSERT_TRUE(out.answered_once());
    EXPECT_EQ(out.answer().value().get<std::string>(), "/data/\uFFFD\uFFFD/a.png");
}

}  // namespace
