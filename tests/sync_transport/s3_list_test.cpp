// The reader of ListObjectsV2 pages: what it takes from a page, and the
// documents it refuses (another root or namespace, missing elements, bad
// numbers, malformed or oversized XML).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/s3/list_objects.h"

namespace s3 = velmora::services::s3;

namespace {

const std::string kNs = "http://s3.amazonaws.com/doc/2006-03-01/";

// One entry with all the elements the reader asks for. Key and size go in as they are, without
// escaping or checks, so a test can pass "12a" as a size or a key that is already percent-encoded.
std::string contents(const std::string& key, const std::string& size = "12") {
    return "<Contents><Key>" + key +
           "</Key><LastModified>2024-03-05T07:08:09.000Z</LastModified>"
           "<ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag><Size>" +
           size + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
}

// Wraps a body in a root element that is valid by default; pass other attributes to change the
// namespace. KeyCount says 2 whatever the body holds, and pages with one entry or none are still
// accepted, so the reader does not hold entries against it.
std::string page(const std::string& body,
                 const std::string& root_attributes = "xmlns=\"" + kNs + "\"") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult " + root_attributes +
           "><Name>vlb</Name><Prefix>attachments/</Prefix><KeyCount>2</KeyCount>"
           "<MaxKeys>1000</MaxKeys>" +
           body + "</ListBucketResult>";
}

