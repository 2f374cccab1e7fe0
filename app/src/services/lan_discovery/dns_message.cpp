/*
 * Converts DNS messages to wire bytes and back. Encoding appends everything to one Writer, which
 * remembers where name suffixes began so that later names can point at them; decoding walks one
 * Reader over the whole datagram, because those pointers count from its first byte. When writing,
 * the alternative held in Record::data selects the rdata layout, while reading selects it by the
 * type field, so the record makers set the two together. One bad name or record makes the whole
 * message fail, and no partial result is returned.
 */
#include "services/lan_discovery/dns_message.h"

#include <map>

#include "vl_core/text.h"

namespace velmora::services::lan_discovery::dns {

namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;
// More pointers than a 255-byte name could need means a loop.
constexpr int kMaxPointers = 128;
// Bounds the sum of the four header counts, which a short datagram could otherwise claim to be up
// to 65535 each.
constexpr std::size_t kMaxEntries = 256;

// Buffer positions serve as compression offsets, so one Writer must hold exactly one message,
// starting with its header.
class Writer {
  public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    // Network order, high byte first: 0x1234 is written as 12 34.
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(std::string_view b) { out_.insert(out_.end(), b.begin(), b.end()); }

    // A name as labels, pointing at an earlier copy of any suffix.
    bool name(std::string_view dotted) {
        if (dotted.ends_with('.')) dotted.remove_suffix(1);
        // The limit counts the trailing dot, as Reader::name_at does.
        if (dotted.size() + 1 > kMaxName) return false;
        while (!dotted.empty()) {
            // Suffixes are matched in lower case, but labels are written with the case given. With
            // "a.local" at offset 12, "a.local" is stored as 12 and "local" as 14; a later
            // "b.local" writes the label "b" and then the pointer 0xC00E.
            std::string key = vl_core::ascii_lower(dotted);
            if (auto it = offsets_.find(key); it != offsets_.end()) {
                u16(static_cast<std::uint16_t>(0xC000 | it->second));
                return true;
            }
            // A pointer has 14 bits for its offset. Remembering a larger one would spill into the
            // two marker bits when it is combined with 0xC000.
            if (out_.size() < 0x3FFF) offsets_.emplace(std::move(key), out_.size());
            std::size_t dot = dotted.find('.');
            std::string_view label = dotted.substr(0, dot);
            // An empty label, as in "a..b", would write a zero byte and end the name early; a
            // length above 63 would run into the bits that mark a pointer.
            if (label.empty() || label.size() > kMaxLabel) return false;
            u8(static_cast<std::uint8_t>(label.size()));
            bytes(label);
            dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
        }
        // The root label ends a name written in full. A name that ends in a pointer returns
        // earlier, because the copy it points to has its own ending.
        u8(0);
        return true;
    }

    std::size_t size() const { return out_.size(); }
    // Both bytes at `at` must already have been written; there is no bounds check.
    void patch_u16(std::size_t at, std::uint16_t v) {
        out_[at] = static_cast<std::uint8_t>(v >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(v);
    }
    // Moves the buffer out, so the Writer must not be used afterwards.
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    std::vector<std::uint8_t> out_;
    std::map<std::string, std::size_t> offsets_;
};

// On failure the bytes written so far stay in the buffer, so the caller has to give up the whole
// Writer.
bool write_record(Writer& w, const Record& r) {
    if (!w.name(r.name)) return false;
    w.u16(r.type);
    w.u16(r.klass);
    w.u32(r.ttl);
    std::size_t length_at = w.size();
    // The rdata length depends on how well its names compress, so a placeholder is written and
    // patched once the data is in place.
    w.u16(0);
    std::size_t start = w.size();
    if (const auto* target = std::get_if<std::string>(&r.data)) {
        if (!w.name(*target)) return false;
    } else if (const auto* srv = std::get_if<SrvData>(&r.data)) {
        w.u16(srv->priority);
        w.u16(srv->weight);
        w.u16(srv->port);
        // RFC 6762 section 18.14 allows compressing the SRV target.
        if (!w.name(srv->target)) return false;
    } else if (const auto* txt = std::get_if<TxtData>(&r.data)) {
        // TXT rdata needs at least one string, so an empty list becomes a single zero-length one.
        // read_record drops zero-length strings, which gives the empty list back.
        if (txt->empty()) w.u8(0);
        for (const auto& s : *txt) {
            // Each string is preceded by a single length byte.
            if (s.size() > 255) return false;
            w.u8(static_cast<std::uint8_t>(s.size()));
            w.bytes(s);
        }
    } else {
        const auto& raw = std::get<std::vector<std::uint8_t>>(r.data);
        w.bytes(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    }
    std::size_t len = w.size() - start;
    if (len > 0xFFFF) return false;
    w.patch_u16(length_at, static_cast<std::uint16_t>(len));
    return true;
}

// Borrows the bytes, which must outlive it. The read methods return false instead of going past
// the end, but a failed read may already have moved the position.
class Reader {
  public:
    explicit Reader(std::string_view b) : b_(b) {}
    bool u8(std::uint8_t& v) {
        if (pos_ + 1 > b_.size()) return false;
        v = static_cast<std::uint8_t>(b_[pos_++]);
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (pos_ + 2 > b_.size()) return false;
        v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(b_[pos_]) << 8) |
                                       static_cast<std::uint8_t>(b_[pos_ + 1]));
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi, lo;
        if (!u16(hi) || !u16(lo)) return false;
        v = (std::uint32_t(hi) << 16) | lo;
        return true;
    }
    // A name at the current position, following pointers (each must point
    // backwards, and at most kMaxPointers of them).
    bool name(std::string& out) { return name_at(pos_, out, true); }

