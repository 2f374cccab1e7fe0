// find_desktop: asks for "_vl-lan._tcp.local." and keeps what the answers
// say about each instance (SRV, TXT, the host's A and AAAA records) until an
// instance carrying the paired fingerprint has an IPv4 address.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>

#include "services/lan_discovery.h"
#include "services/lan_discovery/mdns_socket.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::lan_discovery {

namespace {

// Bounds on what a busy network can make one browse keep.
constexpr std::size_t kMaxInstances = 256;
constexpr std::size_t kMaxAddressesPerHost = 32;

// SRV and TXT can come in different records or datagrams, so each is filled on its own and the
// instance counts as usable once both are present. `asked` limits the direct follow-up for missing
// records to one per entry.
struct Instance {
    std::optional<dns::SrvData> srv;
    std::optional<dns::TxtData> txt;
    bool asked = false;
};

// Lives for one browse. Host addresses are kept apart from instances because an A record may
// arrive before the SRV that names its host.
struct Cache {
    std::map<std::string, Instance> instances;             // by lower-case full name
    std::map<std::string, std::vector<std::uint32_t>> v4;  // by lower-case host
    std::map<std::string, std::vector<std::string>> v6;

    // Merges one record, with TTL 0 treated as a goodbye that removes what was stored. std::get
    // relies on dns::decode having chosen the data alternative by record type.
    void take(const dns::Record& r) {
        std::string key = vl_core::ascii_lower(r.name);
        bool gone = r.ttl == 0;
        // Gives null for a goodbye about an unknown instance and for a new name once the cap is
        // reached; known instances can still be updated then.
        auto instance = [&](const std::string& k) -> Instance* {
            auto it = instances.find(k);
            if (it != instances.end()) return &it->second;
            if (gone || instances.size() >= kMaxInstances) return nullptr;
            return &instances[k];
        };
        switch (r.type) {
            case dns::kTypePtr:
                // Other PTR records, such as the service enumeration answer, would otherwise store
                // their target as an instance.
                if (dns::same_name(r.name, kServiceType)) {
                    std::string target = vl_core::ascii_lower(std::get<std::string>(r.data));
                    if (gone)
                        instances.erase(target);
                    else
                        instance(target);
                }
                break;
            case dns::kTypeSrv:
                if (auto* i = instance(key))
                    i->srv = gone ? std::nullopt : std::optional(std::get<dns::SrvData>(r.data));
                break;
            case dns::kTypeTxt:
                if (auto* i = instance(key))
                    i->txt = gone ? std::nullopt : std::optional(std::get<dns::TxtData>(r.data));
                break;
            case dns::kTypeA: {
                const auto& raw = std::get<std::vector<std::uint8_t>>(r.data);
                // The decoder keeps A data as raw bytes of whatever length came, so the size is
                // checked before indexing. Bytes 192, 168, 1, 20 become 0xC0A80114, the host-order
                // value that address_v4 takes.
                if (raw.size() != 4) break;
                std::uint32_t a = (std::uint32_t(raw[0]) << 24) | (std::uint32_t(raw[1]) << 16) |
                                  (std::uint32_t(raw[2]) << 8) | raw[3];
                auto& list = v4[key];
                auto it = std::find(list.begin(), list.end(), a);
                if (gone && it != list.end()) list.erase(it);
                if (!gone && it == list.end() && list.size() < kMaxAddressesPerHost)
                    list.push_back(a);
                break;
            }
            case dns::kTypeAaaa: {
                const auto& raw = std::get<std::vector<std::uint8_t>>(r.data);
                if (raw.size() != 16) break;
                // IPv6 addresses are kept as text because they are only logged and used to tell a
                // host without IPv4 from a silent one.
                char text[INET6_ADDRSTRLEN];
                if (!::inet_ntop(AF_INET6, raw.data(), text, sizeof text)) break;
                auto& list = v6[key];
                auto it = std::find(list.begin(), list.end(), std::string(text));
                if (gone && it != list.end()) list.erase(it);
                if (!gone && it == list.end() && list.size() < kMaxAddressesPerHost)
                    list.emplace_back(text);
                break;
            }
            default:
                break;
        }
    }
};

// The value of TXT key `fp` (key case ignored); none without the key, empty
// for a key without a value or a value that is not UTF-8.
std::optional<std::string> txt_fp(const dns::TxtData& txt) {
    for (const auto& entry : txt) {
        std::string_view s = entry;
        std::size_t eq = s.find('=');
        // Without "=" `eq` is npos and substr takes the whole entry, so a bare "fp" matches too.
        // The first matching entry decides; later ones are not looked at.
        if (!vl_core::ascii_equals_ignore_case(s.substr(0, eq), "fp")) continue;
        if (eq == std::string_view::npos) return std::string();
        std::string_view value = s.substr(eq + 1);
        if (!vl_core::utf8::is_valid(value)) return std::string();
        return std::string(value);
    }
    return std::nullopt;
}

dns::Message query(std::vector<dns::Question> questions) {
    dns::Message m;
    m.questions = std::move(questions);
    return m;
}

}  // namespace

