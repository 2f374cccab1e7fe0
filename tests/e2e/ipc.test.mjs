// The bridge from the test page: commands with their JSON answers and error
// texts, and events through the native side.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { openApp } from "./support/app.mjs";

let app;

before(async () => {
    app = await openApp();
    // The database commands answer once the set-up step has run.
    await app.waitFor(
        (probe) =>
            probe
                .call("get_config", { key: "e2e.ready" })
                .then((r) => String(r.err).startsWith("未找到")),
        "the set-up step",
    );
});

after(() => app?.close());

test("a command answers with its JSON value", async () => {
    assert.equal(
        await app.invoke("greet", { name: "x" }),
        "Hello, x! 这是来自 Velmora 原生端的问候。",
    );
    assert.equal(await app.invoke("set_config", { key: "e2e.theme", value: '深色 "dark"' }), null);
    assert.equal(await app.invoke("get_config", { key: "e2e.theme" }), '深色 "dark"');
    // An object answer arrives as an object.
    const size = await app.invoke("plugin:window|inner_size");
    assert.deepEqual(Object.keys(size).sort(), ["height", "width"]);
    assert.ok(size.width > 0 && size.height > 0, JSON.stringify(size));
});

test("a failing command rejects with its error text", async () => {
    const cases = [
        [{ cmd: "get_config", args: { key: "x" } }, "未找到: 配置项 'x' 不存在"],
        [
            { cmd: "greet", args: {} },
            "invalid args `name` for command `greet`: command greet missing required key name",
        ],
        [{ cmd: "no_such_command", args: {} }, "Command no_such_command not found"],
    ];
    for (const [{ cmd, args }, expected] of cases) {
        assert.equal(await app.invokeFail(cmd, args), expected, cmd);
    }
});

test("an event a page emits goes through the native side to the page's listeners", async () => {
    const payload = { text: "往返", n: 1.5, list: [1, null, true], nested: { a: "b" } };
    const got = await app.run(async (probe, p) => {
        await probe.record("test:roundtrip");
        await window.__VL__.emit("test:roundtrip", p);
        return probe.nextEvent("test:roundtrip");
    }, payload);
    assert.deepEqual(got, payload);

    // To this window by its label.
    const direct = await app.run(async (probe) => {
        await probe.record("test:direct");
        await window.__VL__.emitTo(window.__VL__.label, "test:direct", "给 main");
        return probe.nextEvent("test:direct");
    });
    assert.equal(direct, "给 main");
});

test("an event emitted by native code reaches the page", async () => {
    // velmora-testpages answers "test:ping" natively with "test:pong" (App::emit).
    const payload = { seq: 42, text: "回声" };
    const got = await app.run(async (probe, p) => {
        await probe.record("test:pong");
        await window.__VL__.emit("test:ping", p);
        return probe.nextEvent("test:pong");
    }, payload);
    assert.deepEqual(got, payload);
});

test("a text cut inside a surrogate pair is saved with U+FFFD in place of the lone half", async () => {
    // The texts are made in the page, whose JSON.stringify writes each lone
    // half as an escape ("\ud83d"); a whole pair stays as it is.
    const got = await app.run(async (probe) => {
        const content = "前\ude00后，完整的 \ud83d\ude00";
        const note = await probe.invokeOk("create_note", { input: { title: "半个表情 \ud83d", content } });
        const read = await probe.invokeOk("get_note", { id: note.id });
        const updated = await probe.invokeOk("update_note", {
            id: note.id,
            input: { title: "改过 \udbff", content },
        });
        await probe.invokeOk("set_config", { key: "e2e.cut", value: "a\ud800b" });
        const config = await probe.invokeOk("get_config", { key: "e2e.cut" });
        return { note, read, updated, config };
    });
    assert.equal(got.note.title, "半个表情 \ufffd");
    assert.equal(got.note.content, "前\ufffd后，完整的 \ud83d\ude00");
    assert.equal(got.read.title, got.note.title);
    assert.equal(got.read.content, got.note.content);
    assert.equal(got.updated.title, "改过 \ufffd");
    assert.equal(got.config, "a\ufffdb");
});

test("arguments nested beyond the bound are refused and the page goes on", async () => {
    const got = await app.run(async (probe) => {
        const nest = (n) => {
            let v = "底";
            for (let i = 0; i < n; i++) v = [v];
            return v;
        };
        const refusal = (promise) => promise.then(() => "accepted", (e) => e);
        await probe.record("test:deep");
        // The arguments {event, payload} are the first level: 255 more reach
        // the bound, and the payload makes the whole trip through native code.
        await window.__VL__.emit("test:deep", nest(255));
        let depth = 0;
        for (let v = await probe.nextEvent("test:deep"); Array.isArray(v); v = v[0]) depth++;
        // Far beyond: as deep as the page's own JSON.stringify safely goes.
        return {
            depth,
            over: await refusal(window.__VL__.emit("test:deep", nest(256))),
            far: await refusal(window.__VL__.emit("test:deep", nest(20000))),
            command: await refusal(window.__VL__.invoke("greet", { name: nest(20000) })),
            after: await probe.invokeOk("greet", { name: "x" }),
        };
    });
    const refused = "IPC refused: the arguments are nested deeper than 256 levels";
    assert.deepEqual(got, {
        depth: 255,
        over: refused,
        far: refused,
        command: refused,
        after: "Hello, x! 这是来自 Velmora 原生端的问候。",
    });
});

test("a large answer arrives whole and once, and other commands answer while it waits", async () => {
    const got = await app.run(async (probe) => {
        // About 9 MB, a few of the pieces the answer travels in, of what
        // notes hold: Chinese, an emoji, quotes, backslashes, tabs, markup
        // and new lines.
        const line = '第一章 "引号" 与 \\反斜杠\\ 和 😀 <b>标记</b> & \t制表\n';
        const content = line.repeat(Math.ceil((9 * 1024 * 1024) / 60));
        const note = await probe.invokeOk("create_note", { input: { title: "长笔记", content } });
        await probe.record("test:answer-held");
        await window.__VL__.emit("test:answer-hold", null);
        let settled = false;
        const big = probe.call("get_note", { id: note.id }).then((r) => {
            settled = true;
            return r;
        });
        // velmora-testpages holds the answer's second piece when the page
        // asks for it, until the page releases it: the first is through.
        const { name } = await probe.nextEvent("test:answer-held");
        const status = async (n) =>
            (await fetch(`/__vl__/answer/${n}`, { cache: "no-store" })).status;
        const meanwhile = {
            greet: await probe.invokeOk("greet", { name: "x" }),
            failure: await probe.invokeFail("get_config", { key: "e2e.none" }),
            // Both pieces asked for: the first went, the second waits.
            again: [await status(`${name}/0`), await status(`${name}/1`)],
            madeUp: await status(`${"0".repeat(64)}/0`),
            settled,
        };
        await window.__VL__.emit("test:answer-release", null);
        const read = await big;
        return {
            meanwhile,
            name: /^[0-9a-f]{64}$/.test(name),
            created: note.content === content,
            read: "ok" in read && read.ok.id === note.id && read.ok.content === content,
        };
    });
    assert.deepEqual(got, {
        meanwhile: {
            greet: "Hello, x! 这是来自 Velmora 原生端的问候。",
            failure: "未找到: 配置项 'e2e.none' 不存在",
            again: [404, 404],
            madeUp: 404,
            settled: false,
        },
        name: true,
        created: true,
        read: true,
    });
});
