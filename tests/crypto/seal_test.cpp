// Sealed values: the strict base64 form, the machine-bound key and its
// context, sealing and opening under it and under a given key, and the
// Argon2id password keys checked against the reference command-line program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "test_support.h"
#include "vl_core/hash.h"

namespace crypto = velmora::crypto;
namespace fs = std::filesystem;
using crypto::Bytes;
using crypto::Key;

namespace {

// Written out here instead of taken from the crypto code, so a changed context fails the tests; it
// would also make every secret sealed before it unreadable.
constexpr std::string_view kDefaultContext = "com.orvane.vl/machine-key/v1";

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::string text_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Two lowercase digits per byte, high half first: 0x0a gives "0a". The tests compare this text as
// it is with sha256_hex and with the argon2 program's output.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so the text is
// terminated even if a long name is cut off.
std::string this_host() {
    char buf[HOST_NAME_MAX + 2] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// Every test runs with its own empty application home, so nothing of the
// machine's user takes part.
class SealTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string, because the pointer from getenv may not outlive the setenv below.
        // An unset variable leaves saved_ empty, which TearDown tells apart from one set to an
        // empty text.
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
        setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
        fs::create_directories(app_home());
    }
    void TearDown() override {
        if (saved_)
            setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }
    // The folder the program derives from XDG_DATA_HOME, built from home_ so that it does not
    // depend on the environment.
    fs::path app_home() const { return home_.path() / "com.orvane.vl"; }
    // The stream is a temporary, closed at the end of the statement, so the content is on file
    // before the next key is computed. A second call replaces the first content.
    void write_context(std::string_view content) {
        std::ofstream(app_home() / "machine-key-context", std::ios::binary) << content;
    }

    // A bare sealed text of `plain` under the key of another host name.
    static std::string sealed_for_host(std::string_view host, std::string_view plain) {
        auto blob = crypto::encrypt_bytes(crypto::machine_key_for_host(host), bytes_of(plain));
        EXPECT_TRUE(blob.has_value());
        return crypto::base64_encode(*blob);
    }

    // A new fixture object is made for each test, and with it a new folder.
    test_support::TempDir home_;
    std::optional<std::string> saved_;
};

// ---- base64 -----------------------------------------------------------------

TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
    // The rows cover each padding length. The last one reaches the two characters beyond letters
    // and digits: fb ff bf splits into the six-bit values 62, 63, 62, 63, which are "+/+/".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(crypto::base64_encode(bytes_of(plain)), encoded);
        auto decoded = crypto::base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error();
        EXPECT_EQ(text_of(*decoded), plain);
    }
    // Every byte value once, zero included. 256 = 85 * 3 + 1, so the text also ends in a padded
    // group.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(all)).value(), all);
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    // Why "Zh==" is refused: Z is 011001 and h is 100001. The first eight bits give "f", and the
    // four left over are 0001. For "Zg==" they are 0000. A lenient decoder would read both as "f",
    // giving one value two texts.
    const std::string_view bad[] = {
        "Zg",           // missing padding
        "Zg=",          // short padding
        "Zh==",         // trailing bits set (canonical is "Zg==")
        "Zm9=",         // trailing bits set (canonical is "Zm8=")
        "Zg==Zg==",     // padding inside
        "Z===",         // three padding characters
        "====",         // padding only
        "Zm9vYm\nF",    // line break
        "Zm9v\n",       // line break at the end
        " Zm9v",        // blank
        "Zm-v",         // URL-safe alphabet
        "Zm_v",         // URL-safe alphabet
        "Zm9\xc3\xa9",  // non-ASCII
    };
    for (auto text : bad) {
        auto decoded = crypto::base64_decode(text);
        EXPECT_FALSE(decoded.has_value()) << "accepted: " << text;
        // error() may be read only when there is one; the check above does not stop the loop, so
        // one accepted text does not hide the others.
        if (!decoded) {
            EXPECT_FALSE(decoded.error().empty());
        }
    }
}

// ---- the machine-bound key ---------------------------------------------------

TEST_F(SealTest, MachineKeyIsTheDigestOfHostNameAndContext) {
    // The name and the context are joined with nothing between them: "some-host" hashes 9 + 28 =
    // 37 bytes.
    auto expected = [](std::string_view host) {
        return vl_core::sha256_hex(std::string(host) + std::string(kDefaultContext));
    };
    EXPECT_EQ(kDefaultContext.size(), 28u);
    EXPECT_EQ(hex(crypto::machine_key_material()), expected(this_host()));
    EXPECT_EQ(hex(crypto::machine_key_for_host("some-host")), expected("some-host"));
    // An empty host name is used as it is.
    EXPECT_EQ(hex(crypto::machine_key_for_host("")), expected(""));
}

