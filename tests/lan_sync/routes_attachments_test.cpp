// The attachment and listing routes over TLS: the hash rule, the content
// check of an upload, the listings' exclusions and their compact form.
#include <gtest/gtest.h>

#include <filesystem>

#include "lan_fixture.h"
#include "vl_core/hash.h"

namespace {

using namespace lan_test;
namespace fs = std::filesystem;

// Starts the server for each test and gives the test one TLS connection, which its requests share
// and use in order.
class AttachmentRoutesTest : public LanServerTest {
  protected:
    void SetUp() override {
        LanServerTest::SetUp();
        start();
    }
    // Opened by the first request: the server ends a connection that shows
    // no token soon after its handshake.
    TlsClient& c() {
        // Connects on the first call only; later calls return the same client.
        if (!c_) c_.emplace(port());
        return *c_;
    }
    // Optional because the client needs the port of a running server, which does not exist yet
    // when the fixture is constructed.
    std::optional<TlsClient> c_;
};

TEST_F(AttachmentRoutesTest, PutHeadGet) {
    std::string lease = take_lease();
    // The length is given because the data contains a zero byte; without it the string would end
    // after four bytes.
    std::string bytes("\x89PNG\0\x01", 6);
    std::string hash = vl_core::sha256_hex(bytes);
    auto put =
        c().request(http::verb::put, "/vl-lan/v1/attachment/" + hash, auth(token_, lease), bytes);
    EXPECT_EQ(put.status, 204u) << put.body;
    // Reads need the token only; the lease is for writes.
    auto head = c().request(http::verb::head, "/vl-lan/v1/attachment/" + hash, auth(token_));
    EXPECT_EQ(head.status, 200u);
    auto got = c().request(http::verb::get, "/vl-lan/v1/attachment/" + hash, auth(token_));
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.header("content-type"), "application/octet-stream");
    EXPECT_EQ(got.body, bytes);

    // Empty content is a valid attachment with a hash of its own, and must not be taken for a
    // missing body or a missing file.
    std::string empty_hash = vl_core::sha256_hex("");
    EXPECT_EQ(
        c().request(http::verb::put, "/vl-lan/v1/attachment/" + empty_hash, auth(token_, lease), "")
            .status,
        204u);
    auto empty = c().request(http::verb::get, "/vl-lan/v1/attachment/" + empty_hash, auth(token_));
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "");

    // Well-formed as a hash, so the answer is 404 and not the 400 of the hash rule.
    std::string absent(64, '0');
    auto head_absent =
        c().request(http::verb::head, "/vl-lan/v1/attachment/" + absent, auth(token_));
    EXPECT_EQ(head_absent.status, 404u);
    // A HEAD reply never carries a body, so the text appears only in the GET reply below.
    EXPECT_EQ(head_absent.body, "");
    auto get_absent = c().request(http::verb::get, "/vl-lan/v1/attachment/" + absent, auth(token_));
    EXPECT_EQ(get_absent.status, 404u);
    EXPECT_EQ(get_absent.body, "not found");
}

TEST_F(AttachmentRoutesTest, HashRuleAndContentCheck) {
    std::string lease = take_lease();
    std::string bytes = "attachment";
    std::string hash = vl_core::sha256_hex(bytes);
    std::string upper = hash;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // One way each to break the rule of 64 lower-case hex digits: upper case, 63 digits, 65
    // digits, and the right length with a letter outside a to f.
    const std::string bad_hashes[] = {upper, hash.substr(1), hash + "0", "g" + hash.substr(1)};
    for (const auto& bad : bad_hashes) {
        for (auto verb : {http::verb::put, http::verb::get, http::verb::head}) {
            auto reply =
                c().request(verb, "/vl-lan/v1/attachment/" + bad, auth(token_, lease), bytes);
            EXPECT_EQ(reply.status, 400u) << bad;
            // HEAD has no body to compare, only the status.
            if (verb != http::verb::head) {
                EXPECT_EQ(reply.body, "附件 hash 格式不对") << bad;
            }
        }
    }
    // The lease is checked before the hash, the token before the lease.
    EXPECT_EQ(c().request(http::verb::put, "/vl-lan/v1/attachment/xyz", auth(token_), bytes).status,
              423u);
    // Token, lease and hash are all wrong here, and 401 shows which check comes first.
    EXPECT_EQ(c().request(http::verb::put, "/vl-lan/v1/attachment/xyz", {}, bytes).status, 401u);
    // The escapes decode to bytes that are not UTF-8, so the path is refused as a URL before the
    // hash rule applies, with a different message.
    auto invalid = c().request(http::verb::get, "/vl-lan/v1/attachment/%FF%FE", auth(token_));
    EXPECT_EQ(invalid.status, 400u);
    EXPECT_TRUE(invalid.body.starts_with("Invalid URL: ")) << invalid.body;

    // Bytes that are not what the hash names are refused and not stored.
    std::string other = vl_core::sha256_hex("other");
    auto mismatch =
        c().request(http::verb::put, "/vl-lan/v1/attachment/" + other, auth(token_, lease), bytes);
    EXPECT_EQ(mismatch.status, 400u);
    EXPECT_EQ(mismatch.body, "附件内容与 hash 不符");
    EXPECT_EQ(c().request(http::verb::head, "/vl-lan/v1/attachment/" + other, auth(token_)).status,
              404u);
}