// Each received response is merged into the cache, then every instance is checked again, since one
// new record can complete an earlier one. Only a failed open or a failed first send is an error.
Result<std::vector<boost::asio::ip::tcp::endpoint>> find_desktop(
    std::string_view fingerprint, std::chrono::milliseconds timeout) {
    auto socket = MdnsSocket::open();
    if (!socket)
        return std::unexpected(AppError::custom(fmt::format("mDNS 启动失败: {}", socket.error())));
    // The announcement carries the fingerprint without colons, so they are dropped here before
    // comparing.
    std::string key;
    for (char c : fingerprint)
        if (c != ':') key.push_back(c);

    const auto browse = query({{kServiceType, dns::kTypePtr, dns::kClassIn}});
    if (!socket->send_multicast(browse))
        return std::unexpected(
            AppError::custom(fmt::format("mDNS 查找失败: {}", "没有可发送的网络接口")));

    auto start = std::chrono::steady_clock::now();
    auto deadline = start + timeout;
    // Queries again after 1 s, 2 s, 4 s ... (RFC 6762 section 5.2).
    auto next_query = start + std::chrono::seconds(1);
    // The gap doubles before it is added: queries go out at about 0, 1, 3 and 7 s after the start.
    auto gap = std::chrono::seconds(1);
    Cache cache;
    std::set<std::string> logged_v6_only;
    std::set<std::string> asked_hosts;

    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (now >= next_query) {
            socket->send_multicast(browse);
            gap *= 2;
            next_query = now + gap;
        }
        // `until` is later than `now` here, as both limits were just checked or moved. Rounding up
        // turns a remainder of 0.4 ms into 1 ms instead of a zero wait that would spin.
        auto until = std::min(deadline, next_query);
        auto datagram = socket->receive(std::chrono::ceil<std::chrono::milliseconds>(until - now));
        if (!datagram) continue;
        auto message = dns::decode(datagram->bytes);
        // Questions travel over the same multicast port as answers and are skipped.
        if (!message || !message->is_response()) continue;
        // Our responder puts SRV, TXT and A beside its PTR answer as additionals, so taking both
        // lists first lets a single datagram finish the search.
        for (const auto* list : {&message->answers, &message->additionals})
            for (const auto& r : *list) cache.take(r);

        std::vector<dns::Question> follow_up;
        for (auto& [name, instance] : cache.instances) {
            if (!instance.txt || !instance.srv) {
                if (!instance.asked) {
                    follow_up.push_back({name, dns::kTypeSrv, dns::kClassIn});
                    follow_up.push_back({name, dns::kTypeTxt, dns::kClassIn});
                    instance.asked = true;
                }
                continue;
            }
            auto fp = txt_fp(*instance.txt);
            if (!fp || !vl_core::ascii_equals_ignore_case(*fp, key)) continue;
            std::string host = vl_core::ascii_lower(instance.srv->target);
            // operator[] leaves an empty list for a host not heard of yet, which reads the same as
            // no address.
            const auto& v4 = cache.v4[host];
            // The first complete match ends the browse, with one endpoint for each IPv4 address
            // known for its host so far.
            if (!v4.empty()) {
                std::vector<boost::asio::ip::tcp::endpoint> out;
                for (auto a : v4)
                    out.emplace_back(boost::asio::ip::address_v4(a), instance.srv->port);
                return out;
            }
            const auto& v6 = cache.v6[host];
            if (v6.empty()) {
                // Each host is asked once per browse; a repeated insert reports false.
                if (!asked_hosts.insert(host).second) continue;
                follow_up.push_back({host, dns::kTypeA, dns::kClassIn});
                follow_up.push_back({host, dns::kTypeAaaa, dns::kClassIn});
            } else if (logged_v6_only.insert(fmt::format("{}", v6)).second) {
                vl_core::log::debug(kLogTarget,
                                    "[lan-sync] mDNS 找到电脑但还没有 IPv4 地址，继续等: {}",
                                    fmt::format("{{{}}}", fmt::join(v6, ", ")));
            }
        }
        if (!follow_up.empty()) socket->send_multicast(query(std::move(follow_up)));
    }
    // Running out of time is a successful result with no endpoints, not an error.
    return std::vector<boost::asio::ip::tcp::endpoint>{};
}

}  // namespace velmora::services::lan_discovery
