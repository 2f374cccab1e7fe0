// vl-mcp driven by the official MCP client SDK over stdio: the handshake, the
// catalogue, every tool once on a writable server, the read-only refusal and
// the tool whitelist.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ALL_TOOLS, READ_ONLY_REFUSAL, WRITE_TOOLS, baseEnv, connect, makeDb, sqlite, workDir } from './support.mjs';

const DISABLED = '当前禁用：客户端配置未加 --writable，或Velmora设置里关闭了外部 AI 写权限';

async function callText(client, name, args = {}) {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.isError, false, name);
    assert.equal(r.content.length, 1, name);
    assert.equal(r.content[0].type, 'text', name);
    return r.content[0].text;
}
const callJson = async (client, name, args) => JSON.parse(await callText(client, name, args));

async function callError(client, name, args) {
    try {
        await client.callTool({ name, arguments: args });
    } catch (e) {
        return { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, '') };
    }
    assert.fail(`${name} should have failed`);
}

test('read-only server: handshake, catalogue and refusals', async (t) => {
    const { path, ids } = makeDb(workDir(t));
    const s = await connect(['--db-path', path]);
    t.after(() => s.close());
    const { client } = s;

    assert.deepEqual(client.getServerVersion(), { name: 'vl-mcp', version: '1.0.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.ok(client.getInstructions().includes(`restore_note_from_trash（${DISABLED}）。`));

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((x) => x.name), ALL_TOOLS);
    for (const tool of tools) {
        assert.deepEqual(Object.keys(tool).sort(), ['description', 'inputSchema', 'name'], tool.name);
        assert.equal(tool.description.includes('仅 --writable 模式可用'), WRITE_TOOLS.includes(tool.name), tool.name);
    }
    const schema = Object.fromEntries(tools.map((x) => [x.name, x.inputSchema]));
    for (const name of ['ping', 'list_tags', 'list_prompts', 'list_templates', 'list_folders'])
        assert.deepEqual(schema[name], { type: 'object', properties: {} }, name);
    const meta = 'https://json-schema.org/draft/2020-12/schema';
    assert.deepEqual(schema.search_notes, {
        $schema: meta,
        type: 'object',
        title: 'SearchNotesArgs',
        required: ['query'],
        properties: {
            query: { type: 'string', description: '搜索关键词，支持中英文混合；空格分隔多个词（AND 逻辑）。\nFTS5 优先，无结果自动降级到 LIKE 模糊匹配。' },
            limit: { type: ['integer', 'null'], format: 'uint', minimum: 0, description: '返回结果数上限，默认 20，最大 100', default: null },
        },
    });
    assert.deepEqual(schema.move_notes_batch.properties.ids, {
        type: 'array', items: { type: 'integer', format: 'int64' }, description: '要移动的笔记 id 列表',
    });
    assert.deepEqual(schema.update_task.properties.important, { type: ['boolean', 'null'], description: '新重要性', default: null });
    assert.deepEqual(schema.get_backlinks.properties.id, { type: 'integer', format: 'int64', description: '目标笔记 id（要查"哪些笔记链接到了我"）' });
    assert.deepEqual(schema.get_note.properties.stable_id.type, ['string', 'null']);
    for (const name of ['get_note', 'list_daily_notes', 'list_tasks', 'get_prompt', 'list_trash', 'list_recent_notes', 'list_notes_by_folder'])
        assert.equal(schema[name].required, undefined, name);
    assert.deepEqual(schema.create_note.required, ['title', 'content']);
    assert.ok(schema.update_note.properties.folder_id.description.includes('\n'));
    const propertyCount = tools.reduce((n, x) => n + Object.keys(x.inputSchema.properties).length, 0);
    assert.equal(propertyCount, 58);

    assert.equal(await callText(client, 'ping', { whatever: [1, { a: null }] }), 'pong (vl-core v1.0.0)');

    // A well-formed write is refused; a malformed one gets the decoding error first.
    assert.deepEqual(await callError(client, 'create_note', { title: 't', content: 'c' }), { code: -32602, message: READ_ONLY_REFUSAL });
    const missing = await callError(client, 'create_note', { content: 'c' });
    assert.equal(missing.code, -32602);
    assert.match(missing.message, /^failed to deserialize parameters: missing field `title`/);

    const valid = {
        create_note_from_template: { template_id: ids.templates.first },
        create_folder: { name: 'x' },
        rename_folder: { id: ids.folders.work, name: 'y' },
        move_folder: { id: ids.folders.project },
        reorder_folders: { ordered_ids: [ids.folders.work] },
        create_task: { title: 't' },
        update_note: { id: ids.notes.meeting, title: 'z' },
        update_task: { id: ids.tasks.weekly, mark_done: true },
        delete_note: { id: ids.notes.meeting },
        restore_note_from_trash: { id: ids.notes.trashed },
        move_notes_batch: { ids: [ids.notes.meeting] },
        add_tag_to_note: { note_id: ids.notes.meeting, tag: 'n' },
        remove_tag_from_note: { note_id: ids.notes.meeting, tag: '工作' },
    };
    for (const [name, args] of Object.entries(valid))
        assert.deepEqual(await callError(client, name, args), { code: -32602, message: READ_ONLY_REFUSAL }, name);
    // Nothing was written.
    assert.equal(sqlite(path, `SELECT title FROM notes WHERE id = ${ids.notes.meeting}`).trim(), '会议纪要 alpha');
});

test('whitelist: only the listed tools and ping are offered', async (t) => {
    const dir = workDir(t);
    const { path } = makeDb(dir, { mcp_tool_whitelist: '["search_notes", "no_such_tool", "search_notes"]' }, 'a.db');
    const s = await connect(['--db-path', path, '--writable']);
    t.after(() => s.close());
    const { tools } = await s.client.listTools();
    assert.deepEqual(tools.map((x) => x.name), ['ping', 'search_notes']);
    assert.deepEqual(await callError(s.client, 'get_note', { id: 1 }), { code: -32602, message: 'tool not found' });
    assert.ok(Array.isArray(await callJson(s.client, 'search_notes', { query: 'alpha' })));

    // Names are compared exactly: a leading space matches nothing.
    const spaced = makeDb(dir, { mcp_tool_whitelist: '[" search_notes"]' }, 'b.db').path;
    const s2 = await connect(['--db-path', spaced]);
    t.after(() => s2.close());
    assert.deepEqual((await s2.client.listTools()).tools.map((x) => x.name), ['ping']);

    // Settings that restrict nothing.
    for (const [n, value] of ['[]', '[""]', 'null'].entries()) {
        const p = makeDb(dir, { mcp_tool_whitelist: value }, `open${n}.db`).path;
        const c = await connect(['--db-path', p]);
        assert.equal((await c.client.listTools()).tools.length, 30, value);
        await c.close();
    }
});

test('a whitelist setting that cannot be read offers only the read tools', async (t) => {
    const dir = workDir(t);
    let n = 0;
    for (const value of ['not json', '"search_notes"', '{"a":1}', '["search_notes", 3]']) {
        const { path } = makeDb(dir, { mcp_tool_whitelist: value }, `w${n++}.db`);
        const s = await connect(['--db-path', path, '--writable']);
        const names = (await s.client.listTools()).tools.map((x) => x.name);
        assert.deepEqual(names, ALL_TOOLS.filter((x) => !WRITE_TOOLS.includes(x)), value);
        assert.deepEqual(await callError(s.client, 'create_note', { title: 't', content: 'c' }), { code: -32602, message: 'tool not found' });
        await s.close();
        assert.match(s.stderr(), /\[vl-mcp\] 读不出工具白名单设置（.+），只提供只读工具\n\[vl-mcp\] tool whitelist active: keep 15 tools \(\+ping\)\n/, value);
    }
});

test('the write switch: "0" and an unreadable value both keep the server read-only', async (t) => {
    const dir = workDir(t);
    const off = makeDb(dir, { mcp_external_writable: '0' }, 'off.db').path;
    const blob = makeDb(dir, { mcp_external_writable: '1' }, 'blob.db').path;
    sqlite(blob, "UPDATE app_config SET value = X'31' WHERE key = 'mcp_external_writable'");
    for (const path of [off, blob]) {
        const s = await connect(['--db-path', path, '--writable']);
        assert.ok(s.client.getInstructions().includes(DISABLED));
        assert.deepEqual(await callError(s.client, 'create_folder', { name: 'x' }), { code: -32602, message: READ_ONLY_REFUSAL });
        await s.close();
        assert.match(s.stderr(), /mode = READ-ONLY/);
    }
});

test('writable server: every tool once, end to end', async (t) => {
    const { path, ids } = makeDb(workDir(t));
    const s = await connect(['--db-path', path, '--writable']);
    t.after(() => s.close());
    const { client } = s;
    assert.ok(client.getInstructions().includes('restore_note_from_trash（已启用）。'));
    const called = new Set();
    const call = async (name, args) => {
        called.add(name);
        return name === 'ping' ? callText(client, name, args) : callJson(client, name, args);
    };

    assert.equal(await call('ping'), 'pong (vl-core v1.0.0)');
    const hits = await call('search_notes', { query: 'alpha' });
    assert.deepEqual(hits.map((h) => h.id).sort(), [ids.notes.meeting, ids.notes.rust].sort());
    assert.equal((await call('get_note', { id: String(ids.notes.meeting) })).title, '会议纪要 alpha');
    assert.equal((await call('get_note', { stable_id: ids.stable.meeting })).id, ids.notes.meeting);
    assert.ok(!(await call('list_recent_notes', { limit: 100 })).some((n) => n.id === ids.notes.hidden));
    assert.ok((await call('list_daily_notes', {})).some((n) => n.id === ids.notes.daily));
    assert.deepEqual((await call('list_tags')).map((x) => x.name).sort(), ['学习', '工作']);
    assert.equal((await call('search_by_tag', { tag: '工作' })).length, 2);
    assert.ok(JSON.stringify(await call('get_backlinks', { id: ids.notes.meeting })).includes('Rust 学习'));
    assert.ok((await call('list_folders')).some((f) => f.name === '项目'));
    assert.ok((await call('list_notes_by_folder', { folder_id: ids.folders.work, include_descendants: true })).length >= 2);
    assert.ok(JSON.stringify(await call('list_trash', {})).includes('旧笔记 alpha'));
    assert.ok((await call('list_templates')).length >= 4);
    assert.ok(JSON.stringify(await call('list_tasks', {})).includes('写周报'));
    assert.ok(JSON.stringify(await call('list_subtasks', { parent_task_id: ids.tasks.weekly })).includes('收集数据'));
    const prompts = await call('list_prompts');
    assert.ok(prompts.length > 0);
    assert.ok(JSON.stringify(await call('get_prompt', { id: prompts[0].id })).length > 2);

    const created = await call('create_note', { title: ' 新笔记 ', content: '# 标题\n正文 beta', folder_id: ids.folders.work });
    assert.equal(typeof created.id, 'number');
    await call('update_note', { id: created.id, content: '改过的 beta' });
    assert.equal(sqlite(path, `SELECT content FROM notes WHERE id = ${created.id}`).trim(), '改过的 beta');
    await call('add_tag_to_note', { note_id: created.id, tag: '新标签' });
    await call('remove_tag_from_note', { note_id: created.id, tag: '新标签' });
    assert.equal(sqlite(path, `SELECT count(*) FROM note_tags WHERE note_id = ${created.id}`).trim(), '0');
    await call('move_notes_batch', { ids: [created.id] });
    assert.equal(sqlite(path, `SELECT ifnull(folder_id, 'none') FROM notes WHERE id = ${created.id}`).trim(), 'none');
    await call('delete_note', { id: created.id });
    await call('restore_note_from_trash', { id: created.id });
    assert.equal(sqlite(path, `SELECT is_deleted FROM notes WHERE id = ${created.id}`).trim(), '0');
    const fromTemplate = await call('create_note_from_template', { template_id: ids.templates.first, title: '周会' });
    assert.equal(typeof fromTemplate.id, 'number');

    const folder = await call('create_folder', { name: '新文件夹', parent_id: ids.folders.work });
    await call('rename_folder', { id: folder.id, name: '改名了' });
    await call('move_folder', { id: folder.id, parent_id: null });
    assert.deepEqual(await callError(client, 'move_folder', { id: ids.folders.work, parent_id: ids.folders.project }).then((e) => e.code), -32602);
    await call('reorder_folders', { ordered_ids: [folder.id, ids.folders.work] });
    assert.equal(sqlite(path, `SELECT name FROM folders WHERE id = ${folder.id}`).trim(), '改名了');

    const task = await call('create_task', { title: '新任务', priority: '2', important: true });
    await call('update_task', { id: task.id, mark_done: true });
    assert.equal(sqlite(path, `SELECT status FROM tasks WHERE id = ${task.id}`).trim(), '1');

    assert.deepEqual([...called].sort(), ALL_TOOLS);
    // A tool's own failure is an error answer, and the server keeps serving.
    assert.equal((await callError(client, 'get_note', { id: 999999 })).code, -32602);
    assert.equal((await callError(client, 'get_backlinks', { id: 'x1' })).message, 'failed to deserialize parameters: invalid digit found in string');
    assert.equal(await callText(client, 'ping'), 'pong (vl-core v1.0.0)');
});

test('a tool call with a cut surrogate pair saves U+FFFD; one nested too deep is refused', async (t) => {
    const { path } = makeDb(workDir(t));
    const s = await connect(['--db-path', path, '--writable']);
    t.after(() => s.close());
    const { client } = s;

    // The SDK writes each lone half as an escape ("\ud83d").
    const created = await callJson(client, 'create_note', { title: '半个表情 \ud83d', content: '前\ude00后 \ud83d\ude00' });
    const note = await callJson(client, 'get_note', { id: created.id });
    assert.equal(note.title, '半个表情 \ufffd');
    assert.equal(note.content, '前\ufffd后 \ud83d\ude00');
    assert.equal(
        sqlite(path, `SELECT hex(title) FROM notes WHERE id = ${created.id}`).trim(),
        Buffer.from('半个表情 \ufffd').toString('hex').toUpperCase(),
    );

    const nest = (n) => {
        let v = 1;
        for (let i = 0; i < n; i++) v = [v];
        return v;
    };
    // The message, params and arguments are three levels; the value adds its own.
    assert.equal(await callText(client, 'ping', { deep: nest(253) }), 'pong (vl-core v1.0.0)');
    // (The raw tests send far deeper lines than node's own JSON writer can.)
    for (const depth of [254, 2000]) {
        // The error answer carries the call's id, so the call ends at once.
        assert.deepEqual(await callError(client, 'create_note', { title: 't', content: 'c', deep: nest(depth) }), {
            code: -32700,
            message: 'parse error: JSON nested deeper than 256 levels',
        });
    }
    assert.equal(sqlite(path, "SELECT count(*) FROM notes WHERE title = 't'").trim(), '0');
    assert.equal(await callText(client, 'ping'), 'pong (vl-core v1.0.0)');
});
