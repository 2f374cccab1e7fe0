// Signatures made by the minisign program, checked by the updater: both
// signature forms pass; an altered package, an altered trusted comment and
// another key fail, as do texts that are no base64, no UTF-8 or no minisign file.
#include "services/updater_download/minisign.h"

#include <gtest/gtest.h>

#include <array>

#include "updater_fixture.h"

namespace {

using updater_test::base64;
using updater_test::Signer;
namespace upd = velmora::services::updater_download;
namespace fs = std::filesystem;

// A view, not a copy: the string must outlive the span. The length comes from size(), so zero
// bytes inside a package are kept.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class MinisignTest : public ::testing::Test {
  protected:
    // Two key pairs are made once for the whole suite. Tests only read them, while the package is
    // set up anew for each test.
    static void SetUpTestSuite() {
        signer_ = new Signer();
        other_ = new Signer();
    }
    static void TearDownTestSuite() {
        delete signer_;
        delete other_;
    }
    void SetUp() override {
        // The same bytes go to memory and to disk: the signer reads the file, the verifier gets
        // the string.
        package_ = updater_test::random_bytes(200 * 1024);
        test_support::write_file(file_.path() / "pkg", package_);
    }
    fs::path pkg() const { return file_.path() / "pkg"; }

    static inline Signer* signer_ = nullptr;
    static inline Signer* other_ = nullptr;
    test_support::TempDir file_;
    std::string package_;
};

TEST_F(MinisignTest, BothFormsOfTheMinisignProgramPass) {
    for (bool legacy : {false, true}) {
        std::string file = signer_->signature_file(pkg(), legacy);
        auto sig = upd::parse_signature(file);
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        // This fixed text is also what the tampering test searches for.
        EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:pkg");
        // The updater takes the whole signature file wrapped in base64, not the bare signature
        // line.
        auto ok =
            upd::verify_update_signature(bytes_of(package_), base64(file), signer_->pubkey_text());
        // The streamed part is evaluated only when the check fails, so error() is never read from
        // a successful result.
        EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error();
    }
}

TEST_F(MinisignTest, KeyIdIsTheOneTheKeyFileNames) {
    auto file = upd::decode_base64_text(signer_->pubkey_text());
    ASSERT_TRUE(file);
    auto key = upd::parse_public_key(*file);
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key " +
                                  upd::key_id_text(key->key_id) + "\n"))
        << *file;
    // The comment line, the key line of 56 characters and two line breaks, in base64.
    const std::size_t file_size = std::string("untrusted comment: minisign public key ").size() +
                                  upd::key_id_text(key->key_id).size() + 1 + 56 + 1;
    // The length of the id is measured because leading zeros are dropped. With all 16 digits the
    // sum is 39 + 16 + 1 + 56 + 1 = 113.
    EXPECT_EQ(file->size(), file_size);
    // Padded base64 rounds up to whole groups of three bytes: for 113 bytes, 115 / 3 = 38 groups,
    // hence 152 characters.
    EXPECT_EQ(signer_->pubkey_text().size(), (file_size + 2) / 3 * 4);
    // A key id whose top bytes are zero loses its leading zeros, as in minisign's own files.
    const std::array<std::uint8_t, 8> small{0xF5, 0x10, 0x18, 0x60, 0x13, 0x2E, 0x0D, 0x00};
    // The id is stored with its lowest byte first. Reversed it reads 000D2E13601810F5, and three
    // leading zeros fall away.
    EXPECT_EQ(upd::key_id_text(small), "D2E13601810F5");
}

TEST_F(MinisignTest, WhatIsRefusedAndWhy) {
    const std::string good = signer_->signature_file(pkg());
    std::string altered = package_;
    // A single flipped bit with the length unchanged, so only the content can give the package
    // away.
    altered[1000] ^= 0x01;
    std::string flipped_comment = good;
    // The signature over the package stays right. Only the second one, which covers the trusted
    // comment, can notice this change.
    flipped_comment.replace(flipped_comment.find("timestamp:1"), 11, "timestamp:2");
    std::string legacy = signer_->signature_file(pkg(), true);
    std::string legacy_altered = legacy;
    auto line2 = legacy_altered.find('\n') + 1;
    // In base64 the two forms differ only in the second character, RW against RU, so replacing two
    // characters changes the algorithm mark and nothing after it.
    legacy_altered.replace(line2, 2, "RU");  // "Ed" becomes "ED": a hash is then expected

    struct Case {
        const char* what;
        std::string package;
        std::string signature_text;
        std::string pubkey_text;
        std::string starts;
    };
    const std::string key = signer_->pubkey_text();
    // Each case spoils one input and leaves the others good, so the expected prefix names the
    // stage that refused. The unpadded text has 11 characters, which is no multiple of four.
    for (const Case& c : std::vector<Case>{
             {"altered package", altered, base64(good), key, "签名不匹配：更新包内容与签名不符"},
             {"altered trusted comment", package_, base64(flipped_comment), key,
              "签名不匹配：trusted comment 与其全局签名不符"},
             {"another key", package_, base64(other_->signature_file(pkg())), key,
              "签名不匹配：签名所用密钥 "},
             {"legacy signature read as prehashed", package_, base64(legacy_altered), key,
              "签名不匹配："},
             {"signature not base64", package_, "***", key, "base64 解码失败："},
             {"signature not padded", package_, base64(good).substr(0, 10) + "A", key,
              "base64 解码失败："},
             {"signature not UTF-8", package_, base64("\xff\xfe\x01"), key, "签名内容不是 UTF-8"},
             {"signature no minisign file", package_, base64("hello\n"), key, "签名无效："},
             {"key no minisign file", package_, base64(good), base64(good), "公钥无效："},
             {"empty key", package_, base64(good), "", "公钥无效："},
             {"key not base64", package_, base64(good), "not base64!", "base64 解码失败："},
         }) {
        auto r = upd::verify_update_signature(bytes_of(c.package), c.signature_text, c.pubkey_text);
        // Has to stop the test on an unexpected pass, since the next line reads error(), which a
        // successful result does not have.
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with(c.starts)) << c.what << ": " << r.error();
    }
}

TEST_F(MinisignTest, LineBreaksOfEitherKindAreRead) {
    std::string file = signer_->signature_file(pkg());
    std::string crlf;
    for (char ch : file) {
        // Every line now ends in a carriage return and a line feed. The added character must not
        // be read as part of the trusted comment, or its signature would no longer fit.
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    EXPECT_TRUE(
        upd::verify_update_signature(bytes_of(package_), base64(crlf), signer_->pubkey_text()));
}

}  // namespace
