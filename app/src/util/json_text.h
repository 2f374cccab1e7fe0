// Writing JSON text straight from records, for answers too large to go
// through a JSON tree first (task lists of tens of thousands of rows, the
// sync manifest). The compact output of valid text is the same as the
// dispatcher's own serialisation: no blanks, non-ASCII kept as UTF-8, invalid
// UTF-8 replaced by U+FFFD. The pretty layout puts every member and item on
// a line of its own, two spaces deeper per level, "key": value, an empty
// container as [] or {}, and no line break after the last bracket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

class JsonText {
  public:
    enum class Layout { Compact, Pretty };

    JsonText() = default;
    explicit JsonText(Layout layout) : pretty_(layout == Layout::Pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The key of the next member of the open object.
    void key(std::string_view name);

    void value(std::string_view text);
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(const char* text) { value(std::string_view(text)); }
    void value(std::int64_t number);
    void value(std::int32_t number) { value(static_cast<std::int64_t>(number)); }
    void value(bool flag);
    // In the JSON layout of util::json_double_text.
    void value(double number);
    void null();
    template <class T>
    void value(const std::optional<T>& v) {
        if (v)
            value(*v);
        else
            null();
    }

    // key() then value().
    template <class T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

  private:
    void open(char bracket);
    void close(char bracket);
    void separate();
    void new_line();

    std::string out_;
    bool pretty_ = false;
    int depth_ = 0;           // open containers
    bool first_ = true;       // nothing written yet in the open container
    bool after_key_ = false;  // a key was written; its value follows without a comma
};

}  // namespace velmora::util
