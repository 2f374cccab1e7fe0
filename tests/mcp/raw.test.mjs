// vl-mcp at the byte level: what the SDK does not show. Standard output holds
// nothing but JSON-RPC lines, standard error the program's own lines, and
// the exit status tells how the service ended.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, INITIALIZED, jsonLines, makeDb, runRaw, workDir } from './support.mjs';

const req = (id, method, params) => ({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });

test('a whole session answers every method and ends with ready and shutdown', async (t) => {
    const { path } = makeDb(workDir(t));
    const run = await runRaw(['--db-path', path], {
        input: [
            req(1, 'ping'), // answered before initialize
            req('probe', 'server/discover'), // an unserved method before initialize
            INIT,
            INITIALIZED,
            req(2, 'ping'),
            req(3, 'prompts/list'),
            req(4, 'resources/list'),
            req(5, 'resources/templates/list'),
            req(6, 'completion/complete', { ref: { type: 'ref/prompt', name: 'x' }, argument: { name: 'a', value: 'b' } }),
            req(7, 'prompts/get', { name: 'x' }),
            req(8, 'logging/setLevel', { level: 'info' }),
            req(9, 'no/such/method'),
            'this is not json',
            req('s', 'tools/call', { name: 'ping', arguments: { any: [1, 2], thing: null } }),
            req(10, 'tools/call', { name: 'ping', task: { ttl: 1000 } }),
            req(11, 'tools/call', { name: 'no_such_tool', task: {} }),
            req(12, 'tools/call', { name: 'no_such_tool' }),
            { jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 3 } },
            '',
        ],
    });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(
        run.stderr,
        `[vl-mcp] starting v1.0.0, db = ${path}, mode = READ-ONLY\n[vl-mcp] ready\n[vl-mcp] shutdown\n`,
    );
    const answers = jsonLines(run.stdout);
    const byId = new Map(answers.map((a) => [a.id, a]));
    const ok = (id, result) => assert.deepEqual(byId.get(id), { jsonrpc: '2.0', id, result });
    const err = (id, code, message) =>
        assert.deepEqual(byId.get(id), { jsonrpc: '2.0', id, error: { code, message } });

    ok(1, {});
    err('probe', -32601, 'server/discover');
    const init = byId.get(0).result;
    assert.deepEqual(Object.keys(init).sort(), ['capabilities', 'instructions', 'protocolVersion', 'serverInfo']);
    assert.equal(init.protocolVersion, '2024-11-05');
    assert.deepEqual(init.capabilities, { tools: {} });
    assert.deepEqual(init.serverInfo, { name: 'vl-mcp', version: '1.0.0' });
    ok(2, {});
    ok(3, { prompts: [] });
    ok(4, { resources: [] });
    ok(5, { resourceTemplates: [] });
    ok(6, { completion: { values: [] } });
    err(7, -32601, 'prompts/get');
    err(8, -32601, 'logging/setLevel');
    err(9, -32601, 'no/such/method');
    err(null, -32700, 'parse error');
    ok('s', { content: [{ type: 'text', text: 'pong (vl-core v1.0.0)' }], isError: false });
    err(10, -32602, 'Tool does not support task-based invocation');
    err(11, -32603, 'Task processing not implemented');
    err(12, -32602, 'tool not found');
    // One answer per request, none for the notifications.
    assert.equal(answers.length, 16);
});

test('tools/list writes compact JSON with schema members by name', async (t) => {
    const { path } = makeDb(workDir(t));
    const run = await runRaw(['--db-path', path], { input: [INIT, INITIALIZED, req(1, 'tools/list')] });
    assert.equal(run.status, 0, run.stderr);
    const line = run.stdout.split('\n').find((l) => l.includes('"id":1'));
    assert.ok(
        line.includes(
            '"inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{' +
                '"limit":{"default":null,"description":"返回结果数上限，默认 20，最大 100","format":"uint","minimum":0,"type":["integer","null"]},' +
                '"query":{"description":"搜索关键词，支持中英文混合；空格分隔多个词（AND 逻辑）。\\nFTS5 优先，无结果自动降级到 LIKE 模糊匹配。","type":"string"}},' +
                '"required":["query"],"title":"SearchNotesArgs","type":"object"}',
        ),
        line,
    );
    assert.ok(line.includes('"name":"list_tags","description":"列出所有标签') || line.includes('"inputSchema":{"properties":{},"type":"object"}'));
    assert.ok(line.includes('"inputSchema":{"properties":{},"type":"object"}'));
    assert.ok(line.includes('"items":{"format":"int64","type":"integer"}'));
    assert.ok(!/[\n\r]|": |, /.test(line.replace(/"(?:[^"\\]|\\.)*"/g, '""')), 'no white space between tokens');
});

