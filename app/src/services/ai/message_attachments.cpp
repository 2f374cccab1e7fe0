/*
 * Turns the JSON of a message's attachments into typed records and gives up at the first value it
 * cannot read. Small field readers look up a key and hand its value to a decoder, one reader per
 * record shape chains them, and the public functions choose the kind and walk the list. TRY
 * returns an error straight to the caller, and fields are read in a fixed order, so an object with
 * several faults is reported by the first one in that order. No state is kept between calls.
 */
#include "services/ai/message_attachments.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "util/json_mismatch.h"
#include "util/record_reader.h"

namespace velmora::services::ai {

namespace {

namespace rec = util::records;
using Json = nlohmann::json;
template <class T>
using Decoded = std::expected<T, std::string>;

// Only an absent key is "missing"; a key that holds null goes to `decode` like any other value. T
// appears in no parameter, so callers must name it.
template <class T, class Decode>
Decoded<T> required(const Json& object, std::string_view key, Decode decode) {
    auto it = object.find(std::string(key));
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    return decode(*it);
}

// The fallback stands in for an absent key alone. A value that is present but unreadable is still
// an error.
template <class T, class Decode>
Decoded<T> optional(const Json& object, std::string_view key, Decode decode, T fallback) {
    auto it = object.find(std::string(key));
    if (it == object.end()) return fallback;
    return decode(*it);
}

Decoded<std::uint64_t> decode_u64(const Json& v) {
    return rec::decode_whole<std::uint64_t>(v, "u64");
}

Decoded<ExcelAttachment> read_excel(const Json& o) {
    ExcelAttachment a;
    a.file_path = TRY(required<std::string>(o, "filePath", rec::decode_string));
    a.display_name = TRY(required<std::string>(o, "displayName", rec::decode_string));
    a.markdown = TRY(required<std::string>(o, "markdown", rec::decode_string));
    a.total_rows = TRY(required<std::uint64_t>(o, "totalRows", decode_u64));
    a.truncated_sheets = TRY(optional<std::vector<std::string>>(
        o, "truncatedSheets", [](const Json& v) { return rec::decode_list(v, rec::decode_string); },
        {}));
    return a;
}

// Serves the text and the PDF record, which have the same four members; T must have them under
// these names.
template <class T>
Decoded<T> read_text_like(const Json& o) {
    T a;
    a.file_path = TRY(required<std::string>(o, "filePath", rec::decode_string));
    a.display_name = TRY(required<std::string>(o, "displayName", rec::decode_string));
    a.content = TRY(required<std::string>(o, "content", rec::decode_string));
    a.truncated = TRY(optional<bool>(o, "truncated", rec::decode_bool, false));
    return a;
}

}  // namespace

std::expected<MessageAttachment, std::string> deserialize_message_attachments(const Json& value) {
    if (!value.is_object())
        return util::invalid_type(value, "internally tagged enum MessageAttachment");
    // The kind is read before the other members, so an object without it reports `kind` as missing
    // whatever else it holds.
    auto kind = TRY(required<std::string>(value, "kind", rec::decode_string));
    if (kind == "excel") return MessageAttachment(TRY(read_excel(value)));
    if (kind == "text") return MessageAttachment(TRY(read_text_like<TextAttachment>(value)));
    if (kind == "pdf") return MessageAttachment(TRY(read_text_like<PdfAttachment>(value)));
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `excel`, `text`, `pdf`", kind));
}

std::expected<std::vector<MessageAttachment>, std::string> deserialize_attachment_list(
    const Json* value) {
    std::vector<MessageAttachment> list;
    if (value == nullptr || value->is_null()) return list;
    if (!value->is_array()) return util::invalid_type(*value, "a sequence");
    list.reserve(value->size());
    for (const Json& element : *value)
        list.push_back(TRY(deserialize_message_attachments(element)));
    return list;
}

}  // namespace velmora::services::ai
