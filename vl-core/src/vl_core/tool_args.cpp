/*
 * Turns the JSON arguments of a tool call into typed records, or into one invalid-parameters
 * error. Each decode_args specialization builds a Reader over the arguments, names its fields in
 * declaration order, and lets finish() choose between the record and the first problem, so
 * finish() has to come last. Integer fields go through the any_int functions, which also take
 * decimal text, while counts and flags demand the proper JSON type. Beside the decoding stand the
 * refusal of writes in read-only mode, the clamping of limits and a process-wide setting for
 * member order.
 */
#include "vl_core/tool_args.h"

#include <atomic>
#include <limits>
#include <map>

#include "vl_core/json_describe.h"
#include "vl_core/text.h"

namespace vl_core {

using nlohmann::json;

namespace {

// The answer for a value of the wrong kind or a number beyond 64 signed bits; text that fails to
// parse gets the more precise messages of parse_decimal.
constexpr const char* kUntagged = "data did not match any variant of untagged enum AnyInt";

// Shared by the whole process; atomic, so threads may read it while another sets it.
std::atomic<BuiltObjectOrder> g_member_order{BuiltObjectOrder::Insertion};

// Reads the fields of one record out of the arguments object and keeps the
// first problem: a bad value of a key that is present (in the object's key
// order) wins over a missing required key (in declaration order).
class Reader {
  public:
    // Null arguments count as an object without keys: a record of optional fields still decodes,
    // and one with required fields reports the first of them as missing. Anything else that is not
    // an object is remembered as a shape error, which finish() reports ahead of the rest.
    Reader(const json& arguments, std::string_view record) {
        if (arguments.is_null()) return;
        if (!arguments.is_object()) {
            shape_error_ = invalid_type(arguments, "struct " + std::string(record));
            return;
        }
        object_ = &arguments;
    }

    // A null under a required key is a type error, not a missing field, because the key is there.
    // On a problem `out` is left untouched, and finish() then withholds the record.
    void text(const char* key, std::string& out) {
        const json* v = present(key, true);
        if (!v) return;
        if (v->is_string())
            out = v->get<std::string>();
        else
            bad(key, invalid_type(*v, "a string"));
    }

    // Leaving the key out and giving null have the same effect: `out` is not touched. An empty
    // string is a value and is stored.
    void opt_text(const char* key, std::optional<std::string>& out) {
        const json* v = present(key, false);
        if (!v || v->is_null()) return;
        if (v->is_string())
            out = v->get<std::string>();
        else
            bad(key, invalid_type(*v, "a string"));
    }

    void integer(const char* key, std::int64_t& out) { decoded(key, true, out, any_int::required); }

    // Null is passed on to any_int::optional, which maps it, and blank text too, to no value.
    void opt_integer(const char* key, std::optional<std::int64_t>& out) {
        decoded(key, false, out, any_int::optional);
    }

    // Stricter than opt_integer: the text "5" is refused here, as is 2.5, both with a type error.
    void opt_count(const char* key, std::optional<std::uint64_t>& out) {
        const json* v = present(key, false);
        if (!v || v->is_null()) return;
        // Tested first because is_number_integer() is true for unsigned numbers too, and reading
        // one above the signed maximum as int64_t would change its value. The second branch then
        // sees signed numbers only, where -1 is a bad value rather than a bad type.
        if (v->is_number_unsigned()) {
            out = v->get<std::uint64_t>();
        } else if (v->is_number_integer()) {
            auto n = v->get<std::int64_t>();
            if (n >= 0)
                out = static_cast<std::uint64_t>(n);
            else
                bad(key, "invalid value: " + describe_json(*v) + ", expected usize");
        } else {
            bad(key, invalid_type(*v, "usize"));
        }
    }

    // Only true and false pass; 1 or "true" is a type error.
    void opt_flag(const char* key, std::optional<bool>& out) {
        const json* v = present(key, false);
        if (!v || v->is_null()) return;
        if (v->is_boolean())
            out = v->get<bool>();
        else
            bad(key, invalid_type(*v, "a boolean"));
    }

    void integers(const char* key, std::vector<std::int64_t>& out) {
        decoded(key, true, out, any_int::list);
    }

    // Call it after the last field has been read. For a record with a required "query" and an
    // optional "limit", the arguments {"limit": "x"} report the bad limit, not the missing query.
    template <class Record>
    Result<Record> finish(Record record) {
        if (shape_error_) return std::unexpected(deserialize_error(*shape_error_));
        if (!bad_.empty()) {
            // object_ cannot be null here: bad() is called only for a value that present() found
            // in it.
            for (auto it = object_->begin(); it != object_->end(); ++it) {
                auto found = bad_.find(it.key());
                if (found != bad_.end()) return std::unexpected(deserialize_error(found->second));
            }
            // The loop above meets every key in bad_, since each was found in this object; this
            // line just gives the branch a result on all paths.
            return std::unexpected(deserialize_error(bad_.begin()->second));
        }
        if (missing_)
            return std::unexpected(deserialize_error("missing field `" + *missing_ + "`"));
        return record;
    }

