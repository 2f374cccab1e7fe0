// The event-stream parser of provdeck/stream.h: line splitting, SSE fields,
// event dispatch and the two chunk dialects.
#include "provdeck/stream.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "provdeck/delta_reader.h"
#include "vl_core/json_input.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace provdeck::stream {

namespace {

using Json = nlohmann::json;

// Atomic so that parsers made on several threads get different numbers. The number becomes part of
// generated tool ids, which keeps calls without an id apart between streams.
std::atomic<std::uint64_t> g_next_stream_id{1};
// Copied into each parser when it is made, so a switch affects later parsers and not one already
// reading.
std::atomic<bool> g_fast_deltas{true};

// The raw text of a body without SSE fields stops growing past this.
constexpr std::size_t kMaxRawText = 1048575;

using Events = std::vector<StreamEvent>;

// The cast makes bytes from 0x80 up compare as large numbers rather than negative ones. They count
// as not plain because they may belong to white space of several bytes, such as U+00A0, written C2
// A0.
bool is_plain_edge(char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
}

// The result is a view, not a copy: the text passed in must stay alive and unchanged while the
// result is used.
std::string_view trimmed(std::string_view text) {
    // Nearly every line starts and ends with a byte that is no white space
    // in any encoding: nothing to decode then.
    if (!text.empty() && is_plain_edge(text.front()) && is_plain_edge(text.back())) return text;
    return vl_core::trim_white_space(text);
}

// Null both for a value that is no object and for an absent name, so lookups can be chained
// without checks. A member that is present as JSON null gives a pointer, and callers that care
// test for it. The pointer is good as long as the document.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A member of another type reads as absent, so a chunk with an odd field loses that field and not
// the whole event.
const std::string* text_member(const Json& object, const char* name) {
    const Json* m = member(object, name);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Only integers from zero up qualify: -1 and 1.0 both give none. The unsigned case comes first
// because a value above the signed 64-bit range would not survive the signed read.
std::optional<std::uint64_t> index_member(const Json& object, const char* name) {
    const Json* m = member(object, name);
    if (!m || !m->is_number_integer()) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    auto v = m->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// A token count: a positive integer, clamped to 32 bits; none otherwise.
std::optional<std::uint32_t> count_member(const Json& object, const char* name) {
    const Json* m = member(object, name);
    if (!m || !m->is_number_integer()) return std::nullopt;
    std::uint64_t v = 0;
    if (m->is_number_unsigned()) {
        v = m->get<std::uint64_t>();
    } else {
        auto s = m->get<std::int64_t>();
        if (s < 0) return std::nullopt;
        v = static_cast<std::uint64_t>(s);
    }
    // Zero is treated as no statement, which lets update_usage keep an earlier count when a later
    // chunk reports 0.
    if (v == 0) return std::nullopt;
    // Clamped before the cast: 4294967296 becomes 4294967295, where a bare cast would give 0.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Does the work of one call on a parser. Bytes are cut into lines by feed, field sorts each line,
// an empty line makes dispatch put the event together, and read_delta or handle applies it to the
// parser and appends events. Whatever must outlast the call belongs in StreamParser; the members
// here are views and search positions that hold for the current bytes only.
class Handler {
  public:
    Handler(StreamParser& p, Events& events) : p_(p), events_(events) {}

    // Handles every line the chunk completes. Lines are read in place, from
    // the chunk itself; only a line the chunk leaves open is kept, in the
    // parser's buffer, until a later chunk ends it.
    void feed(std::string_view bytes) {
        // Example: one chunk ends in CR and the next begins with LF. Without the skip that LF
        // would read as an empty line and dispatch the event too early. An empty chunk leaves the
        // flag set for the one after it.
        if (p_.after_cr && !bytes.empty()) {
            p_.after_cr = false;
            if (bytes.front() == '\n') bytes.remove_prefix(1);
        }
        std::string& buf = p_.buffer;
        if (!buf.empty()) {
            // The buffer holds the start of a line, so the first line end in this chunk completes
            // it. With none, the whole chunk is more of the same line.
            std::size_t end = line_end(bytes, 0);
            if (end == std::string_view::npos) {
                keep_open_line(bytes);
                return;
            }
            buf.append(bytes.substr(0, end));
            // Passed without the valid mark: a character may have been split between chunks, so
            // UTF-8 is checked only now that the line is whole.
            field(buf);
            // field may have left pending_data_ pointing into buf, so the copy has to be made
            // before buf is cleared.
            keep_pending_data();
            buf.clear();
            bytes.remove_prefix(past_terminator(bytes, end));
        }
        // One UTF-8 check for the whole chunk rather than one per line; a
        // line past a bad byte gets its own.
        const std::size_t valid = vl_core::utf8::first_invalid(bytes);
        std::size_t pos = 0;
        for (;;) {
            std::size_t end = line_end(bytes, pos);
            if (end == std::string_view::npos) break;
            // A line that ends at or before the first bad byte needs no check of its own. With a
            // bad byte at 40, a line ending at 30 passes as valid and one ending at 55 is checked
            // again inside field.
            field(bytes.substr(pos, end - pos), end <= valid);
            pos = past_terminator(bytes, end);
        }
        // The chunk belongs to the caller and this handler ends with the call, so a data line
        // still waiting for its empty line moves into the parser here.
        keep_pending_data();
        keep_open_line(bytes.substr(pos));
    }

    // The end of the body: the line left open, then the event.
    void finish() {
        // A body may stop without a last line end or a closing empty line. The rest is read as a
        // full line and the event is dispatched anyway, so a body ending in "data: [DONE]" still
        // counts as ended.
        if (!p_.buffer.empty()) {
            field(p_.buffer);
            keep_pending_data();
            p_.buffer.clear();
        }
        dispatch();
    }

    // Takes the collected data lines, empties the collection, then handles the event. The data is
    // either one line still in place or the stored lines, never both, because field stores the
    // pending line before it adds another.
    void dispatch() {
        std::string joined;
        std::string_view data;
        std::size_t line_count = 0;
        if (pending_data_) {
            data = *pending_data_;
            pending_data_.reset();
            line_count = 1;
        } else if (p_.data_lines.size() == 1) {
            // The text moves into a local string because data_lines is cleared below while data
            // still has to point at something.
            joined = std::move(p_.data_lines[0]);
            data = joined;
            line_count = 1;
        } else if (!p_.data_lines.empty()) {
            // The event-stream format joins the data lines of an event with LF, so a JSON document
            // may be spread over several lines.
            for (std::size_t i = 0; i < p_.data_lines.size(); ++i) {
                if (i > 0) joined += '\n';
                joined += p_.data_lines[i];
            }
            data = joined;
            line_count = p_.data_lines.size();
        }
        std::vector<std::string> lines;
        // The single lines are needed again only if the joined text turns out not to be JSON; they
        // are moved out before the clear.
        if (line_count >= 2) lines = std::move(p_.data_lines);
        p_.data_lines.clear();
        p_.data_bytes = 0;
        std::optional<std::string_view> name;
        // A view into the parser's own string, so the string must stay untouched until the event
        // has been handled.
        if (p_.has_event_name) name = p_.event_name;
        // An event name holds for one event. Clearing it in a destructor covers every return
        // below, including that of an event without data, and happens after the last use of the
        // view.
        struct NameReset {
            StreamParser& p;
            ~NameReset() {
                p.has_event_name = false;
                p.event_name.clear();
            }
        } name_reset{p_};

        data = trimmed(data);
        if (data.empty()) return;
        // Nothing after the end or an error is handled.
        if (p_.saw_end || p_.error) return;
        // "[DONE]" is no JSON and goes straight to parse_data. When read_delta returns false the
        // event has not been applied, so the full reading below does not apply it twice.
        if (p_.fast_deltas && data != "[DONE]" && read_delta(name, data)) return;
        auto parsed = parse_data(data);
        // Covers separate documents on neighbouring data lines with no empty line between them.
        // Lines {"a":1} and [DONE] are invalid when joined; taken singly, the first is handled as
        // a value and the second sets the end. Each line that still fails counts as its own
        // invalid frame.
        if (parsed.kind == Data::Invalid && line_count >= 2) {
            for (const auto& line : lines) {
                std::string_view one = trimmed(line);
                if (one.empty()) continue;
                auto each = parse_data(one);
                handle(name, each);
            }
            return;
        }
        handle(name, parsed);
    }

  private:
    // value has meaning only when kind is Value.
    struct Data {
        enum Kind { End, Invalid, Value } kind = Invalid;
        Json value;
    };

    static Data parse_data(std::string_view text) {
        if (text == "[DONE]") return {Data::End, {}};
        auto parsed = vl_core::read_json_input(text);
        if (!parsed) return {Data::Invalid, {}};
        return {Data::Value, std::move(*parsed)};
    }

    // Reads one line without its line end. Bytes that are not UTF-8 are replaced in a local copy,
    // so such a line is still used but no view of it may be kept past this call.
    void field(std::string_view bytes, bool known_valid = false) {
        std::string decoded;
        std::string_view line = bytes;
        if (!known_valid && !vl_core::utf8::is_valid(bytes)) {
            decoded = vl_core::utf8_lossy(bytes);
            line = decoded;
        }
        // A byte order mark is dropped only at the very start of the body. The test runs on a
        // completed line, so a mark split between chunks is found too.
        if (p_.first_line) {
            p_.first_line = false;
            if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        }
        if (line.empty()) {
            dispatch();
            return;
        }
        // A leading colon marks a comment, often sent to keep a connection open. It is neither a
        // field nor part of the raw text.
        if (line.front() == ':') return;
        // Without a colon the whole line is the name and the value is empty. Exactly one space
        // after the colon is dropped: "data:  x" gives " x".
        auto colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value;
        if (colon != std::string_view::npos) {
            value = line.substr(colon + 1);
            if (value.starts_with(' ')) value.remove_prefix(1);
        }
        if (name == "data") {
            saw_field();
            // Data after the end or an error is never handled: not kept.
            if (p_.error || p_.saw_end) return;
            // Counts the values of all data lines of one event, so many short lines meet the same
            // bound as one long line. dispatch sets the count back to zero.
            p_.data_bytes += value.size();
            if (p_.data_bytes > kMaxEventBytes) {
                // What was collected is released at once. The recorded error then keeps later data
                // lines from being stored.
                pending_data_.reset();
                p_.data_lines.clear();
                p_.data_bytes = 0;
                record_error(kOversizeMessage);
                return;
            }
            // The usual event has one data line, ended by the empty line
            // in the same chunk: it is read where it stands.
            if (!pending_data_ && p_.data_lines.empty() && decoded.empty()) {
                // Allowed only if decoded is empty: then the value points into the chunk or the
                // parser's buffer, whereas decoded dies when this call returns.
                pending_data_ = value;
            } else {
                // The earlier line is stored first, which keeps the lines in the order they came.
                keep_pending_data();
                p_.data_lines.emplace_back(value);
            }
        } else if (name == "event") {
            saw_field();
            // Copied, because the data and the closing empty line may come in later chunks. A
            // second event line replaces the first.
            p_.event_name.assign(trimmed(value));
            p_.has_event_name = true;
        } else if (name == "id" || name == "retry") {
        } else if (!p_.saw_field && p_.raw_text.size() <= kMaxRawText) {
            // Collects a body that may be no event stream at all, such as a plain JSON or HTML
            // error page. The size is tested before the append, so the text can pass the bound by
            // one line.
            p_.raw_text.append(line);
            p_.raw_text += '\n';
        }
    }

    // The first data or event field settles that the body is an event stream, so the raw text is
    // dropped and its memory given up. id and retry lines do not settle it.
    void saw_field() {
        if (!p_.saw_field) {
            p_.saw_field = true;
            p_.raw_text.clear();
            p_.raw_text.shrink_to_fit();
        }
    }

    // Errors are looked for before either dialect, since both may report one in the middle of a
    // stream.
    void handle(std::optional<std::string_view> event, const Data& data) {
        // Repeated from dispatch because the line-by-line path calls this several times: once one
        // line sets the end or an error, the rest must have no effect.
        if (p_.saw_end || p_.error) return;
        if (data.kind == Data::End) {
            p_.saw_end = true;
            return;
        }
        if (data.kind == Data::Invalid) {
            ++p_.invalid_frames;
            return;
        }
        const Json& v = data.value;
        // An "error" member that is null is no error. Otherwise the message is its "message" text,
        // the value itself if it is a string, or the whole value written as JSON.
        if (const Json* error = member(v, "error"); error && !error->is_null()) {
            if (const std::string* m = text_member(*error, "message"))
                record_error(*m);
            else if (error->is_string())
                record_error(error->get<std::string>());
            else
                record_error(error->dump());
            return;
        }
        // Here the event name alone marks the failure and the message stands at the top level of
        // the data.
        if (event && *event == "error") {
            if (const std::string* m = text_member(v, "message"))
                record_error(*m);
            else
                record_error(v.dump());
            return;
        }
        if (p_.protocol == Protocol::OpenAiCompatible)
            openai_chunk(v);
        else
            anthropic_event(event, v);
    }

    // Sends the error event and also keeps the message in the parser, where it blocks further
    // events and later makes the outcome Failed.
    void record_error(std::string message) {
        p_.error = message;
        events_.emplace_back(std::in_place_type<Error>, std::move(message));
    }

    void set_model(const Json& object) {
        if (const std::string* m = text_member(object, "model"); m && !m->empty()) p_.model = *m;
    }

    void openai_chunk(const Json& v) {
        set_model(v);
        // Read before the choices because a chunk that carries only usage has an empty choices
        // list and leaves at the check below.
        if (const Json* u = member(v, "usage"); u && u->is_object()) update_usage(*u);
        const Json* choices = member(v, "choices");
        if (!choices || !choices->is_array() || choices->empty()) return;
        // Only the first choice is followed; others in the same chunk are not read.
        const Json& c = (*choices)[0];
        const Json* d = member(c, "delta");
        // A body that gives the whole answer at once has "message" in place of "delta", with the
        // same members inside.
        if (!d || !d->is_object()) d = member(c, "message");
        if (d && d->is_object()) {
            for (const char* name : {"reasoning_content", "reasoning"})
                if (const std::string* r = text_member(*d, name)) push_reasoning(*r);
            // Text has key 0 and tool calls start at 1, so the two do not meet in the block table.
            if (const std::string* t = text_member(*d, "content")) push_text(0, *t);
            if (const Json* calls = member(*d, "tool_calls"); calls && calls->is_array()) {
                std::uint64_t position = 0;
                // Counts from 1 to agree with index + 1 in openai_tool_call: the first call gets
                // key 1 with or without an index.
                for (const Json& t : *calls) openai_tool_call(t, ++position);
            }
        }
        if (const std::string* f = text_member(c, "finish_reason")) finish_reason(*f);
    }

    // Empty texts are skipped so that they do not wipe out a reason already known. Words that are
    // not matched here go through the Anthropic mapping, which keeps an unknown one such as
    // "content_filter" as it stands.
    void finish_reason(std::string_view f) {
        if (f.empty()) return;
        if (f == "stop")
            p_.stop_reason = StopReason{StopReason::Kind::EndTurn, {}};
        else if (f == "tool_calls" || f == "function_call")
            p_.stop_reason = StopReason{StopReason::Kind::ToolUse, {}};
        else if (f == "length")
            p_.stop_reason = StopReason{StopReason::Kind::MaxTokens, {}};
        else
            p_.stop_reason = map_anthropic_stop_reason(f);
    }

    // The delta events read without a JSON document (provdeck/delta_reader.h);
    // false leaves the event to the full reading. The members are applied in
    // the order openai_chunk and anthropic_event apply them.
    bool read_delta(std::optional<std::string_view> event, std::string_view data) {
        // Left to handle, which turns the event into a failure.
        if (event && *event == "error") return false;
        if (p_.protocol == Protocol::OpenAiCompatible) {
            detail::OpenAiDelta d;
            if (!detail::read_openai_delta(data, d, &p_.resume)) return false;
            if (d.model.present && !d.model.text().empty()) p_.model = std::string(d.model.text());
            if (!d.has_choice) return true;
            if (d.reasoning_content.present) push_reasoning(d.reasoning_content.text());
            if (d.reasoning.present) push_reasoning(d.reasoning.text());
            if (d.content.present) push_text(0, d.content.text());
            if (d.finish_reason.present) finish_reason(d.finish_reason.text());
            return true;
        }
        detail::AnthropicDelta d;
        if (!detail::read_anthropic_delta(data, d, &p_.resume)) return false;
        // The type inside the data wins over the event name, as in anthropic_event.
        std::string_view type = d.type.present ? d.type.text() : event.value_or("");
        // Other event types carry members this path does not apply, and nothing has been changed
        // for this event yet.
        if (type != "content_block_delta") return false;
        // Counts as read: the full reading also does nothing with a delta that has no type.
        if (!d.delta_type.present) return true;
        std::string_view d_type = d.delta_type.text();
        if (d_type == "text_delta") {
            if (d.text.present) push_text(d.index, d.text.text());
        } else if (d_type == "input_json_delta") {
            if (d.partial_json.present) merge_tool_call(d.index, "", "", d.partial_json.text());
        } else if (d_type == "thinking_delta") {
            if (d.thinking.present) push_reasoning(d.thinking.text());
        }
        return true;
    }

    std::optional<std::uint64_t> key_of_tool_id(std::string_view id) const {
        for (const auto& [key, block] : p_.blocks)
            if (auto* tool = std::get_if<ToolUseBlock>(&block); tool && tool->id == id) return key;
        return std::nullopt;
    }

    // One above the largest key held by a tool, or 1 if there is none, which leaves key 0 to the
    // text. With tools at 1 and 3 the result is 4.
    std::uint64_t new_tool_key() const {
        std::uint64_t largest = 0;
        for (const auto& [key, block] : p_.blocks)
            if (std::holds_alternative<ToolUseBlock>(block)) largest = std::max(largest, key);
        return largest + 1;
    }

    void openai_tool_call(const Json& t, std::uint64_t position) {
        const std::string* id_text = text_member(t, "id");
        std::string id = id_text ? *id_text : "";
        const Json* function = member(t, "function");
        std::string name;
        std::string arguments;
        if (function) {
            if (const std::string* n = text_member(*function, "name")) name = *n;
            // Usually a piece of text to append. Arguments sent as finished JSON are written out
            // as text, so the block holds one form whatever was sent; other types count as none.
            if (const Json* a = member(*function, "arguments")) {
                if (a->is_string())
                    arguments = a->get<std::string>();
                else if (a->is_array() || a->is_object())
                    arguments = a->dump();
            }
        }
        // Finds the block a piece belongs to: by index, else by id, else by its place in the list.
        // An index can be reused for another call: if key 1 holds id "a" and index 0 comes with id
        // "b", the piece goes to the block of "b", or to a new key if there is none.
        std::uint64_t key;
        if (auto index = index_member(t, "index")) {
            key = *index + 1;
            auto it = p_.blocks.find(key);
            if (it != p_.blocks.end()) {
                auto* tool = std::get_if<ToolUseBlock>(&it->second);
                if (tool && !tool->id.empty() && !id.empty() && tool->id != id)
                    key = key_of_tool_id(id).value_or(new_tool_key());
            }
        } else if (!id.empty()) {
            key = key_of_tool_id(id).value_or(new_tool_key());
        } else {
            key = position;
        }
        merge_tool_call(key, id, name, arguments);
    }

    void anthropic_event(std::optional<std::string_view> event, const Json& v) {
        // The type in the data comes first; the event name stands in only when the data has none.
        std::string_view type;
        if (const std::string* t = text_member(v, "type"))
            type = *t;
        else if (event)
            type = *event;
        if (type == "message_start") {
            if (const Json* m = member(v, "message")) {
                set_model(*m);
                if (const Json* u = member(*m, "usage"); u && u->is_object()) update_usage(*u);
            }
        } else if (type == "content_block_start") {
            auto k = index_member(v, "index");
            const Json* cb = member(v, "content_block");
            if (!k || !cb) return;
            const std::string* cb_type = text_member(*cb, "type");
            if (!cb_type) return;
            if (*cb_type == "text") {
                // Claims the key for text even when no text came yet; assemble_message leaves the
                // block out if it stays empty.
                p_.blocks.try_emplace(*k, TextBlock{});
                if (const std::string* t = text_member(*cb, "text")) push_text(*k, *t);
            } else if (*cb_type == "tool_use") {
                std::string arguments;
                // An empty input object is only a placeholder before the deltas. Stored as "{}",
                // it would turn a following {"a":1} into {}{"a":1}, which does not parse.
                if (const Json* input = member(*cb, "input");
                    input && input->is_object() && !input->empty())
                    arguments = input->dump();
                const std::string* id = text_member(*cb, "id");
                const std::string* name = text_member(*cb, "name");
                merge_tool_call(*k, id ? *id : "", name ? *name : "", arguments);
            } else if (*cb_type == "thinking") {
                if (const std::string* t = text_member(*cb, "thinking")) push_reasoning(*t);
            }
        } else if (type == "content_block_delta") {
            auto k = index_member(v, "index");
            const Json* d = member(v, "delta");
            if (!k || !d) return;
            const std::string* d_type = text_member(*d, "type");
            if (!d_type) return;
            if (*d_type == "text_delta") {
                if (const std::string* t = text_member(*d, "text")) push_text(*k, *t);
            } else if (*d_type == "input_json_delta") {
                if (const std::string* j = text_member(*d, "partial_json"))
                    merge_tool_call(*k, "", "", *j);
            } else if (*d_type == "thinking_delta") {
                if (const std::string* t = text_member(*d, "thinking")) push_reasoning(*t);
            }
        } else if (type == "message_delta") {
            // A null or empty stop reason leaves the earlier one in place. The usage stands beside
            // the delta, not in it.
            if (const Json* d = member(v, "delta"))
                if (const std::string* s = text_member(*d, "stop_reason"); s && !s->empty())
                    p_.stop_reason = map_anthropic_stop_reason(*s);
            if (const Json* u = member(v, "usage"); u && u->is_object()) update_usage(*u);
        } else if (type == "message_stop") {
            // Plays the part "[DONE]" has in the other dialect: nothing is handled after it.
            p_.saw_end = true;
        }
    }

    void push_text(std::uint64_t key, std::string_view text) {
        if (text.empty()) return;
        // Creates the block on its first text. If the key already belongs to a tool call, the text
        // is dropped with no event, so the events and the stored text stay equal.
        auto [it, created] = p_.blocks.try_emplace(key, TextBlock{});
        if (auto* block = std::get_if<TextBlock>(&it->second)) {
            block->text += text;
            events_.emplace_back(std::in_place_type<TextDelta>, std::string(text), key);
        }
    }

    void push_reasoning(std::string_view text) {
        if (text.empty()) return;
        p_.reasoning += text;
        events_.emplace_back(std::in_place_type<ReasoningDelta>, std::string(text));
    }

    // Pieces of one call may come in any split. With an id first and the name later, the first
    // piece only stores the id and the second starts the call. Arguments that come before the
    // start are collected without an event.
    void merge_tool_call(std::uint64_t key, std::string_view id, std::string_view name,
                         std::string_view arguments) {
        auto [it, created] = p_.blocks.try_emplace(key, ToolUseBlock{});
        auto* block = std::get_if<ToolUseBlock>(&it->second);
        if (!block) return;
        // The start event has announced id and name, so they are fixed from then on. Before that,
        // the first non-empty value of each is kept.
        if (!block->started) {
            if (block->id.empty() && !id.empty()) block->id = id;
            if (block->name.empty() && !name.empty()) block->name = name;
        }
        if (!arguments.empty()) {
            block->arguments += arguments;
            // Sent on only for a started call. For one not yet started, start_tool sends
            // everything collected, and an event here would repeat it.
            if (block->started)
                events_.emplace_back(std::in_place_type<ToolCallArgsDelta>, std::string(arguments),
                                     key);
        }
        // A name alone waits, since the id may still follow. Once arguments arrive without an id
        // the call starts and gets a generated one.
        if (!block->started && !block->name.empty() &&
            (!block->id.empty() || !block->arguments.empty()))
            start_tool(key, *block);
    }

  public:
    // Also called by drain_stream_events for calls that never met the condition in
    // merge_tool_call. The id is settled before the start event because that event carries it, and
    // the arguments follow the start.
    void start_tool(std::uint64_t key, ToolUseBlock& block) {
        if (block.id.empty()) block.id = generated_tool_id(p_.stream_id, key);
        block.started = true;
        events_.emplace_back(std::in_place_type<ToolCallStart>, block.id, block.name, key);
        if (!block.arguments.empty())
            events_.emplace_back(std::in_place_type<ToolCallArgsDelta>, block.arguments, key);
    }

  private:
    void update_usage(const Json& u) {
        // Counts replace earlier ones and are not added up. If input 25 is known and a chunk
        // brings output 7 with input 0, the result is 25 and 7.
        UsageCounters next = p_.usage;
        if (auto in = count_member(u, "prompt_tokens"))
            next.input = *in;
        else if (auto in2 = count_member(u, "input_tokens"))
            next.input = *in2;
        if (auto out = count_member(u, "completion_tokens"))
            next.output = *out;
        else if (auto out2 = count_member(u, "output_tokens"))
            next.output = *out2;
        if (p_.protocol == Protocol::Anthropic) {
            if (auto c = count_member(u, "cache_creation_input_tokens"))
                next.cache_creation_input = *c;
            if (auto c = count_member(u, "cache_read_input_tokens")) next.cache_read_input = *c;
        }
        // Compared before the old counters are overwritten. A change in the cache counters alone
        // is stored but sends no event.
        bool changed = next.input != p_.usage.input || next.output != p_.usage.output;
        p_.usage = next;
        if (changed) events_.emplace_back(std::in_place_type<Usage>, next.input, next.output);
    }

    // The first end of a line at or after `from` (CR or LF), or npos.
    std::size_t line_end(std::string_view bytes, std::size_t from) {
        if (from >= bytes.size()) return std::string_view::npos;
        const char* base = bytes.data();
        const std::size_t n = bytes.size();
        // The empty line that ends an event: no search for it.
        if (base[from] == '\n') return from;
        // Where the next CR is, found once per chunk rather than per line;
        // most streams hold none.
        if (cr_chunk_ != base || (cr_at_ != std::string_view::npos && cr_at_ < from)) {
            // The stored position is an offset from base, so it is searched again when the bytes
            // start elsewhere or the CR found lies behind `from`. "No CR" stays true for the rest
            // of the chunk.
            const void* cr = std::memchr(base + from, '\r', n - from);
            cr_at_ = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - base)
                        : std::string_view::npos;
            cr_chunk_ = base;
        }
        // Looking for LF only up to the CR makes the earlier of the two win. In "a\rb\nc" the
        // first call finds no LF before offset 1 and returns 1; the call from 2 finds no further
        // CR and returns 3.
        std::size_t limit = cr_at_ == std::string_view::npos ? n : cr_at_;
        const void* lf = std::memchr(base + from, '\n', limit - from);
        if (lf) return static_cast<std::size_t>(static_cast<const char*>(lf) - base);
        return cr_at_;
    }

    // Past the line end at `end`: LF, CR LF, or CR alone. A CR that ends the
    // chunk may be the first half of CR LF: the LF is skipped if the next
    // chunk starts with one.
    std::size_t past_terminator(std::string_view bytes, std::size_t end) {
        if (bytes[end] == '\n') return end + 1;
        if (end + 1 < bytes.size()) return bytes[end + 1] == '\n' ? end + 2 : end + 1;
        p_.after_cr = true;
        return end + 1;
    }

    // A line the chunk leaves open waits in the buffer, within the bound.
    void keep_open_line(std::string_view rest) {
        if (rest.empty()) return;
        p_.buffer.append(rest);
        // Bounds a line that never ends, field name included. The buffer is emptied even after an
        // error or the end, so memory stays bounded, but no second error is recorded.
        if (p_.buffer.size() > kMaxEventBytes) {
            p_.buffer.clear();
            p_.buffer.shrink_to_fit();
            if (!p_.error && !p_.saw_end) record_error(kOversizeMessage);
        }
    }

    // A data line read in place is copied before the bytes it points into go.
    void keep_pending_data() {
        if (!pending_data_) return;
        p_.data_lines.emplace_back(*pending_data_);
        pending_data_.reset();
    }

    StreamParser& p_;
    Events& events_;
    // A data line left where it was read. It is set only while data_lines is empty, and must be
    // stored or used before the chunk or buffer behind it changes.
    std::optional<std::string_view> pending_data_;
    const char* cr_chunk_ = nullptr;
    std::size_t cr_at_ = std::string_view::npos;
};

// Moves the texts out, so the parser is spent afterwards. Text and reasoning are kept for every
// outcome; tool calls and the stop reason only for a complete one, because the arguments of a
// broken stream may be cut in the middle.
StreamMessage assemble_message(StreamParser& p, StreamOutcome outcome) {
    StreamMessage message;
    // Read before the outcome is moved away on the next line.
    bool complete = std::holds_alternative<Complete>(outcome);
    message.outcome = std::move(outcome);
    message.reasoning = std::move(p.reasoning);
    message.model = std::move(p.model);
    if (complete) message.stop_reason = p.stop_reason;
    message.usage = p.usage;
    message.invalid_frames = p.invalid_frames;
    for (auto& [key, block] : p.blocks) {
        if (auto* text = std::get_if<TextBlock>(&block)) {
            if (!text->text.empty())
                message.content.push_back(
                    nlohmann::ordered_json{{"type", "text"}, {"text", std::move(text->text)}});
        } else if (complete) {
            auto& tool = std::get<ToolUseBlock>(block);
            auto args = trimmed(tool.arguments);
            nlohmann::ordered_json input = nlohmann::ordered_json::object();
            // Empty arguments, or ones that are not JSON, leave an empty object, so "input" is
            // present in every tool block. The ordered reading keeps the members in the order they
            // were sent.
            if (!args.empty())
                if (auto parsed = vl_core::read_ordered_json_input(args))
                    input = std::move(*parsed);
            message.content.push_back(nlohmann::ordered_json{{"type", "tool_use"},
                                                             {"id", tool.id},
                                                             {"name", tool.name},
                                                             {"input", std::move(input)}});
        }
    }
    return message;
}

}  // namespace

std::string StopReason::text() const {
    switch (kind) {
        case Kind::EndTurn:
            return "end_turn";
        case Kind::ToolUse:
            return "tool_use";
        case Kind::MaxTokens:
            return "max_tokens";
        case Kind::StopSequence:
            return "stop_sequence";
        case Kind::Refusal:
            return "refusal";
        case Kind::PauseTurn:
            return "pause_turn";
        case Kind::Other:
            return other;
    }
    return other;
}

// Exact, case-sensitive match. An unknown word is kept in the result, so StopReason::text gives
// back the same word.
StopReason map_anthropic_stop_reason(std::string_view text) {
    using K = StopReason::Kind;
    if (text == "end_turn") return {K::EndTurn, {}};
    if (text == "tool_use") return {K::ToolUse, {}};
    if (text == "max_tokens") return {K::MaxTokens, {}};
    if (text == "stop_sequence") return {K::StopSequence, {}};
    if (text == "refusal") return {K::Refusal, {}};
    if (text == "pause_turn") return {K::PauseTurn, {}};
    return {K::Other, std::string(text)};
}

std::string_view outcome_name(const StreamOutcome& outcome) {
    // Indexed by the alternative the variant holds, so the names must stay in the order of
    // StreamOutcome's alternatives and grow with them.
    static constexpr std::string_view kNames[] = {"Complete", "Truncated", "Cancelled", "Failed",
                                                  "NotEventStream"};
    return kNames[outcome.index()];
}

// Text blocks are joined with nothing between them; tool blocks add nothing.
std::string message_text(const StreamMessage& message) {
    std::string out;
    for (const auto& block : message.content)
        if (block.value("type", "") == "text")
            if (auto it = block.find("text"); it != block.end() && it->is_string())
                out += it->get_ref<const std::string&>();
    return out;
}

StreamParser new_stream_parser(Protocol protocol) {
    StreamParser p;
    // fetch_add returns the value before the increment, so the first parser gets "1".
    p.stream_id = std::to_string(g_next_stream_id.fetch_add(1));
    p.protocol = protocol;
    p.fast_deltas = g_fast_deltas.load();
    return p;
}

std::vector<StreamEvent> feed_stream_chunk(StreamParser& parser, std::string_view bytes) {
    Events events;
    // About one event per delta; a delta takes a hundred bytes or more.
    events.reserve(bytes.size() / 128);
    // A new handler for each chunk: all that carries over to the next one is in the parser.
    Handler(parser, events).feed(bytes);
    return events;
}

std::pair<std::vector<StreamEvent>, StreamMessage> drain_stream_events(StreamParser&& parser) {
    Events events;
    Handler handler(parser, events);
    // Must run before the checks below: the last open line may hold the end mark, an error, or the
    // only line of a body that is no event stream.
    handler.finish();

    StreamOutcome outcome;
    std::string_view raw = trimmed(parser.raw_text);
    // The order decides: an error wins over everything, then a body without any field, then a
    // finished stream. What remains stopped with neither an end mark nor a stop reason and is
    // truncated.
    if (parser.error) {
        outcome = Failed{*parser.error};
    } else if (!parser.saw_field && !raw.empty() && parser.blocks.empty()) {
        outcome = NotEventStream{std::string(raw)};
    } else if (parser.saw_end || parser.stop_reason) {
        // A stop reason alone is enough here; the end mark may be missing.
        outcome = Complete{};
        bool any_tool = false;
        for (auto& [key, block] : parser.blocks) {
            if (auto* tool = std::get_if<ToolUseBlock>(&block)) {
                any_tool = true;
                // A call that has an id but no name, for example, is not started yet. Starting it
                // now puts its start event before Finish.
                if (!tool->started) handler.start_tool(key, *tool);
            }
        }
        StopReason reason = parser.stop_reason.value_or(
            StopReason{any_tool ? StopReason::Kind::ToolUse : StopReason::Kind::EndTurn, {}});
        events.emplace_back(std::in_place_type<Finish>, reason);
    } else {
        outcome = Truncated{};
    }
    // Comes after the loop because ids generated there belong in the message, and last because it
    // empties the parser.
    StreamMessage message = assemble_message(parser, std::move(outcome));
    return {std::move(events), std::move(message)};
}

// For a stream given up early. The open line and the undispatched data are not read, no events are
// made, and the message holds the text received so far without tool calls.
StreamMessage finish_stream(StreamParser&& parser) {
    return assemble_message(parser, Cancelled{});
}

// Stream "3" and key 2 give "call_3_2": unique within a stream by the key, between streams by the
// number.
std::string generated_tool_id(std::string_view stream_id, std::uint64_t key) {
    return "call_" + std::string(stream_id) + "_" + std::to_string(key);
}

// Ids repeat after this, so tests can expect fixed generated ids.
void reset_stream_ids_for_tests() {
    g_next_stream_id.store(1);
}

void set_fast_deltas_for_tests(bool on) {
    g_fast_deltas.store(on);
}

}  // namespace provdeck::stream
