#include "services/lan_server/announce.h"

#include <algorithm>

#include "services/lan_server/server.h"
#include "vl_core/utf8.h"

namespace velmora::services::lan_server {

namespace {

bool dropped(char32_t c) {
    return c == U'.' || c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool white_space(char32_t c) {
    switch (c) {
        case U' ':
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string without_colons(std::string_view fingerprint) {
    std::string out(fingerprint);
    std::erase(out, ':');
    return out;
}

}  // namespace

std::string instance_label(std::string_view device_name) {
    std::string label;
    bool only_blank = true;
    for (char32_t c : vl_core::utf8::decode(device_name)) {
        if (dropped(c)) continue;
        std::string piece;
        vl_core::utf8::append(piece, c);
        if (label.size() + piece.size() > kInstanceLabelMaxBytes) break;
        label += piece;
        if (!white_space(c)) only_blank = false;
    }
    return only_blank ? std::string(kFallbackLabel) : label;
}

std::string short_id(std::string_view fingerprint) {
    std::string id = without_colons(fingerprint);
    if (id.size() > 8) id.resize(8);
    return id;
}

ServiceRecord service_record(std::string_view fingerprint, std::uint16_t port,
                             std::string_view device_name) {
    std::string id = short_id(fingerprint);
    ServiceRecord record;
    record.service_type = kServiceType;
    record.instance_name = instance_label(device_name) + " (" + id + ")";
    record.host_name = "vl-" + id + ".local.";
    record.port = port;
    record.txt = {{"fp", without_colons(fingerprint)}, {"v", "1"}};
    return record;
}

}  // namespace velmora::services::lan_server
