// Plugins: a folder with an MCP server program of the user's own and the
// manifest vl-plugin.json that says how to start it. Installing turns the
// manifest into an outside server of the registry; the scaffold writes a
// new plugin folder from the Node template.
#include <fmt/format.h>

#include <set>
#include <system_error>

#include "commands/dispatcher.h"
#include "commands/mcp.h"
#include "commands/mcp_config.h"
#include "commands/record_reader.h"
#include "services/data_dir.h"
#include "util/file_write.h"
#include "util/json_mismatch.h"
#include "vl_core/json_input.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::commands::mcp {

namespace fs = std::filesystem;
namespace rec = records;
using RawJson = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Installs plugins from manifests and writes new plugin folders. Both install commands end in
// install and differ only in where the manifest text and the base folder come from.
// install_plugin_manifest does the checking and placeholder expansion without touching the
// database, so a refused manifest stores nothing. The scaffold writes the same placeholder into
// its manifest that a later install expands, which is why both halves share this constant.
// Failures travel as return values, and TRY leaves a function at the first one.
constexpr std::string_view kPlaceholder = "${PLUGIN_DIR}";
// A manifest is a few hundred bytes; anything far larger is no manifest.
constexpr std::uint64_t kMaxManifestBytes = 1u << 20;

// The error is bare text about the field at fault; install_plugin_manifest puts the common prefix
// in front of it.
template <class T>
using Decoded = std::expected<T, std::string>;

// The first member of the manifest or of its "mcp" object that is given
// twice; the JSON reader itself would keep the last one silently.
std::optional<std::string> repeated_field(std::string_view text) {
    // Only these names are watched, so an unknown member may appear twice without being refused. A
    // field that decode_manifest or decode_plugin_mcp learns to read belongs in these sets too.
    static const std::set<std::string> kManifestKeys = {
        "manifestVersion", "name", "description", "version", "author", "homepage", "mcp"};
    static const std::set<std::string> kMcpKeys = {"command", "args", "env"};
    std::set<std::string> top, mcp;
    std::string top_key;
    std::optional<std::string> repeated;
    // The parser calls this for every event. Keys of the outermost object arrive at depth 1 and
    // keys one object further in at depth 2, so top_key, the last key seen at depth 1, tells whose
    // member a depth 2 key is. For {"name":"a","mcp":{"args":[],"args":[]}} top_key is "mcp" when
    // the second "args" arrives, its insert fails, and "args" is reported. Keys inside "env" lie
    // at depth 3 and are not looked at.
    auto watch = [&](int depth, RawJson::parse_event_t event, RawJson& parsed) {
        if (event != RawJson::parse_event_t::key || repeated) return true;
        const auto& key = parsed.get_ref<const std::string&>();
        if (depth == 1) {
            top_key = key;
            if (kManifestKeys.contains(key) && !top.insert(key).second) repeated = key;
        } else if (depth == 2 && top_key == "mcp") {
            if (kMcpKeys.contains(key) && !mcp.insert(key).second) repeated = key;
        }
        // True tells the parser to keep the value and go on. The parsed result is thrown away,
        // since only the key events matter.
        return true;
    };
    try {
        RawJson ignored = RawJson::parse(text, watch);
    } catch (const RawJson::exception&) {
        // The bounded reader has already accepted the text.
    }
    return repeated;
}