TEST(S3ListPage, ReadsKeysInOrderAndTheToken) {
    // The token stands after the entries and keeps its slash, plus and equals signs.
    // Percent-encoding it is left to whoever builds the next request.
    auto read = s3::read_list_page(
        page("<IsTruncated>true</IsTruncated>" + contents("attachments/ab/cd/abcd") +
             contents("attachments/_gc_marks.json", "0") +
             "<NextContinuationToken>tok/en+==</NextContinuationToken>"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->keys,
              (std::vector<std::string>{"attachments/ab/cd/abcd", "attachments/_gc_marks.json"}));
    EXPECT_EQ(read->next_continuation_token, "tok/en+==");
}

TEST(S3ListPage, AcceptsTheFormsAStoreMayWrite) {
    struct Case {
        const char* name;
        std::string document;
        std::vector<std::string> keys;
        // Whether the token is set at all. IsTruncated has no say in it: "true" without a token
        // still means that the listing ends here.
        bool has_token;
    };
    // Decoding depends on the EncodingType element of the page: with it "a%20b" becomes "a b",
    // without it the text stays. A key whose bytes would not be UTF-8 is kept whole and undecoded,
    // as in "bad%FFutf8". Prefixed element names count as long as the prefix stands for S3's
    // namespace.
    const std::vector<Case> cases = {
        {"url encoding decodes keys",
         page("<EncodingType>url</EncodingType>" + contents("attachments/ab/cd/a%20b") +
              contents("attachments/%E7%AC%94") + contents("attachments/bad%FFutf8")),
         {"attachments/ab/cd/a b", "attachments/笔", "attachments/bad%FFutf8"},
         false},
        {"without url encoding keys stay as sent",
         page(contents("attachments/a%20b")),
         {"attachments/a%20b"},
         false},
        {"a byte-order mark is skipped", "\xEF\xBB\xBF" + page(contents("k")), {"k"}, false},
        {"a prefixed root in S3's namespace",
         "<s3:ListBucketResult xmlns:s3=\"" + kNs +
             "\"><s3:Contents><s3:Key>k</s3:Key><s3:ETag>e</s3:ETag><s3:LastModified>t"
             "</s3:LastModified><s3:Size>1</s3:Size></s3:Contents></s3:ListBucketResult>",
         {"k"},
         false},
        {"no Owner and no StorageClass",
         page("<Contents><Key>k</Key><ETag>e</ETag><LastModified>t</LastModified><Size>0</Size>"
              "</Contents>"),
         {"k"},
         false},
        {"a key of blanks only", page(contents("   ")), {"   "}, false},
        {"IsTruncated without a token ends the listing",
         page("<IsTruncated>true</IsTruncated>" + contents("k")),
         {"k"},
         false},
        {"an empty bucket", page("<KeyCount>0</KeyCount>"), {}, false},
        {"an empty token is a token",
         page("<NextContinuationToken></NextContinuationToken>"),
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = s3::read_list_page(c.document);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->keys, c.keys);
        // Compares presence and not text, because an empty token differs from none: the first is
        // set to "", the second is not set.
        EXPECT_EQ(read->next_continuation_token.has_value(), c.has_token);
    }
}

TEST(S3ListPage, RefusesDocumentsOfAnotherKind) {
    struct Case {
        std::string document;
        std::string error;  // the whole text, or its beginning when it ends with "*"
    };
    // The namespace is compared by its URI and not by its prefix, so x:ListBucketResult in
    // urn:other is refused even with S3's namespace as the default. An entry missing one of its
    // four required elements, or with a size that is no plain whole number, refuses the whole page
    // instead of being skipped. The size of 23 digits is well formed but larger than 64 bits can
    // hold.
    const std::vector<Case> cases = {
        {"<ListBucketResult><Contents/></ListBucketResult>",
         "unexpected root element ListBucketResult"},
        {"<ListBucketResult xmlns=\"http://doc.s3.amazonaws.com/2006-03-01/\"></ListBucketResult>",
         "unexpected root element ListBucketResult in namespace "
         "http://doc.s3.amazonaws.com/2006-03-01/"},
        {"<Error xmlns=\"" + kNs + "\"><Code>AccessDenied</Code></Error>",
         "unexpected root element Error in namespace " + kNs},
        {"<Error><Code>NoSuchBucket</Code></Error>", "unexpected root element Error"},
        {"<x:ListBucketResult xmlns:x=\"urn:other\" xmlns=\"" + kNs + "\"/>",
         "unexpected root element ListBucketResult in namespace urn:other"},
        {page("<Contents><Key>k</Key><LastModified>t</LastModified><Size>1</Size></Contents>"),
         "Contents entry without ETag"},
        {page("<Contents><ETag>e</ETag><LastModified>t</LastModified><Size>1</Size></Contents>"),
         "Contents entry without Key"},
        {page("<Contents><Key>k</Key><ETag>e</ETag><Size>1</Size></Contents>"),
         "Contents entry without LastModified"},
        {page("<Contents><Key>k</Key><ETag>e</ETag><LastModified>t</LastModified></Contents>"),
         "Contents entry without Size"},
        {page(contents("k", "12a")), "invalid Size \"12a\""},
        {page(contents("k", "-1")), "invalid Size \"-1\""},
        {page(contents("k", "")), "invalid Size \"\""},
        {page(contents("k", "99999999999999999999999")),
         "invalid Size \"99999999999999999999999\""},
        {page(contents("k", "1.5")), "invalid Size \"1.5\""},
        {"<ListBucketResult xmlns=\"" + kNs + "\"><Contents>", "XML error at offset *"},
        {"not xml at all", "no root element"},
        {"", "no root element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto read = s3::read_list_page(c.document);
        ASSERT_FALSE(read);
        // The star is a mark of this table and is cut off before comparing: "XML error at offset
        // *" checks for "XML error at offset ", so the test does not depend on the position the
        // parser reports.
        if (c.error.ends_with('*')) {
            EXPECT_TRUE(read.error().starts_with(c.error.substr(0, c.error.size() - 1)))
                << read.error();
        } else {
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(S3ListPage, BoundsSizeAndEntries) {
    std::string many;
    // The "<=" is meant: it makes one entry more than the limit, 20001 for a limit of 20000. At
    // about 195 bytes each they come to some 4 MB, well below the size limit, so it is the count
    // that refuses the page. Equal keys are counted one by one.
    for (std::size_t i = 0; i <= s3::kMaxListPageEntries; ++i) many += contents("k");
    auto read = s3::read_list_page(page(many));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "listing page with more than 20000 entries");

    // The blanks alone fill the limit and the elements around them push the page over it. The
    // document is otherwise well formed and has no entries, so only its size can be the reason for
    // the refusal.
    std::string huge = page(std::string(s3::kMaxListPageBytes, ' '));
    read = s3::read_list_page(huge);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "listing page larger than 16777216 bytes");
}

}  // namespace
