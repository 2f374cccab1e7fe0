// Figures of the desktop program's MCP HTTP server (run by mcp_http_host)
// when SDK clients meet it busy, as a user's clients do. Each phase runs
// once for every build given, one after the other, so the builds are
// compared alternated in one run:
//  1. 24 sessions with one create_note each, a client timeout of 2 s, while
//     another process holds the write lock for 8 s (more sessions than the
//     pool has threads): the notes created, all by calls that had not
//     started when their clients gave up (a call that started waits 5 s for
//     the lock and fails); and 12 parallel create_note in one session, lock
//     held 4 s, as before;
//  2. 32 parallel search_notes in one session on the 200,000-note library
//     (a line that moves, longer than the wait for a held one): answered,
//     busy, failed otherwise;
//  3. a flood of SDK clients connecting 10 a second and never closing, for
//     30 s, beside 3 clients calling every 5 to 10 s (one that meets 404
//     makes a new client, as an application does): their calls answered,
//     lost to 404, refused busy;
//  4. 20 sessions x 64 parallel ping calls with the server at a file limit
//     of 1,024 and 2,048: calls answered, answered busy (and of those, busy
//     answers without their request's id), given no HTTP answer;
//  5. 100 sessions whose clients end without ending them, then a new
//     session.
//   node mcp_http_bench_busy.mjs <sdk package folder> <200k library> <name>=<build folder>...
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync as copy, mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { pathToFileURL } from 'node:url';

const [SDK, LIBRARY, ...BUILDS] = process.argv.slice(2);
const builds = BUILDS.map((b) => {
    const [name, dir] = b.split('=');
    return { name, host: join(dir, 'tests/mcp/mcp_http_host'), fixture: join(dir, 'tests/mcp/mcp_fixture_db') };
});
const sdk = (p) => import(pathToFileURL(join(SDK, 'dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');

// `library`: a database file to serve instead of a fixture; `nofile`: the
// server's file limit, soft and hard.
async function startServer(build, { writable = false, library, nofile } = {}) {
    const dir = mkdtempSync(join(tmpdir(), 'vl-mcp-busy-'));
    const db = join(dir, 'app.db');
    if (library) copy(library, db);
    else execFileSync(build.fixture, [db], { stdio: 'ignore' });
    const [program, args] = nofile ? ['prlimit', [`--nofile=${nofile}`, build.host, dir]] : [build.host, [dir]];
    const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'ignore'] });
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

// Another process holding the write lock for `ms`: answers once it has
// it, with the promise of its release.
async function holdLock(db, ms) {
    const lock = spawn('sqlite3', [db], { stdio: ['pipe', 'pipe', 'inherit'] });
    const locked = createInterface({ input: lock.stdout })[Symbol.asyncIterator]();
    lock.stdin.write('BEGIN IMMEDIATE;\n.print locked\n');
    await locked.next();
    return { released: sleep(ms).then(() => lock.stdin.end('COMMIT;\n')) };
}

async function gaveUp(build, sessions, calls, lockMs) {
    const server = await startServer(build, { writable: true });
    const clients = await Promise.all(Array.from({ length: sessions }, () => connect(server)));
    const { released } = await holdLock(server.db, lockMs);
    const outcomes = await Promise.allSettled(clients.flatMap((c) => Array.from({ length: calls }, (_, i) =>
        c.callTool({ name: 'create_note', arguments: { title: 'gave-up', content: `${i}` } }, undefined, { timeout: 2000 }))));
    const timedOut = outcomes.filter((o) => o.status === 'rejected' && /Request timed out/.test(o.reason.message)).length;
    await released;
    // Long past any call the server still had.
    await sleep(8000);
    const notes = count(server.db, 'gave-up');
    await Promise.all(clients.map((c) => c.close()));
    await server.stop();
    return { timedOut, notes, total: outcomes.length };
}

async function movingLine(build) {
    const server = await startServer(build, { library: LIBRARY });
    const client = await connect(server);
    const t0 = performance.now();
    await client.callTool({ name: 'search_notes', arguments: { query: '项目' } });
    const one = performance.now() - t0;
    const t1 = performance.now();
    const outcomes = await Promise.allSettled(Array.from({ length: 32 }, () =>
        client.callTool({ name: 'search_notes', arguments: { query: '项目' } }, undefined, { timeout: 300000 })));
    const all = performance.now() - t1;
    const tally = { answered: 0, busy: 0, other: 0 };
    for (const o of outcomes) {
        if (o.status === 'fulfilled' && !o.value.isError) tally.answered++;
        else if (o.reason?.code === 503) tally.busy++;
        else tally.other++;
    }
    await client.close();
    await server.stop();
    return { ...tally, one, all };
}

