// The two fixed texts of the MCP settings page: the set-up guide of vl-mcp
// and the CLAUDE.md instructions for AI coding agents. The template names
// the server once, as "{entry}", which the command fills in.
#include "commands/mcp_guide.h"

namespace velmora::commands::mcp {

// Holds two Markdown texts as raw string literals, which the commands of mcp_guide.cpp copy into
// their answers. The guide is sent exactly as it stands here, while the template passes through a
// plain search and replace for its one placeholder. Neither text goes through a format function,
// so the braces of the JSON samples are written singly. Both are constants that nothing changes at
// run time, and each view points into a literal that lives as long as the program.
const std::string_view kSetupDoc = R"GUIDE(# vl-mcp · 把Velmora接到 Claude Desktop / Cursor

`vl-mcp` 是随Velmora一起发布的独立 MCP server 程序（sidecar）。它通过标准输入 / 标准输出说 MCP 协议，把你本地的笔记交给 Claude Desktop、Cursor、Cherry Studio 以及其他支持 MCP 的客户端，让它们能搜索和阅读你的笔记。

## 它是什么

- 一个独立的单文件程序，不是主程序的一部分：由 AI 客户端按配置启动，主程序从不替你启动它。
- 用 SQLite 以只读方式打开主程序的 `app.db`，不占用主程序的锁；数据库处于 WAL 模式，所以它可以和正在运行的Velmora同时工作。
- 自动过滤回收站里的笔记、隐藏笔记和加密笔记，这些内容不会交给 AI。

## 当前已暴露的工具（v0.2）

读工具（默认可用）：

| 工具 | 参数 | 说明 |
|---|---|---|
| `ping` | 无 | 健康检查，返回 sidecar 版本 |
| `search_notes` | query, limit? | 全文搜索笔记 |
| `get_note` | id | 读取一篇笔记全文；加密笔记只返回占位文字 |
| `list_tags` | 无 | 列出全部标签 |
| `search_by_tag` | tag, limit? | 按标签找笔记 |
| `get_backlinks` | id | 哪些笔记链接到了这篇 |
| `list_daily_notes` | days?, limit? | 最近的日记，默认 7 天 |
| `list_tasks` | status?, keyword?, limit? | 列出任务 |
| `get_prompt` | id?, builtin_code? | 读取一条提示词模板 |

写工具（需要启动开关 `--writable`）：

| 工具 | 参数 | 说明 |
|---|---|---|
| `create_note` | title, content, folder_id? | 新建笔记 |
| `update_note` | id, title?, content?, folder_id? | 修改笔记；拒绝修改加密笔记 |
| `add_tag_to_note` | note_id, tag | 给笔记加标签；标签不存在时自动创建 |

> ⚠️ 写工具只有在客户端配置的 `args` 里加上 `"--writable"` 之后才会启用。没有这个开关时，数据库以只读方式打开，任何写操作都会被拒绝。

## 编译

在源码根目录执行：

```bash
cmake --preset default
cmake --build --preset default --target vl-mcp
```

编译产物在 `build/mcp/vl-mcp`。安装包里的 sidecar 按目标平台命名为 `vl-mcp-` 加上目标三元组，例如 Linux 上是 `vl-mcp-x86_64-unknown-linux-gnu`，和主程序放在同一个目录里。

## 找到Velmora db 路径

| 平台 | 数据库位置 |
|---|---|
| Windows | `%APPDATA%\com.orvane.vl\app.db` |
| macOS | `~/Library/Application Support/com.orvane.vl/app.db` |
| Linux | `~/.local/share/com.orvane.vl/app.db` |

如果你同时运行了多个Velmora实例，后面启动的实例把数据库放在各自的 `instance-N/app.db` 里（N 为实例编号）。设置页「MCP」里显示的就是当前实例正在使用的路径。

## 接入 Claude Desktop

配置文件 `claude_desktop_config.json` 的位置：

- Windows：`%APPDATA%\Claude\claude_desktop_config.json`
- macOS：`~/Library/Application Support/Claude/claude_desktop_config.json`

在文件的 `mcpServers` 里加入一项（`command` 写 sidecar 的完整路径）：

```json
{
  "mcpServers": {
    "velmora": {
      "command": "/完整路径/vl-mcp",
      "args": ["--db-path", "/你的数据目录/app.db"]
    }
  }
}
```

想让 AI 帮你写笔记，就在 `args` 的末尾追加 `"--writable"`。保存后完全退出并重新启动 Claude Desktop，输入框旁边出现插头图标、列表里能看到 `velmora`，就说明接好了。可以试着问：

- 「在我的笔记里搜一下关于 SQLite 的内容」
- 「列出我最近 7 天的日记」
- 「带 #读书 标签的笔记有哪些？」

## 接入 Cursor

Cursor 的配置文件是 `~/.cursor/mcp.json`，格式相同。路径里请统一使用正斜杠：

```json
{
  "mcpServers": {
    "velmora": {
      "command": "C:/Program Files/Velmora/vl-mcp.exe",
      "args": ["--db-path", "C:/Users/你/AppData/Roaming/com.orvane.vl/app.db"]
    }
  }
}
```

保存后在 Cursor 的 MCP 设置里确认 `velmora` 已启用。

## 接入 Cherry Studio

在 Cherry Studio 的「设置 → MCP 服务器」里新增一个服务器：类型选 stdio，命令填 sidecar 的完整路径，参数填 `--db-path` 和数据库路径（两项分开填写）。需要写权限时再加一项 `--writable`。

## 自检 / 调试

下面的脚本按顺序发送 initialize、tools/list、ping 和 search_notes 四个 JSON-RPC 帧，并打印每个回答。每个回答都应该带有 `result` 成员；出现 `error` 就说明哪里不对。

```bash
#!/bin/bash
BIN=/完整路径/vl-mcp
DB=/你的数据目录/app.db
{
  echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"selfcheck","version":"1"}}}'
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  echo '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  echo '{"jsonrpc":"2.0","id":3,"method":"ping"}'
  echo '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search_notes","arguments":{"query":"test","limit":3}}}'
  sleep 1
} | "$BIN" --db-path "$DB"
```

## 常见问题

**客户端启动后马上断开？**
先看客户端的 MCP 日志里 `velmora` 这一项的报错；测试时数据库路径里尽量不要有中文或空格；用上面的自检脚本确认 sidecar 本身能正常回答。如果还是不行，可以改用一个包装进程（例如一个只负责 exec sidecar 的脚本）来启动它，便于记录日志。

**sidecar 会改我的笔记吗？**
不加 `--writable` 就不会：它以只读方式打开数据库。

**加密笔记会泄露吗？**
不会。`get_note` 对加密笔记只返回占位文字，搜索结果也不包含加密笔记。

**性能如何？**
一万篇笔记时，一次搜索在 50 ms 以内。全文索引由主程序维护，sidecar 只读取。

## macOS 平台注意事项

1. 从 Dock 或访达启动的图形程序只拿到很短的 `PATH`。通过 `npx` 等命令启动的外部 MCP server，Velmora会从登录 shell 里读取完整的 `PATH`（日志里会出现 "[mcp-external] enriched PATH from login shell (N entries)"）；如果仍然找不到命令，请在配置里写命令的绝对路径。
2. sidecar 位于应用包内部（`Velmora.app/Contents/MacOS/` 目录下），完整路径显示在设置页的「Sidecar binary」一栏里，可以直接复制。
3. 应用经过代码签名；如果你自己复制或下载了 sidecar，可能需要去掉隔离属性（`xattr -d com.apple.quarantine 路径`）之后才能运行。
4. 路径里有空格也不需要加引号，因为 `args` 是数组，每一项都是完整的一个参数。
5. sidecar 文件必须保留可执行权限；复制后如果无法启动，执行一次 `chmod +x`。

## Linux 平台

- 安装包（deb、AppImage 等）已经带上 sidecar，和主程序在同一目录。
- 和 macOS 一样，外部 MCP server 的命令最好写绝对路径，不要依赖图形环境里的 `PATH`。
- 不需要代码签名。

## 调试：用 MCP Inspector 测 sidecar

MCP Inspector 是官方的网页调试工具，可以直接连上 sidecar，查看工具列表并手动调用：

```bash
npx @modelcontextprotocol/inspector /完整路径/vl-mcp --db-path /你的数据目录/app.db
```

浏览器打开它给出的地址，点 Connect，再到 Tools 页签里试着调用 `search_notes`。
)GUIDE";

