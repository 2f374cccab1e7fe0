// Reading and writing the window-memory records. The text is parsed twice:
// a SAX pass that refuses a field given twice (nlohmann's own parser would
// silently keep the last one), then the value itself.
#include "window_memory/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>
#include <vector>

namespace velmora::window_memory {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Refuses a key that appears twice in a record. The `layouts` object of a
// Memory is a map, not a record: a key given twice there replaces the first.
class DuplicateFields : public nlohmann::json_sax<Json> {
  public:
    // With memory_document true, the `layouts` object is exempt from the duplicate check; with
    // false, objects at every depth are checked.
    explicit DuplicateFields(bool memory_document) : memory_document_(memory_document) {}

    // Set by key() or parse_error() just before they return false, which ends the parse;
    // parse_strict reads it afterwards.
    std::string error;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        // One open frame means this object sits directly in the root value. It is the layouts map
        // if it follows the key "layouts" in an object, or if it is the first element of an array.
        // This must be worked out before value() runs, since value() raises elements from 0 to 1
        // and the array test would then fail.
        bool map = memory_document_ && frames_.size() == 1 &&
                   ((frames_[0].object && frames_[0].last_key == "layouts") ||
                    (!frames_[0].object && frames_[0].elements == 0));
        value();
        frames_.push_back(Frame{true, map, {}, {}, 0});
        return true;
    }
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        // For a map the insert is skipped altogether. The slots inside it get frames of their own
        // with map false, so a repeated "used" in one slot is still refused.
        if (!f.map && !f.keys.insert(k).second) {
            error = fmt::format("duplicate field `{}`", k);
            return false;
        }
        // Kept for maps and records alike, because start_object() asks which key the coming value
        // belongs to.
        f.last_key = k;
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        value();
        frames_.push_back(Frame{false, false, {}, {}, 0});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

  private:
    // One open object or array. `keys` and `last_key` serve objects, `elements` serves arrays; the
    // stack's depth tells how deeply the parser is nested.
    struct Frame {
        bool object;
        bool map;
        std::set<std::string> keys;
        std::string last_key;
        std::size_t elements;
    };

    // A value begins inside the innermost array: count it (the position of
    // the layouts in the array form of a Memory).
    bool value() {
        // The root value arrives with no frame open, hence the empty check. Values in objects are
        // not counted, as their place is known by key.
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().elements;
        return true;
    }

    bool memory_document_;
    std::vector<Frame> frames_;
};

// The SAX pass has to come first: once the value is built, a repeated field has already collapsed
// into one and can no longer be noticed.
std::expected<Json, std::string> parse_strict(std::string_view text, bool memory_document) {
    DuplicateFields check(memory_document);
    if (!Json::sax_parse(text, &check))
        return std::unexpected(check.error.empty() ? std::string("not JSON") : check.error);
    // The false turns exceptions off, so a failure comes back as a discarded value and this
    // function reports errors only through its result.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("not JSON"));
    return value;
}

using Fail = std::unexpected<std::string>;

// The pointer leads into `object` and is valid only while that value lives and is not changed. An
// explicit null counts as present; its type is left for the caller to judge.
std::expected<const Json*, std::string> field(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return Fail(fmt::format("missing field `{}`", name));
    return &*it;
}

// An integer that fits T; `name` is for the error text.
template <class T>
std::expected<T, std::string> integer_value(const Json& j, const char* name) {
    auto out_of_range = Fail(fmt::format("field `{}` is out of range", name));
    // The unsigned test must stand first, because is_number_integer() is also true for unsigned
    // values. The parser stores non-negative integers as unsigned, so only negative ones reach the
    // signed branch below.
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range;
        return static_cast<T>(u);
    }
    if (j.is_number_integer()) {
        auto s = j.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // For example "w": -5 ends here, while "x": -5 goes on to the range test of the signed
            // branch.
            return out_of_range;  // a negative value
        } else {
            if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max())
                return out_of_range;
            return static_cast<T>(s);
        }
    }
    // Floats land here too, even whole ones such as 1.0, and so do integers too large for 64 bits,
    // which the parser turns into floats.
    return Fail(fmt::format("field `{}` is not an integer", name));
}

template <class T>
std::expected<T, std::string> integer(const Json& object, const char* name) {
    auto v = field(object, name);
    if (!v) return Fail(v.error());
    return integer_value<T>(**v, name);
}

std::expected<bool, std::string> boolean(const Json& object, const char* name) {
    auto v = field(object, name);
    if (!v) return Fail(v.error());
    if (!(*v)->is_boolean()) return Fail(fmt::format("field `{}` is not a boolean", name));
    return (*v)->get<bool>();
}

