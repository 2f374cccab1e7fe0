// The desktop program's MCP HTTP server keeps the session of every client
// still there, as SDK clients meet it: beside a flood of clients that never
// leave, and after a hundred clients left without ending their sessions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { connectClient, startHost, startServer, untilStreams } from './http_support.mjs';

const ping = async (client) => (await client.callTool({ name: 'ping', arguments: {} })).isError;

test('SDK clients calling every 7 s keep their sessions beside a flood of clients opening 10 a second and never leaving', async (t) => {
    const host = startHost(t);
    const server = await startServer(host);
    const live = await Promise.all(Array.from({ length: 3 }, () => connectClient(t, server)));
    await untilStreams(host, 3);

    // The flood: a client connected every 100 ms for 15 s, each holding its
    // event stream open, none ever closed.
    const admitted = [];
    const refused = [];
    const flood = (async () => {
        for (let i = 0; i < 150; i++) {
            await connectClient(t, server).then((c) => admitted.push(c), (e) => refused.push(e));
            await sleep(100);
        }
    })();
    // The live clients call now and then while it goes on, each time after
    // more than a table's worth of newcomers came.
    const outcomes = [];
    for (let round = 0; round < 3; round++) {
        for (const { client } of live) outcomes.push(await ping(client).catch((e) => e));
        await sleep(7000);
    }
    await flood;
    for (const { client } of live) outcomes.push(await ping(client).catch((e) => e));

    const failed = outcomes.filter((o) => o !== false);
    assert.deepEqual(failed.slice(0, 3).map(String), [], `${failed.length} of ${outcomes.length} calls of the live clients failed`);
    // The flood took the places left and no more: none of its sessions
    // made way for the next, and every later one was answered busy.
    assert.equal(admitted.length, 61);
    for (const e of refused) {
        assert.equal(e.code, 503, String(e));
        assert.match(e.message, /服务器繁忙：会话数已达上限（64），每个会话都还在使用中，请稍后重试/);
    }
    for (const { client } of admitted) assert.equal(await ping(client), false);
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
