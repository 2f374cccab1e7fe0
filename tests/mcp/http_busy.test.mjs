// The desktop program's MCP HTTP server as SDK clients meet it when it is
// busy: calls a client gave up on, in its session's line or waiting for a
// thread of the pool, a call held too long, and more parallel calls than
// the server takes connections, at the usual file limit too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { sqlite } from './support.mjs';
import { connectClient, startHost, startServer } from './http_support.mjs';

const EVENT_DEADLINE_MS = 30000;

// Another process holding the database's write lock until the returned
// function ends its transaction.
async function holdWriteLock(t, path) {
    const child = spawn('sqlite3', [path], { stdio: ['pipe', 'pipe', 'inherit'] });
    const ended = new Promise((resolve) => child.on('close', resolve));
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    child.stdin.write('BEGIN IMMEDIATE;\n.print locked\n');
    assert.equal((await lines.next()).value, 'locked');
    let open = true;
    const release = async () => {
        if (open) child.stdin.end('COMMIT;\n');
        open = false;
        await ended;
    };
    t.after(release);
    return release;
}

// Until the server's tool calls satisfy `ready` ({inFlight, waiting}), for
// at most as long as any event of a test may take here.
async function until(host, ready, what) {
    const end = Date.now() + EVENT_DEADLINE_MS;
    let calls;
    while (!ready((calls = await host.ok('$calls')))) {
        assert.ok(Date.now() < end, `${what}: ${JSON.stringify(calls)}`);
        await sleep(20);
    }
}

const notesTitled = (host, title) =>
    Number(sqlite(host.db.path, `SELECT count(*) FROM notes WHERE title = '${title}'`).trim());

const createNote = (client, title, i, options) =>
    client.callTool({ name: 'create_note', arguments: { title, content: `第 ${i} 条` } }, undefined, options);

test('SDK client: calls it gave up on, by its timeout or by closing, never run unless they had started', async (t) => {
    const host = startHost(t);
    const server = await startServer(host, { writable: true });

    // Twelve calls at once, all given up after 2 s while another process
    // holds the write lock: the client cancels each.
    const a = await connectClient(t, server);
    let release = await holdWriteLock(t, host.db.path);
    const timedOut = await Promise.allSettled(
        Array.from({ length: 12 }, (_, i) => createNote(a.client, 'gave-up', i, { timeout: 2000 })));
    // (Or, on a machine so loaded that the client's timer came late, the
    // server's busy answer of a call that could not start.)
    for (const o of timedOut) {
        assert.equal(o.status, 'rejected');
        assert.match(o.reason.message, /Request timed out|服务器繁忙/);
    }
    // Every cancellation has reached the server: no call waits any more.
    await until(host, (c) => c.waiting === 0, 'calls still in line after the client gave up');
    await release();
    await until(host, (c) => c.inFlight === 0, 'calls on the pool');
    // At most the one call that had started when the client gave up.
    assert.ok(notesTitled(host, 'gave-up') <= 1, `${notesTitled(host, 'gave-up')} notes`);

    // The same, the client closing instead (its connections go).
    const b = await connectClient(t, server);
    release = await holdWriteLock(t, host.db.path);
    const closed = Array.from({ length: 12 }, (_, i) => createNote(b.client, 'closed', i));
    await until(host, (c) => c.waiting > 0, 'calls in line');
    await b.client.close();
    for (const o of await Promise.allSettled(closed)) assert.equal(o.status, 'rejected');
    await until(host, (c) => c.waiting === 0, 'calls still in line after the client closed');
    await release();
    await until(host, (c) => c.inFlight === 0, 'calls on the pool');
    assert.ok(notesTitled(host, 'closed') <= 1, `${notesTitled(host, 'closed')} notes`);

    // The first client's session serves on.
    assert.equal((await a.client.callTool({ name: 'ping', arguments: {} })).isError, false);
});

