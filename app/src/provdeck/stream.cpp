// The event-stream parser of provdeck/stream.h: line splitting, SSE fields,
// event dispatch and the two chunk dialects.
#include "provdeck/stream.h"

#include <atomic>
#include <limits>

#include "vl_core/json_input.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace provdeck::stream {

namespace {

using Json = nlohmann::json;

std::atomic<std::uint64_t> g_next_stream_id{1};

// The raw text of a body without SSE fields stops growing past this.
constexpr std::size_t kMaxRawText = 1048575;

using Events = std::vector<StreamEvent>;

std::string_view trimmed(std::string_view text) {
    return vl_core::trim_white_space(text);
}

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, const char* name) {
    const Json* m = member(object, name);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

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
    if (v == 0) return std::nullopt;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

class Handler {
  public:
    Handler(StreamParser& p, Events& events) : p_(p), events_(events) {}

    void split_lines(bool final) {
        std::string& buf = p_.buffer;
        std::size_t pos = 0;
        const std::size_t n = buf.size();
        while (pos < n) {
            std::size_t end = buf.find_first_of("\r\n", pos);
            if (end == std::string::npos) break;
            std::size_t next;
            if (buf[end] == '\n') {
                next = end + 1;
            } else if (end + 1 < n) {
                next = buf[end + 1] == '\n' ? end + 2 : end + 1;
            } else {
                if (!final) break;  // maybe the first half of CR LF
                next = end + 1;
            }
            field(std::string_view(buf).substr(pos, end - pos));
            pos = next;
        }
        if (final && pos < n) {
            field(std::string_view(buf).substr(pos));
            pos = n;
        }
        buf.erase(0, pos);
    }

    void dispatch() {
        auto lines = std::move(p_.data_lines);
        p_.data_lines.clear();
        auto name = std::move(p_.event_name);
        p_.event_name.reset();
        if (lines.empty()) return;
        std::string joined;
        if (lines.size() == 1) {
            joined = std::move(lines[0]);
        } else {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i > 0) joined += '\n';
                joined += lines[i];
            }
        }
        std::string_view data = trimmed(joined);
        if (data.empty()) return;
        auto parsed = parse_data(data);
        if (parsed.kind == Data::Invalid && lines.size() >= 2) {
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

    void field(std::string_view bytes) {
        std::string decoded;
        std::string_view line = bytes;
        if (!vl_core::utf8::is_valid(bytes)) {
            decoded = vl_core::utf8_lossy(bytes);
            line = decoded;
        }
        if (p_.first_line) {
            p_.first_line = false;
            if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        }
        if (line.empty()) {
            dispatch();
            return;
        }
        if (line.front() == ':') return;
        auto colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value;
        if (colon != std::string_view::npos) {
            value = line.substr(colon + 1);
            if (value.starts_with(' ')) value.remove_prefix(1);
        }
        if (name == "data") {
            saw_field();
            p_.data_lines.emplace_back(value);
        } else if (name == "event") {
            saw_field();
            p_.event_name = std::string(trimmed(value));
        } else if (name == "id" || name == "retry") {
        } else if (!p_.saw_field && p_.raw_text.size() <= kMaxRawText) {
            p_.raw_text.append(line);
            p_.raw_text += '\n';
        }
    }

    void saw_field() {
        if (!p_.saw_field) {
            p_.saw_field = true;
            p_.raw_text.clear();
            p_.raw_text.shrink_to_fit();
        }
    }

    void handle(const std::optional<std::string>& event, const Data& data) {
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
        if (const Json* error = member(v, "error"); error && !error->is_null()) {
            if (const std::string* m = text_member(*error, "message"))
                record_error(*m);
            else if (error->is_string())
                record_error(error->get<std::string>());
            else
                record_error(error->dump());
            return;
        }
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

    void record_error(std::string message) {
        p_.error = message;
        events_.push_back(Error{std::move(message)});
    }

    void set_model(const Json& object) {
        if (const std::string* m = text_member(object, "model"); m && !m->empty()) p_.model = *m;
    }

    void openai_chunk(const Json& v) {
        set_model(v);
        if (const Json* u = member(v, "usage"); u && u->is_object()) update_usage(*u);
        const Json* choices = member(v, "choices");
        if (!choices || !choices->is_array() || choices->empty()) return;
        const Json& c = (*choices)[0];
        const Json* d = member(c, "delta");
        if (!d || !d->is_object()) d = member(c, "message");
        if (d && d->is_object()) {
            for (const char* name : {"reasoning_content", "reasoning"})
                if (const std::string* r = text_member(*d, name)) push_reasoning(*r);
            if (const std::string* t = text_member(*d, "content")) push_text(0, *t);
            if (const Json* calls = member(*d, "tool_calls"); calls && calls->is_array()) {
                std::uint64_t position = 0;
                for (const Json& t : *calls) openai_tool_call(t, ++position);
            }
        }
        if (const std::string* f = text_member(c, "finish_reason"); f && !f->empty()) {
            if (*f == "stop")
                p_.stop_reason = StopReason{StopReason::Kind::EndTurn, {}};
            else if (*f == "tool_calls" || *f == "function_call")
                p_.stop_reason = StopReason{StopReason::Kind::ToolUse, {}};
            else if (*f == "length")
                p_.stop_reason = StopReason{StopReason::Kind::MaxTokens, {}};
            else
                p_.stop_reason = map_anthropic_stop_reason(*f);
        }
    }

    std::optional<std::uint64_t> key_of_tool_id(std::string_view id) const {
        for (const auto& [key, block] : p_.blocks)
            if (auto* tool = std::get_if<ToolUseBlock>(&block); tool && tool->id == id) return key;
        return std::nullopt;
    }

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
            if (const Json* a = member(*function, "arguments")) {
                if (a->is_string())
                    arguments = a->get<std::string>();
                else if (a->is_array() || a->is_object())
                    arguments = a->dump();
            }
        }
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

    void anthropic_event(const std::optional<std::string>& event, const Json& v) {
        std::string type;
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
                p_.blocks.try_emplace(*k, TextBlock{});
                if (const std::string* t = text_member(*cb, "text")) push_text(*k, *t);
            } else if (*cb_type == "tool_use") {
                std::string arguments;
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
            if (const Json* d = member(v, "delta"))
                if (const std::string* s = text_member(*d, "stop_reason"); s && !s->empty())
                    p_.stop_reason = map_anthropic_stop_reason(*s);
            if (const Json* u = member(v, "usage"); u && u->is_object()) update_usage(*u);
        } else if (type == "message_stop") {
            p_.saw_end = true;
        }
    }

    void push_text(std::uint64_t key, const std::string& text) {
        if (text.empty()) return;
        auto [it, created] = p_.blocks.try_emplace(key, TextBlock{});
        if (auto* block = std::get_if<TextBlock>(&it->second)) {
            block->text += text;
            events_.push_back(TextDelta{text, key});
        }
    }

    void push_reasoning(const std::string& text) {
        if (text.empty()) return;
        p_.reasoning += text;
        events_.push_back(ReasoningDelta{text});
    }

    void merge_tool_call(std::uint64_t key, const std::string& id, const std::string& name,
                         const std::string& arguments) {
        auto [it, created] = p_.blocks.try_emplace(key, ToolUseBlock{});
        auto* block = std::get_if<ToolUseBlock>(&it->second);
        if (!block) return;
        if (!block->started) {
            if (block->id.empty() && !id.empty()) block->id = id;
            if (block->name.empty() && !name.empty()) block->name = name;
        }
        if (!arguments.empty()) {
            block->arguments += arguments;
            if (block->started) events_.push_back(ToolCallArgsDelta{arguments, key});
        }
        if (!block->started && !block->name.empty() &&
            (!block->id.empty() || !block->arguments.empty()))
            start_tool(key, *block);
    }

  public:
    void start_tool(std::uint64_t key, ToolUseBlock& block) {
        if (block.id.empty()) block.id = "call_" + p_.stream_id + "_" + std::to_string(key);
        block.started = true;
        events_.push_back(ToolCallStart{block.id, block.name, key});
        if (!block.arguments.empty()) events_.push_back(ToolCallArgsDelta{block.arguments, key});
    }

  private:
    void update_usage(const Json& u) {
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
        bool changed = next.input != p_.usage.input || next.output != p_.usage.output;
        p_.usage = next;
        if (changed) events_.push_back(Usage{next.input, next.output});
    }

    StreamParser& p_;
    Events& events_;
};