test('the handshake must come first and must complete', async (t) => {
    const { path } = makeDb(workDir(t));
    const start = `[vl-mcp] starting v1.0.0, db = ${path}, mode = READ-ONLY\n`;
    const cases = [
        { name: 'input ends before initialize', input: [] },
        { name: 'input ends after initialize, before initialized', input: [INIT] },
        { name: 'a request before initialize', input: [req(1, 'tools/list'), INIT, INITIALIZED] },
    ];
    for (const c of cases) {
        const run = await runRaw(['--db-path', path], { input: c.input });
        assert.equal(run.status, 1, c.name);
        assert.ok(run.stderr.startsWith(start + 'Error: 启动 stdio MCP 服务失败\n\nCaused by:\n    '), `${c.name}: ${run.stderr}`);
        assert.ok(!run.stderr.includes('[vl-mcp] ready'), c.name);
        jsonLines(run.stdout); // whatever was answered is JSON-RPC only
    }
});

test('exit statuses and where the parser writes', async (t) => {
    const { path } = makeDb(workDir(t));
    const usage = [
        ['search', 'alpha', '--db-path', path], // top-level option after the subcommand
        ['--db-path', path, 'search', '--limit', '-1', 'alpha'],
        ['--db-path', path, 'search', '--limit', '0x10', 'alpha'],
        ['--db-path', path, 'search', '--limit', ' 5', 'alpha'],
        ['--db-path', path, 'search', '--limit', '18446744073709551616', 'alpha'],
        ['--db-path', path, 'get', '1.5'],
        ['--db-path', path, 'get', '9223372036854775808'],
        ['--db-path', path, 'search'], // QUERY missing
        ['--db-path', path, 'no-such-command'],
        ['--no-such-option'],
        ['--db-path', path, 'tags', 'extra'],
    ];
    for (const args of usage) {
        const run = await runRaw(args);
        assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
        assert.equal(run.stdout, '', args.join(' '));
        assert.notEqual(run.stderr, '', args.join(' '));
    }
    for (const args of [['--help'], ['-h'], ['help'], ['help', 'search'], ['search', '--help']]) {
        const run = await runRaw(args);
        assert.equal(run.status, 0, args.join(' '));
        assert.match(run.stdout, /Usage/, args.join(' '));
    }
    for (const args of [['--version'], ['-V']]) {
        const run = await runRaw(args);
        assert.equal(run.status, 0);
        assert.equal(run.stdout.trim(), 'vl-mcp 1.0.0');
    }
    const help = await runRaw(['--help']);
    for (const text of ['DB_PATH', 'VL_MCP_DB_PATH', '--writable', 'serve', 'search', 'recent', 'tag']) assert.ok(help.stdout.includes(text), text);
    const searchHelp = await runRaw(['help', 'search']);
    assert.match(searchHelp.stdout, /LIMIT/);
    assert.match(searchHelp.stdout, /返回上限，默认 20/);
});

test('fatal start-up errors are reported with their cause and status 1', async (t) => {
    const dir = workDir(t);
    const missing = `${dir}/missing.db`;
    const run = await runRaw(['--db-path', missing]);
    assert.equal(run.status, 1);
    assert.equal(run.stderr, `Error: db 文件不存在: ${missing}\n`);
    assert.equal(run.stdout, '');

    // A directory exists but cannot be opened: the open fails after the
    // start line, with SQLite's error as the cause.
    const denied = await runRaw(['--db-path', dir]);
    assert.equal(denied.status, 1);
    assert.equal(denied.stdout, '');
    assert.match(
        denied.stderr,
        new RegExp(`^\\[vl-mcp\\] starting v1\\.0\\.0, db = ${dir}, mode = READ-ONLY\\nError: 打开 SQLite 失败: ${dir}\\n\\nCaused by:\\n    .+\\n$`),
    );
});