// Small files are read on the connection's thread, large ones on the file
// pool; both come back whole, in order, on one persistent connection.
TEST_F(AttachmentRoutesTest, SmallAndLargeFilesComeBackWhole) {
    std::string lease = take_lease();
    for (std::size_t size :
         {std::size_t{3}, std::size_t{64 * 1024}, std::size_t{1024 * 1024 + 7}}) {
        std::string bytes(size, '\0');
        // The 26-letter cycle does not line up with power-of-two blocks: 4096 bytes further on,
        // the letters are shifted by 14, so a lost or swapped block changes the content.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        std::string hash = vl_core::sha256_hex(bytes);
        ASSERT_EQ(c().request(http::verb::put, "/vl-lan/v1/attachment/" + hash, auth(token_, lease),
                              bytes)
                      .status,
                  204u);
        // The path is the same in each round, so from the second round on this overwrites a
        // shorter note.
        ASSERT_EQ(c().request(http::verb::put, "/vl-lan/v1/note?path=notes/n.md",
                              auth(token_, lease), bytes)
                      .status,
                  204u);
        auto attachment =
            c().request(http::verb::get, "/vl-lan/v1/attachment/" + hash, auth(token_));
        EXPECT_EQ(attachment.status, 200u) << size;
        // Compared inside EXPECT_TRUE so that a failure prints the sizes and not a megabyte of
        // text.
        EXPECT_TRUE(attachment.body == bytes) << size << " bytes, got " << attachment.body.size();
        auto note = c().request(http::verb::get, "/vl-lan/v1/note?path=notes/n.md", auth(token_));
        EXPECT_EQ(note.status, 200u) << size;
        EXPECT_TRUE(note.body == bytes) << size << " bytes, got " << note.body.size();
    }
}

TEST_F(AttachmentRoutesTest, Listings) {
    // Before the first upload the listing is an empty array, not an error.
    auto none = c().request(http::verb::get, "/vl-lan/v1/attachments", auth(token_));
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.header("content-type"), "application/json");
    EXPECT_EQ(none.body, "[]");
    std::string lease = take_lease();
    std::string hash = vl_core::sha256_hex("a");
    ASSERT_EQ(
        c().request(http::verb::put, "/vl-lan/v1/attachment/" + hash, auth(token_, lease), "a")
            .status,
        204u);
    // Puts a file that is not an attachment into the attachments directory through the note route;
    // the listing below must leave it out.
    ASSERT_EQ(c().request(http::verb::put, "/vl-lan/v1/note?path=attachments/_gc_marks.json",
                          auth(token_, lease), "{}")
                  .status,
              204u);
    EXPECT_EQ(c().request(http::verb::get, "/vl-lan/v1/attachments", auth(token_)).body,
              "[\"" + hash + "\"]");

    // Written straight to disk, so the listing has to come from the directory itself and not from
    // a record of uploads.
    test_support::write_file(fs::path(vault()) / "manifest.json", "{}");
    // A directory in the root, which the listing of files must skip.
    fs::create_directories(fs::path(vault()) / "notes");
    auto root = c().request(http::verb::get, "/vl-lan/v1/root-files", auth(token_, lease));
    EXPECT_EQ(root.status, 200u);
    EXPECT_EQ(root.body, R"(["manifest.json"])");

    // Removes the vault under the running server; a missing root is listed as empty.
    fs::remove_all(vault());
    EXPECT_EQ(c().request(http::verb::get, "/vl-lan/v1/root-files", auth(token_)).body, "[]");
}

}  // namespace
