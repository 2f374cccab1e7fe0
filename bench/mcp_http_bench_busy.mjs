// Figures of the desktop program's MCP HTTP server (run by mcp_http_host)
// when SDK clients meet it busy, as a user's clients do:
//  1. 12 parallel create_note in one session with a client timeout of 2 s
//     while another process holds the write lock for 4 s: the notes created
//     although the client had given up on every call;
//  2. S sessions each making 64 parallel ping calls, for S = 4 and 20: the
//     calls that got no HTTP answer (the socket closed under them);
//  3. 100 sessions whose clients end without ending them, then a new
//     session: the sessions let in, and whether the new one is answered.
//   node mcp_http_bench_busy.mjs <mcp_http_host> <mcp_fixture_db> <sdk package folder>
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { pathToFileURL } from 'node:url';

const [HOST, FIXTURE, SDK] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(join(SDK, 'dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');

async function startServer(writable) {
    const dir = mkdtempSync(join(tmpdir(), 'vl-mcp-busy-'));
    const db = join(dir, 'app.db');
    execFileSync(FIXTURE, [db], { stdio: 'ignore' });
    const child = spawn(HOST, [dir], { stdio: ['pipe', 'pipe', 'ignore'] });
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const cmd = async (name, args = {}) => {
        child.stdin.write(JSON.stringify({ cmd: name, args }) + '\n');
        return JSON.parse((await lines.next()).value).value;
    };
    const status = await cmd('start_mcp_http', { port: 0, writable, bindLan: false });
    const { token } = await cmd('get_mcp_http_config');
    return {
        db, url: `http://${status.addr}/mcp`, token,
        stop: async () => {
            const ended = new Promise((r) => child.on('close', r));
            child.stdin.end();
            await ended;
            rmSync(dir, { recursive: true, force: true });
        },
    };
}

async function connect(server) {
    const transport = new StreamableHTTPClientTransport(new URL(server.url), {
        requestInit: { headers: { Authorization: `Bearer ${server.token}` } },
    });
    const client = new Client({ name: 'busy-bench', version: '1.0.0' });
    await client.connect(transport);
    return client;
}

const count = (db, title) =>
    Number(execFileSync('sqlite3', [db, `SELECT count(*) FROM notes WHERE title = '${title}'`], { encoding: 'utf8' }).trim());

async function gaveUp() {
    const server = await startServer(true);
    const client = await connect(server);
    const lock = spawn('sqlite3', [server.db], { stdio: ['pipe', 'pipe', 'inherit'] });
    const locked = createInterface({ input: lock.stdout })[Symbol.asyncIterator]();
    lock.stdin.write('BEGIN IMMEDIATE;\n.print locked\n');
    await locked.next();
    const calls = Array.from({ length: 12 }, (_, i) =>
        client.callTool({ name: 'create_note', arguments: { title: 'gave-up', content: `${i}` } }, undefined, { timeout: 2000 }));
    const released = sleep(4000).then(() => lock.stdin.end('COMMIT;\n'));
    const outcomes = await Promise.allSettled(calls);
    const timedOut = outcomes.filter((o) => o.status === 'rejected' && /Request timed out/.test(o.reason.message)).length;
    await released;
    // Long past any call the server still had.
    await sleep(8000);
    const notes = count(server.db, 'gave-up');
    await client.close();
    await server.stop();
    return { timedOut, notes };
}

async function parallel(sessions) {
    const server = await startServer(false);
    const clients = await Promise.all(Array.from({ length: sessions }, () => connect(server)));
    const outcomes = await Promise.allSettled(
        clients.flatMap((c) => Array.from({ length: 64 }, () => c.callTool({ name: 'ping', arguments: {} }))));
    const tally = { answered: 0, busy: 0, unanswered: 0 };
    for (const o of outcomes) {
        if (o.status === 'fulfilled') tally.answered++;
        else if (typeof o.reason?.code === 'number' && o.reason.code >= 400) tally.busy++;
        else tally.unanswered++;
    }
    await Promise.all(clients.map((c) => c.close()));
    await server.stop();
    return tally;
}

async function leftOpen() {
    const server = await startServer(false);
    let admitted = 0;
    let firstRefused = null;
    for (let i = 0; i < 100; i++) {
        try {
            const c = await connect(server);
            admitted++;
            await c.close();
        } catch (e) {
            firstRefused ??= i + 1;
        }
    }
    const t0 = performance.now();
    let newcomer;
    try {
        const c = await connect(server);
        await c.callTool({ name: 'ping', arguments: {} });
        newcomer = `answered in ${(performance.now() - t0).toFixed(0)} ms`;
        await c.close();
    } catch (e) {
        newcomer = `refused: ${e.message.slice(0, 120)}`;
    }
    await server.stop();
    return { admitted, firstRefused, newcomer };
}

console.log(`load average before: ${load()}`);
const a = await gaveUp();
console.log(`12 parallel create_note, client timeout 2 s, write lock held 4 s: ${a.timedOut} of 12 timed out at the client, ${a.notes} notes created`);
for (const s of [4, 20]) {
    const t = await parallel(s);
    console.log(`${s} sessions x 64 parallel calls: ${t.answered} answered with a result, ${t.busy} with an HTTP error status, ${t.unanswered} with no HTTP answer`);
}
const c = await leftOpen();
console.log(`100 sessions left without DELETE: ${c.admitted} let in${c.firstRefused ? `, first refused: #${c.firstRefused}` : ''}; then a new session: ${c.newcomer}`);
console.log(`load average after: ${load()}`);