const std::string_view kClaudeMdTemplate = R"GUIDE(# Velmora助手 (vl-mcp)

你所在的环境已经通过桌面应用提供的 MCP server `{entry}` 连接到用户本地的笔记库。处理与笔记、想法和任务有关的请求时，请遵守下面的约定。

## 可用工具

### 读工具（默认可用，15 个）

- `search_notes(query, limit?)`：全文搜索笔记，返回标题和摘要。
- `get_note(id)`：读取一篇笔记的全文。
- `list_recent_notes(limit?)`：最近修改过的笔记。
- `list_folders`：文件夹树。
- `list_notes_by_folder(folder_id?, includeDescendants?, limit?)`：某个文件夹里的笔记；folder_id 为 null 表示未分类。
- `list_tags`：全部标签。
- `search_by_tag(tag, limit?)`：带某个标签的笔记。
- `get_backlinks(id)`：链接到这篇笔记的其他笔记。
- `list_daily_notes(days?, limit?)`：最近的日记。
- `list_tasks(status?, keyword?, limit?)`：任务列表。
- `list_subtasks(parent_task_id, limit?)`：某个任务的子任务。
- `get_prompt(id?, builtin_code?)`：读取一条提示词模板。
- `list_prompts`：全部提示词模板。
- `list_templates`：全部笔记模板。
- `list_trash(limit?)`：回收站里的笔记。

### 写工具（需 `--writable` 启动开关，需用户授权，14 个）

笔记：

