// Whole-process benchmark of vl-mcp beside peers, in one run:
//  1. cold start: from spawning the server to the answer of tools/list (after
//     initialize and notifications/initialized), vl-mcp beside the npm
//     filesystem reference server doing the same handshake; median of RUNS;
//  2. search_notes round trip on a 100,000-note database (request written to
//     answer read, in a running server) for a word in almost every note and a
//     word in one note, beside the plain ranked FTS5 statement run by the
//     sqlite3 program (its own ".timer" figure, and its whole process): vl-mcp
//     ranks from its covering index and reads the rows of the hits alone;
//  3. peak memory (VmHWM from /proc) of both servers after their work.
//   node mcp_bench.mjs <vl-mcp> <filesystem server script> <database>
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [VL_MCP, FS_SERVER, DB] = process.argv.slice(2);
const RUNS = 10;
const SEARCH_RUNS = 30;
const QUERIES = [
    { label: 'frequent', query: 'release' },
    { label: 'rare', query: '99999' },
];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const ms = (ns) => Number(ns) / 1e6;

// A server on stdio with a request/answer helper over its JSON lines.
function start(command, args) {
    const t0 = process.hrtime.bigint();
    const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'ignore'] });
    let buffer = '';
    const waiting = new Map();
    child.stdout.on('data', (d) => {
        buffer += d;
        let nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
            const line = buffer.slice(0, nl);
            buffer = buffer.slice(nl + 1);
            const msg = JSON.parse(line);
            waiting.get(msg.id)?.(msg);
            waiting.delete(msg.id);
        }
    });
    let next = 1;
    const request = (method, params) =>
        new Promise((resolve) => {
            const id = next++;
            waiting.set(id, resolve);
            child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
        });
    const notify = (method) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method }) + '\n');
    const peakKb = () => {
        const m = readFileSync(`/proc/${child.pid}/status`, 'utf8').match(/VmHWM:\s+(\d+) kB/);
        return m ? Number(m[1]) : NaN;
    };
    const stop = () => new Promise((resolve) => { child.on('close', resolve); child.stdin.end(); });
    return { t0, request, notify, peakKb, stop };
}

async function handshake(server) {
    await server.request('initialize', {
        protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'bench', version: '1' },
    });
    server.notify('notifications/initialized');
    const list = await server.request('tools/list', {});
    return { ms: ms(process.hrtime.bigint() - server.t0), tools: list.result.tools.length };
}

async function coldStart(command, args) {
    const times = [];
    let tools = 0;
    let peak = 0;
    for (let i = 0; i < RUNS + 1; i++) {
        const s = start(command, args);
        const r = await handshake(s);
        peak = Math.max(peak, s.peakKb());
        await s.stop();
        if (i > 0) times.push(r.ms); // the first run only warms the page cache
        tools = r.tools;
    }
    return { median: median(times), tools, peak };
}

const fsRoot = mkdtempSync(join(tmpdir(), 'mcp-bench-fs-'));
const vl = await coldStart(VL_MCP, ['--db-path', DB]);
const fsServer = await coldStart(process.execPath, [FS_SERVER, fsRoot]);

// The search round trips in a running server.
const s = start(VL_MCP, ['--db-path', DB]);
await handshake(s);
const searches = [];
for (const { label, query } of QUERIES) {
    const trips = [];
    let hits = 0;
    for (let i = 0; i < SEARCH_RUNS + 1; i++) {
        const t = process.hrtime.bigint();
        const r = await s.request('tools/call', { name: 'search_notes', arguments: { query } });
        if (i > 0) trips.push(ms(process.hrtime.bigint() - t));
        hits = JSON.parse(r.result.content[0].text).length;
    }
    // The plain ranked statement in the sqlite3 program: the time of a script
    // that runs it REPEAT times less that of the same script without it,
    // per run (its ".timer" counts whole milliseconds only).
    const sql =
        "SELECT n.id, n.title, snippet(notes_fts, 1, '', '', '...', 32) AS snippet, n.updated_at, n.folder_id, n.stable_uuid " +
        'FROM notes_fts fts JOIN notes n ON fts.rowid = n.id ' +
        `WHERE notes_fts MATCH '${query}*' AND n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_encrypted = 0 AND n.is_scratch = 0 ` +
        'ORDER BY bm25(notes_fts, 5.0, 1.0) LIMIT 20;';
    const repeat = label === 'rare' ? 300 : SEARCH_RUNS;
    const scriptTime = (n) => {
        const script = `.output /dev/null\n${sql}\n${Array(n).fill(sql).join('\n')}\n`;
        const t = process.hrtime.bigint();
        spawnSync('sqlite3', ['-readonly', DB], { input: script, encoding: 'utf8' });
        return ms(process.hrtime.bigint() - t);
    };
    const empty = median([0, 0, 0].map(() => scriptTime(0)));
    const bare = Math.max(0, median([0, 0, 0].map(() => scriptTime(repeat))) - empty) / repeat;
    const whole = [];
    for (let i = 0; i < 5; i++) {
        const t = process.hrtime.bigint();
        spawnSync('sqlite3', ['-readonly', DB, sql], { encoding: 'utf8' });
        whole.push(ms(process.hrtime.bigint() - t));
    }
    searches.push({ label, query, hits, trip: median(trips), bare, whole: median(whole) });
}
const vlPeakAfterSearch = s.peakKb();
await s.stop();
rmSync(fsRoot, { recursive: true, force: true });

const f = (x) => x.toFixed(2);
console.log(`mcp_bench (${RUNS} cold starts, ${SEARCH_RUNS} searches per word on ${DB})`);
console.log(`  cold start to tools/list:  vl-mcp ${f(vl.median)} ms (${vl.tools} tools)   filesystem server ${f(fsServer.median)} ms (${fsServer.tools} tools)   ratio ${f(fsServer.median / vl.median)}x (goal >= 10x)`);
for (const r of searches) {
    console.log(`  search_notes ${r.label} "${r.query}":`.padEnd(33) + `vl-mcp round trip ${f(r.trip)} ms (${r.hits} hits)   plain ranked statement in sqlite3 ${f(r.bare)} ms per run   ${f(r.bare / r.trip)}x faster (goal: frequent >= 2x, rare >= 1x)   sqlite3 whole process ${f(r.whole)} ms`);
}
console.log(`  peak memory (VmHWM):       vl-mcp ${vl.peak} kB at start, ${vlPeakAfterSearch} kB after the searches   filesystem server ${fsServer.peak} kB   ratio ${f(vlPeakAfterSearch / fsServer.peak)} (goal < 0.25)`);