  private:
    // A present key goes through `decode`; its failure text is the key's
    // problem.
    template <class T, class Decode>
    void decoded(const char* key, bool required, T& out, Decode decode) {
        const json* v = present(key, required);
        if (!v) return;
        // Null is not filtered out beforehand, so the decoder decides: any_int::required refuses
        // it, any_int::optional accepts it.
        auto r = decode(*v);
        if (r)
            out = std::move(*r);
        else
            bad(key, std::move(r.error()));
    }

    // The pointer refers into the caller's arguments, which must outlive the Reader.
    const json* present(const char* key, bool required) {
        if (object_) {
            auto it = object_->find(key);
            if (it != object_->end()) return &*it;
        }
        // Only the first missing key is kept, so the order of calls in a decode_args function
        // decides which one is named.
        if (required && !missing_) missing_ = key;
        return nullptr;
    }

    void bad(const char* key, std::string text) { bad_.emplace(key, std::move(text)); }

    // Stays null for null arguments and for a wrong shape; present() then finds no key.
    const json* object_ = nullptr;
    std::optional<std::string> shape_error_;
    // Problems by key; emplace keeps the first one recorded for a key.
    std::map<std::string, std::string> bad_;
    std::optional<std::string> missing_;
};

}  // namespace

namespace any_int {

// Takes an optional sign and ASCII digits, nothing else; callers trim white space beforehand.
std::expected<std::int64_t, std::string> parse_decimal(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    // A sign with no digits after it.
    if (i == text.size()) return std::unexpected("invalid digit found in string");
    // Accumulate towards the sign so that the smallest value fits.
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        // Checked before the overflow skip, so a long run of digits with a letter after it is
        // reported as an invalid digit and not as too large.
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        if (overflow) continue;
        int digit = c - '0';
        if (negative) {
            // Tests before multiplying, as signed overflow is undefined. With value
            // -922337203685477580, digit 8 gives the limit -922337203685477580 and passes, ending
            // at the smallest int64; digit 9 gives -922337203685477579 and overflows.
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
                overflow = true;
                continue;
            }
            value = value * 10 - digit;
        } else {
            // The mirror case: after 922337203685477580 a 7 still fits and reaches the largest
            // int64, while an 8 lowers the limit to 922337203685477579 and overflows.
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
                overflow = true;
                continue;
            }
            value = value * 10 + digit;
        }
    }
    if (overflow) {
        return std::unexpected(negative ? "number too small to fit in target type"
                                        : "number too large to fit in target type");
    }
    return value;
}

std::expected<std::int64_t, std::string> required(const json& value) {
    // is_number_integer() also holds for unsigned numbers, which need the range check below before
    // they are cast.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
        return std::unexpected(kUntagged);
    }
    if (value.is_string()) {
        // A reference, so the trimmed view points into the string held by `value` and not into a
        // temporary. " 42 " gives 42.
        const auto& s = value.get_ref<const std::string&>();
        return parse_decimal(trim_white_space(s));
    }
    // Reached by floating-point numbers, even 3.0, and by booleans, null, arrays and objects.
    return std::unexpected(kUntagged);
}

std::expected<std::optional<std::int64_t>, std::string> optional(const json& value) {
    if (value.is_null()) return std::optional<std::int64_t>{};
    // Blank text means no value here, whereas required() fails on it with the empty-string
    // message. Other text must parse: "x" is an error, not nullopt.
    if (value.is_string() && trim_white_space(value.get_ref<const std::string&>()).empty())
        return std::optional<std::int64_t>{};
    auto r = required(value);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<std::int64_t>{*r};
}

// The first bad element fails the whole list, and the message does not say which it was. Order and
// duplicates are kept, and an empty array gives an empty list; [1, "2"] gives 1 and 2.
std::expected<std::vector<std::int64_t>, std::string> list(const json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::int64_t> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto r = required(element);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(*r);
    }
    return out;
}

}  // namespace any_int

// Gives success when `writable` is true, so a caller can return early on its error before writing.
// The message is worded for the AI client: it names the two possible causes, asks it to tell the
// user and not to retry.
Result<void> read_only_error(bool writable) {
    if (writable) return {};
    return std::unexpected(Error::invalid_params(
        "vl-mcp 当前是只读模式，无法写入。原因是客户端配置没加 --writable，或用户在Velmora「设置 → "
        "MCP 服务器」关掉了「允许外部 AI 修改」。请告诉用户，不要重试。"));
}