- `create_note(title, content, folder_id?)`：新建笔记。
- `create_note_from_template(template_id, title?, folder_id?)`：用模板新建笔记。
- `update_note(id, title?, content?, folder_id?)`：修改标题、正文或所在文件夹。
- `delete_note(id)`：软删除，笔记进入回收站。
- `restore_note_from_trash(id)`：从回收站恢复。
- `move_notes_batch(ids, folder_id?)`：批量移动笔记。

文件夹：

- `create_folder(name, parent_id?)`：新建文件夹。
- `rename_folder(id, name)`：重命名文件夹。
- `move_folder(id, parent_id?)`：移动文件夹。
- `reorder_folders(ordered_ids)`：调整同级文件夹的顺序。

标签：

- `add_tag_to_note(note_id, tag)`：给笔记加标签，标签不存在时自动创建。
- `remove_tag_from_note(note_id, tag)`：去掉笔记上的标签。

任务：

- `create_task(title, description?, priority?, important?, due_date?)`：新建任务；priority 0 = 紧急，1 = 普通，2 = 低。
- `update_task(id, title?, description?, priority?, important?, due_date?, mark_done?)`：修改任务或标记完成。

## 行为准则

1. 回答任何关于用户笔记、想法或任务的问题之前，先用 `search_notes` 搜索，不要凭空回答。
2. 搜索结果只有摘要；需要细节时用 `get_note` 读取全文。
3. 决定把笔记放到哪里之前先看 `list_folders`，尽量复用已有文件夹。
4. 打标签之前先看 `list_tags`，尽量复用已有标签，不要造近义词标签。
5. 做任何写操作之前，确认 `--writable` 已经开启。
6. 用户问「哪些笔记提到了这篇」时，用 `get_backlinks`。
7. 加密笔记只会返回占位文字，不要尝试绕过或猜测其内容。
8. 用中文回答，简洁、准确。

## 整理工作流（多步骤场景的标准范式）

### 「按主题打标签」

1. 用 `search_notes` 或 `list_recent_notes` 找到要整理的笔记。
2. 用 `list_tags` 查看已有标签，为每篇笔记挑选合适的标签。
3. 先把「笔记 → 标签」的计划列给用户，确认后再逐条 `add_tag_to_note`。

### 「归档到文件夹」

1. 用 `list_folders` 看清文件夹结构。
2. 为每篇笔记选定目标文件夹，把完整的移动计划展示给用户。
3. 等用户确认之后，再用 `move_notes_batch` 一次移动。

### 「拆分长笔记」

1. 用 `get_note` 读取全文，按主题划分成几个部分。
2. 每个部分用 `create_note` 新建，标题写成「原 #<id> · 第 N 部分」。
3. 把原笔记改成索引页，列出各部分的链接。

### 「合并相似笔记」

1. 用 `search_notes` 找出内容相近的笔记，读取全文。
2. 新建一篇合并后的笔记，注明来源笔记。
3. 把每篇旧笔记的正文改成「已并入 #<新id>」，删除与否留给用户在应用里决定。

### 「补全缺失标签」

1. 用 `list_recent_notes` 或 `list_notes_by_folder` 找到没有标签的笔记。
2. 参考 `list_tags` 给出建议，确认后用 `add_tag_to_note` 补上。

### 「撤销误操作」

1. 误建的笔记用 `delete_note` 放回回收站。
2. 误加的标签用 `remove_tag_from_note` 去掉。
3. 被覆盖的正文无法撤销，写入之前务必确认；也没有 `delete_task`，误建的任务请用户在应用里删除。

### 「用模板新建」

1. 用 `list_templates` 找到合适的模板。
2. 用 `create_note_from_template` 新建；用户没给标题时，标题用模板名加「 · 」和当天日期。

### 「从回收站恢复」

1. 用 `list_trash(limit=20)` 列出最近删除的笔记。
2. 用户选定之后，用 `restore_note_from_trash` 恢复。

### 「从对话里提取任务」

1. 发现对话里有待办事项时，先问用户要不要建成任务。
2. 用户同意后用 `create_task` 创建。
3. 事情完成后用 `update_task(id, mark_done=true)` 标记完成。

## 安全边界（重要）

1. 一次改动五篇及以上的笔记时，先列出清单，得到用户明确确认后再执行。
2. 加密笔记的内容始终是遮蔽的，不要尝试读取或推测。
3. 隐藏笔记不会出现在搜索结果里，找不到是正常的。
4. 删除一律是软删除（`is_deleted=1`），用户可以在应用的回收站里恢复。
5. 不存在的工具（彻底删除、清空回收站、重置、`delete_task`、`delete_folder`）请让用户在应用里操作。
6. 写操作被拒绝、提示写权限未开启时，告诉用户需要开启 `--writable`（设置页或客户端配置里）。
7. 纠正错误优先用撤销类工具（`delete_note`、`remove_tag_from_note`），不要直接覆盖内容。

## 个人偏好

- 默认回复语言：中文
- 新建笔记默认 `folder_id`：null（未分类）
- 日期格式：`YYYY-MM-DD`

（以上偏好可以按你的习惯修改。）
)GUIDE";

}  // namespace velmora::commands::mcp
