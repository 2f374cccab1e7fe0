// The reader of one page of an S3 ListObjectsV2 answer. The page is outside
// input: the document is bounded in size and in entries, its root must be
// ListBucketResult in S3's own document namespace, and every Contents entry
// must carry the elements S3 always writes.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::services::s3 {

inline constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Bounds of one page; S3 itself sends at most 1,000 keys per page.
inline constexpr std::size_t kMaxListPageBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxListPageEntries = 20'000;

struct ListPage {
    // The Key of every Contents entry in document order; percent-decoded
    // when the page says EncodingType "url" (a key whose decoded bytes are
    // not UTF-8 stays encoded).
    std::vector<std::string> keys;
    // The token for the next page, as the store sent it; none on the last page.
    std::optional<std::string> next_continuation_token;
};

// The page, or the reason it cannot be read ("unexpected root element …"
// for a document of another kind or namespace).
std::expected<ListPage, std::string> read_list_page(std::string_view document);

}  // namespace velmora::services::s3
