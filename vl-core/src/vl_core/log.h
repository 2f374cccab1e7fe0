// Logging facade shared by both programs. Each line carries a level and a
// target (the module path, e.g. "velmora_lib::database::schema"). By default
// lines go to standard error; the desktop program adds its own sinks (console
// and rotating file), tests add capturing sinks.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace vl_core::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Adds a sink and returns its id. While any sink is registered the default
// standard-error output stays quiet. Sinks run under the registry's lock and
// must not log themselves.
int add_sink(Sink sink);
void remove_sink(int id);

// Lines below this level are dropped before reaching any sink (default Info).
void set_level(Level level);
Level level();

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (level() <= Level::Trace) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (level() <= Level::Debug) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (level() <= Level::Info) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (level() <= Level::Warn) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (level() <= Level::Error) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vl_core::log
