// The attachment references of a note's Markdown: every file of the data
// directory's asset trees the text points at, as a path relative to the
// data directory. Four written forms count: an asset URL ("vl-asset://"
// followed by the path), a Markdown image, a Markdown link and a wiki embed.
// A pure text function: no file and no database is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::services::sync_v1::attachment_scan {

// The beginnings a reference must have, compared byte for byte.
inline constexpr std::string_view kAssetRelPrefixes[] = {
    "vl_assets/", "dev-vl_assets/", "pdfs/",        "dev-pdfs/",
    "sources/",   "dev-sources/",   "attachments/", "dev-attachments/"};

// Whether a decoded reference is a plain relative path inside an asset tree:
// no "..", no scheme, no absolute or drive-letter path, and one of the
// prefixes above.
bool is_asset_rel_path(std::string_view path);

// Each accepted reference once, percent-decoded (kept as written when the
// decoded bytes are not UTF-8), in order of discovery: all asset URLs first,
// then Markdown images, Markdown links and wiki embeds, each form left to
// right.
std::vector<std::string> extract_attachment_refs(std::string_view content);

}  // namespace velmora::services::sync_v1::attachment_scan
