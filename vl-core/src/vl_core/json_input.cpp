// Parsing outside JSON: a pre-pass over the escapes for lone surrogates, then
// a SAX pass that builds the value and stops building at the depth bound.
#include "vl_core/json_input.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace vl_core {

namespace {

bool is_high_surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The text with every lone surrogate escape written as \ufffd, or nothing
// when it holds none. Only escapes are looked at: a backslash is an escape
// inside a string and a syntax error anywhere else, so no quote tracking is
// needed, and "\\" is stepped over whole so that "\\ud800" stays text.
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] != 'u') {
            ++i;
            continue;
        }
        auto unit = json_hex4(text, i + 2);
        if (!unit) {
            ++i;  // a malformed escape; the parser reports it
            continue;
        }
        if (is_high_surrogate(*unit) && text.substr(i + 6, 2) == "\\u") {
            auto next = json_hex4(text, i + 8);
            if (next && is_low_surrogate(*next)) {
                i += 11;  // a pair: both escapes stay
                continue;
            }
        }
        if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
            out.append(text.substr(copied, i - copied));
            out += "\\ufffd";
            copied = i + 6;
        }
        i += 5;
    }
    if (copied == 0) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// "[json.exception.parse_error.101] parse error at ...": the bracketed
// identifier says nothing to the reader of the message.
std::string without_identifier(std::string_view what) {
    if (what.starts_with('[')) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Builds the value like the library's own DOM parser, but leaves out every
// container that would open beyond the bound, with all it holds, and keeps
// parsing so that a syntax error later in the text still counts as one.
template <class json>
class BoundedBuilder final : public nlohmann::json_sax<json> {
  public:
    using typename nlohmann::json_sax<json>::number_integer_t;
    using typename nlohmann::json_sax<json>::number_unsigned_t;
    using typename nlohmann::json_sax<json>::number_float_t;
    using typename nlohmann::json_sax<json>::string_t;
    using typename nlohmann::json_sax<json>::binary_t;
    using Error = BasicJsonInputError<json>;

    bool null() override { return add(json(nullptr)); }
    bool boolean(bool v) override { return add(json(v)); }
    bool number_integer(number_integer_t v) override { return add(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return add(json(v)); }
    bool string(string_t& v) override { return add(json(std::move(v))); }
    bool binary(binary_t& v) override {
        json value(json::value_t::binary);
        value.get_binary() = std::move(v);
        return add(std::move(value));
    }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (skipped_ == 0) key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        syntax_error_ = without_identifier(e.what());
        return false;
    }

    std::expected<json, Error> finish(bool parsed) && {
        if (!parsed || syntax_error_) {
            return std::unexpected(Error{Error::Kind::Syntax,
                                         syntax_error_.value_or("syntax error while parsing value"),
                                         nullptr});
        }
        if (too_deep_) {
            return std::unexpected(Error{
                Error::Kind::TooDeep,
                fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth), std::move(root_)});
        }
        return std::move(root_);
    }

  private:
    bool open(json container) {
        if (skipped_ > 0 || open_.size() == kMaxJsonDepth) {
            too_deep_ = true;
            ++skipped_;
            return true;
        }
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        if (skipped_ > 0)
            --skipped_;
        else
            open_.pop_back();
        return true;
    }

    bool add(json value) {
        if (skipped_ == 0) place(std::move(value));
        return true;
    }

    // Puts a value where the text has it. The innermost open container is
    // the only one that grows, so the pointers to the outer ones stay good.
    json* place(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            auto& items = parent.template get_ref<typename json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        auto& members = parent.template get_ref<typename json::object_t&>();
        json& slot = members[std::move(key_)];
        slot = std::move(value);
        return &slot;
    }

    json root_;
    std::vector<json*> open_;
    std::string key_;
    std::size_t skipped_ = 0;  // open containers beyond the bound
    bool too_deep_ = false;
    std::optional<std::string> syntax_error_;
};

// The library's lexer takes a NUL byte for the end of the input, so a text
// that goes on after one would be read as the value before it. A NUL is
// never part of a JSON text (inside a string it must be escaped, and the
// lexer refuses it there), so once a value has been read, a NUL anywhere
// means bytes after the value: refused like any other trailing bytes, with
// the line and column of the NUL.
std::optional<std::string> trailing_after_nul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < nul; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("trailing characters at line {} column {}", line, nul - line_start + 1);
}

template <class json>
std::expected<json, BasicJsonInputError<json>> read_bounded(std::string_view text) {
    using Error = BasicJsonInputError<json>;
    std::optional<std::string> mended = replace_lone_surrogates(text);
    std::string_view input = mended ? std::string_view(*mended) : text;
    BoundedBuilder<json> builder;
    bool parsed = false;
    try {
        parsed = json::sax_parse(input, &builder);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error{Error::Kind::Syntax, without_identifier(e.what()), nullptr});
    }
    auto value = std::move(builder).finish(parsed);
    if (value || value.error().kind == Error::Kind::TooDeep) {
        if (auto trailing = trailing_after_nul(text)) {
            return std::unexpected(Error{Error::Kind::Syntax, std::move(*trailing), nullptr});
        }
    }
    return value;
}

}  // namespace

std::optional<unsigned> json_hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

std::expected<nlohmann::json, JsonInputError> read_json_input(std::string_view text) {
    return read_bounded<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, OrderedJsonInputError> read_ordered_json_input(
    std::string_view text) {
    return read_bounded<nlohmann::ordered_json>(text);
}

}  // namespace vl_core
