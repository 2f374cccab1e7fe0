// The responder that announces the LAN sync server: two unsolicited
// announcements a second apart, answers to queries for the service type, the
// instance and the host name, and the goodbye (TTL 0) when it is dropped.
// Name-conflict probing is left out: the host and instance names carry the
// certificate's fingerprint, so two desktops do not share them.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "services/lan_discovery.h"
#include "services/lan_discovery/mdns_socket.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::lan_discovery {

namespace {

constexpr std::uint32_t kHostTtl = 120;    // SRV and A (RFC 6762 section 10)
constexpr std::uint32_t kOtherTtl = 4500;  // PTR and TXT
constexpr std::uint32_t kLegacyTtl = 10;   // answers to one-shot queriers
constexpr const char* kServicesEnum = "_services._dns-sd._udp.local.";
constexpr auto kAnnounceGap = std::chrono::seconds(1);

struct ServiceRecords {
    std::string instance;  // full name
    std::string host;
    std::uint16_t port = 0;
    dns::TxtData txt;
    std::vector<std::uint32_t> addresses;
};

std::vector<dns::Record> host_records(const ServiceRecords& s, std::uint32_t ttl) {
    std::vector<dns::Record> out;
    for (auto a : s.addresses) out.push_back(dns::a_record(s.host, a, ttl, true));
    return out;
}

dns::Message full_announcement(const ServiceRecords& s, bool goodbye) {
    dns::Message m;
    m.flags = dns::kFlagResponse;
    std::uint32_t host_ttl = goodbye ? 0 : kHostTtl, other_ttl = goodbye ? 0 : kOtherTtl;
    m.answers.push_back(dns::ptr_record(kServiceType, s.instance, other_ttl));
    m.answers.push_back(dns::srv_record(s.instance, {0, 0, s.port, s.host}, host_ttl, !goodbye));
    m.answers.push_back(dns::txt_record(s.instance, s.txt, other_ttl, !goodbye));
    for (auto& r : host_records(s, host_ttl)) m.answers.push_back(std::move(r));
    if (!goodbye) m.answers.push_back(dns::ptr_record(kServicesEnum, kServiceType, other_ttl));
    return m;
}

// The answer to a query, empty when none of its questions is ours.
dns::Message answer_for(const ServiceRecords& s, const dns::Message& query) {
    dns::Message m;
    m.flags = dns::kFlagResponse;
    bool srv = false, txt = false, addrs = false, ptr = false;
    for (const auto& q : query.questions) {
        bool any = q.type == dns::kTypeAny;
        if (dns::same_name(q.name, kServiceType) && (any || q.type == dns::kTypePtr)) ptr = true;
        if (dns::same_name(q.name, kServicesEnum) && (any || q.type == dns::kTypePtr))
            m.answers.push_back(dns::ptr_record(kServicesEnum, kServiceType, kOtherTtl));
        if (dns::same_name(q.name, s.instance)) {
            srv = srv || any || q.type == dns::kTypeSrv;
            txt = txt || any || q.type == dns::kTypeTxt;
        }
        if (dns::same_name(q.name, s.host) && (any || q.type == dns::kTypeA)) addrs = true;
    }
    if (ptr) m.answers.push_back(dns::ptr_record(kServiceType, s.instance, kOtherTtl));
    if (srv)
        m.answers.push_back(dns::srv_record(s.instance, {0, 0, s.port, s.host}, kHostTtl, true));
    if (txt) m.answers.push_back(dns::txt_record(s.instance, s.txt, kOtherTtl, true));
    if (addrs)
        for (auto& r : host_records(s, kHostTtl)) m.answers.push_back(std::move(r));
    // What a resolver asks next comes along with a PTR or SRV answer.
    if (ptr && !srv) {
        m.additionals.push_back(
            dns::srv_record(s.instance, {0, 0, s.port, s.host}, kHostTtl, true));
        m.additionals.push_back(dns::txt_record(s.instance, s.txt, kOtherTtl, true));
    }
    if ((ptr || srv) && !addrs)
        for (auto& r : host_records(s, kHostTtl)) m.additionals.push_back(std::move(r));
    return m;
}

class Responder final : public MdnsAnnouncement {
  public:
    Responder(MdnsSocket socket, ServiceRecords records)
        : socket_(std::move(socket)), records_(std::move(records)) {}
    ~Responder() override {
        if (thread_.joinable()) {
            stop_ = true;
            socket_.wake();
            thread_.join();
            socket_.send_multicast(full_announcement(records_, true));
        }
    }
    // The first announcement goes out on the caller's thread so that a
    // responder that cannot send is reported, not started.
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    const std::string& full_name() const override { return records_.instance; }