// Puts the common prefix before a decoder message; Reader::finish sends its three kinds of problem
// through here.
Error deserialize_error(std::string_view decoder_text) {
    return Error::invalid_params("failed to deserialize parameters: " + std::string(decoder_text));
}

void set_built_object_order(BuiltObjectOrder order) {
    g_member_order.store(order);
}

BuiltObjectOrder built_object_order() {
    return g_member_order.load();
}

// With fallback 20 and maximum 100, no limit gives 20, 0 gives 1, 50 stays 50 and 500 gives 100.
// The fallback itself is not held to the maximum.
std::int64_t effective_limit(std::optional<std::uint64_t> limit, std::int64_t fallback,
                             std::int64_t maximum) {
    if (!limit) return fallback;
    if (*limit == 0) return 1;
    // Compared as unsigned before the cast, so a limit above the int64 range is cut to the maximum
    // instead of turning negative. `maximum` must not be negative, or its own cast would make it
    // huge.
    if (*limit > static_cast<std::uint64_t>(maximum)) return maximum;
    return static_cast<std::int64_t>(*limit);
}

// Only the named keys are looked up, so unknown keys are ignored, as in the decoders below. A
// limit of 0 is accepted here; effective_limit is what turns 0 into 1.
template <>
Result<SearchNotesArgs> decode_args(const json& a) {
    Reader r(a, "SearchNotesArgs");
    SearchNotesArgs x;
    r.text("query", x.query);
    r.opt_count("limit", x.limit);
    return r.finish(std::move(x));
}

// Neither field is required, so empty or null arguments decode without error; whether one of the
// two must be given is not checked here.
template <>
Result<GetNoteArgs> decode_args(const json& a) {
    Reader r(a, "GetNoteArgs");
    GetNoteArgs x;
    r.opt_integer("id", x.id);
    r.opt_text("stable_id", x.stable_id);
    return r.finish(std::move(x));
}

template <>
Result<SearchByTagArgs> decode_args(const json& a) {
    Reader r(a, "SearchByTagArgs");
    SearchByTagArgs x;
    r.text("tag", x.tag);
    r.opt_count("limit", x.limit);
    return r.finish(std::move(x));
}

// {"id": "42"} and {"id": 42} give the same record.
template <>
Result<GetBacklinksArgs> decode_args(const json& a) {
    Reader r(a, "GetBacklinksArgs");
    GetBacklinksArgs x;
    r.integer("id", x.id);
    return r.finish(std::move(x));
}

// `days` accepts decimal text and negative numbers, `limit` neither.
template <>
Result<ListDailyArgs> decode_args(const json& a) {
    Reader r(a, "ListDailyArgs");
    ListDailyArgs x;
    r.opt_integer("days", x.days);
    r.opt_count("limit", x.limit);
    return r.finish(std::move(x));
}

// `status` is checked to be an integer but not to be a known status.
template <>
Result<ListTasksArgs> decode_args(const json& a) {
    Reader r(a, "ListTasksArgs");
    ListTasksArgs x;
    r.opt_integer("status", x.status);
    r.opt_text("keyword", x.keyword);
    r.opt_count("limit", x.limit);
    return r.finish(std::move(x));
}

template <>
Result<GetPromptArgs> decode_args(const json& a) {
    Reader r(a, "GetPromptArgs");
    GetPromptArgs x;
    r.opt_integer("id", x.id);
    r.opt_text("builtin_code", x.builtin_code);
    return r.finish(std::move(x));
}

template <>
Result<ListSubtasksArgs> decode_args(const json& a) {
    Reader r(a, "ListSubtasksArgs");
    ListSubtasksArgs x;
    r.integer("parent_task_id", x.parent_task_id);
    r.opt_count("limit", x.limit);
    return r.finish(std::move(x));
}

// With a single optional field, null arguments are valid.
template <>
Result<ListTrashArgs> decode_args(const json& a) {
    Reader r(a, "ListTrashArgs");
    ListTrashArgs x;
    r.opt_count("limit", x.limit);
    return r.finish(std::move(x));
}

template <>
Result<ListRecentArgs> decode_args(const json& a) {
    Reader r(a, "ListRecentArgs");
    ListRecentArgs x;
    r.opt_count("limit", x.limit);
    return r.finish(std::move(x));
}

// A missing, null or blank `folder_id` gives the same record, so code that uses it cannot tell
// these apart.
template <>
Result<ListNotesByFolderArgs> decode_args(const json& a) {
    Reader r(a, "ListNotesByFolderArgs");
    ListNotesByFolderArgs x;
    r.opt_integer("folder_id", x.folder_id);
    r.opt_flag("include_descendants", x.include_descendants);
    r.opt_count("limit", x.limit);
    return r.finish(std::move(x));
}

