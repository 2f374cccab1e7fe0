// ListObjectsV2 pages over pugixml. pugixml does not process namespaces, so
// the few elements read here resolve their prefix against the xmlns
// declarations of themselves and their ancestors by hand.
#include "services/s3/list_objects.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <pugixml.hpp>

#include "services/asset_path.h"

namespace velmora::services::s3 {

namespace {

std::string_view local_name(std::string_view qualified) {
    auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The namespace of an element: the nearest declaration of its prefix (the
// default namespace when it has none); empty when nothing declares it.
std::string_view namespace_of(pugi::xml_node element) {
    std::string_view name = element.name();
    auto colon = name.find(':');
    std::string attribute =
        colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
    // The walk starts at the element itself, since its own declaration counts, and ends at the
    // document node, which is not of type node_element. The value returned points into the parsed
    // document and is valid only as long as that lives.
    for (pugi::xml_node n = element; n.type() == pugi::node_element; n = n.parent()) {
        if (pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
    }
    return {};
}

bool is_s3_element(pugi::xml_node node, std::string_view name) {
    return node.type() == pugi::node_element && local_name(node.name()) == name &&
           namespace_of(node) == kS3Namespace;
}

// Looks at direct children and takes the first match. Without one the result is a null node, which
// tests false and whose text reads as empty.
pugi::xml_node s3_child(pugi::xml_node parent, std::string_view name) {
    for (pugi::xml_node child : parent.children()) {
        if (is_s3_element(child, name)) return child;
    }
    return {};
}

}  // namespace

std::expected<ListPage, std::string> read_list_page(std::string_view document) {
    if (document.size() > kMaxListPageBytes) {
        return std::unexpected(fmt::format("listing page larger than {} bytes", kMaxListPageBytes));
    }
    if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);

    pugi::xml_document xml;
    // Keys of blanks alone are whitespace-only text nodes; keep them.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
    pugi::xml_parse_result parsed =
        xml.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8);
    // This status also makes the result false, so it is tested first; otherwise it would be
    // reported as an XML error with an offset.
    if (parsed.status == pugi::status_no_document_element)
        return std::unexpected("no root element");
    if (!parsed) {
        return std::unexpected(
            fmt::format("XML error at offset {}: {}", parsed.offset, parsed.description()));
    }
    pugi::xml_node root = xml.document_element();
    std::string_view root_ns = namespace_of(root);
    std::string_view root_name = local_name(root.name());
    if (root_name != "ListBucketResult" || root_ns != kS3Namespace) {
        if (root_ns.empty())
            return std::unexpected(fmt::format("unexpected root element {}", root_name));
        return std::unexpected(
            fmt::format("unexpected root element {} in namespace {}", root_name, root_ns));
    }

    // Settled before the loop, because it decides how the keys are read, wherever the element
    // stands in the page.
    bool url_encoded = false;
    if (pugi::xml_node encoding = s3_child(root, "EncodingType")) {
        url_encoded = std::string_view(encoding.text().get()) == "url";
    }

    ListPage page;
    for (pugi::xml_node entry : root.children()) {
        if (!is_s3_element(entry, "Contents")) continue;
        // Tested before adding: entry 20000 is still taken, and one more fails the whole page
        // instead of cutting it short.
        if (page.keys.size() == kMaxListPageEntries) {
            return std::unexpected(
                fmt::format("listing page with more than {} entries", kMaxListPageEntries));
        }
        for (std::string_view required : {"ETag", "Key", "LastModified", "Size"}) {
            if (!s3_child(entry, required)) {
                return std::unexpected(fmt::format("Contents entry without {}", required));
            }
        }
        std::string_view size = s3_child(entry, "Size").text().get();
        std::uint64_t value = 0;
        // The number must take up the whole text. 12a stops before the a, -1 has no unsigned
        // reading, and a value beyond 64 bits is out of range; each of these fails the page.
        auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), value);
        if (size.empty() || error != std::errc() || end != size.data() + size.size()) {
            return std::unexpected(fmt::format("invalid Size \"{}\"", size));
        }
        std::string_view key = s3_child(entry, "Key").text().get();
        // The key a%20b becomes "a b" on a url-encoded page and stays as written on others. The
        // string is a copy, since the parsed document goes away on return.
        page.keys.push_back(url_encoded ? asset_path::percent_decode_or_keep(key)
                                        : std::string(key));
    }
    // The presence of the element decides, so an empty one gives an empty token rather than none.
    // The token is not percent-decoded, even when the keys are.
    if (pugi::xml_node token = s3_child(root, "NextContinuationToken")) {
        page.next_continuation_token = token.text().get();
    }
    return page;
}

}  // namespace velmora::services::s3
