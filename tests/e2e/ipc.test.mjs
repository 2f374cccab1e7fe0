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
