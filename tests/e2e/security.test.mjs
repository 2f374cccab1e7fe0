// What the page may do: the content-security policy (inline scripts refused,
// the module script allowed, the header on pages only), the asset protocol's
// scope, and the window's plugin grants.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { openApp } from "./support/app.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, "../..");
const TEST_DIST = path.join(ROOT, "tests/fixtures/test-dist");

// A 2x2 PNG.
const PNG = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
    "base64",
);

let app;
let outside;

before(async () => {
    app = await openApp();
    await app.waitFor(
        (probe) =>
            probe
                .call("get_config", { key: "e2e.ready" })
                .then((r) => String(r.err).startsWith("未找到")),
        "the set-up step",
    );
});

after(async () => {
    if (outside) fs.rmSync(outside, { recursive: true, force: true });
    await app?.close();
});

// "a b c; d e" -> { a: ["b", "c"], d: ["e"] }
function directives(policy) {
    const out = {};
    for (const part of policy.split(";")) {
        const [name, ...sources] = part.trim().split(/\s+/);
        if (name) out[name] = sources;
    }
    return out;
}

function sha256Source(file) {
    return `'sha256-${createHash("sha256").update(fs.readFileSync(file)).digest("base64")}'`;
}

test("the policy refuses an inline script and the module script runs", async () => {
    const state = await app.run((probe) => ({
        moduleRan: probe.moduleRan,
        marked: document.documentElement.dataset.moduleScript,
        inlineScriptRan: probe.inlineScriptRan,
        inlinePresent: [...document.scripts].some(
            (s) => !s.src && s.textContent.includes("inlineScript"),
        ),
        violations: probe.violations,
    }));
    assert.equal(state.moduleRan, true);
    assert.equal(state.marked, "ran");
    assert.equal(state.inlinePresent, true, "the inline script was not added");
    assert.equal(state.inlineScriptRan, false, "the inline script ran");
    assert.ok(
        state.violations.some(
            (v) => v.directive.startsWith("script-src") && v.blockedURI === "inline",
        ),
        JSON.stringify(state.violations),
    );
});

test("pages carry the policy header with the script hashes; other files none", async () => {
    const page = await app.run((probe) => probe.fetchHeaders("/index.html"));
    assert.equal(page.status, 200);
    assert.equal(page.headers["content-type"], "text/html; charset=utf-8");
    const policy = page.headers["content-security-policy"];
    assert.ok(policy, JSON.stringify(page.headers));
    const d = directives(policy);

    // 'self', then one hash per script file of the table (there is one).
    assert.equal(d["script-src"][0], "'self'", policy);
    const hashes = d["script-src"].slice(1);
    assert.ok(hashes.length >= 1, policy);
    for (const h of hashes) assert.match(h, /^'sha256-[A-Za-z0-9+/]{43}='$/);
    assert.ok(hashes.includes(sha256Source(path.join(TEST_DIST, "assets/test.js"))), policy);
    assert.deepEqual(d["style-src"], ["'self'", "'unsafe-inline'"], policy);
    assert.ok(d["img-src"].includes("asset:"), policy);

    for (const [file, type] of [
        ["/assets/test.js", "text/javascript; charset=utf-8"],
        ["/assets/test.css", "text/css; charset=utf-8"],
        ["/assets/tiny.txt", "text/plain; charset=utf-8"],
    ]) {
        const r = await app.run((probe, f) => probe.fetchHeaders(f), file);
        assert.equal(r.status, 200, file);
        assert.equal(r.headers["content-type"], type, file);
        assert.equal(
            r.headers["content-security-policy"],
            undefined,
            `${file}: ${JSON.stringify(r.headers)}`,
        );
    }
});

test("the asset protocol serves the data folder and nothing outside it", async () => {
    const dataDir = fs.realpathSync(process.env.VL_DATA_DIR);
    const dir = path.join(dataDir, "e2e");
    fs.mkdirSync(dir, { recursive: true });
    outside = fs.mkdtempSync(path.join(os.tmpdir(), "vl-e2e-outside-"));
    const secret = path.join(fs.realpathSync(outside), "secret.png");
    fs.writeFileSync(path.join(dir, "inside.png"), PNG);
    fs.writeFileSync(secret, PNG);
    fs.symlinkSync(secret, path.join(dir, "link-out.png"));

    const url = (file) => `asset://localhost/${encodeURIComponent(file)}`;
    const cases = [
        ["a file in the data folder", url(path.join(dir, "inside.png")), true],
        [
            "the same file, path not encoded",
            `asset://localhost${path.join(dir, "inside.png")}`,
            true,
        ],
        ["a file outside the data folder", url(secret), false],
        [
            "a symlink in the data folder to a file outside",
            url(path.join(dir, "link-out.png")),
            false,
        ],
        [
            "a path climbing out of the data folder",
            url(`${dataDir}/${path.relative(dataDir, secret)}`),
            false,
        ],
        ["a missing file in the data folder", url(path.join(dir, "missing.png")), false],
    ];
    for (const [what, src, loads] of cases) {
        assert.equal(
            await app.run((probe, u) => probe.loadImage(u), src),
            loads,
            `${what}: ${src}`,
        );
    }
});

test("plugin commands outside the window's grants are refused", async () => {
    const { version } = JSON.parse(fs.readFileSync(path.join(ROOT, "app/config/app.json"), "utf8"));
    assert.equal(await app.invoke("plugin:app|version"), version);
    assert.equal(
        await app.invokeFail("plugin:window|set_size", {
            value: { Logical: { width: 900, height: 700 } },
        }),
        "plugin:window|set_size not allowed on window main",
    );
    // The refused call changed nothing.
    const size = await app.invoke("plugin:window|inner_size");
    assert.notDeepEqual([size.width, size.height], [900, 700]);
});
