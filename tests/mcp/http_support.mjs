// Shared helpers of the MCP over HTTP tests: the desktop program's server
// (run by mcp_http_host through its commands) and SDK clients of it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { makeDb, workDir } from './support.mjs';

const HOST = process.env.VL_MCP_HTTP_HOST;
if (!HOST) throw new Error('VL_MCP_HTTP_HOST must be set (CTest sets it)');

// The server program on a fixture database; `cmd` runs one command line.
// With `nofile` it runs with that limit on open descriptors, soft and hard.
export function startHost(t, settings = {}, { nofile } = {}) {
    const dir = workDir(t);
    const db = makeDb(dir, settings);
    const [program, args] = nofile ? ['prlimit', [`--nofile=${nofile}`, HOST, dir]] : [HOST, [dir]];
    const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let log = '';
    const logWaiters = [];
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => {
        log += d;
        for (const w of logWaiters.splice(0)) w();
    });
    // Resolves once the server has logged `text` (the test's time limit bounds the wait).
    const waitLog = async (text) => {
        while (!log.includes(text)) await new Promise((resolve) => logWaiters.push(resolve));
    };
    const waiting = [];
    createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()(JSON.parse(line)));
    const cmd = (name, args = {}) =>
        new Promise((resolve) => {
            waiting.push(resolve);
            child.stdin.write(JSON.stringify({ cmd: name, args }) + '\n');
        });
    const ok = async (name, args) => {
        const r = await cmd(name, args);
        assert.equal(r.ok, true, `${name}: ${r.error}`);
        return r.value;
    };
    const ended = new Promise((resolve) => child.on('close', resolve));
    t.after(async () => {
        child.stdin.end();
        await ended;
    });
    return { db, cmd, ok, log: () => log, waitLog };
}

export async function startServer(host, { port = 0, writable = false, bindLan = false } = {}) {
    const status = await host.ok('start_mcp_http', { port, writable, bindLan });
    const { token } = await host.ok('get_mcp_http_config');
    const bound = Number(status.addr.split(':')[1]);
    return { status, token, port: bound, url: `http://127.0.0.1:${bound}/mcp` };
}

export async function connectClient(t, server, token = server.token) {
    const transport = new StreamableHTTPClientTransport(new URL(server.url), {
        requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
    const client = new Client({ name: 'velmora-http-tests', version: '1.0.0' });
    await client.connect(transport);
    t.after(() => client.close().catch(() => {}));
    return { client, transport };
}

// Until the server's sessions holding an event stream number `n` (the
// test's time limit bounds the wait).
export async function untilStreams(host, n) {
    while ((await host.ok('$streams')) !== n) await new Promise((resolve) => setTimeout(resolve, 10));
}

export async function callText(client, name, args = {}) {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.isError, false, name);
    return r.content[0].text;
}

export async function callError(client, name, args) {
    try {
        await client.callTool({ name, arguments: args });
    } catch (e) {
        return { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, '') };
    }
    assert.fail(`${name} should have failed`);
}
