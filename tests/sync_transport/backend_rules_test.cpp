// The rules all backends share: attachment hashes, their remote and API
// paths, and the path rule for paths that come from outside.
#include <gtest/gtest.h>

#include "contract.h"
#include "services/lan_server/rel_path.h"
#include "services/sync_v1/backend.h"

namespace {

using namespace velmora::services::sync_v1;
using velmora::services::lan_server::validate_rel_path;

// Checks the shared rules as plain functions, without opening a store: hash form, manifest size,
// derived attachment paths and outside relative paths. Most tests walk a table of inputs and
// compare the exact refusal text, so rewording a message breaks them. This hash is 4 + 60 = 64
// digits long, and its distinct first four make the directory split visible in the path test.
const std::string kGood = "3fa9" + std::string(60, '0');

TEST(AttachmentHash, OnlySixtyFourLowerCaseHexDigitsPass) {
    EXPECT_TRUE(validate_attachment_hash(kGood).has_value());
    EXPECT_TRUE(validate_attachment_hash(std::string(64, 'f')).has_value());
    const std::string a63(63, 'a');
    // Apart from the first three, which have the wrong length, these are 64 bytes long and fail on
    // one character. The é takes two bytes, hence 62 digits before it, and the zero byte is
    // appended as a char so that it counts towards the length.
    const std::string bad[] = {
        a63,       std::string(65, 'a'), "",         "A" + a63,
        a63 + "g", a63.substr(1) + "é",  a63 + '\0', a63 + "/",
    };
    for (const auto& hash : bad) {
        auto checked = validate_attachment_hash(hash);
        ASSERT_FALSE(checked.has_value()) << hash;
        EXPECT_EQ(checked.error().display(), "附件 hash 格式不对");
    }
}

// The record bound counts the records of every list together, and a
// manifest at the bound still reads.
TEST(RemoteManifestBounds, RecordsOfAllListsCountTogether) {
    constexpr std::size_t kMax = manifest::kMaxManifestRecords;
    struct Case {
        std::size_t attachments;
        std::size_t folders;
        bool refused;
    };
    // With the bound at 500000, 499999 attachments and 1 folder just fit, while 499999 and 2 make
    // 500001 and are refused, though neither list alone is over the bound.
    for (const Case& c : {Case{kMax, 0, false}, Case{kMax + 1, 0, true}, Case{kMax - 1, 1, false},
                          Case{kMax - 1, 2, true}, Case{0, 3, false}}) {
        auto read = decode_remote_manifest(
            sync_transport_test::manifest_of_records(c.attachments, c.folders));
        EXPECT_EQ(read.has_value(), !c.refused) << c.attachments << " + " << c.folders;
        if (read) {
            EXPECT_EQ(read->attachments.size(), c.attachments);
            EXPECT_EQ(read->folders.size(), c.folders);
        } else {
            EXPECT_EQ(read.error().display(),
                      "远端 manifest 的条目超过 500000 条，已停止读取：这么多条目的清单不是本程序写"
                      "的，请检查同步位置里的 manifest.json 是否被其他程序改写或损坏");
        }
    }
    // Other faults keep the reader's text.
    auto broken = decode_remote_manifest("{");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().display().starts_with("远端 manifest 解析失败: "));
}

TEST(AttachmentPaths, RemoteAndApiPaths) {
    EXPECT_EQ(attachment_remote_path(kGood), "attachments/3f/a9/" + kGood);
    EXPECT_EQ(attachment_remote_path("abcd"), "attachments/ab/cd/abcd");
    // Fewer than four characters cannot fill two directory names, so underscores take their place.
    // This function does not validate: "abcd" above gets a path though it is no hash.
    EXPECT_EQ(attachment_remote_path("abc"), "attachments/_/_/abc");
    EXPECT_EQ(attachment_remote_path(""), "attachments/_/_/");
    // Four bytes that are not four characters have no split.
    EXPECT_EQ(attachment_remote_path("é"
                                     "ab"),
              "attachments/_/_/éab");

    EXPECT_EQ(*attachment_api_path(kGood), "/attachment/" + kGood);
    // Three characters plus the remaining 61 make 64, so the length is right and the dots and
    // slash must cause the refusal. Unlike the remote path, the API path checks the hash first.
    auto refused = attachment_api_path("../" + kGood.substr(3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), velmora::ErrorKind::Custom);
    EXPECT_EQ(refused.error().display(), "附件 hash 格式不对");
}

TEST(RelativePathRule, AcceptsPlainSegmentsOnly) {
    struct Case {
        std::string path;
        const char* refusal;  // null: accepted
    };
    std::string three_byte_171;
    // The sign takes three bytes in UTF-8: 171 of them are 513 bytes, one over the limit of 512,
    // which counts bytes and not characters.
    for (int i = 0; i < 171; ++i) three_byte_171 += "笔";
    // Checks run in the order length, absolute path, characters, segments. Three dots are an
    // ordinary name, but one or two dots or an empty segment, as after a trailing slash, are
    // refused. The path with a zero byte needs its explicit length of 11, or the string would end
    // at "notes/a".
    const Case cases[] = {
        {"notes/a.md", nullptr},
        {std::string(512, 'a'), nullptr},
        {"notes/.../a.md", nullptr},
        {"notes/ a.md", nullptr},
        {"manifest.json", nullptr},
        {std::string(513, 'a'), "路径为空或过长"},
        {"", "路径为空或过长"},
        {three_byte_171, "路径为空或过长"},
        {"/notes/a.md", "不允许绝对路径"},
        {"notes\\a.md", "路径含非法字符"},
        {"C:notes/a.md", "路径含非法字符"},
        {std::string("notes/a\0.md", 11), "路径含非法字符"},
        {"notes//a.md", "路径含非法段"},
        {"notes/", "路径含非法段"},
        {"./a.md", "路径含非法段"},
        {"notes/../a.md", "路径含非法段"},
        {"..", "路径含非法段"},
        // The first failing check decides.
        {"/a\\b", "不允许绝对路径"},
        {"a\\b/../c", "路径含非法字符"},
    };
    for (const auto& c : cases) {
        auto checked = validate_rel_path(c.path);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(checked.has_value()) << c.path << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value()) << c.path;
            EXPECT_EQ(checked.error(), c.refusal) << c.path;
        }
    }
}

}  // namespace
