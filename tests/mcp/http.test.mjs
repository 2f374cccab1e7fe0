// The desktop program's MCP HTTP server (run by mcp_http_host through its
// commands) driven by the official MCP client SDK over Streamable HTTP, and by
// curl where the exact bytes of a refusal matter.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { ALL_TOOLS, READ_ONLY_REFUSAL } from './support.mjs';
import { callError, callText, connectClient, startHost, startServer } from './http_support.mjs';

// One request with curl: status, the header lines and the body bytes.
function curl(port, { path = '/mcp', headers = [], method = 'GET', data } = {}) {
    const args = ['-sS', '-i', '--raw', '-X', method, `http://127.0.0.1:${port}${path}`];
    for (const h of headers) args.push('-H', h);
    if (data !== undefined) args.push('--data-binary', data);
    const out = execFileSync('curl', args);
    const split = out.indexOf('\r\n\r\n');
    const head = out.subarray(0, split).toString('latin1').split('\r\n');
    return {
        status: Number(head[0].split(' ')[1]),
        headers: head.slice(1),
        body: out.subarray(split + 4),
    };
}

const PROTOCOL = '"protocol":"MCP Streamable HTTP（不是思源 API / Obsidian Local REST API，那些协议接不上）"}';
const BODIES = {
    missing_token:
        '{"error":"missing_token","hint":"请求缺少 Authorization 头。在Velmora「设置 → MCP 服务器 → HTTP 服务」复制 Token，' +
        ' '.repeat(13) + '在客户端加请求头：Authorization: Bearer <token>",' + PROTOCOL,
    malformed_header:
        '{"error":"malformed_header","hint":"Authorization 头格式不对，必须是 `Bearer <token>`（注意 Bearer 后有一个空格）",' + PROTOCOL,
    invalid_token:
        '{"error":"invalid_token","hint":"Token 不匹配。请在Velmora「设置 → MCP 服务器 → HTTP 服务」重新复制当前 Token",' + PROTOCOL,
};

test('SDK client: handshake, the catalogue, tool calls, the read-only refusal and terminateSession', async (t) => {
    const host = startHost(t);
    const server = await startServer(host);
    const { client, transport } = await connectClient(t, server);
    assert.deepEqual(client.getServerVersion(), { name: 'vl-mcp', version: '1.0.0' });
    assert.ok(transport.sessionId);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((x) => x.name), ALL_TOOLS);
    assert.equal(await callText(client, 'ping'), 'pong (vl-core v1.0.0)');
    const hits = JSON.parse(await callText(client, 'search_notes', { query: 'alpha' }));
    assert.ok(hits.some((h) => h.title === '会议纪要 alpha'), JSON.stringify(hits));
    const tags = JSON.parse(await callText(client, 'list_tags'));
    assert.ok(Array.isArray(tags));
    assert.deepEqual(await callError(client, 'create_note', { title: 't', content: 'c' }), {
        code: -32602,
        message: READ_ONLY_REFUSAL,
    });

    assert.equal(await host.ok('$sessions'), 1);
    await transport.terminateSession();
    assert.equal(transport.sessionId, undefined);
    assert.equal(await host.ok('$sessions'), 0);
});

test('SDK clients: one session and connection each, the whitelist read per new session, writes when writable', async (t) => {
    const host = startHost(t);
    const server = await startServer(host, { writable: true });
    const a = await connectClient(t, server);
    const b = await connectClient(t, server);
    assert.notEqual(a.transport.sessionId, b.transport.sessionId);
    assert.equal(await host.ok('$sessions'), 2);

    const made = JSON.parse(await callText(a.client, 'create_note', { title: 'HTTP 写入', content: '经由 HTTP' }));
    const seen = JSON.parse(await callText(b.client, 'get_note', { id: made.id }));
    assert.equal(seen.title, 'HTTP 写入');

    await b.transport.terminateSession();
    assert.equal(await host.ok('$sessions'), 1);

    await host.ok('set_config', { key: 'mcp_tool_whitelist', value: '["list_tags"]' });
    const c = await connectClient(t, server);
    assert.deepEqual((await c.client.listTools()).tools.map((x) => x.name), ['list_tags', 'ping']);
    assert.equal((await a.client.listTools()).tools.length, 30);  // built before the change
    await host.ok('set_config', { key: 'mcp_tool_whitelist', value: '{broken' });
    const d = await connectClient(t, server);
    const names = (await d.client.listTools()).tools.map((x) => x.name);
    assert.equal(names.length, 16);  // an unreadable whitelist offers the read tools only
    assert.ok(!names.includes('create_note'));
    // The dead entry of the closed session left the list with the next session.
    assert.equal(await host.ok('$sessions'), 3);
});

test('SDK client: parallel tool calls of one session wait their turn in its line and are all answered', async (t) => {
    const host = startHost(t);
    const server = await startServer(host);
    const { client } = await connectClient(t, server);
    for (const n of [8, 32]) {
        const answers = await Promise.all(
            Array.from({ length: n }, () => callText(client, 'search_notes', { query: 'alpha' })));
        assert.equal(answers.length, n);
        for (const text of answers)
            assert.ok(JSON.parse(text).some((h) => h.title === '会议纪要 alpha'), text);
    }
    assert.equal(await callText(client, 'ping'), 'pong (vl-core v1.0.0)');
});