// The context is the program's own: nothing in the application home can
// replace it, so no file there makes the stored secrets unreadable.
TEST_F(SealTest, NoFileInTheHomeChangesTheKeyContext) {
    // Sealed before any file exists, so opening it inside the loop shows that the key has stayed
    // the same.
    const std::string sealed = crypto::encrypt_secret("webdav secret").value();
    const std::string before = hex(crypto::machine_key_material());
    // The first content has 28 characters, as many as the real context; the second adds a line
    // break. A length check alone would therefore not explain why the first one is ignored.
    for (const std::string content :
         {"abcdefghijklmnopqrstuvwxyz01", "abcdefghijklmnopqrstuvwxyz01\n"}) {
        write_context(content);
        EXPECT_EQ(hex(crypto::machine_key_for_host("h")),
                  vl_core::sha256_hex("h" + std::string(kDefaultContext)));
        EXPECT_EQ(hex(crypto::machine_key_material()), before);
        EXPECT_EQ(crypto::decrypt_secret(sealed).value(), "webdav secret");
    }
}

// ---- sealing under the machine-bound key -------------------------------------

TEST_F(SealTest, SealedSecretsOpenAndDifferEachTime) {
    for (std::string_view plain : {"", "hunter2", "口令 🔑 with spaces  "}) {
        auto a = crypto::encrypt_secret(plain);
        auto b = crypto::encrypt_secret(plain);
        ASSERT_TRUE(a && b);
        EXPECT_NE(*a, *b) << "a fresh nonce per seal";
        // Base64 of nonce, ciphertext and tag, rounded up to whole groups: "hunter2" gives (12 + 7
        // + 16 + 2) / 3 * 4 = 48. The size of plain is in UTF-8 bytes, not characters.
        EXPECT_EQ(a->size(), (12 + plain.size() + 16 + 2) / 3 * 4);
        EXPECT_EQ(crypto::decrypt_secret(*a).value(), plain);
        EXPECT_EQ(crypto::decrypt_secret(*b).value(), plain);
    }
    EXPECT_EQ(crypto::encrypt_secret("")->size(), 40u);
}

TEST_F(SealTest, BareTextMayCarryWhiteSpaceAroundIt) {
    auto sealed = crypto::encrypt_secret("pw").value();
    // The base64 decoder itself refuses blanks and line breaks, so decrypt_secret has to trim
    // first. The last entry carries an ideographic and a no-break space: trimming ASCII blanks
    // alone would not do.
    for (const std::string& padded : {"  " + sealed + "  ", "\n" + sealed + "\r\n", "\t" + sealed,
                                      "\u3000" + sealed + "\u00a0"}) {
        EXPECT_EQ(crypto::decrypt_secret(padded).value(), "pw");
    }
}

TEST_F(SealTest, OpeningFailuresCarryTheirTexts) {
    // A text that opens against expectation yields "<opened>", so the comparison fails with
    // something readable and error() is not touched without an error.
    auto error_of = [](std::string_view sealed) {
        auto r = crypto::decrypt_secret(sealed);
        EXPECT_FALSE(r.has_value()) << sealed;
        return r ? std::string("<opened>") : r.error().display();
    };
    const std::string auth = "解密失败（可能密钥或数据损坏）: ";

    // Sealed under another host name.
    EXPECT_EQ(error_of(sealed_for_host("another-host", "secret")),
              auth + "authentication tag mismatch");
    // The same host name opens it.
    EXPECT_EQ(crypto::decrypt_secret(sealed_for_host(this_host(), "secret")).value(), "secret");

    // A changed byte of the ciphertext.
    auto blob = crypto::base64_decode(crypto::encrypt_secret("secret").value()).value();
    // Bytes 0 to 11 are the nonce, 12 to 17 the six bytes of "secret" and 18 to 33 the tag, so
    // index 13 lies inside the ciphertext.
    blob[13] ^= 1;
    EXPECT_TRUE(error_of(crypto::base64_encode(blob)).starts_with(auth));

    // 27 bytes are too short; 28 that authenticate open to an empty text.
    EXPECT_EQ(error_of(crypto::base64_encode(Bytes(27, 7))), "密文长度不足");
    // An empty text is valid base64 for no bytes, so it fails on length and not on parsing.
    EXPECT_EQ(error_of(""), "密文长度不足");
    auto empty = crypto::encrypt_bytes(crypto::machine_key_material(), {}).value();
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_EQ(crypto::decrypt_secret(crypto::base64_encode(empty)).value(), "");
    // Long enough to pass the length check, so this one gets as far as the authentication and
    // fails there.
    EXPECT_TRUE(error_of(crypto::base64_encode(Bytes(28, 7))).starts_with(auth));

    EXPECT_TRUE(error_of("not base64!").starts_with("密文 base64 解析失败: "));
    EXPECT_TRUE(error_of("Zh==").starts_with("密文 base64 解析失败: "));

    // The byte e9 opens a three-byte UTF-8 sequence that does not follow. The blob is properly
    // sealed, so the refusal comes after opening, from the check of the text. encrypt_bytes is
    // used because it takes arbitrary bytes.
    auto latin1 =
        crypto::encrypt_bytes(crypto::machine_key_material(), bytes_of("caf\xe9")).value();
    EXPECT_TRUE(error_of(crypto::base64_encode(latin1)).starts_with("解密后非法 UTF-8: "));
}

