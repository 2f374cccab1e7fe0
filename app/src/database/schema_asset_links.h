// The link rewrites of the migration steps that make asset links in note
// content portable. Pure text functions; the steps around them read and
// write the rows. The link patterns are plain character classes, scanned by
// hand (leftmost match, longest run, matches do not overlap).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::database::schema::detail {

struct AssetUrlRewrite {
    std::string text;
    std::size_t replaced = 0;
    // Decoded paths of the URLs that had no asset-tree marker (kept as they were).
    std::vector<std::string> unresolved;
};

// Every "http://asset.localhost/" or "asset://localhost/" URL (the longest
// run after the prefix of characters other than quotes, white space, "<",
// ">" and backtick) whose percent-decoded path has an asset-tree marker
// becomes "vl-asset://" and the relative path. URLs that cannot be decoded
// stay without being counted.
AssetUrlRewrite rewrite_asset_protocol_urls(std::string_view content);

struct LinkNormalisation {
    std::string text;
    std::size_t rewritten = 0;
};

// Three passes over the content, each on the result of the one before:
// src="..." / href="...", the same with single quotes, and Markdown link
// targets "](target)" with an optional "title". Every target naming a file
// of the asset tree becomes "vl-asset://" and its path relative to the data
// directory; portable links that are already relative, web links and
// fragments stay. Blanks and tabs in a new link are percent-encoded, as in
// every portable link.
LinkNormalisation normalise_asset_links(std::string_view content);

}  // namespace velmora::database::schema::detail