// The pointer leads into the object and is valid only as long as that object lives unchanged. A
// member set to null is present, so it yields a pointer and goes on to the decoder instead of
// counting as absent.
const RawJson* member(const RawJson& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// Leniency is for absence only: a missing member gives the empty string, but one that is present
// must decode as a string or the whole manifest is refused.
Decoded<std::string> string_or_empty(const RawJson& object, std::string_view key) {
    const RawJson* v = member(object, key);
    if (v == nullptr) return std::string();
    return rec::decode_string(*v);
}

Decoded<std::map<std::string, std::string>> decode_env(const RawJson& v) {
    if (!v.is_object()) return util::invalid_type(v, "a map");
    std::map<std::string, std::string> env;
    // The first value that does not decode ends the function, so an env is taken over whole or not
    // at all.
    for (const auto& [key, value] : v.items()) env[key] = TRY(rec::decode_string(value));
    return env;
}

// Only "command" is required; without "args" or "env" the defaults of PluginMcp stand. Unknown
// members are passed over.
Decoded<PluginMcp> decode_plugin_mcp(const RawJson& v) {
    if (!v.is_object()) return util::invalid_type(v, "struct PluginMcp");
    PluginMcp mcp;
    const RawJson* command = member(v, "command");
    if (command == nullptr) return std::unexpected("missing field `command`");
    mcp.command = TRY(rec::decode_string(*command));
    if (const RawJson* args = member(v, "args"))
        mcp.args = TRY(rec::decode_list(*args, rec::decode_string));
    if (const RawJson* env = member(v, "env")) mcp.env = TRY(decode_env(*env));
    return mcp;
}

// The order of the checks decides which error a manifest with several mistakes reports: a bad
// manifestVersion is named before a missing name, and a missing name before anything in "mcp".
Decoded<PluginManifest> decode_manifest(const RawJson& v) {
    if (!v.is_object()) return util::invalid_type(v, "struct PluginManifest");
    PluginManifest m;
    if (const RawJson* version = member(v, "manifestVersion"))
        m.manifest_version = TRY(rec::decode_u32(*version));
    const RawJson* name = member(v, "name");
    if (name == nullptr) return std::unexpected("missing field `name`");
    m.name = TRY(rec::decode_string(*name));
    m.description = TRY(string_or_empty(v, "description"));
    m.version = TRY(string_or_empty(v, "version"));
    m.author = TRY(string_or_empty(v, "author"));
    m.homepage = TRY(string_or_empty(v, "homepage"));
    const RawJson* mcp = member(v, "mcp");
    if (mcp == nullptr) return std::unexpected("missing field `mcp`");
    m.mcp = TRY(decode_plugin_mcp(*mcp));
    return m;
}

Result<std::string> read_manifest_file(const fs::path& path) {
    auto refuse = [](const std::string& why) {
        return fail(AppError::custom(fmt::format("读取插件清单失败: {}", why)));
    };
    auto bytes = util::read_file_at_most(path, kMaxManifestBytes);
    if (!bytes) return refuse(bytes.error().display());
    // Here the read itself worked but gave no content because the file is over the limit. The
    // message states the limit by hand: 1 << 20 is 1048576 bytes, or 1 MiB, so it must change
    // together with kMaxManifestBytes.
    if (!*bytes) return refuse("文件超过 1 MiB，不是插件清单");
    if (!vl_core::utf8::is_valid(**bytes)) return refuse("stream did not contain valid UTF-8");
    return std::move(**bytes);
}

// Where "${PLUGIN_DIR}" of a manifest file points: its folder as written.
// A bare file name lies in the empty folder; the root and the empty path
// have no folder at all.
std::optional<std::string> manifest_folder(const fs::path& path) {
    // No folder and an empty folder are different results: without a value expand_plugin_dir
    // leaves the placeholder standing, while any string, even an empty one, replaces it.
    if (path.empty() || (path.has_root_path() && path.relative_path().empty())) return std::nullopt;
    return services::data_dir::display_path(path.parent_path());
}

// The insert runs only after the manifest has passed every check, and the answer is built from the
// stored record, not from the input.
CommandResult install(state::AppState& st, std::string_view text,
                      const std::optional<std::string>& base) {
    auto input = TRY(install_plugin_manifest(text, base));
    auto stored = TRY(mcp::insert_mcp_server(*st.db, input));
    return stored.to_json();
}

CommandResult plugin_install_from_manifest(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto text = TRY(arg_text(inv, "manifestJson"));
    // Manifest text on its own has no location, so the caller may name the folder; if it does not,
    // placeholders stay in the stored command, arguments and environment.
    auto base = TRY(opt_text(inv, "baseDir"));
    return install(*st, text, base);
}

CommandResult plugin_install_from_file(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    fs::path path = TRY(arg_text(inv, "path"));
    auto text = TRY(read_manifest_file(path));
    return install(*st, text, manifest_folder(path));
}

// ---- the scaffold ------------------------------------------------------------

constexpr std::string_view kServerModule =
    R"JS(// Velmora插件脚手架：一个通过标准输入输出通信的 MCP server（Node.js）。
// 依赖见 package.json（先 npm install）；改完之后在Velmora里导入 vl-plugin.json 安装。
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const server = new Server(
  { name: "vl-plugin", version: "1.0.0" },
  { capabilities: { tools: {} } },
);

// ① 在这里声明你的工具：名字、说明和参数的 JSON Schema。
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [
    {
      name: "hello",
      description: "示例工具：回显一句问候。把它换成你自己的逻辑。",
      inputSchema: {
        type: "object",
        properties: {
          who: { type: "string", description: "要问候的对象" },
        },
      },
    },
  ],
}));

// ② 在这里实现你的工具。
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const { name, arguments: args = {} } = request.params;
  if (name === "hello") {
    const who = args.who ?? "world";
    return { content: [{ type: "text", text: `Hello, ${who}! 来自你的Velmora插件。` }] };
  }
  throw new Error(`未知工具: ${name}`);
});