test('the write switch and the whitelist are announced on standard error', async (t) => {
    const dir = workDir(t);
    const cases = [
        { settings: {}, args: ['--writable'], lines: ['starting v1.0.0, db = {db}, mode = READ-WRITE'] },
        {
            settings: { mcp_external_writable: '0' },
            args: ['--writable'],
            lines: ['Velmora设置里关闭了外部 AI 写权限，忽略 --writable，按只读运行', 'starting v1.0.0, db = {db}, mode = READ-ONLY'],
        },
        { settings: { mcp_external_writable: '0' }, args: [], lines: ['starting v1.0.0, db = {db}, mode = READ-ONLY'] },
        { settings: { mcp_external_writable: '00' }, args: ['--writable'], lines: ['starting v1.0.0, db = {db}, mode = READ-WRITE'] },
        {
            settings: { mcp_tool_whitelist: '["search_notes","search_notes","no_such_tool",""]' },
            args: [],
            lines: ['starting v1.0.0, db = {db}, mode = READ-ONLY', 'tool whitelist active: keep 2 tools (+ping)'],
        },
        { settings: { mcp_tool_whitelist: '[""]' }, args: [], lines: ['starting v1.0.0, db = {db}, mode = READ-ONLY'] },
    ];
    let n = 0;
    for (const c of cases) {
        const { path } = makeDb(dir, c.settings, `db${n++}.db`);
        const run = await runRaw(['--db-path', path, ...c.args], { input: [INIT, INITIALIZED] });
        assert.equal(run.status, 0, run.stderr);
        const expected = [...c.lines.map((l) => l.replace('{db}', path)), 'ready', 'shutdown'].map((l) => `[vl-mcp] ${l}\n`).join('');
        assert.equal(run.stderr, expected, JSON.stringify(c.settings));
    }
});

test('lines nested too deep are refused while parsing and the session goes on', async (t) => {
    const { path } = makeDb(workDir(t));
    const deep = (n) => '['.repeat(n) + ']'.repeat(n);
    const tooDeep = (id) => ({ jsonrpc: '2.0', id, error: { code: -32700, message: 'parse error: JSON nested deeper than 256 levels' } });
    const run = await runRaw(['--db-path', path], {
        input: [
            `{"id":${deep(75032)}}`, // before the handshake, with no usable id
            INIT,
            INITIALIZED,
            `{"jsonrpc":"2.0","id":1,"method":"tools/call","params":${deep(131141)}}`,
            // The message and params are two levels: 254 more reach the bound.
            `{"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":${deep(254)}}}`,
            `{"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":${deep(255)}}}`,
            `{"jsonrpc":"2.0","id":${deep(300)},"method":"ping"}`,
            req(4, 'ping'),
        ],
    });
    assert.equal(run.status, 0, run.stderr);
    assert.ok(run.stderr.endsWith('[vl-mcp] ready\n[vl-mcp] shutdown\n'), run.stderr);
    assert.deepEqual(jsonLines(run.stdout).filter((a) => a.id !== 0), [
        tooDeep(null),
        tooDeep(1),
        { jsonrpc: '2.0', id: 2, result: {} },
        tooDeep(3),
        tooDeep(null),
        { jsonrpc: '2.0', id: 4, result: {} },
    ]);
});

test('a line longer than the bound is answered with a parse error and the session goes on', async (t) => {
    const { path } = makeDb(workDir(t));
    const maxLineBytes = 64 * 1024 * 1024;
    const atBound = JSON.stringify(req(1, 'ping', { pad: '' }));
    const run = await runRaw(['--db-path', path], {
        input: [
            INIT,
            INITIALIZED,
            // Exactly at the bound: a message like any other.
            atBound.replace('"pad":""', `"pad":"${'x'.repeat(maxLineBytes - atBound.length)}"`),
            'x'.repeat(maxLineBytes + 1),
            req(2, 'ping'),
        ],
    });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(jsonLines(run.stdout).filter((a) => a.id !== 0), [
        { jsonrpc: '2.0', id: 1, result: {} },
        { jsonrpc: '2.0', id: null, error: { code: -32700, message: `parse error: message longer than ${maxLineBytes} bytes` } },
        { jsonrpc: '2.0', id: 2, result: {} },
    ]);
});
