// The encrypted container against a second implementation: Python's AESGCM
// with a key from Debian's argon2 opens what the program seals, and the
// program opens what they seal; sealed file to file in pieces, a container
// is byte for byte the one the peers make with the same salt and nonce, and
// a sealed file opened where it lies reads as the archive at any offset; the
// layout's length and failure texts.
#include "services/sync_container.h"
#include "snapshot_fixture.h"

namespace snapshot_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The copy goes by the view's length and not up to a terminator, so a NUL inside an archive
// survives.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// These are exactly the 16 bytes of the salt, and they must stay equal to the salt in the script's
// seal branch. They are plain ASCII because the script hands the salt to argon2 as a command-line
// argument.
constexpr const char* kAsciiSalt = "saltsaltsaltsalt";

// Opens (mode "open") or makes (mode "seal") a container with the peers' tools.
constexpr const char* kPeerScript = R"PY(
import subprocess, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, password, src, dst = sys.argv[1:5]
data = open(src, "rb").read()
def key_for(salt):
    out = subprocess.run(["argon2", salt.decode("ascii"), "-id", "-t", "2", "-k", "19456",
                          "-p", "1", "-l", "32", "-r"], input=password.encode(),
                         capture_output=True, check=True).stdout
    return bytes.fromhex(out.decode().strip())
if mode == "open":
    assert data[:8] == b"VLSNCv1\0"
    plain = AESGCM(key_for(data[8:24])).decrypt(data[24:36], data[36:], None)
    open(dst, "wb").write(plain)
else:
    salt = b"saltsaltsaltsalt"
    nonce = bytes(range(12))
    sealed = AESGCM(key_for(salt)).encrypt(nonce, data, None)
    open(dst, "wb").write(b"VLSNCv1\0" + salt + nonce + sealed)
)PY";

// Both directions run over one archive and one password. With salt and nonce fixed, the sealed
// bytes depend on nothing else, so the in-memory form, the file form and the script's container
// can be compared byte for byte.
TEST(SnapshotContainer, PeersOpenWhatTheProgramSealsAndTheOtherWayRound) {
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "peer.py", kPeerScript);
    // More than one piece of the file-to-file forms, and not a multiple of it.
    std::string archive = std::string("PK\x03\x04 archive") + std::string(1, '\0');
    // The size comes to 3 MiB + 4097 = 3149825 bytes. The factor 131 is odd, so the filler runs
    // through all 256 byte values (0, 131, 6, ...) before it repeats.
    for (std::size_t i = 0; archive.size() < (std::size_t{3} << 20) + 4097; ++i)
        archive.push_back(static_cast<char>(i * 131 % 256));
    // Spaces and non-ASCII letters show that the password reaches the key derivation as the same
    // UTF-8 bytes on both sides, through the shell and the script.
    const std::string password = "密码 with spaces";

    // The seams have to live to the end of the test: the file-to-file sealing further down draws
    // its salt and nonce from them too.
    snap::ScopedSnapshotSeams seams({.salt =
                                         [] {
                                             std::array<std::uint8_t, 16> salt{};
                                             // The literal has 17 characters with its terminator;
                                             // copying 16 leaves the NUL out.
                                             std::copy_n(kAsciiSalt, 16, salt.begin());
                                             return salt;
                                         },
                                     .nonce =
                                         [] {
                                             std::array<std::uint8_t, 12> nonce{};
                                             // This gives the bytes 0 to 11, the same as
                                             // bytes(range(12)) in the script.
                                             for (std::uint8_t i = 0; i < 12; ++i) nonce[i] = i;
                                             return nonce;
                                         }});
    auto sealed = snap::encrypt_snapshot(bytes_of(archive), password);
    ASSERT_TRUE(sealed) << sealed.error().display();
    // The 52 bytes are 8 of magic, 16 of salt, 12 of nonce and the 16-byte GCM tag at the end. GCM
    // does not pad, so the ciphertext is as long as the archive.
    EXPECT_EQ(sealed->size(), archive.size() + 52);
    test_support::write_file(dir.path() / "ours.enc", std::string(sealed->begin(), sealed->end()));
    auto open = run_tool("python3 " + quoted(dir.path() / "peer.py") + " open " +
                         quoted(fs::path(password)) + " " + quoted(dir.path() / "ours.enc") + " " +
                         quoted(dir.path() / "out"));
    // The script ends with a failure status if the magic differs or the tag does not verify, so
    // its output goes into the message.
    ASSERT_EQ(open.status, 0) << open.out;
    EXPECT_EQ(test_support::read_file(dir.path() / "out"), archive);

    test_support::write_file(dir.path() / "plain", archive);
    auto seal = run_tool("python3 " + quoted(dir.path() / "peer.py") + " seal " +
                         quoted(fs::path(password)) + " " + quoted(dir.path() / "plain") + " " +
                         quoted(dir.path() / "theirs"));
    ASSERT_EQ(seal.status, 0) << seal.out;
    const std::string theirs = test_support::read_file(dir.path() / "theirs");
    EXPECT_TRUE(snap::is_encrypted_snapshot(dir.path() / "theirs").value_or(false));
    auto plain = snap::decrypt_snapshot(bytes_of(theirs), password);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), archive);

    // File to file: the same bytes as the peers' container and as the
    // in-memory form, and their container opens.
    ASSERT_TRUE(
        snap::seal_snapshot_file(dir.path() / "plain", dir.path() / "streamed.enc", password));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 3 MiB each.
    EXPECT_TRUE(test_support::read_file(dir.path() / "streamed.enc") == theirs);
    EXPECT_TRUE(std::string(sealed->begin(), sealed->end()) == theirs);

    // Opened where it lies: read at offsets in any order, within a piece of
    // the cipher's blocks and across them, it gives the archive's bytes.
    auto opened = snap::open_sealed_archive(dir.path() / "theirs", password, dir.path());
    ASSERT_TRUE(opened) << opened.error().display();
    // The opened archive reports the plaintext length, 52 bytes less than the file it lies in.
    ASSERT_EQ((*opened)->size(), archive.size());
    const std::size_t mib = std::size_t{1} << 20;
    // AES works in blocks of 16 bytes. A read of {15, 2} takes the last byte of block 0 and the
    // first of block 1, {17, 40} starts inside block 1 and ends at byte 56 inside block 3, and
    // {mib - 3, 9} straddles the 1 MiB mark. Starting with the last five bytes and then going back
    // to 0 rules out a reader that can only move forward.
    const std::vector<std::pair<std::size_t, std::size_t>> reads = {{archive.size() - 5, 5},
                                                                    {0, 1},
                                                                    {1, 15},
                                                                    {15, 2},
                                                                    {16, 16},
                                                                    {17, 40},
                                                                    {mib - 3, 9},
                                                                    {0, 64},
                                                                    {2 * mib + 7, 33},
                                                                    {32, 100},
                                                                    {0, archive.size()}};
    for (const auto& [offset, length] : reads) {
        SCOPED_TRACE(offset);
        std::vector<std::uint8_t> got(length);
        ASSERT_TRUE((*opened)->read_at(offset, got));
        EXPECT_EQ(std::string(got.begin(), got.end()), archive.substr(offset, length));
    }
}