StreamMessage assemble_message(StreamParser& p, StreamOutcome outcome) {
    StreamMessage message;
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
    static constexpr std::string_view kNames[] = {"Complete", "Truncated", "Cancelled", "Failed",
                                                  "NotEventStream"};
    return kNames[outcome.index()];
}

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
    p.stream_id = std::to_string(g_next_stream_id.fetch_add(1));
    p.protocol = protocol;
    return p;
}

std::vector<StreamEvent> feed_stream_chunk(StreamParser& parser, std::string_view bytes) {
    Events events;
    parser.buffer.append(bytes);
    Handler(parser, events).split_lines(false);
    return events;
}

std::pair<std::vector<StreamEvent>, StreamMessage> drain_stream_events(StreamParser&& parser) {
    Events events;
    Handler handler(parser, events);
    handler.split_lines(true);
    handler.dispatch();

    StreamOutcome outcome;
    std::string_view raw = trimmed(parser.raw_text);
    if (parser.error) {
        outcome = Failed{*parser.error};
    } else if (!parser.saw_field && !raw.empty() && parser.blocks.empty()) {
        outcome = NotEventStream{std::string(raw)};
    } else if (parser.saw_end || parser.stop_reason) {
        outcome = Complete{};
        bool any_tool = false;
        for (auto& [key, block] : parser.blocks) {
            if (auto* tool = std::get_if<ToolUseBlock>(&block)) {
                any_tool = true;
                if (!tool->started) handler.start_tool(key, *tool);
            }
        }
        StopReason reason = parser.stop_reason.value_or(
            StopReason{any_tool ? StopReason::Kind::ToolUse : StopReason::Kind::EndTurn, {}});
        events.push_back(Finish{reason});
    } else {
        outcome = Truncated{};
    }
    StreamMessage message = assemble_message(parser, std::move(outcome));
    return {std::move(events), std::move(message)};
}

StreamMessage finish_stream(StreamParser&& parser) {
    return assemble_message(parser, Cancelled{});
}

void reset_stream_ids_for_tests() {
    g_next_stream_id.store(1);
}

}  // namespace provdeck::stream
