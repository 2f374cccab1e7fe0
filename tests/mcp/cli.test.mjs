// Finding the database (option, environment, discovery file) and the query
// subcommands that print one read tool's JSON.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { baseEnv, INIT, INITIALIZED, jsonLines, makeDb, runRaw, workDir } from './support.mjs';

const startLine = (db) => `[vl-mcp] starting v1.0.0, db = ${db}, mode = READ-ONLY\n`;

function writeDiscovery(file, content) {
    mkdirSync(join(file, '..'), { recursive: true });
    writeFileSync(file, typeof content === 'string' ? content : JSON.stringify(content));
}

const discovery = (dbPath, extra = {}) => ({ version: 1, dbPath, sidecarPath: null, appVersion: '3.5.3', ...extra });

test('the database path: option, then VL_MCP_DB_PATH, then the discovery file', async (t) => {
    const dir = workDir(t);
    const a = makeDb(dir, {}, 'a.db').path;
    const b = makeDb(dir, {}, 'b.db').path;
    const c = makeDb(dir, {}, 'c.db').path;
    const home = join(dir, 'home');
    const xdg = join(dir, 'xdg');
    writeDiscovery(join(home, '.local/share/com.orvane.vl/vl-mcp.json'), discovery(c));
    const brokenDiscovery = join(dir, 'broken.json');
    writeDiscovery(brokenDiscovery, '{not json');

    const cases = [
        { args: ['--db-path', a], env: { VL_MCP_DB_PATH: b, VL_MCP_DISCOVERY: brokenDiscovery }, db: a },
        { args: [], env: { VL_MCP_DB_PATH: b, VL_MCP_DISCOVERY: brokenDiscovery }, db: b },
        { args: [], env: { HOME: home }, db: c },
        // XDG_DATA_HOME wins over HOME; here it holds nothing, so discovery fails there.
        { args: [], env: { HOME: home, XDG_DATA_HOME: xdg }, fails: `没传 --db-path，也找不到发现文件 ${xdg}/com.orvane.vl/vl-mcp.json。请先打开一次Velmora（新版本启动时会写这个文件），或用 --db-path 指定数据库` },
        // VL_MCP_DISCOVERY names the file; the default location is not tried.
        { args: [], env: { HOME: home, VL_MCP_DISCOVERY: join(dir, 'nope.json') }, fails: `没传 --db-path，也找不到发现文件 ${join(dir, 'nope.json')}。请先打开一次Velmora（新版本启动时会写这个文件），或用 --db-path 指定数据库` },
        { args: [], env: { HOME: undefined }, fails: '定位不到Velmora数据目录，请用 --db-path 指定数据库' },
    ];
    for (const c of cases) {
        const env = baseEnv(c.env);
        for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
        const run = await runRaw(c.args, { env, input: [INIT, INITIALIZED] });
        if (c.fails) {
            assert.equal(run.status, 1, JSON.stringify(c));
            assert.equal(run.stderr, `Error: ${c.fails}\n`);
        } else {
            assert.equal(run.status, 0, run.stderr);
            assert.ok(run.stderr.startsWith(startLine(c.db)), run.stderr);
        }
    }
});

test('XDG_DATA_HOME that is not UTF-8 falls back to HOME', async (t) => {
    const dir = workDir(t);
    const db = makeDb(dir).path;
    const home = join(dir, 'home');
    writeDiscovery(join(home, '.local/share/com.orvane.vl/vl-mcp.json'), discovery(db));
    const { spawnSync } = await import('node:child_process');
    // Node cannot put raw bytes into an environment; env(1) can.
    const run = spawnSync('bash', ['-c', `XDG_DATA_HOME=$'\\xff' exec "$0" search alpha`, process.env.VL_MCP_BINARY], {
        env: baseEnv({ HOME: home }),
        encoding: 'utf8',
    });
    assert.equal(run.status, 0, run.stderr);
});