// 标准输出是 JSON-RPC 通道，日志请一律写到标准错误。
await server.connect(new StdioServerTransport());
console.error("[vl-plugin] ready");
)JS";

// The text is a format string: the single pair of braces in the heading takes the name, and
// literal braces must be doubled, so ${{PLUGIN_DIR}} comes out as ${PLUGIN_DIR}. Braces within the
// name itself are not interpreted.
std::string readme(std::string_view name) {
    return fmt::format(R"MD(# {} · Velmora插件

Velmora插件本质上是一个通过标准输入输出（stdio）通信的 MCP server。它可以用任何语言编写（这个模板是 Node.js 版），在独立的进程里运行；Velmora的 AI 对话和外部的 AI 代理都能调用它提供的工具。

## 开发步骤

1. 安装依赖：在这个文件夹里运行 `npm install`。
2. 编辑 `server.mjs`：照着 `hello` 示例，在后面添加你自己的工具。
3. （可选）本地试运行：`node server.mjs`，它会在标准输入上等待 JSON-RPC 消息。
4. 在Velmora里安装：设置 → MCP → 插件 → 安装插件（导入 vl-plugin.json）。安装后它会出现在外部 MCP 服务器列表里，可以列出它的工具。

## 文件说明

- `vl-plugin.json`：插件清单。`args` 里的 `${{PLUGIN_DIR}}` 会在安装时替换成这个插件文件夹的路径。
- `server.mjs`：插件本体，一个 MCP stdio server。
- `package.json`：Node 依赖。

## 想读写Velmora内容？

有两种方式：

1. 调用 `vl-mcp` 命令行工具，例如 `vl-mcp --db-path <app.db 路径> search <关键词>`，读取它输出的 JSON。
2. 直接以只读方式打开 `app.db`；这时要自己留意并发访问和数据库结构的变化。

推荐第一种：命令行工具的输出格式是稳定的。
)MD",
                       name);
}

std::string manifest_text(std::string_view name) {
    // The ordered variant writes members in the order they are assigned, which gives the user a
    // manifest that starts with version and name; plain nlohmann::json would sort them by key.
    OrderedJson mcp;
    mcp["command"] = "node";
    // With the base folder /home/u/demo, installing turns this into /home/u/demo/server.mjs. The
    // file name must match the one plugin_scaffold writes.
    mcp["args"] = OrderedJson::array({std::string(kPlaceholder) + "/server.mjs"});
    // An explicit empty object is needed: a default-constructed value would be written as null,
    // which decode_env refuses.
    mcp["env"] = OrderedJson::object();
    OrderedJson m;
    m["manifestVersion"] = 1;
    m["name"] = std::string(name);
    m["description"] = "我的Velmora插件（脚手架生成，请改成你的实现）";
    m["version"] = "1.0.0";
    m["author"] = "";
    m["homepage"] = "";
    m["mcp"] = std::move(mcp);
    try {
        // In its default mode dump throws when a string is not valid UTF-8, so the catch below
        // gives a fixed text instead of letting the exception leave the command.
        return m.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        return "{\n  \"manifestVersion\": 1\n}\n";
    }
}

// Written with the JSON writer, so a name with a control character in it
// still gives valid JSON.
std::string package_text(std::string_view folder_name) {
    OrderedJson p;
    p["name"] = std::string(folder_name);
    p["version"] = "1.0.0";
    p["private"] = true;
    p["type"] = "module";
    p["description"] = "Velmora plugin (MCP stdio server)";
    p["dependencies"]["@modelcontextprotocol/sdk"] = "^1.0.0";
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters, so
    // unlike manifest_text this needs no catch.
    return p.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Outer white space is cut first, then each listed character becomes one dash: "My Tool: v2" gives
// "My-Tool--v2", with two dashes for the colon and the space. The listed characters are all ASCII,
// so multi-byte UTF-8 letters stay whole. A name of only white space gives "vl-plugin".
std::string folder_name_for(std::string_view name) {
    std::string folder(vl_core::trim_white_space(name));
    for (char& c : folder)
        if (std::string_view(" \"*/:<>?\\|").find(c) != std::string_view::npos) c = '-';
    return folder.empty() ? "vl-plugin" : folder;
}

// A folder that already exists is no error, so this serves both for the parent the user picked and
// for the new plugin folder.
Result<void> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(AppError::io(ec));
    return {};
}

