// Whole-process benchmark of the MCP HTTP server, in one run:
//  1. 8 concurrent SDK clients calling `ping` for a few seconds against our
//     server and against a Node server built with the same SDK's Streamable
//     HTTP server transport: calls per second and p99 latency;
//  2. resident memory (VmRSS) of both servers with 50 idle event streams open
//     (50 connected SDK clients, each holding its GET stream);
//  3. search_notes on the 100,000-note database over HTTP beside the same call
//     over vl-mcp stdio (median round trip);
//  4. tools/list of a ninth session while 8 other sessions each run slow
//     searches (a frequent word) back to back, against the same call of the
//     same session on the idle server (median latency; goal <= 2x): tool
//     work runs apart from the I/O threads.
//   node mcp_http_bench.mjs <mcp_http_host> <vl-mcp> <sdk package folder> <database>
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const [HOST, VL_MCP, SDK, DB] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(join(SDK, 'dist/esm', p)).href);
const { Client } = await load('client/index.js');
const { StreamableHTTPClientTransport } = await load('client/streamableHttp.js');
const { StdioClientTransport } = await load('client/stdio.js');

const CLIENTS = 8;
const SECONDS = 4;
const STREAMS = 50;
const SEARCH_RUNS = 30;
const QUERY = 'release';
const BUSY_SESSIONS = 8;
const LIST_CALLS = 40;
const SLOW_QUERY = '项目';

const here = new URL('.', import.meta.url).pathname;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const p99 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.99))];
const rssKb = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]);
const f = (x) => x.toFixed(2);

async function ourServer(dir) {
    copyFileSync(DB, join(dir, 'app.db'));
    const child = spawn(HOST, [dir], { stdio: ['pipe', 'pipe', 'ignore'] });
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const cmd = async (name, args = {}) => {
        child.stdin.write(JSON.stringify({ cmd: name, args }) + '\n');
        return JSON.parse((await lines.next()).value).value;
    };
    await cmd('get_mcp_http_status');  // the program's own database is open by now
    const hostKb = rssKb(child.pid);
    const status = await cmd('start_mcp_http', { port: 0, writable: false, bindLan: false });
    const { token } = await cmd('get_mcp_http_config');
    return {
        name: 'velmora', pid: child.pid, url: `http://${status.addr}/mcp`, token, hostKb,
        stop: () => new Promise((r) => { child.on('close', r); child.stdin.end(); }),
    };
}

async function nodeServer() {
    const child = spawn('node', [join(here, 'mcp_http_node_server.mjs'), SDK], { stdio: ['ignore', 'pipe', 'inherit'] });
    const port = Number((await createInterface({ input: child.stdout })[Symbol.asyncIterator]().next()).value);
    return {
        name: 'node sdk', pid: child.pid, url: `http://127.0.0.1:${port}/mcp`, token: 'unused', hostKb: 0,
        stop: () => new Promise((r) => { child.on('close', r); child.kill(); }),
    };
}

const transports = new WeakMap();

async function connect(server) {
    const transport = new StreamableHTTPClientTransport(new URL(server.url), {
        requestInit: { headers: { Authorization: `Bearer ${server.token}` } },
    });
    const client = new Client({ name: 'bench', version: '1.0.0' });
    await client.connect(transport);
    transports.set(client, transport);
    return client;
}

// Ends the session on the server too, so the phases do not add up to the
// server's session cap.
async function finish(client) {
    await transports.get(client)?.terminateSession().catch(() => {});
    await client.close();
}

async function pingLoad(server) {
    const clients = await Promise.all(Array.from({ length: CLIENTS }, () => connect(server)));
    for (const c of clients) await c.callTool({ name: 'ping', arguments: {} });  // warm up
    const latencies = [];
    const end = performance.now() + SECONDS * 1000;
    const t0 = performance.now();
    await Promise.all(clients.map(async (c) => {
        while (performance.now() < end) {
            const s = performance.now();
            await c.callTool({ name: 'ping', arguments: {} });
            latencies.push(performance.now() - s);
        }
    }));
    const elapsed = (performance.now() - t0) / 1000;
    await Promise.all(clients.map(finish));
    return { rate: latencies.length / elapsed, p99: p99(latencies) };
}

async function idleStreams(server) {
    const before = rssKb(server.pid);
    const clients = [];
    for (let i = 0; i < STREAMS; i++) clients.push(await connect(server));
    await new Promise((r) => setTimeout(r, 500));  // the GET streams are open by now
    const kb = rssKb(server.pid);
    await Promise.all(clients.map(finish));
    return { kb, before };
}