test('arguments and VL_MCP_DB_PATH that are not UTF-8 are command-line errors', async (t) => {
    const { path } = makeDb(workDir(t));
    const { spawnSync } = await import('node:child_process');
    for (const script of [`exec "$0" --db-path "$1" search $'\\xff'`, `exec "$0" --db-path "$1" tag $'a\\xfe'`, `VL_MCP_DB_PATH=$'\\xff' exec "$0" tags`]) {
        const run = spawnSync('bash', ['-c', script, process.env.VL_MCP_BINARY, path], { env: baseEnv(), encoding: 'utf8' });
        assert.equal(run.status, 2, `${script}: ${run.stderr}`);
        assert.equal(run.stdout, '');
    }
});

test('discovery files: accepted forms and refused ones', async (t) => {
    const dir = workDir(t);
    const db = makeDb(dir).path;
    const bom = '\uFEFF\uFEFF';
    const ok = [
        JSON.stringify(discovery(db)),
        bom + JSON.stringify(discovery(db)),
        JSON.stringify({ appVersion: 'x', dbPath: db, version: 2, extra: { a: [1] }, more: null }),
        JSON.stringify({ version: 4294967295, dbPath: db, appVersion: 'x' }),
        JSON.stringify([0, db, null, 'x']),
    ];
    const bad = [
        JSON.stringify(discovery(db, { version: -1 })),
        JSON.stringify(discovery(db, { version: 1.5 })),
        JSON.stringify(discovery(db, { version: '1' })),
        JSON.stringify(discovery(db, { version: 4294967296 })),
        JSON.stringify({ version: 1, appVersion: 'x' }),
        JSON.stringify(discovery(db, { sidecarPath: 7 })),
        `{"version":1,"dbPath":${JSON.stringify(db)},"dbPath":${JSON.stringify(db)},"appVersion":"x"}`,
        JSON.stringify(discovery(db)) + ' {}',
        ' \uFEFF' + JSON.stringify(discovery(db)),
        '',
    ];
    let n = 0;
    for (const text of ok) {
        const file = join(dir, `ok${n++}.json`);
        writeDiscovery(file, text);
        const run = await runRaw(['tags'], { env: baseEnv({ VL_MCP_DISCOVERY: file }) });
        assert.notEqual(run.stderr.split('\n')[0].startsWith('Error:'), true, `${text}: ${run.stderr}`);
    }
    for (const text of bad) {
        const file = join(dir, `bad${n++}.json`);
        writeDiscovery(file, text);
        const run = await runRaw(['tags'], { env: baseEnv({ VL_MCP_DISCOVERY: file }) });
        assert.equal(run.status, 1, text);
        assert.ok(run.stderr.startsWith(`Error: 发现文件格式不对: ${file}\n\nCaused by:\n    `), `${text}: ${run.stderr}`);
    }
    // Not UTF-8, and a directory: the file cannot be read.
    const latin = join(dir, 'latin.json');
    writeFileSync(latin, Buffer.from([0x7b, 0xff, 0x7d]));
    for (const file of [latin, dir]) {
        const run = await runRaw(['tags'], { env: baseEnv({ VL_MCP_DISCOVERY: file }) });
        assert.equal(run.status, 1);
        assert.ok(run.stderr.startsWith(`Error: 读取发现文件失败: ${file}\n\nCaused by:\n    `), run.stderr);
    }
    // dbPath naming nothing.
    const gone = join(dir, 'gone.json');
    writeDiscovery(gone, discovery(join(dir, 'gone.db')));
    const run = await runRaw(['tags'], { env: baseEnv({ VL_MCP_DISCOVERY: gone }) });
    assert.equal(run.status, 1);
    assert.equal(run.stderr, `Error: db 文件不存在: ${join(dir, 'gone.db')}\n`);
});

