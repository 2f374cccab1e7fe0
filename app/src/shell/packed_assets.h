// The asset table as the build packs it: one constant blob of Brotli streams,
// an index of (path, offset, length) records sorted by path, and the script
// hashes of the content-security policy. The generated source of each table
// (tools/asset_pack) defines its accessor with a PackedAssetTable over its own
// constants; nothing is read from disk or decompressed before it is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"

namespace velmora::shell {

struct PackedAsset {
    std::string_view path;  // "/index.html"
    std::uint64_t offset;   // into the blob
    std::uint64_t length;
};

struct PackedHash {
    AssetHash::Kind kind;
    std::string_view source;
};

struct PackedPage {
    std::string_view path;
    std::span<const PackedHash> hashes;  // the page's own inline scripts and styles
};

class PackedAssetTable final : public AssetTable {
  public:
    // `records` sorted by path (byte order), as the packer writes them. A record
    // reaching past the blob's end keeps an empty data view, which never
    // decompresses.
    PackedAssetTable(std::string_view blob, std::span<const PackedAsset> records,
                     std::span<const PackedHash> all_pages, std::span<const PackedPage> pages);

    std::optional<std::string> lookup(std::string_view path) const override;
    std::vector<AssetRecord> entries() const override;
    std::vector<AssetHash> page_hashes(std::string_view page_path) const override;

  private:
    std::string_view blob_;
    std::span<const PackedAsset> records_;
    std::span<const PackedHash> all_pages_;
    std::span<const PackedPage> pages_;

    std::string_view data_of(const PackedAsset& record) const;
};

// Decodes exactly one complete Brotli stream; none when the data is corrupt,
// cut short, or followed by further bytes.
std::optional<std::string> brotli_decompress(std::string_view data);

}  // namespace velmora::shell