// `ids` must be present but may be an empty array; the length is not limited here.
template <>
Result<MoveNotesBatchArgs> decode_args(const json& a) {
    Reader r(a, "MoveNotesBatchArgs");
    MoveNotesBatchArgs x;
    r.integers("ids", x.ids);
    r.opt_integer("folder_id", x.folder_id);
    return r.finish(std::move(x));
}

template <>
Result<CreateFolderArgs> decode_args(const json& a) {
    Reader r(a, "CreateFolderArgs");
    CreateFolderArgs x;
    r.text("name", x.name);
    r.opt_integer("parent_id", x.parent_id);
    return r.finish(std::move(x));
}

// When both keys are missing, `id` is reported, because it is read first.
template <>
Result<RenameFolderArgs> decode_args(const json& a) {
    Reader r(a, "RenameFolderArgs");
    RenameFolderArgs x;
    r.integer("id", x.id);
    r.text("name", x.name);
    return r.finish(std::move(x));
}

// A `parent_id` of null reads the same as none at all.
template <>
Result<MoveFolderArgs> decode_args(const json& a) {
    Reader r(a, "MoveFolderArgs");
    MoveFolderArgs x;
    r.integer("id", x.id);
    r.opt_integer("parent_id", x.parent_id);
    return r.finish(std::move(x));
}

template <>
Result<ReorderFoldersArgs> decode_args(const json& a) {
    Reader r(a, "ReorderFoldersArgs");
    ReorderFoldersArgs x;
    r.integers("ordered_ids", x.ordered_ids);
    return r.finish(std::move(x));
}

template <>
Result<CreateNoteFromTemplateArgs> decode_args(const json& a) {
    Reader r(a, "CreateNoteFromTemplateArgs");
    CreateNoteFromTemplateArgs x;
    r.integer("template_id", x.template_id);
    r.opt_text("title", x.title);
    r.opt_integer("folder_id", x.folder_id);
    return r.finish(std::move(x));
}

template <>
Result<RestoreNoteArgs> decode_args(const json& a) {
    Reader r(a, "RestoreNoteArgs");
    RestoreNoteArgs x;
    r.integer("id", x.id);
    return r.finish(std::move(x));
}

template <>
Result<DeleteNoteArgs> decode_args(const json& a) {
    Reader r(a, "DeleteNoteArgs");
    DeleteNoteArgs x;
    r.integer("id", x.id);
    return r.finish(std::move(x));
}

template <>
Result<RemoveTagArgs> decode_args(const json& a) {
    Reader r(a, "RemoveTagArgs");
    RemoveTagArgs x;
    r.integer("note_id", x.note_id);
    r.text("tag", x.tag);
    return r.finish(std::move(x));
}

// `due_date` passes as text with its format unchecked, and `priority` with its range unchecked.
template <>
Result<CreateTaskArgs> decode_args(const json& a) {
    Reader r(a, "CreateTaskArgs");
    CreateTaskArgs x;
    r.text("title", x.title);
    r.opt_text("description", x.description);
    r.opt_integer("priority", x.priority);
    r.opt_flag("important", x.important);
    r.opt_text("due_date", x.due_date);
    return r.finish(std::move(x));
}

// Only `id` is required. Null equals leaving a field out, so null cannot stand for clearing it; an
// empty string does reach the text fields as a value, while for `priority` it counts as no value.
template <>
Result<UpdateTaskArgs> decode_args(const json& a) {
    Reader r(a, "UpdateTaskArgs");
    UpdateTaskArgs x;
    r.integer("id", x.id);
    r.opt_text("title", x.title);
    r.opt_text("description", x.description);
    r.opt_integer("priority", x.priority);
    r.opt_flag("important", x.important);
    r.opt_text("due_date", x.due_date);
    r.opt_flag("mark_done", x.mark_done);
    return r.finish(std::move(x));
}

// `title` and `content` must be present but may be empty strings.
template <>
Result<CreateNoteArgs> decode_args(const json& a) {
    Reader r(a, "CreateNoteArgs");
    CreateNoteArgs x;
    r.text("title", x.title);
    r.text("content", x.content);
    r.opt_integer("folder_id", x.folder_id);
    return r.finish(std::move(x));
}

// With just an `id` this decodes successfully, carrying no change; refusing that is not done here.
template <>
Result<UpdateNoteArgs> decode_args(const json& a) {
    Reader r(a, "UpdateNoteArgs");
    UpdateNoteArgs x;
    r.integer("id", x.id);
    r.opt_text("title", x.title);
    r.opt_text("content", x.content);
    r.opt_integer("folder_id", x.folder_id);
    return r.finish(std::move(x));
}

template <>
Result<AddTagArgs> decode_args(const json& a) {
    Reader r(a, "AddTagArgs");
    AddTagArgs x;
    r.integer("note_id", x.note_id);
    r.text("tag", x.tag);
    return r.finish(std::move(x));
}

}  // namespace vl_core