    // Builds the dotted name with its trailing dot. With `advance`, `at` ends just past the name
    // where it stands, that is, after the zero byte or after the first pointer, not where the
    // pointer led.
    bool name_at(std::size_t& at, std::string& out, bool advance) {
        out.clear();
        std::size_t p = at;
        bool jumped = false;
        int pointers = 0;
        std::size_t limit = p;  // a pointer must land before where it stands
        for (;;) {
            if (p >= b_.size()) return false;
            auto len = static_cast<std::uint8_t>(b_[p]);
            if ((len & 0xC0) == 0xC0) {
                if (p + 2 > b_.size() || ++pointers > kMaxPointers) return false;
                std::size_t target = ((len & 0x3F) << 8) | static_cast<std::uint8_t>(b_[p + 1]);
                // `limit` starts at the name's own position and drops to each target, so every
                // jump goes strictly further back and a chain must end. A name at 40 may point to
                // 12, and from there only below 12.
                if (target >= limit) return false;
                if (!jumped && advance) at = p + 2;
                jumped = true;
                limit = target;
                p = target;
                continue;
            }
            // Top bits 01 and 10 are neither a plain label length nor a pointer.
            if ((len & 0xC0) != 0) return false;
            if (len == 0) {
                if (!jumped && advance) at = p + 1;
                // The root name has no labels and is returned as ".".
                if (out.empty()) out.push_back('.');
                return true;
            }
            if (p + 1 + len > b_.size()) return false;
            out.append(b_.substr(p + 1, len));
            out.push_back('.');
            if (out.size() > kMaxName) return false;
            p += 1 + len;
        }
    }

    std::size_t pos() const { return pos_; }
    // Does no check of its own; read_record first makes sure that the data lies inside the
    // message.
    void skip(std::size_t n) { pos_ += n; }
    std::string_view slice(std::size_t at, std::size_t n) const { return b_.substr(at, n); }
    std::size_t size() const { return b_.size(); }

  private:
    std::string_view b_;
    std::size_t pos_ = 0;
};

// Reads the fixed fields, then the rdata by type, and leaves the position at the next record.
bool read_record(Reader& r, Record& out) {
    std::uint16_t rdlen;
    if (!r.name(out.name) || !r.u16(out.type) || !r.u16(out.klass) || !r.u32(out.ttl) ||
        !r.u16(rdlen))
        return false;
    std::size_t start = r.pos();
    if (start + rdlen > r.size()) return false;
    std::string_view rdata = r.slice(start, rdlen);
    switch (out.type) {
        case kTypePtr: {
            std::size_t at = start;
            std::string target;
            // The target may point back outside the rdata, but the bytes it occupies here must end
            // within the stated length. `at` is a local copy, so the Reader's position stays put
            // until the skip below.
            if (!r.name_at(at, target, true) || at > start + rdlen) return false;
            out.data = std::move(target);
            break;
        }
        case kTypeSrv: {
            // Six bytes of priority, weight and port, plus at least one for the target name.
            if (rdlen < 7) return false;
            SrvData srv;
            auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(rdata[i]); };
            srv.priority = static_cast<std::uint16_t>((byte(0) << 8) | byte(1));
            srv.weight = static_cast<std::uint16_t>((byte(2) << 8) | byte(3));
            srv.port = static_cast<std::uint16_t>((byte(4) << 8) | byte(5));
            std::size_t at = start + 6;
            if (!r.name_at(at, srv.target, true) || at > start + rdlen) return false;
            out.data = std::move(srv);
            break;
        }
        case kTypeTxt: {
            TxtData txt;
            std::size_t i = 0;
            while (i < rdata.size()) {
                auto len = static_cast<std::uint8_t>(rdata[i]);
                // A string must end inside this record's rdata. The bytes 03 76 3D 31 give "v=1"
                // and move `i` from 0 to 4.
                if (i + 1 + len > rdata.size()) return false;
                if (len > 0) txt.emplace_back(rdata.substr(i + 1, len));
                i += 1 + len;
            }
            out.data = std::move(txt);
            break;
        }
        // A and AAAA land here too, with their length unchecked, so whoever reads them must test
        // the size.
        default:
            out.data = std::vector<std::uint8_t>(rdata.begin(), rdata.end());
    }
    r.skip(rdlen);
    return true;
}

