// The command dispatcher: the one entry through which the UI reaches the
// program's own commands. It matches the command name exactly against the
// table, reads the arguments of synchronous commands and runs them inside the
// call, and hands asynchronous commands to a task on the blocking pool. Every
// matched invocation is answered exactly once through its reply handle.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "error.h"
#include "state/app_handle.h"
#include "state/events.h"
#include "state/registry.h"
#include "state/runtime.h"

namespace velmora::state {
struct AppState;
}

namespace velmora::commands {

using Json = nlohmann::ordered_json;

// A failure answered to the UI: always a text. An AppError becomes its
// display text where it is passed up.
struct CommandError {
    std::string text;
    CommandError(std::string t) : text(std::move(t)) {}     // NOLINT
    CommandError(const char* t) : text(t) {}                // NOLINT
    CommandError(const AppError& e) : text(e.display()) {}  // NOLINT
};

using CommandResult = std::expected<Json, CommandError>;
template <class T>
using ArgResult = std::expected<T, CommandError>;

// Answers the UI's pending call: ok with JSON text, or a failure (a JSON string).
using Reply = std::function<void(bool ok, std::string json_text)>;

struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

// One call from the UI, as the shell hands it over.
struct Invocation {
    std::string command;
    std::variant<nlohmann::json, RawBytes> payload;  // normally a JSON object
    std::string window_label;
    state::AppHandle* app = nullptr;               // the shell's application handle
    const state::StateRegistry* states = nullptr;  // AppState, UpdaterState, ...
    // Events to every window (or one label), the way the shell delivers them;
    // null where no shell stands behind the call.
    state::EventSink* events = nullptr;
    Reply reply;
};

enum class Mode { Sync, Async };

using Body = CommandResult (*)(Invocation& inv);

struct CommandEntry {
    std::string_view name;
    Mode mode;
    Body body;
};

// ---- argument readers ------------------------------------------------------
// Each gives the value or the exact failure text the UI receives.

ArgResult<std::string> arg_text(const Invocation& inv, std::string_view key);
ArgResult<std::int64_t> arg_int(const Invocation& inv, std::string_view key);
ArgResult<bool> arg_bool(const Invocation& inv, std::string_view key);
ArgResult<std::vector<std::int64_t>> arg_int_list(const Invocation& inv, std::string_view key);
ArgResult<std::vector<std::string>> arg_text_list(const Invocation& inv, std::string_view key);
ArgResult<std::optional<std::string>> opt_text(const Invocation& inv, std::string_view key);
ArgResult<std::optional<std::int64_t>> opt_int(const Invocation& inv, std::string_view key);
ArgResult<std::optional<bool>> opt_bool(const Invocation& inv, std::string_view key);
// The raw JSON value of a record argument; the record's own reader decodes it.
ArgResult<nlohmann::json> arg_value(const Invocation& inv, std::string_view key);
ArgResult<std::optional<nlohmann::json>> opt_value(const Invocation& inv, std::string_view key);

// Wraps a reason as the UI sees a failed argument:
// "invalid args `{key}` for command `{command}`: {reason}".
CommandError invalid_args(const Invocation& inv, std::string_view key, std::string_view reason);

// The application state; `key` is the body's parameter name for it ("state").
ArgResult<state::AppState*> app_state(const Invocation& inv, std::string_view key = "state");

// The failure of a body whose shared state object is not registered.
CommandError state_not_managed(const Invocation& inv, std::string_view key);

// A shared state object of the shell (AppState, UpdaterState, ...).
template <class T>
ArgResult<std::shared_ptr<T>> managed_state(const Invocation& inv, std::string_view key) {
    std::shared_ptr<T> found;
    if (inv.states != nullptr) found = inv.states->template try_get<T>();
    if (!found) return std::unexpected(state_not_managed(inv, key));
    return found;
}

// The application handle; never fails.
state::AppHandle& app_handle(const Invocation& inv);
// The same for a host that may have no window (the MCP HTTP server's test
// host hands none): a body that needs the handle answers an error there.
ArgResult<state::AppHandle*> checked_app_handle(const Invocation& inv);

// The JSON text the UI receives for a value: compact, non-ASCII as UTF-8,
// invalid UTF-8 replaced by U+FFFD.
std::string answer_text(const Json& value);

// Answers the invocation's call and uses up its reply handle: a success value
// as JSON text (an empty result is null), a failure as a JSON string. A
// second call finds no reply handle and does nothing.
void answer(Invocation& inv, const CommandResult& result);

// Answers success with JSON text the body wrote itself (a long list written
// straight from its records instead of through a JSON tree) and uses up the
// reply handle, so the answer of the body's own result is then dropped.
void answer_json_text(Invocation& inv, std::string json_text);

// The same with the text of a record that writes its own (the to_json_text
// beside the record), for a body to return: `return answer_record_text(inv,
// note);`. The dispatcher then finds the call answered.
template <class Record>
CommandResult answer_record_text(Invocation& inv, const Record& record) {
    answer_json_text(inv, to_json_text(record));
    return Json(nullptr);
}

// ---- the dispatcher --------------------------------------------------------

class Dispatcher {
  public:
    // The full table of the commands built so far.
    explicit Dispatcher(state::Runtime& runtime);
    // A table of the caller's own (tests).
    Dispatcher(state::Runtime& runtime, std::vector<CommandEntry> entries);

    // Handles one invocation; true when the name is in the table (whatever
    // the outcome), false when it is not and the shell must answer
    // "Command {} not found". The invocation is consumed in both cases.
    bool dispatch_command(Invocation inv);

    const CommandEntry* find(std::string_view name) const;
    const std::vector<CommandEntry>& entries() const { return entries_; }

  private:
    state::Runtime& runtime_;
    std::vector<CommandEntry> entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// Every command registered so far, in registration order.
std::vector<CommandEntry> command_table();

// The names of all 400 commands of the program with their modes, as data;
// the table may only contain names from this list, with these modes.
struct CatalogEntry {
    std::string_view name;
    Mode mode;
};
const std::vector<CatalogEntry>& command_catalog();

}  // namespace velmora::commands