test('query subcommands print the tool JSON and never write or filter by whitelist', async (t) => {
    const dir = workDir(t);
    // The whitelist and the write switch do not apply to queries.
    const { path, ids } = makeDb(dir, { mcp_tool_whitelist: '["ping"]', mcp_external_writable: '0' });
    const q = (...args) => runRaw(['--writable', '--db-path', path, ...args]);

    const search = await q('search', 'alpha');
    assert.equal(search.status, 0, search.stderr);
    assert.equal(search.stderr, '');
    assert.ok(search.stdout.endsWith('\n') && !search.stdout.slice(0, -1).includes('\n'));
    const hits = JSON.parse(search.stdout);
    assert.deepEqual(hits.map((h) => h.id).sort(), [ids.notes.meeting, ids.notes.rust].sort());

    const blank = await q('search', '   ');
    assert.equal(blank.stdout, '[]\n');

    for (const [limit, most] of [['0', 1], ['+1', 1], ['010', 10], ['500', 100]]) {
        const run = await q('search', 'alpha', '--limit', limit);
        assert.equal(run.status, 0, run.stderr);
        assert.ok(JSON.parse(run.stdout).length <= most, limit);
    }
    assert.equal(JSON.parse((await q('search', 'alpha', '--limit', '0')).stdout).length, 1);

    const got = await q('get', String(ids.notes.meeting));
    assert.equal(got.status, 0, got.stderr);
    assert.equal(JSON.parse(got.stdout).title, '会议纪要 alpha');

    for (const id of [ids.notes.hidden, ids.notes.trashed, 999999]) {
        const run = await q('get', String(id));
        assert.equal(run.status, 1);
        assert.equal(run.stdout, '');
        assert.match(run.stderr, /^\[vl-mcp\] 查询失败: -32602: .+\n$/);
    }
    const neg = await q('get', '-3');
    assert.equal(neg.status, 1);
    assert.match(neg.stderr, /^\[vl-mcp\] 查询失败: -32602: /);

    const recent = await q('recent');
    assert.equal(recent.status, 0, recent.stderr);
    assert.ok(Array.isArray(JSON.parse(recent.stdout)));

    const tags = await q('tags');
    assert.equal(tags.status, 0, tags.stderr);
    assert.deepEqual(JSON.parse(tags.stdout).map((x) => x.name).sort(), ['学习', '工作']);

    const tagged = await q('tag', '工作');
    assert.equal(tagged.status, 0, tagged.stderr);
    assert.equal(JSON.parse(tagged.stdout).length, 2);
    assert.equal((await q('tag', '没有这个标签')).stdout, '[]\n');

    // The database was opened read-only: nothing changed.
    const { sqlite } = await import('./support.mjs');
    assert.equal(sqlite(path, "SELECT value FROM app_config WHERE key='mcp_external_writable'").trim(), '0');
});

test('tags on a database without tags prints an empty list', async (t) => {
    const dir = workDir(t);
    const { path } = makeDb(dir);
    const { sqlite } = await import('./support.mjs');
    sqlite(path, 'DELETE FROM tags');
    const run = await runRaw(['--db-path', path, 'tags']);
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, '[]\n');
});

test('a query whose output cannot be written ends with status 1', async (t) => {
    const { path } = makeDb(workDir(t));
    const { spawnSync } = await import('node:child_process');
    const run = spawnSync('bash', ['-c', 'exec "$0" --db-path "$1" search alpha > /dev/full', process.env.VL_MCP_BINARY, path], {
        env: baseEnv(),
        encoding: 'utf8',
    });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^Error: 写入标准输出失败: .+\n$/);
});

test('each query subcommand has its own default limit', async (t) => {
    const { path } = makeDb(workDir(t));
    // 35 more notes matching "alpha", each with the tag 批量, made through vl-mcp itself.
    const call = (id, name, args) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
    const session = (lines) => runRaw(['--db-path', path, '--writable'], { input: [INIT, INITIALIZED, ...lines] });
    const created = await session(Array.from({ length: 35 }, (_, i) => call(i + 1, 'create_note', { title: `批量 alpha ${i}`, content: '' })));
    assert.equal(created.status, 0, created.stderr);
    const noteIds = jsonLines(created.stdout)
        .filter((a) => a.id !== 0)
        .map((a) => JSON.parse(a.result.content[0].text).id);
    assert.equal(noteIds.length, 35);
    const tagged = await session(noteIds.map((id, i) => call(i + 1, 'add_tag_to_note', { note_id: id, tag: '批量' })));
    assert.equal(tagged.status, 0, tagged.stderr);

    for (const [args, length] of [
        [['search', 'alpha'], 20],
        [['recent'], 20],
        [['tag', '批量'], 30],
        [['tag', '批量', '--limit', '33'], 33],
    ]) {
        const run = await runRaw(['--db-path', path, ...args]);
        assert.equal(run.status, 0, run.stderr);
        assert.equal(JSON.parse(run.stdout).length, length, args.join(' '));
    }
});