TEST_F(SealTest, PrefixedFormEntries) {
    // Only the prefix counts, whatever follows it; it must stand at the very start, in lower case
    // and with its last colon.
    EXPECT_TRUE(crypto::is_encrypted_value("enc:v1:"));
    EXPECT_TRUE(crypto::is_encrypted_value("enc:v1:xyz"));
    EXPECT_FALSE(crypto::is_encrypted_value("ENC:V1:xyz"));
    EXPECT_FALSE(crypto::is_encrypted_value(" enc:v1:xyz"));
    EXPECT_FALSE(crypto::is_encrypted_value("enc:v1"));

    // An empty value stays empty instead of becoming a sealed empty text, and one that has the
    // prefix is passed on without a look at the rest, so sealing twice changes nothing.
    EXPECT_EQ(crypto::encrypt_if_plain("").value(), "");
    EXPECT_EQ(crypto::encrypt_if_plain("enc:v1:not base64 at all").value(),
              "enc:v1:not base64 at all");
    auto stored = crypto::encrypt_if_plain("api-key").value();
    EXPECT_TRUE(stored.starts_with("enc:v1:"));
    EXPECT_EQ(stored.find("api-key"), std::string::npos);
    EXPECT_EQ(crypto::decrypt_secret_if_encrypted(stored).value(), "api-key");
    // The prefix is seven characters long; what follows is the bare form that decrypt_secret
    // takes.
    EXPECT_EQ(crypto::decrypt_secret(stored.substr(7)).value(), "api-key");

    // Values without the prefix come back byte for byte. The last one is not valid UTF-8: the
    // check of the text applies to opened secrets only.
    for (std::string_view legacy : {"", "plain text", "ENC:V1:abc", "\xff\xfe"}) {
        EXPECT_EQ(crypto::decrypt_secret_if_encrypted(legacy).value(), legacy);
    }
    // The prefix promises a sealed value, so an empty rest is an error here and not an empty
    // secret.
    auto bare = crypto::decrypt_secret_if_encrypted("enc:v1:");
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().display(), "密文长度不足");
    EXPECT_EQ(bare.error().kind(), velmora::ErrorKind::Custom);
}

// ---- sealing under a given key -----------------------------------------------