// No seams are set here, so salt and nonce come from the program's own source.
TEST(SnapshotContainer, FreshSaltAndNonceLengthAndFailures) {
    const Bytes archive = bytes_of("tiny archive");
    auto a = snap::encrypt_snapshot(archive, "pw");
    auto b = snap::encrypt_snapshot(archive, "pw");
    ASSERT_TRUE(a && b);
    // Equal input and password must still give different containers, since GCM loses its
    // protection when a nonce is used twice with one key. Both open with the password alone
    // because each carries its own salt and nonce.
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(snap::has_container_magic(*a));
    for (const auto* sealed : {&*a, &*b}) {
        auto plain = snap::decrypt_snapshot(*sealed, "pw");
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, archive);
    }
    EXPECT_EQ(snap::encrypt_snapshot(archive, "").error().display(), "备份密码不能为空");

    // The test containers sit on both sides of the 52-byte minimum, which is the size of a sealed
    // empty archive. One of 51 bytes fails on its length; one of 52 passes that check and fails
    // only when the tag is verified.
    Bytes magic_only(snap::kContainerMagic.begin(), snap::kContainerMagic.end());
    Bytes short51 = magic_only;
    short51.resize(51);
    Bytes exact52 = magic_only;
    exact52.resize(52);
    Bytes altered = *a;
    // The last byte belongs to the GCM tag, so a single flipped bit there must make the whole
    // container fail.
    altered[altered.size() - 1] ^= 1;
    Bytes no_magic = *a;
    // The container keeps its 64 bytes (12 + 52), so it is refused for its magic and not for its
    // length.
    no_magic[0] = 'X';
    // The cases point at the containers above, which must outlive the loops. A wrong password and
    // altered data share one text, because a failed tag check cannot tell them apart.
    struct Case {
        const Bytes* container;
        const char* password;
        std::string text;
    } cases[] = {
        {&short51, "pw", "加密快照文件太短或已损坏"},
        {&exact52, "pw", "备份密码错误，或文件已损坏"},
        {&altered, "pw", "备份密码错误，或文件已损坏"},
        {&*a, "wrong", "备份密码错误，或文件已损坏"},
        {&no_magic, "pw", "不是合法的加密快照（魔数不匹配；可能是明文 ZIP 或损坏文件）"},
    };
    for (const auto& c : cases) {
        auto plain = snap::decrypt_snapshot(*c.container, c.password);
        ASSERT_FALSE(plain) << c.text;
        EXPECT_EQ(plain.error().display(), c.text);
    }

    // The same failures for a container file; nothing is written beside it.
    test_support::TempDir dir;
    // Each case overwrites the same file, so the directory holds one entry before each open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test_support::write_file(dir.path() / "container",
                                 std::string(c.container->begin(), c.container->end()));
        auto opened = snap::open_sealed_archive(dir.path() / "container", c.password, dir.path());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().display(), c.text);
        // The directory was also passed as the last argument; a working file left there by a
        // failed open would raise the count to 2.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
    test_support::write_file(dir.path() / "plain", "tiny archive");
    EXPECT_EQ(
        snap::seal_snapshot_file(dir.path() / "plain", dir.path() / "sealed", "").error().display(),
        "备份密码不能为空");
    // The empty password is refused without leaving an output file, not even an empty one.
    EXPECT_FALSE(fs::exists(dir.path() / "sealed"));
    EXPECT_TRUE(snap::open_sealed_archive(dir.path() / "missing", "pw", dir.path())
                    .error()
                    .display()
                    .starts_with("IO 错误: "));

    test_support::write_file(dir.path() / "short", "VLSNC");
    // Five bytes are fewer than the magic's eight. That is a plain "no" and not an error;
    // value_or(true) makes an error fail the check as well.
    EXPECT_FALSE(snap::is_encrypted_snapshot(dir.path() / "short").value_or(true));
    // Here the result itself is tested: a file that does not exist gives an error, where the short
    // file gave the answer false.
    EXPECT_FALSE(snap::is_encrypted_snapshot(dir.path() / "missing"));
}

}  // namespace
}  // namespace snapshot_test