    bool first_announcement() { return socket_.send_multicast(full_announcement(records_, false)); }

  private:
    void run() {
        auto next_announce = std::chrono::steady_clock::now() + kAnnounceGap;
        int announcements_left = 1;  // the first went out before the thread started
        while (!stop_) {
            auto now = std::chrono::steady_clock::now();
            if (announcements_left > 0 && now >= next_announce) {
                socket_.send_multicast(full_announcement(records_, false));
                --announcements_left;
                next_announce = now + kAnnounceGap;
            }
            auto wait =
                announcements_left > 0
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(next_announce - now)
                    : std::chrono::milliseconds(1000);
            auto datagram = socket_.receive(std::max(wait, std::chrono::milliseconds(1)));
            if (!datagram || stop_) continue;
            auto query = dns::decode(datagram->bytes);
            if (!query || query->is_response() || query->questions.empty()) continue;
            auto reply = answer_for(records_, *query);
            if (reply.answers.empty()) continue;
            bool unicast_asked = std::any_of(
                query->questions.begin(), query->questions.end(),
                [](const dns::Question& q) { return (q.klass & dns::kClassTopBit) != 0; });
            if (datagram->from_port != kMdnsPort) {
                // A one-shot querier (RFC 6762 section 6.7): reply to it alone,
                // with its id and questions and short lifetimes.
                reply.id = query->id;
                reply.questions = query->questions;
                for (auto* list : {&reply.answers, &reply.additionals})
                    for (auto& r : *list) {
                        r.ttl = std::min(r.ttl, kLegacyTtl);
                        r.klass &= ~dns::kClassTopBit;
                    }
                socket_.send_to(reply, datagram->from_ipv4, datagram->from_port);
            } else if (unicast_asked) {
                socket_.send_to(reply, datagram->from_ipv4, datagram->from_port);
            } else {
                socket_.send_multicast(reply);
            }
        }
    }

    MdnsSocket socket_;
    ServiceRecords records_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::string short_id(std::string_view fingerprint) {
    std::string digits;
    for (char c : fingerprint)
        if (c != ':') digits.push_back(c);
    return digits.substr(0, 8);
}

std::string instance_label(std::string_view device_name) {
    std::string label;
    for (char32_t c : vl_core::utf8::decode(device_name)) {
        if (c == U'.' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        std::string piece;
        vl_core::utf8::append(piece, c);
        if (label.size() + piece.size() > kMaxLabelBytes) break;
        label += piece;
    }
    if (vl_core::trim_white_space(label).empty()) return kFallbackLabel;
    return label;
}

std::expected<std::unique_ptr<MdnsAnnouncement>, std::string> announce(
    std::string_view fingerprint, std::uint16_t port, std::string_view device_name) {
    auto socket = MdnsSocket::open();
    if (!socket) return std::unexpected(fmt::format("mDNS 启动失败: {}", socket.error()));

    std::string id = short_id(fingerprint);
    ServiceRecords records;
    records.host = fmt::format("vl-{}.local.", id);
    records.instance = fmt::format("{} ({}).{}", instance_label(device_name), id, kServiceType);
    records.port = port;
    std::string fp;
    for (char c : fingerprint)
        if (c != ':') fp.push_back(c);
    records.txt = {"fp=" + fp, "v=1"};
    records.addresses = machine_ipv4_addresses();

    // The whole record set must fit the wire form before anything is sent.
    if (!dns::encode(full_announcement(records, false)))
        return std::unexpected(fmt::format("mDNS 服务信息无效: {}", records.instance));

    auto responder = std::make_unique<Responder>(std::move(*socket), std::move(records));
    if (!responder->first_announcement())
        return std::unexpected(fmt::format("mDNS 广播失败: {}", "没有可发送的网络接口"));
    responder->start();
    vl_core::log::info(kLogTarget, "[lan-sync] mDNS 广播 {}", responder->full_name());
    return responder;
}

}  // namespace velmora::services::lan_discovery
