/*
 * Builds the mDNS service record from the certificate fingerprint, the port and the device name.
 * The same short id goes into the instance name and the host name, which tells two devices with
 * equal names apart.
 */
#include "services/lan_server/announce.h"

#include <algorithm>

#include "services/lan_server/server.h"
#include "services/lan_sync_identity.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::lan_server {

namespace {

bool dropped(char32_t c) {
    return c == U'.' || c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string instance_label(std::string_view device_name) {
    std::string label;
    bool only_blank = true;
    for (char32_t c : vl_core::utf8::decode(device_name)) {
        if (dropped(c)) continue;
        std::string piece;
        vl_core::utf8::append(piece, c);
        // Measured in UTF-8 bytes before appending, so a character is never split: at 39 bytes a
        // three-byte character would make 42 and ends the loop, leaving 39. Shorter characters
        // after it are not tried.
        if (label.size() + piece.size() > kInstanceLabelMaxBytes) break;
        label += piece;
        // controls are dropped above, so only spaces count as blank here
        if (!vl_core::is_white_space(c)) only_blank = false;
    }
    return only_blank ? std::string(kFallbackLabel) : label;
}

std::string short_id(std::string_view fingerprint) {
    std::string id = lan_sync::fingerprint_digits(fingerprint);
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
    record.txt = {{"fp", lan_sync::fingerprint_digits(fingerprint)}, {"v", "1"}};
    return record;
}

}  // namespace velmora::services::lan_server