// The two clients take turns, so that a change in the machine's load falls
// on both alike.
async function searchTimes(clients) {
    const times = clients.map(() => []);
    for (let i = 0; i < SEARCH_RUNS + 3; i++) {
        for (const [k, client] of clients.entries()) {
            const s = performance.now();
            await client.callTool({ name: 'search_notes', arguments: { query: QUERY } });
            if (i >= 3) times[k].push(performance.now() - s);
        }
    }
    return times.map(median);
}

async function listLatencies(client) {
    const times = [];
    for (let i = 0; i < LIST_CALLS; i++) {
        const s = performance.now();
        await client.listTools();
        times.push(performance.now() - s);
    }
    return times;
}

async function busySessions(server) {
    const ninth = await connect(server);
    await ninth.listTools();  // warm up
    const idle = await listLatencies(ninth);
    const busy = await Promise.all(Array.from({ length: BUSY_SESSIONS }, () => connect(server)));
    let stop = false;
    let searches = 0;
    const slowest = [];
    const loops = busy.map(async (c) => {
        while (!stop) {
            const s = performance.now();
            await c.callTool({ name: 'search_notes', arguments: { query: SLOW_QUERY } });
            slowest.push(performance.now() - s);
            searches++;
        }
    });
    // The searches run back to back by then.
    while (searches < BUSY_SESSIONS) await new Promise((r) => setTimeout(r, 20));
    const started = searches;
    const loaded = await listLatencies(ninth);
    const during = searches - started;
    stop = true;
    await Promise.all(loops);
    await Promise.all([ninth, ...busy].map(finish));
    return { idle: median(idle), loaded: median(loaded), idleP99: p99(idle), loadedP99: p99(loaded), search: median(slowest), during };
}

const dir = mkdtempSync(join(tmpdir(), 'vl-mcp-http-bench-'));
let ours, peer;
try {
    ours = await ourServer(dir);
    peer = await nodeServer();
    const results = [];
    for (const server of [ours, peer]) {
        const load = await pingLoad(server);
        const memory = await idleStreams(server);
        results.push({ name: server.name, ...load, ...memory, hostKb: server.hostKb });
    }
    const http = await connect(ours);
    const stdio = new Client({ name: 'bench', version: '1.0.0' });
    await stdio.connect(new StdioClientTransport({ command: VL_MCP, args: ['--db-path', join(dir, 'app.db')], stderr: 'ignore' }));
    const [overHttp, overStdio] = await searchTimes([http, stdio]);
    await finish(http);
    await stdio.close();
    const busy = await busySessions(ours);
    await ours.stop();
    await peer.stop();
    ours = peer = undefined;

    console.log(`MCP over HTTP: ${CLIENTS} concurrent SDK clients calling ping for ${SECONDS} s; RSS with ${STREAMS} idle event streams`);
    for (const r of results)
        console.log(`  ${r.name.padEnd(10)} ${r.rate.toFixed(0).padStart(7)} calls/s   p99 ${f(r.p99)} ms   RSS ${(r.kb / 1024).toFixed(1)} MiB (${(r.before / 1024).toFixed(1)} MiB before the streams)`);
    const [a, b] = results;
    console.log(`  throughput ${f(a.rate / b.rate)}x the Node server's (goal >= 1x); memory ${f(a.kb / b.kb)}x (goal <= 0.25x) for the whole process`);
    // The host process is the desktop program's core without its window: its
    // own database connection and pools are there before the server starts.
    console.log(`  the server's own share (growth from ${(a.hostKb / 1024).toFixed(1)} MiB before the start): ${((a.kb - a.hostKb) / 1024).toFixed(1)} MiB, ${f((a.kb - a.hostKb) / b.kb)}x the Node server`);
    console.log(`search_notes "${QUERY}" on 100,000 notes, median of ${SEARCH_RUNS}: HTTP ${f(overHttp)} ms, vl-mcp stdio ${f(overStdio)} ms, ratio ${f(overHttp / overStdio)} (goal <= 1.2)`);
    console.log(`tools/list of a ninth session, median of ${LIST_CALLS}: idle server ${f(busy.idle)} ms (p99 ${f(busy.idleP99)}), while ${BUSY_SESSIONS} sessions search "${SLOW_QUERY}" back to back ${f(busy.loaded)} ms (p99 ${f(busy.loadedP99)}), ratio ${f(busy.loaded / busy.idle)} (goal <= 2); a search took ${f(busy.search)} ms, ${busy.during} ended meanwhile`);
} finally {
    // A failed run leaves no server behind.
    for (const server of [ours, peer]) if (server) try { process.kill(server.pid); } catch {}
    rmSync(dir, { recursive: true, force: true });
}
