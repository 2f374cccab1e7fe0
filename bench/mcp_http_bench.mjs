// Whole-process benchmark of the MCP HTTP server, in one run:
//  1. 8 concurrent SDK clients on 4 threads calling `ping` for a few seconds
//     against our server and against a Node server built with the same SDK's
//     Streamable HTTP server transport, once answering in JSON as ours does and once as
//     an event stream (that transport's default): calls per second and p99
//     latency, over 5 rounds in which the three servers take turns, each
//     round in another order, all servers pinned to the same CPUs and the
//     clients to others;
//  2. resident memory (VmRSS) of the three servers with 50 idle event
//     streams open (50 connected SDK clients, each holding its GET stream);
//  3. search_notes on the 100,000-note database over HTTP beside the same call
//     over vl-mcp stdio (median round trip), vl-mcp pinned as the servers are;
//  4. tools/list of a ninth session while 8 other sessions each run slow
//     searches (a frequent word) back to back, against the same call of the
//     same session on the idle server (median latency; goal <= 2x): tool
//     work runs apart from the I/O threads.
//   node mcp_http_bench.mjs <mcp_http_host> <vl-mcp> <sdk package folder> <database>
// The servers run on the CPUs in MCP_HTTP_BENCH_SERVER_CPUS (taskset's list
// form, default "1,2"); mcp_http_bench.sh pins this process to others.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const [HOST, VL_MCP, SDK, DB] = isMainThread ? process.argv.slice(2) : [, , workerData.sdk];
const sdk = (p) => import(pathToFileURL(join(SDK, 'dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const SERVER_CPUS = process.env.MCP_HTTP_BENCH_SERVER_CPUS ?? '1,2';
const CLIENTS = 8;
// The clients of a ping load run on this many threads, so that the one
// thread of a Node client does not set the pace instead of the server.
const CLIENT_THREADS = 4;
const ROUNDS = 5;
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
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');
// A server process on the servers' CPUs (taskset runs it in its own place,
// so the pid is the server's).
const pinned = (command, args, options) => spawn('taskset', ['-c', SERVER_CPUS, command, ...args], options);

async function ourServer(dir) {
    copyFileSync(DB, join(dir, 'app.db'));
    const child = pinned(HOST, [dir], { stdio: ['pipe', 'pipe', 'ignore'] });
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

// `form`: "json" or "sse", how the peer answers a POSTed request.
async function nodeServer(form) {
    const child = pinned('node', [join(here, 'mcp_http_node_server.mjs'), SDK, form], { stdio: ['ignore', 'pipe', 'inherit'] });
    const port = Number((await createInterface({ input: child.stdout })[Symbol.asyncIterator]().next()).value);
    return {
        name: `node sdk ${form.toUpperCase()}`, pid: child.pid, url: `http://127.0.0.1:${port}/mcp`, token: 'unused', hostKb: 0,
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

// On a client thread: its share of the clients calls ping from the "go"
// message for SECONDS; answers the latencies and the time it took.
async function pingThread({ url, token, clients: count }) {
    const server = { url, token };
    const clients = await Promise.all(Array.from({ length: count }, () => connect(server)));
    for (const c of clients) await c.callTool({ name: 'ping', arguments: {} });  // warm up
    parentPort.postMessage('ready');
    await new Promise((resolve) => parentPort.once('message', resolve));
    const latencies = [];
    const t0 = performance.now();
    const end = t0 + SECONDS * 1000;
    await Promise.all(clients.map(async (c) => {
        while (performance.now() < end) {
            const s = performance.now();
            await c.callTool({ name: 'ping', arguments: {} });
            latencies.push(performance.now() - s);
        }
    }));
    const elapsed = (performance.now() - t0) / 1000;
    await Promise.all(clients.map(finish));
    parentPort.postMessage({ latencies, elapsed });
}

async function pingLoad(server) {
    const threads = Array.from({ length: CLIENT_THREADS }, () => new Worker(new URL(import.meta.url), {
        workerData: { sdk: SDK, url: server.url, token: server.token, clients: CLIENTS / CLIENT_THREADS },
    }));
    const next = (w) => new Promise((resolve, reject) => { w.once('message', resolve); w.once('error', reject); });
    await Promise.all(threads.map(next));  // connected and warm
    const results = threads.map(next);
    for (const w of threads) w.postMessage('go');
    const done = await Promise.all(results);
    await Promise.all(threads.map((w) => w.terminate()));
    return {
        rate: done.reduce((sum, d) => sum + d.latencies.length / d.elapsed, 0),
        latencies: done.flatMap((d) => d.latencies),
    };
}

// The servers take turns, each round starting with the next one, so that a
// change in the machine's load and the place in a round fall on all alike.
async function pingRounds(servers) {
    const runs = servers.map(() => ({ rates: [], latencies: [] }));
    for (let r = 0; r < ROUNDS; r++) {
        for (let k = 0; k < servers.length; k++) {
            const i = (r + k) % servers.length;
            const { rate, latencies } = await pingLoad(servers[i]);
            runs[i].rates.push(rate);
            runs[i].latencies.push(...latencies);
        }
    }
    return runs.map((run) => ({ rate: median(run.rates), rates: run.rates, p99: p99(run.latencies) }));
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

if (!isMainThread) {
    await pingThread(workerData);
} else {
    const dir = mkdtempSync(join(tmpdir(), 'vl-mcp-http-bench-'));
    let servers = [];
    try {
        const loadBefore = load();
        const ours = await ourServer(dir);
        servers = [ours, await nodeServer('json'), await nodeServer('sse')];
        const pings = await pingRounds(servers);
        const results = [];
        for (const [i, server] of servers.entries())
            results.push({ name: server.name, ...pings[i], ...(await idleStreams(server)), hostKb: server.hostKb });
        const http = await connect(ours);
        const stdio = new Client({ name: 'bench', version: '1.0.0' });
        await stdio.connect(new StdioClientTransport({
            command: 'taskset', args: ['-c', SERVER_CPUS, VL_MCP, '--db-path', join(dir, 'app.db')], stderr: 'ignore',
        }));
        const [overHttp, overStdio] = await searchTimes([http, stdio]);
        await finish(http);
        await stdio.close();
        const busy = await busySessions(ours);
        for (const server of servers) await server.stop();
        servers = [];

        console.log(`MCP over HTTP: ${CLIENTS} concurrent SDK clients on ${CLIENT_THREADS} threads calling ping, ${ROUNDS} rounds of ${SECONDS} s with the servers in turns; servers on CPUs ${SERVER_CPUS}; load average ${loadBefore} before, ${load()} after`);
        for (const r of results)
            console.log(`  ${r.name.padEnd(13)} ${r.rate.toFixed(0).padStart(7)} calls/s (rounds ${r.rates.map((x) => x.toFixed(0)).join(' ')})   p99 ${f(r.p99)} ms   RSS with ${STREAMS} idle event streams ${(r.kb / 1024).toFixed(1)} MiB (${(r.before / 1024).toFixed(1)} MiB before the streams)`);
        const [a, json, sse] = results;
        // Each round's ratio compares servers measured seconds apart; their median
        // leaves out a round that a burst of the machine's load fell on.
        const ratio = (peer) => median(a.rates.map((x, r) => x / peer.rates[r]));
        console.log(`  throughput ${f(ratio(json))}x the Node server answering JSON, ${f(ratio(sse))}x answering as an event stream (median of the rounds' ratios; goal >= 1x)`);
        console.log(`  memory ${f(a.kb / json.kb)}x / ${f(a.kb / sse.kb)}x the Node server's (JSON / event stream; goal <= 0.25x) for the whole process`);
        // The host process is the desktop program's core without its window: its
        // own database connection and pools are there before the server starts.
        console.log(`  the server's own share (growth from ${(a.hostKb / 1024).toFixed(1)} MiB before the start): ${((a.kb - a.hostKb) / 1024).toFixed(1)} MiB, ${f((a.kb - a.hostKb) / json.kb)}x the Node server answering JSON`);
        console.log(`search_notes "${QUERY}" on 100,000 notes, median of ${SEARCH_RUNS}: HTTP ${f(overHttp)} ms, vl-mcp stdio ${f(overStdio)} ms, ratio ${f(overHttp / overStdio)} (goal <= 1.2)`);
        console.log(`tools/list of a ninth session, median of ${LIST_CALLS}: idle server ${f(busy.idle)} ms (p99 ${f(busy.idleP99)}), while ${BUSY_SESSIONS} sessions search "${SLOW_QUERY}" back to back ${f(busy.loaded)} ms (p99 ${f(busy.loadedP99)}), ratio ${f(busy.loaded / busy.idle)} (goal <= 2); a search took ${f(busy.search)} ms, ${busy.during} ended meanwhile`);
    } finally {
        // A failed run leaves no server behind.
        for (const server of servers) try { process.kill(server.pid); } catch {}
        rmSync(dir, { recursive: true, force: true });
    }
}