CommandResult plugin_scaffold(Invocation& inv) {
    fs::path parent = TRY(arg_text(inv, "parentDir"));
    auto name = TRY(arg_text(inv, "name"));
    TRY(make_folder(parent));

    const std::string folder_name = folder_name_for(name);
    fs::path chosen = parent / folder_name;
    std::error_code ec;
    // An error while looking counts as "not there"; if the place really cannot be used,
    // make_folder reports it afterwards. With demo and demo-1 present, the loop settles on demo-2.
    if (fs::exists(chosen, ec)) {
        // With every numbered name taken the plain folder is used again.
        for (int n = 1; n <= 9999; ++n) {
            fs::path candidate = parent / fmt::format("{}-{}", folder_name, n);
            if (!fs::exists(candidate, ec)) {
                chosen = std::move(candidate);
                break;
            }
        }
    }
    TRY(make_folder(chosen));

    const std::string trimmed(vl_core::trim_white_space(name));
    // The three forms of the name are kept apart: the manifest gets it trimmed but otherwise as
    // typed, package.json the dashed form without any number added to the folder, and the README
    // the argument untouched.
    const std::pair<const char*, std::string> files[] = {
        {"vl-plugin.json", manifest_text(trimmed)},
        {"server.mjs", std::string(kServerModule)},
        {"package.json", package_text(folder_name)},
        {"README.md", readme(name)},
    };
    // Writing stops at the first file that fails; the folder and the files written before it stay
    // on disk.
    for (const auto& [file, content] : files) TRY(util::write_file(chosen / file, content));
    // The caller needs the path back because the folder may carry a number or dashes that the
    // given name does not have.
    return Json(services::data_dir::display_path(chosen));
}

}  // namespace

// Without a base the text comes back unchanged. The search resumes behind the inserted folder;
// otherwise a base that itself contains the placeholder would be expanded without end. With base
// /p, ${PLUGIN_DIR}/a:${PLUGIN_DIR}/b first becomes /p/a:${PLUGIN_DIR}/b, the search goes on from
// position 2, and the result is /p/a:/p/b.
std::string expand_plugin_dir(const std::optional<std::string>& base, std::string_view text) {
    std::string out(text);
    if (!base) return out;
    for (auto at = out.find(kPlaceholder); at != std::string::npos;
         at = out.find(kPlaceholder, at + base->size()))
        out.replace(at, kPlaceholder.size(), *base);
    return out;
}

Result<database::mcp::McpServerInput> install_plugin_manifest(
    std::string_view text, const std::optional<std::string>& base) {
    auto parse_failure = [](std::string_view why) {
        return fail(AppError::custom(fmt::format("插件清单 JSON 解析失败: {}", why)));
    };
    auto parsed = vl_core::read_json_input(text);
    if (!parsed) return parse_failure(parsed.error().message);
    // This must follow read_json_input, because repeated_field swallows parse errors on the
    // strength of that check. It needs the text itself, as a parsed object no longer shows that a
    // key came twice.
    if (auto repeated = repeated_field(text))
        return parse_failure(fmt::format("duplicate field `{}`", *repeated));
    auto manifest = decode_manifest(*parsed);
    if (!manifest) return parse_failure(manifest.error());

    const std::string name(vl_core::trim_white_space(manifest->name));
    if (name.empty()) return fail(AppError::custom("插件清单缺少 name"));
    // Trimming serves only this test; the command is stored as the manifest wrote it, apart from
    // the placeholder.
    if (vl_core::trim_white_space(manifest->mcp.command).empty())
        return fail(AppError::custom("插件清单缺少 mcp.command"));

    // Name, command, arguments and environment are all that is taken over. The description,
    // version, author and homepage had to decode, but are not part of the stored server.
    database::mcp::McpServerInput input;
    input.name = name;
    input.transport = "stdio";
    input.command = expand_plugin_dir(base, manifest->mcp.command);
    // Each argument is expanded on its own, so a folder with spaces in its path stays within one
    // argument and needs no quoting.
    for (const auto& arg : manifest->mcp.args) input.args.push_back(expand_plugin_dir(base, arg));
    // Only the values are expanded; a placeholder in a variable's name stays as written.
    for (const auto& [key, value] : manifest->mcp.env)
        input.env[key] = expand_plugin_dir(base, value);
    input.enabled = true;
    return input;
}

// All three commands are entered as Sync, including the scaffold with its file writes.
void add_plugin_commands(std::vector<CommandEntry>& table) {
    table.push_back({"plugin_install_from_manifest", Mode::Sync, &plugin_install_from_manifest});
    table.push_back({"plugin_install_from_file", Mode::Sync, &plugin_install_from_file});
    table.push_back({"plugin_scaffold", Mode::Sync, &plugin_scaffold});
}

}  // namespace velmora::commands::mcp