// With `flush` the class becomes 0x8001, which tells listeners to replace the records they hold
// for this name and type.
Record make(std::string name, std::uint16_t type, std::uint32_t ttl, bool flush) {
    Record r;
    r.name = std::move(name);
    r.type = type;
    r.klass = static_cast<std::uint16_t>(kClassIn | (flush ? kClassTopBit : 0));
    r.ttl = ttl;
    return r;
}

}  // namespace

// No flush bit: several desktops can answer for the same service type, and flushing would make
// listeners drop the others' instances.
Record ptr_record(std::string name, std::string target, std::uint32_t ttl) {
    Record r = make(std::move(name), kTypePtr, ttl, false);
    r.data = std::move(target);
    return r;
}

Record srv_record(std::string name, SrvData srv, std::uint32_t ttl, bool flush) {
    Record r = make(std::move(name), kTypeSrv, ttl, flush);
    r.data = std::move(srv);
    return r;
}

Record txt_record(std::string name, TxtData txt, std::uint32_t ttl, bool flush) {
    Record r = make(std::move(name), kTypeTxt, ttl, flush);
    r.data = std::move(txt);
    return r;
}

// Stores the high byte first, the order in which Cache::take puts the address together again.
Record a_record(std::string name, std::uint32_t ipv4, std::uint32_t ttl, bool flush) {
    Record r = make(std::move(name), kTypeA, ttl, flush);
    r.data = std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(ipv4 >> 24), static_cast<std::uint8_t>(ipv4 >> 16),
        static_cast<std::uint8_t>(ipv4 >> 8), static_cast<std::uint8_t>(ipv4)};
    return r;
}

std::optional<std::vector<std::uint8_t>> encode(const Message& m) {
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    // The casts cut counts to 16 bits, but a list too long for that takes more than kMaxMessage
    // bytes and is refused at the end.
    w.u16(static_cast<std::uint16_t>(m.questions.size()));
    w.u16(static_cast<std::uint16_t>(m.answers.size()));
    w.u16(static_cast<std::uint16_t>(m.authorities.size()));
    w.u16(static_cast<std::uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        if (!w.name(q.name)) return std::nullopt;
        w.u16(q.type);
        w.u16(q.klass);
    }
    for (const auto* list : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& r : *list)
            if (!write_record(w, r)) return std::nullopt;
    if (w.size() > kMaxMessage) return std::nullopt;
    return w.take();
}

// Fails on a header shorter than 12 bytes or on any entry that does not parse. Bytes after the
// last counted record are ignored.
std::optional<Message> decode(std::string_view bytes) {
    if (bytes.size() > kMaxMessage) return std::nullopt;
    Reader r(bytes);
    Message m;
    std::uint16_t counts[4];
    if (!r.u16(m.id) || !r.u16(m.flags)) return std::nullopt;
    for (auto& c : counts)
        if (!r.u16(c)) return std::nullopt;
    if (std::size_t(counts[0]) + counts[1] + counts[2] + counts[3] > kMaxEntries)
        return std::nullopt;
    for (int i = 0; i < counts[0]; ++i) {
        Question q;
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(q.klass)) return std::nullopt;
        m.questions.push_back(std::move(q));
    }
    // The order follows the wire layout; counts[0] belongs to the questions, hence the index l +
    // 1.
    std::vector<Record>* lists[3] = {&m.answers, &m.authorities, &m.additionals};
    for (int l = 0; l < 3; ++l)
        for (int i = 0; i < counts[l + 1]; ++i) {
            Record rec;
            if (!read_record(r, rec)) return std::nullopt;
            lists[l]->push_back(std::move(rec));
        }
    return m;
}

// One trailing dot is dropped from each side, so "a.local." equals "A.local".
bool same_name(std::string_view a, std::string_view b) {
    if (a.ends_with('.')) a.remove_suffix(1);
    if (b.ends_with('.')) b.remove_suffix(1);
    return vl_core::ascii_equals_ignore_case(a, b);
}

}  // namespace velmora::services::lan_discovery::dns