async function flood(build) {
    const server = await startServer(build);
    const tally = { answered: 0, lost: 0, busy: 0, other: 0, reconnected: 0, reconnectFailed: 0, floodIn: 0, floodRefused: 0 };
    const live = await Promise.all(Array.from({ length: 3 }, () => connect(server)));
    const flooders = [];
    let going = true;
    const flooding = (async () => {
        while (going) {
            connect(server).then((c) => { tally.floodIn++; flooders.push(c); }, () => tally.floodRefused++);
            await sleep(100);
        }
    })();
    const calling = live.map(async (_, k) => {
        while (going) {
            await sleep(5000 + Math.random() * 5000);
            if (!going) break;
            try {
                await live[k].callTool({ name: 'ping', arguments: {} });
                tally.answered++;
            } catch (e) {
                if (e.code === 404) {
                    tally.lost++;
                    try {
                        live[k] = await connect(server);
                        tally.reconnected++;
                    } catch {
                        tally.reconnectFailed++;
                    }
                } else if (e.code === 503) tally.busy++;
                else tally.other++;
            }
        }
    });
    await sleep(30000);
    going = false;
    await flooding;
    await Promise.all(calling);
    await Promise.all([...live, ...flooders].map((c) => c.close().catch(() => {})));
    await server.stop();
    return tally;
}

async function parallel(build, nofile) {
    const server = await startServer(build, { nofile });
    const clients = await Promise.all(Array.from({ length: 20 }, () => connect(server)));
    const outcomes = await Promise.allSettled(
        clients.flatMap((c) => Array.from({ length: 64 }, () => c.callTool({ name: 'ping', arguments: {} }))));
    const tally = { answered: 0, busy: 0, busyWithoutId: 0, unanswered: 0 };
    for (const o of outcomes) {
        if (o.status === 'fulfilled') tally.answered++;
        else if (typeof o.reason?.code === 'number' && o.reason.code >= 400) {
            tally.busy++;
            if (!/"id":\d+/.test(o.reason.message)) tally.busyWithoutId++;
        } else tally.unanswered++;
    }
    await Promise.all(clients.map((c) => c.close()));
    await server.stop();
    return tally;
}

async function leftOpen(build) {
    const server = await startServer(build);
    let admitted = 0;
    let firstRefused = null;
    for (let i = 0; i < 100; i++) {
        try {
            const c = await connect(server);
            // Its event stream open before it leaves, as a client that came
            // all the way has it.
            await sleep(20);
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

const line = (build, text) => console.log(`[${build.name}] ${text}   (load ${load()})`);
console.log(`load average before: ${load()}`);
for (const b of builds) {
    const a = await gaveUp(b, 24, 1, 8000);
    line(b, `24 sessions x 1 create_note, client timeout 2 s, write lock held 8 s: ${a.timedOut} of ${a.total} timed out at the client, ${a.notes} notes created by calls not started when their clients gave up`);
}
for (const b of builds) {
    const a = await gaveUp(b, 1, 12, 4000);
    line(b, `1 session x 12 parallel create_note, client timeout 2 s, write lock held 4 s: ${a.timedOut} of ${a.total} timed out at the client, ${a.notes} notes created`);
}
for (const b of builds) {
    const m = await movingLine(b);
    line(b, `32 parallel search_notes "项目" in one session on 200,000 notes (one alone ${m.one.toFixed(0)} ms): ${m.answered} answered, ${m.busy} busy, ${m.other} failed otherwise, all in ${(m.all / 1000).toFixed(1)} s`);
}
for (const b of builds) {
    const f = await flood(b);
    line(b, `flood of clients 10/s for 30 s beside 3 clients calling every 5-10 s: ${f.answered} calls answered, ${f.lost} lost to 404 (${f.reconnected} new clients made, ${f.reconnectFailed} refused), ${f.busy} busy, ${f.other} other; flood ${f.floodIn} let in, ${f.floodRefused} refused`);
}
for (const nofile of [1024, 2048]) {
    for (const b of builds) {
        const t = await parallel(b, nofile);
        line(b, `file limit ${nofile}, 20 sessions x 64 parallel calls: ${t.answered} answered with a result, ${t.busy} with an HTTP error status (${t.busyWithoutId} without the request's id), ${t.unanswered} with no HTTP answer`);
    }
}
for (const b of builds) {
    const c = await leftOpen(b);
    line(b, `100 sessions left without DELETE: ${c.admitted} let in${c.firstRefused ? `, first refused: #${c.firstRefused}` : ''}; then a new session: ${c.newcomer}`);
}
console.log(`load average after: ${load()}`);