test('SDK client: a call that cannot start in time is answered busy and never runs', async (t) => {
    const host = startHost(t);
    const server = await startServer(host, { writable: true });
    const { client } = await connectClient(t, server);
    const release = await holdWriteLock(t, host.db.path);
    const outcomes = Array.from({ length: 6 }, (_, i) => createNote(client, 'late', i));
    // The lock stays held until the server has given up on a waiting call.
    const first = await new Promise((resolve, reject) => {
        outcomes.forEach((p) => p.catch((e) => e.code === 503 && resolve(e)));
        setTimeout(() => reject(new Error('no waiting call was answered busy')), EVENT_DEADLINE_MS).unref();
    });
    assert.match(first.message, /服务器繁忙：前面的请求 4 秒没有进展，本请求未执行，请稍后重试/);
    await release();
    const settled = await Promise.allSettled(outcomes);
    // Any other failure is of a call that ran and gave up waiting for the
    // lock itself.
    for (const o of settled)
        if (o.status === 'rejected' && o.reason.code !== 503) assert.match(o.reason.message, /database is locked/);
    await until(host, (c) => c.inFlight === 0, 'calls on the pool');
    // Only calls answered with a result can have written.
    const written = settled.filter((o) => o.status === 'fulfilled' && !o.value.isError).length;
    assert.equal(notesTitled(host, 'late'), written);
});

test('SDK clients: more parallel calls than the server takes connections are each answered, busy or not', async (t) => {
    const host = startHost(t);
    const server = await startServer(host);
    const clients = await Promise.all(Array.from({ length: 20 }, () => connectClient(t, server)));
    const outcomes = await Promise.allSettled(
        clients.flatMap(({ client }) =>
            Array.from({ length: 64 }, () => client.callTool({ name: 'ping', arguments: {} }))));
    const cut = outcomes.filter((o) => o.status === 'rejected' && o.reason?.code !== 503);
    assert.deepEqual(cut.slice(0, 3).map((o) => String(o.reason)), [], `${cut.length} calls got no HTTP answer`);
    assert.ok(outcomes.some((o) => o.status === 'fulfilled'));
    assert.ok(outcomes.some((o) => o.status === 'rejected' && /连接数已达上限（256）/.test(o.reason.message)));
});

test('SDK clients: more sessions than the pool has threads: calls given up on before they started never run', async (t) => {
    const host = startHost(t);
    const server = await startServer(host, { writable: true });
    const clients = await Promise.all(Array.from({ length: 24 }, () => connectClient(t, server)));
    const release = await holdWriteLock(t, host.db.path);
    // One call each, given up after 2 s: those beyond the pool's threads
    // wait for one (or, the client's timer late, are answered busy).
    const outcomes = await Promise.allSettled(
        clients.map(({ client }, i) => createNote(client, 'pooled', i, { timeout: 2000 })));
    for (const o of outcomes) {
        assert.equal(o.status, 'rejected');
        assert.match(o.reason.message, /Request timed out|服务器繁忙/);
    }
    await until(host, (c) => c.waiting === 0, 'calls still waiting after their clients gave up');
    const { started } = await host.ok('$calls');
    await release();
    await until(host, (c) => c.inFlight === 0, 'calls on the pool');
    const notes = notesTitled(host, 'pooled');
    assert.ok(notes <= started, `${notes} notes, ${started} calls started`);
    assert.equal((await host.ok('$calls')).started, started, 'calls started after their clients gave up');
    assert.ok(started <= 16, `${started} calls started`);
});

test('SDK clients at the usual file limit of 1,024: every call gets an HTTP answer, a busy one with its id', async (t) => {
    const host = startHost(t, {}, { nofile: 1024 });
    const server = await startServer(host);
    const clients = await Promise.all(Array.from({ length: 20 }, () => connectClient(t, server)));
    const outcomes = await Promise.allSettled(
        clients.flatMap(({ client }) =>
            Array.from({ length: 64 }, () => client.callTool({ name: 'ping', arguments: {} }))));
    const cut = outcomes.filter((o) => o.status === 'rejected' && o.reason?.code !== 503);
    assert.deepEqual(cut.slice(0, 3).map((o) => String(o.reason)), [], `${cut.length} calls got no HTTP answer`);
    const busy = outcomes.filter((o) => o.status === 'rejected');
    assert.ok(busy.length > 0 && busy.length < outcomes.length, `${busy.length} busy`);
    const withoutId = busy.filter((o) => !/"id":\d+/.test(o.reason.message));
    assert.deepEqual(withoutId.slice(0, 3).map((o) => o.reason.message), [], `${withoutId.length} busy answers without the id`);
});