TEST(SealBytes, BlobIsNonceCiphertextTag) {
    // AES-256-GCM with an all-zero key and nonce over 16 zero bytes (the
    // published GCM test vector), laid out as nonce, ciphertext, tag.
    Key zero{};
    // The nonce comes first; the loop then appends two hex strings of 32 digits, 16 bytes each: 12
    // + 16 + 16 = 44 bytes. Fixed bytes pin the layout, which a round trip cannot: it would also
    // pass if both directions shared another order.
    Bytes blob(12, 0);
    for (auto part : {"cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"}) {
        std::string_view h(part);
        for (std::size_t i = 0; i < h.size(); i += 2)
            blob.push_back(
                static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    EXPECT_EQ(crypto::decrypt_with_key(zero, blob).value(), Bytes(16, 0));
}

TEST(SealBytes, RoundTripAndFailures) {
    Key key{};
    // The two keys differ in a single byte, which must be enough to keep the blob shut.
    key[0] = 1;
    Key other{};
    Bytes plain = bytes_of(std::string(1000, 'x') + "\x00\xff");
    auto blob = crypto::encrypt_bytes(key, plain).value();
    EXPECT_EQ(blob.size(), 12 + plain.size() + 16);
    // The same input seals to another blob each time, because the nonce is fresh.
    EXPECT_NE(crypto::encrypt_bytes(key, plain).value(), blob);
    EXPECT_EQ(crypto::decrypt_with_key(key, blob).value(), plain);

    auto error_of = [](const Key& k, const Bytes& b) {
        auto r = crypto::decrypt_with_key(k, b);
        return r ? std::string("<opened>") : r.error().display();
    };
    EXPECT_EQ(error_of(other, blob), "解密失败：密码错误或数据已损坏");
    // One byte of the tag is gone, but the blob is still longer than 28 bytes, so it fails in the
    // authentication. The text is the same as for a wrong key: the two cannot be told apart.
    Bytes cut(blob.begin(), blob.end() - 1);
    EXPECT_EQ(error_of(key, cut), "解密失败：密码错误或数据已损坏");
    // One byte below the minimum of 12 + 16. The wording differs from the one decrypt_secret gives
    // for the same case.
    EXPECT_EQ(error_of(key, Bytes(27, 0)), "密文过短，可能已损坏");
    EXPECT_EQ(error_of(key, {}), "密文过短，可能已损坏");

    auto empty = crypto::encrypt_bytes(key, {}).value();
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_TRUE(crypto::decrypt_with_key(key, empty).value().empty());
}

// ---- password keys ------------------------------------------------------------

TEST(PasswordKey, MatchesTheRecordedAnswer) {
    // A recorded answer, so this check also runs where the argon2 program is not installed.
    // Another cost setting would change the key, and vaults set up before would no longer unlock.
    auto key = crypto::derive_password_key(bytes_of("correct horse battery staple"),
                                           bytes_of("velmora-salt-16b"));
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(hex(*key), "130d45748eb8f584b27b8aec8d31f58b53e20330e980d3d6cc3e38b6319fcba6");
}

TEST(PasswordKey, MatchesTheReferenceProgram) {
    if (std::system("command -v argon2 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the argon2 program is not installed";
    }
    // Non-ASCII letters and a blank at the end, to show that the bytes are neither normalized nor
    // trimmed. Both values go into single quotes in the shell command, so neither may contain one.
    const std::string password = "pässwörd with blanks ";
    const std::string salt = "0123456789abcdef";
    // printf '%s' adds no line break, which would count as part of the password. The options ask
    // for Argon2id with 2 passes, 19456 KiB of memory, one lane and a 32-byte key, printed as bare
    // hex; they must match what derive_password_key uses.
    std::string cmd = "printf '%s' '" + password + "' | argon2 '" + salt +
                      "' -id -v 13 -t 2 -k 19456 -p 1 -l 32 -r";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    // The output has been read to its end before this, so the program is not cut off while
    // writing; a failed run stops the test here and not at the comparison.
    ASSERT_EQ(pclose(pipe), 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();

    auto key = crypto::derive_password_key(bytes_of(password), bytes_of(salt));
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(hex(*key), out);
}

TEST(PasswordKey, TakesThePasswordBytesAsGivenAndRefusesShortSalts) {
    auto salt = crypto::random_salt();
    EXPECT_NE(salt, crypto::random_salt());
    auto a = crypto::derive_password_key(bytes_of("pw"), salt).value();
    EXPECT_EQ(crypto::derive_password_key(bytes_of("pw"), salt).value(), a);
    EXPECT_NE(crypto::derive_password_key(bytes_of("pw "), salt).value(), a);
    // The derivation accepts an empty password; refusing one is left to the vault_setup command.
    EXPECT_TRUE(crypto::derive_password_key({}, salt).has_value());

    // The limit lies between 7 and 8 bytes: seven are refused here, and the last line takes eight.
    auto short_salt = crypto::derive_password_key(bytes_of("pw"), bytes_of("1234567"));
    ASSERT_FALSE(short_salt.has_value());
    EXPECT_EQ(short_salt.error().display(), "密钥派生失败: Salt is too short");
    EXPECT_TRUE(crypto::derive_password_key(bytes_of("pw"), bytes_of("12345678")).has_value());
}

}  // namespace
