/*
 * Turns raw command arguments into checked values for the exporters, with failures returned as
 * command errors. opt_export_fonts checks the outer shape, then has font_field read each key.
 * font_field knows nothing of the command, so its plain text error is wrapped with the argument
 * name by the caller. read_export_note is independent of both and needs only the state and an id.
 */
#include "commands/export_args.h"

#include <fmt/format.h>

#include "util/json_mismatch.h"

namespace velmora::commands {

namespace {

using Fonts = services::markdown::ExportFonts;

std::expected<std::optional<std::string>, std::string> font_field(const nlohmann::json& object,
                                                                  const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return util::invalid_type(*it, "a string");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

ArgResult<std::optional<Fonts>> opt_export_fonts(const Invocation& inv) {
    auto value = TRY(opt_value(inv, "fonts"));
    if (!value || value->is_null()) return std::optional<Fonts>();
    if (!value->is_object())
        return std::unexpected(
            invalid_args(inv, "fonts", util::invalid_type(*value, "struct ExportFonts").error()));
    Fonts fonts;
    for (auto [key, field] :
         {std::pair{"body", &fonts.body}, std::pair{"heading", &fonts.heading}}) {
        // One bad key rejects the whole argument: with "body" a text and "heading" the number 5,
        // no fonts are returned, not even the body.
        auto read = font_field(*value, key);
        if (!read) return std::unexpected(invalid_args(inv, "fonts", read.error()));
        *field = std::move(*read);
    }
    return std::optional<Fonts>(std::move(fonts));
}

ArgResult<database::notes::Note> read_export_note(state::AppState& st, std::int64_t id) {
    auto note = TRY(database::notes::get_note(*st.db, id));
    // A failed query has already left through TRY; an empty optional here means the query worked
    // and found no such note.
    if (!note) return std::unexpected(CommandError(fmt::format("笔记 {} 不存在", id)));
    return std::move(*note);
}

}  // namespace velmora::commands
