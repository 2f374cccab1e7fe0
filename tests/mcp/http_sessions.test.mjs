// The desktop program's MCP HTTP server keeps the session of every client
// still there, as SDK clients meet it: beside a flood of sessions never
// ended, and after a hundred clients left without ending theirs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { connectClient, startHost, startServer, untilStreams } from './http_support.mjs';

const ping = async (client) => (await client.callTool({ name: 'ping', arguments: {} })).isError;

// A session opened by hand, as a script does: initialize and initialized,
// never a stream, never a DELETE. Answers its id, or the refusal.
async function openBare(server) {
    const headers = {
        Authorization: `Bearer ${server.token}`,
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
    };
    const init = await fetch(server.url, {
        method: 'POST',
        headers,
        body: JSON.stringify({
            jsonrpc: '2.0', id: 1, method: 'initialize',
            params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'flood', version: '1' } },
        }),
    });
    const body = await init.text();
    if (init.status !== 200) return { status: init.status, body };
    const id = init.headers.get('mcp-session-id');
    const done = await fetch(server.url, {
        method: 'POST',
        headers: { ...headers, 'Mcp-Session-Id': id },
        body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
    });
    await done.text();
    return { status: 200, id, headers };
}

async function bareStillThere(server, session) {
    const r = await fetch(server.url, {
        method: 'POST',
        headers: { ...session.headers, 'Mcp-Session-Id': session.id },
        body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' }),
    });
    await r.text();
    return r.status;
}

test('SDK clients keep their sessions beside a flood of sessions opened 10 a second and never ended', async (t) => {
    const host = startHost(t);
    const server = await startServer(host);
    const live = await Promise.all(Array.from({ length: 3 }, () => connectClient(t, server)));
    await untilStreams(host, 3);

    let flooding = true;
    const failed = [];
    let answered = 0;
    // A call of each client now and then while the flood goes on.
    const calling = (async () => {
        while (flooding) {
            for (const { client } of live)
                await ping(client).then((isError) => (isError ? failed.push('isError') : answered++), (e) => failed.push(String(e)));
            await sleep(1000);
        }
    })();
    const admitted = [];
    const refused = [];
    for (let i = 0; i < 90; i++) {
        const opened = await openBare(server);
        (opened.status === 200 ? admitted : refused).push(opened);
        await sleep(100);
    }
    flooding = false;
    await calling;

    assert.deepEqual(failed.slice(0, 3), [], `${failed.length} calls of the live clients failed`);
    assert.ok(answered >= 3, `${answered} calls answered`);
    // The flood took the places left and no more: none of its sessions,
    // new as they are, made way for the next.
    assert.equal(admitted.length, 61);
    for (const r of refused) {
        assert.equal(r.status, 503);
        assert.match(r.body, /服务器繁忙：会话数已达上限（64），每个会话都还在使用中，请稍后重试/);
        assert.match(r.body, /"id":1/);
    }
    const statuses = await Promise.all(admitted.map((s) => bareStillThere(server, s)));
    assert.deepEqual([...new Set(statuses)], [200]);
    for (const { client } of live) assert.equal(await ping(client), false);
});

test('SDK clients: sessions left without DELETE never keep a new client out, and live ones keep theirs', async (t) => {
    const host = startHost(t);
    const server = await startServer(host);

    // A client that stays, with its event stream open.
    const stays = await connectClient(t, server);
    await untilStreams(host, 1);
    assert.equal(await ping(stays.client), false);
    // A hundred clients that come all the way (their stream open) and end
    // without ending their sessions, one after another: each is let in.
    for (let i = 0; i < 100; i++) {
        const left = await connectClient(t, server);
        await untilStreams(host, 2);
        await left.client.close();
        await untilStreams(host, 1);
    }
    assert.equal(await host.ok('$sessions'), 64);
    assert.equal(await ping(stays.client), false);

    // New clients take the places of those that left; once every session
    // is in use, the next is answered busy and nobody makes way.
    const live = [];
    for (let i = 0; i < 63; i++) live.push(await connectClient(t, server));
    const newcomer = await connectClient(t, server).then(() => null, (e) => e);
    assert.equal(newcomer?.code, 503, String(newcomer));
    assert.match(newcomer.message, /会话数已达上限（64），每个会话都还在使用中/);
    assert.equal(await ping(stays.client), false);
    for (const { client } of live) assert.equal(await ping(client), false);
});
