// The UI asset table at run time: exact-path lookup in the packed index,
// Brotli decompression per request, and what the app scheme answers for a
// request path (fallbacks, content type, the page policy on HTML).
#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

#include "shell/packed_assets.h"
#include "vl_core/log.h"

namespace velmora::shell {
namespace {

// Turns a request path into a decompressed file with its content type and, for HTML, its policy.
// serve_asset tries a series of candidate paths through the table's lookup, which finds the record
// by binary search, cuts its bytes out of the blob and decompresses them. The path that matched,
// not the one requested, then decides the content type and the page hashes. The packed table only
// holds views, so nothing is cached and each lookup decompresses anew.
constexpr std::string_view kLogTarget = "velmora_lib::shell::assets";

// Takes the extension of the last component only: `/v1.2/readme` has none, since its dot lies
// before the last slash, and `/A.HTML` gives `html`.
std::string lower_extension(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    std::string ext(path.substr(dot + 1));
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 127 would be where char is signed.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

// Decompresses one complete stream, or gives none; partial output is never returned.
std::optional<std::string> brotli_decompress(std::string_view data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::size_t available_in = data.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    // Starting with this value makes the loop run at least once.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        // The first two rounds add 64 KiB each, later ones as much as is already there, so a full
        // buffer grows from 128 to 256 KiB and the number of rounds stays small.
        std::size_t chunk = std::max<std::size_t>(out.size(), 64 * 1024);
        std::size_t used = out.size();
        out.resize(used + chunk);
        std::size_t available_out = chunk;
        // Taken anew each round, because the resize may have moved the buffer.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        // Drops the part the decoder left unused, so `out.size()` is the true output length when
        // the next round begins.
        out.resize(used + chunk - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // NEEDS_MORE_INPUT means the stream was cut short; input left over after the
    // end of the stream means the record is not one single stream.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

// Copies none of the data: the blob, the records and the page tables must outlive this object.
// `records` must be sorted by path, or the binary search in lookup misses entries.
PackedAssetTable::PackedAssetTable(std::string_view blob, std::span<const PackedAsset> records,
                                   std::span<const PackedHash> all_pages,
                                   std::span<const PackedPage> pages)
    : blob_(blob), records_(records), all_pages_(all_pages), pages_(pages) {}

std::string_view PackedAssetTable::data_of(const PackedAsset& record) const {
    // Written as a subtraction so that a huge offset plus length cannot wrap round. With a blob of
    // 100 bytes, offset 90 and length 20, 20 exceeds the 10 left and the result is empty.
    if (record.offset > blob_.size() || record.length > blob_.size() - record.offset) return {};
    return blob_.substr(record.offset, record.length);
}

// None means either that no record has exactly this path or that its data did not decompress; an
// out-of-bounds record ends up here too, as empty input is no complete stream.
std::optional<std::string> PackedAssetTable::lookup(std::string_view path) const {
    auto it = std::lower_bound(records_.begin(), records_.end(), path,
                               [](const PackedAsset& r, std::string_view p) { return r.path < p; });
    if (it == records_.end() || it->path != path) return std::nullopt;
    return brotli_decompress(data_of(*it));
}

std::vector<AssetRecord> PackedAssetTable::entries() const {
    std::vector<AssetRecord> out;
    out.reserve(records_.size());
    // The data is handed out still compressed, unlike the result of lookup.
    for (const PackedAsset& r : records_) out.push_back({r.path, data_of(r)});
    return out;
}

// The hashes shared by all pages come first, then those of the page itself. A path without a page
// record still gets the shared ones.
std::vector<AssetHash> PackedAssetTable::page_hashes(std::string_view page_path) const {
    std::vector<AssetHash> out;
    for (const PackedHash& h : all_pages_) out.push_back({h.kind, std::string(h.source)});
    for (const PackedPage& page : pages_) {
        if (page.path != page_path) continue;
        for (const PackedHash& h : page.hashes) out.push_back({h.kind, std::string(h.source)});
        break;
    }
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},       {"js", "text/javascript"},    {"mjs", "text/javascript"},
        {"css", "text/css"},         {"json", "application/json"}, {"woff2", "font/woff2"},
        {"woff", "font/woff"},       {"ttf", "font/ttf"},          {"otf", "font/otf"},
        {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},        {"webp", "image/webp"},       {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},     {"wasm", "application/wasm"}, {"txt", "text/plain"},
        {"map", "application/json"},
    };
    std::string ext = lower_extension(path);
    // The match is on the whole extension, already in lower case; an empty or unknown one falls
    // through to the generic binary type.
    for (const auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

// For `/settings` the candidates are `/settings`, `/settings.html`, `/settings/index.html` and
// finally `/index.html`; the first that decompresses is served.
std::optional<AssetResponse> serve_asset(const AppContext& ctx, std::string_view request_path,
                                         std::optional<std::string_view> script_nonce) {
    if (!ctx.assets) return std::nullopt;
    const AssetTable& table = *ctx.assets;

    std::string_view rest = request_path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // Table paths start with exactly one slash, so `//app.js` becomes `/app.js`, and an empty path
    // or a bare slash means the index page.
    std::string path = rest.empty() ? "/index.html" : "/" + std::string(rest);

    std::string found_path = path;
    std::optional<std::string> body = table.lookup(found_path);
    if (!body) {
        vl_core::log::debug(kLogTarget, "Asset `{}` not found; fallback to {}.html", path, path);
        found_path = path + ".html";
        body = table.lookup(found_path);
    }
    if (!body) {
        vl_core::log::debug(kLogTarget, "Asset `{}` not found; fallback to {}/index.html", path,
                            path);
        found_path = path + "/index.html";
        body = table.lookup(found_path);
    }
    if (!body) {
        vl_core::log::debug(kLogTarget, "Asset `{}` not found; fallback to index.html", path);
        // This also catches missing files: a request for an absent `/gone.js` gets the index page,
        // typed as HTML.
        found_path = "/index.html";
        body = table.lookup(found_path);
    }
    if (!body) return std::nullopt;

    AssetResponse response;
    // Must use `found_path`: `/settings` has no extension, but the `/settings.html` served for it
    // does.
    response.content_type = std::string(content_type_for(found_path));
    // The policy goes on whatever is served as HTML, so no spelling of the
    // extension yields a page without it.
    if (response.content_type == "text/html")
        response.csp = page_policy(ctx.csp, table.page_hashes(found_path), script_nonce);
    // Moved only here, after the content type and the page hashes have been looked up with it.
    response.path = std::move(found_path);
    response.body = std::move(*body);
    return response;
}

}  // namespace velmora::shell
