/*
 * Turns the argument vector into either a Cli value or an exit status. CLI11 fills plain local
 * variables, and the code after the parse checks their text and builds the one command that
 * matches the subcommand seen. Numbers go through parse_limit and parse_id, which share
 * parse_decimal. Mistakes found after the parse go through usage_error, so they end with status 2
 * just as the parser's own errors do.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>

#include "vl_core/utf8.h"

namespace vl_mcp {

namespace {

constexpr const char* kAbout =
    "Velmora MCP Server + CLI - 把本地Velmora以 MCP 协议 / 命令行暴露给 LLM 客户端";
constexpr const char* kDbPathHelp =
    "Velmora SQLite 文件路径。通常是主应用的 app.db。 例：Windows 下 "
    "C:\\Users\\<name>\\AppData\\Roaming\\com.orvane.vl\\app.db 不传时读主应用写的发现文件 "
    "vl-mcp.json 取当前库路径（推荐：用户迁移数据目录后不用改客户端配置）。";
constexpr const char* kWritableHelp =
    "启用写工具（create_note / update_note / add_tag_to_note 等）。 默认关闭 = "
    "完全只读，更安全；显式打开后 LLM 可创建/修改你的笔记。 仅对 MCP server "
    "模式有意义；CLI 查询子命令一律只读。";

// Prints the message and returns the status, so a caller can place the call directly in the exit
// status of its outcome.
int usage_error(const std::string& message) {
    std::cerr << "error: " << message << "\nRun with --help for more information.\n";
    return 2;
}

// Reads the whole text as a base-ten T or gives nothing. With allow_minus "-5" gives -5; without
// it the "-" stays among the digits and fails the digit test. Leading zeros do not switch the
// base: "010" gives 10.
template <class T>
std::optional<T> parse_decimal(const std::string& text, bool allow_minus) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || (allow_minus && digits.front() == '-'))) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Catches both an empty text and a lone sign such as "+".
    if (digits.empty()) return std::nullopt;
    // Needed ahead of from_chars: "+-5" has lost its "+" by now, and from_chars would take the
    // remaining "-5" for a signed type.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes the sign itself for signed types, never a "+".
    std::string normal = (negative ? "-" : "") + std::string(digits);
    // The minus was put back before converting because the lowest int64, -9223372036854775808, has
    // a magnitude that does not fit the type and could not be negated afterwards.
    T value{};
    auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    // Overflow shows up as an error code: 18446744073709551616, one past the largest limit, gives
    // none instead of wrapping to 0.
    if (ec != std::errc() || end != normal.data() + normal.size()) return std::nullopt;
    return value;
}

}  // namespace

// Zero passes, since no lower bound is tested here.
std::optional<std::uint64_t> parse_limit(const std::string& text) {
    return parse_decimal<std::uint64_t>(text, false);
}

std::optional<std::int64_t> parse_id(const std::string& text) {
    return parse_decimal<std::int64_t>(text, true);
}

ParseOutcome parse_command_line(int argc, const char* const* argv) {
    CLI::App app{kAbout, "vl-mcp"};
    app.set_version_flag("-V,--version", "vl-mcp 1.0.0", "Print version");
    app.require_subcommand(0, 1);

    std::string db_path;
    // The parser reads the environment variable only when the option is missing from the command
    // line, so the option wins.
    CLI::Option* db_opt = app.add_option("--db-path", db_path, kDbPathHelp)
                              ->type_name("DB_PATH")
                              ->envname("VL_MCP_DB_PATH");
    bool writable = false;
    app.add_flag("--writable", writable, kWritableHelp);

    // Numbers are taken as text and read with our own decimal rules: the
    // parser's own conversion would accept "-1", "0x10" or "010". Each
    // subcommand has variables of its own: the parser writes every option's
    // default into its variable when the option is set up, so options that
    // shared one would all end with the default set up last.
    std::string search_query;
    std::string search_limit;
    std::string id_text;
    std::string recent_limit;
    std::string tag_name;
    std::string tag_limit;
    auto* serve = app.add_subcommand("serve", "以 stdio MCP server 运行（与不带子命令等价）");
    auto* search = app.add_subcommand("search", "全文搜索笔记（FTS5 + LIKE），打印命中列表 JSON");
    search->add_option("QUERY", search_query, "搜索关键词")->required()->type_name("");
    search->add_option("--limit", search_limit, "返回上限，默认 20")
        ->type_name("LIMIT")
        ->default_val("20");
    auto* get = app.add_subcommand("get", "按 id 取单篇笔记全文，打印 JSON");
    get->add_option("ID", id_text, "笔记 id")->required()->type_name("");
    auto* tags = app.add_subcommand("tags", "列出所有标签，打印 JSON");
    auto* recent = app.add_subcommand("recent", "最近更新的笔记，打印 JSON");
    recent->add_option("--limit", recent_limit, "返回上限，默认 20")
        ->type_name("LIMIT")
        ->default_val("20");
    auto* tag = app.add_subcommand("tag", "按标签名筛选笔记，打印 JSON");
    tag->add_option("TAG", tag_name, "标签名（精确匹配）")->required()->type_name("");
    tag->add_option("--limit", tag_limit, "返回上限，默认 30")
        ->type_name("LIMIT")
        ->default_val("30");
    // A vector lets help take a path of several names, or none at all.
    std::vector<std::string> help_path;
    auto* help =
        app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_path, "The subcommand whose help to print")->type_name("");

    // Help and version requests also arrive as ParseError; exit prints their text and returns 0.
    // The library's various nonzero codes are all folded into 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e, std::cout, std::cerr);
        return {std::nullopt, rc == 0 ? 0 : 2};
    }

    // Each name is looked up below the one before it. "help search" prints the help of search,
    // "help" alone prints the top-level text, and "help search x" fails because search has no
    // subcommands.
    if (help->parsed()) {
        CLI::App* target = &app;
        for (const auto& name : help_path) {
            CLI::App* sub = nullptr;
            // get_subcommand throws for an unknown name; sub then stays null and is refused below,
            // together with "help help".
            try {
                sub = target->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
            }
            if (!sub || sub == help)
                return {std::nullopt, usage_error("unrecognized subcommand '" + name + "'")};
            target = sub;
        }
        std::cout << target->help();
        return {std::nullopt, 0};
    }

    Cli cli;
    cli.writable = writable;
    // When neither condition holds, db_path stays unset, which sends resolve_db_path to the
    // discovery file.
    if (db_opt->count() > 0 || !db_path.empty()) {
        if (!vl_core::utf8::is_valid(db_path))
            return {std::nullopt, usage_error("invalid UTF-8 in the value of --db-path <DB_PATH>")};
        cli.db_path = db_path;
    }
    // The result is an exit status, so a filled optional means the text was refused and an empty
    // one means it is valid.
    auto text_valid = [&](const std::string& text, const char* name) -> std::optional<int> {
        if (vl_core::utf8::is_valid(text)) return std::nullopt;
        return usage_error(std::string("invalid UTF-8 in the value of <") + name + ">");
    };
    auto bad_limit = [&](const std::string& text) {
        return ParseOutcome{std::nullopt,
                            usage_error("invalid value '" + text +
                                        "' for '--limit <LIMIT>': expected an unsigned "
                                        "decimal number")};
    };

    // At most one subcommand can have been parsed, so at most one branch runs. With none,
    // cli.command stays empty and run serves.
    if (serve->parsed()) {
        cli.command = ServeCommand{};
    } else if (search->parsed()) {
        if (auto rc = text_valid(search_query, "QUERY")) return {std::nullopt, *rc};
        auto n = parse_limit(search_limit);
        if (!n) return bad_limit(search_limit);
        cli.command = SearchCommand{search_query, *n};
    } else if (get->parsed()) {
        auto id = parse_id(id_text);
        if (!id)
            return {std::nullopt, usage_error("invalid value '" + id_text +
                                              "' for '<ID>': expected a decimal number")};
        cli.command = GetCommand{*id};
    } else if (tags->parsed()) {
        cli.command = TagsCommand{};
    } else if (recent->parsed()) {
        auto n = parse_limit(recent_limit);
        if (!n) return bad_limit(recent_limit);
        cli.command = RecentCommand{*n};
    } else if (tag->parsed()) {
        if (auto rc = text_valid(tag_name, "TAG")) return {std::nullopt, *rc};
        auto n = parse_limit(tag_limit);
        if (!n) return bad_limit(tag_limit);
        cli.command = TagCommand{tag_name, *n};
    }
    // main reads the status only when there is no Cli, so the 0 has no effect here.
    return {std::move(cli), 0};
}

}  // namespace vl_mcp