// Declares `var` in the enclosing scope, or returns the error from the enclosing function. It
// expands to several statements, so it cannot be the body of an unbraced if, and a name can be
// used only once per scope.
#define VL_FIELD(var, expr)                           \
    auto var##_read = (expr);                         \
    if (!var##_read) return Fail(var##_read.error()); \
    auto var = *var##_read

std::expected<MonitorKey, std::string> monitor_from(const Json& j) {
    if (!j.is_object()) return Fail(std::string("`monitor` is not an object"));
    MonitorKey m;
    auto name = field(j, "name");
    // The name may be null but not left out: {"name": null, ...} reads as a monitor without a
    // name, while a missing "name" fails the whole record.
    if (!name) return Fail(name.error());
    if ((*name)->is_string())
        m.name = (*name)->get<std::string>();
    else if (!(*name)->is_null())
        return Fail(std::string("field `name` is neither text nor null"));
    VL_FIELD(x, integer<std::int32_t>(j, "x"));
    VL_FIELD(y, integer<std::int32_t>(j, "y"));
    VL_FIELD(w, integer<std::uint32_t>(j, "w"));
    VL_FIELD(h, integer<std::uint32_t>(j, "h"));
    m.x = x;
    m.y = y;
    m.w = w;
    m.h = h;
    return m;
}

std::expected<Placement, std::string> placement_from(const Json& j) {
    if (!j.is_object()) return Fail(std::string("a placement is not an object"));
    auto monitor_json = field(j, "monitor");
    if (!monitor_json) return Fail(monitor_json.error());
    VL_FIELD(monitor, monitor_from(**monitor_json));
    VL_FIELD(rel_x, integer<std::int32_t>(j, "rel_x"));
    VL_FIELD(rel_y, integer<std::int32_t>(j, "rel_y"));
    VL_FIELD(w, integer<std::uint32_t>(j, "w"));
    VL_FIELD(h, integer<std::uint32_t>(j, "h"));
    VL_FIELD(maximized, boolean(j, "maximized"));
    // Positional initialisation: the order must follow the declaration of Placement. Swapping
    // rel_x and rel_y, or w and h, would still compile.
    return Placement{std::move(monitor), rel_x, rel_y, w, h, maximized};
}

std::expected<Slot, std::string> slot_from(const Json& j) {
    if (!j.is_object()) return Fail(std::string("a slot is not an object"));
    auto placement_json = field(j, "placement");
    if (!placement_json) return Fail(placement_json.error());
    VL_FIELD(placement, placement_from(**placement_json));
    VL_FIELD(used, integer<std::uint64_t>(j, "used"));
    return Slot{std::move(placement), used};
}

std::expected<std::map<std::string, Slot>, std::string> layouts_from(const Json& j) {
    if (!j.is_object()) return Fail(std::string("`layouts` is not an object"));
    std::map<std::string, Slot> out;
    for (const auto& [key, value] : j.items()) {
        auto slot = slot_from(value);
        // One bad slot fails the whole map. The key is put in front of the error, as in "layout
        // `1920x1080`: missing field `used`".
        if (!slot) return Fail(fmt::format("layout `{}`: {}", key, slot.error()));
        out.insert_or_assign(key, std::move(*slot));
    }
    return out;
}

#undef VL_FIELD

// An ordered object keeps insertion order, so the order of these assignments is the order of the
// fields in the text.
OJson monitor_json(const MonitorKey& m) {
    OJson j = OJson::object();
    j["name"] = m.name ? OJson(*m.name) : OJson(nullptr);
    j["x"] = m.x;
    j["y"] = m.y;
    j["w"] = m.w;
    j["h"] = m.h;
    return j;
}

OJson placement_json(const Placement& p) {
    OJson j = OJson::object();
    j["monitor"] = monitor_json(p.monitor);
    j["rel_x"] = p.rel_x;
    j["rel_y"] = p.rel_y;
    j["w"] = p.w;
    j["h"] = p.h;
    j["maximized"] = p.maximized;
    return j;
}

}  // namespace

std::expected<Placement, std::string> Placement::deserialize(std::string_view text) {
    auto j = parse_strict(text, false);
    if (!j) return Fail(j.error());
    return placement_from(*j);
}

std::expected<Memory, std::string> Memory::deserialize(std::string_view text) {
    auto j = parse_strict(text, true);
    if (!j) return Fail(j.error());
    // Both pointers lead into the value held by `j`, which stays alive until the function returns.
    // They let the object and array forms share the reading code below.
    const Json* layouts = nullptr;
    const Json* clock = nullptr;
    if (j->is_object()) {
        auto l = field(*j, "layouts");
        if (!l) return Fail(l.error());
        auto c = field(*j, "clock");
        if (!c) return Fail(c.error());
        layouts = *l;
        clock = *c;
    } else if (j->is_array()) {
        if (j->size() != 2)
            return Fail(fmt::format("a memory array holds {} values, not 2", j->size()));
        layouts = &(*j)[0];
        clock = &(*j)[1];
    } else {
        return Fail(std::string("a memory is neither an object nor an array"));
    }
    Memory m;
    auto read_layouts = layouts_from(*layouts);
    if (!read_layouts) return Fail(read_layouts.error());
    m.layouts = std::move(*read_layouts);
    // Calls integer_value directly, since in the array form the clock has no key to look up.
    auto read_clock = integer_value<std::uint64_t>(*clock, "clock");
    if (!read_clock) return Fail(read_clock.error());
    m.clock = *read_clock;
    return m;
}

std::string Memory::serialize() const {
    OJson slots = OJson::object();
    for (const auto& [key, slot] : layouts) {
        OJson s = OJson::object();
        s["placement"] = placement_json(slot.placement);
        s["used"] = slot.used;
        slots[key] = std::move(s);
    }
    OJson j = OJson::object();
    j["layouts"] = std::move(slots);
    j["clock"] = clock;
    // Indent -1 gives a single line, and false leaves non-ASCII text unescaped. The replace
    // handler writes U+FFFD for bytes that are not UTF-8, such as in a monitor name, where the
    // default handler would throw.
    return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

void Memory::remember(const std::string& key, const Placement& placement) {
    // Raised before storing, so a slot is stamped with the new value: with the clock at 41, this
    // slot gets 42. Storing again under an existing key refreshes its stamp as well.
    clock += 1;
    layouts.insert_or_assign(key, Slot{placement, clock});
    // A loop and not a single erase, because deserialize sets no limit: a file with 20 layouts
    // comes down to 16 at the first call.
    while (layouts.size() > kMaxLayouts) {
        // min_element keeps the first of equal values, which is the first in key order.
        auto oldest = std::min_element(
            layouts.begin(), layouts.end(),
            [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        layouts.erase(oldest);
    }
}

}  // namespace velmora::window_memory