test('curl: the 401 bodies and headers byte for byte, the Host check and the paths', async (t) => {
    const host = startHost(t);
    const { port, token } = await startServer(host);
    const auth = `Authorization: Bearer ${token}`;
    const refusals = [
        [[], 'missing_token'],
        [[`Authorization: bearer ${token}`], 'malformed_header'],
        [[`Authorization: Bearer${token}`], 'malformed_header'],
        [['Authorization: Bearer '], 'malformed_header'],
        [[`Authorization: Bearer ${token.slice(0, -1)}é`], 'missing_token'],
        [[`Authorization: Bearer ${token}0`], 'invalid_token'],
        [[`Authorization: Bearer ${token.slice(0, -1)}${token.at(-1) === 'a' ? 'b' : 'a'}`], 'invalid_token'],
    ];
    for (const [headers, code] of refusals) {
        const r = curl(port, { headers, method: 'POST', data: '{}' });
        assert.equal(r.status, 401, code);
        assert.ok(r.headers.includes('WWW-Authenticate: Bearer realm="velmora-mcp"'), r.headers.join('|'));
        assert.ok(r.headers.includes('Content-Type: application/json; charset=utf-8'), r.headers.join('|'));
        assert.ok(!r.headers.some((h) => /^access-control-/i.test(h)));
        assert.deepEqual(r.body, Buffer.from(BODIES[code], 'utf8'), code);
    }
    await host.waitLog('[mcp-http] 鉴权失败（malformed_header）');

    // Outside /mcp: 401 without the token, 404 with an empty body with it.
    assert.equal(curl(port, { path: '/other' }).status, 401);
    for (const path of ['/other', '/mcpx', '/']) {
        const r = curl(port, { path, headers: [auth] });
        assert.equal(r.status, 404, path);
        assert.equal(r.body.length, 0, path);
    }
    const needSession = '{"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: Mcp-Session-Id header is required"},"id":null}';
    for (const path of ['/mcp', '/mcp/', '/mcp/x']) {
        const r = curl(port, { path, method: 'DELETE', headers: [auth] });
        assert.equal(r.status, 400, path);
        assert.equal(r.body.toString(), needSession, path);
    }

    const hosts = [
        ['Host:', 400, 'Bad Request: missing Host header'],
        ['Host: evil.example', 403, 'Forbidden: Host header is not allowed'],
        ['Host: [::1]', 403, 'Forbidden: Host header is not allowed'],
        [`Host: [::1]:${port}`, 403, 'Forbidden: Host header is not allowed'],
        ['Host: localhost:9', 400, needSession],
        [`Host: 127.0.0.1:${port}`, 400, needSession],
        ['Host: local_host:x', 400, 'Bad Request: Invalid Host header'],
    ];
    for (const [h, status, body] of hosts) {
        const r = curl(port, { method: 'DELETE', headers: [auth, h] });
        assert.equal(r.status, status, h);
        assert.equal(r.body.toString(), body, h);
    }
    // The gate comes first: a bad Host without the token is still a 401.
    assert.equal(curl(port, { headers: ['Host: evil.example'] }).status, 401);
    // A browser preflight meets the gate too; no CORS headers anywhere.
    const preflight = curl(port, { method: 'OPTIONS', headers: ['Origin: http://evil.example'] });
    assert.equal(preflight.status, 401);
});

test('LAN mode binds 0.0.0.0 and takes any well-formed Host', async (t) => {
    const host = startHost(t);
    const { status, port, token } = await startServer(host, { bindLan: true });
    assert.match(status.addr, /^0\.0\.0\.0:\d+$/);
    assert.equal(status.endpoint, `http://${status.addr}/mcp`);
    const auth = `Authorization: Bearer ${token}`;
    const foreign = curl(port, { method: 'DELETE', headers: [auth, 'Host: notes.lan:8765'] });
    assert.equal(foreign.status, 400);
    assert.match(foreign.body.toString(), /Mcp-Session-Id header is required/);
    assert.equal(curl(port, { method: 'DELETE', headers: [auth, 'Host:'] }).body.toString(), 'Bad Request: missing Host header');
    assert.equal(curl(port, { headers: ['Host: notes.lan'] }).status, 401);
});

test('pause with an open event stream, resume, and the client initialising again after its 404', async (t) => {
    const host = startHost(t);
    const first = await startServer(host, { writable: true });
    // A fixed port, so that the resumed server is where the client looks.
    const server = await startServer(host, { port: first.port, writable: true });
    const { client } = await connectClient(t, server);
    await callText(client, 'ping');
    assert.equal(await host.ok('$sessions'), 1);

    assert.equal(await host.ok('$pause'), true);
    await host.waitLog('[mcp-http] 服务已停止');
    assert.ok(!host.log().includes('强制结束'), host.log());
    assert.deepEqual(await host.ok('get_mcp_http_status'), { running: false, addr: null, endpoint: null });

    await host.ok('set_config', { key: 'mcp_http_token', value: 'restored-token' });
    await host.ok('set_config', { key: 'mcp_http_writable', value: '0' });
    await host.ok('$resume');
    const config = await host.ok('get_mcp_http_config');
    assert.deepEqual(config, { enabled: true, port: server.port, token: server.token, writable: true, bindLan: false });
    assert.equal((await host.ok('get_mcp_http_status')).addr, `127.0.0.1:${server.port}`);

    const lost = await callError(client, 'ping', {}).catch((e) => e);
    assert.match(String(lost.message), /404|Session not found/);
    const again = await connectClient(t, server);
    assert.equal(await callText(again.client, 'ping'), 'pong (vl-core v1.0.0)');
});
