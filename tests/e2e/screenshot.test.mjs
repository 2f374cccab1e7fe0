// A screenshot of the main window through WebDriver's screenshot endpoint,
// kept as <build>/artifacts/e2e-testpages.png: a PNG of the window's size
// that shows the drawn page, not one flat colour.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { artifactsDir, openApp } from "./support/app.mjs";
import { pngSize, spread } from "./support/image.mjs";

let app;

before(async () => {
    app = await openApp();
    await app.waitFor(() => document.querySelector("#root h1")?.textContent, "the page to render");
});

after(() => app?.close());

test("a screenshot of the window shows the page", async () => {
    const file = path.join(artifactsDir(), "e2e-testpages.png");
    fs.writeFileSync(file, Buffer.from(await app.screenshot(), "base64"));

    const { width, height } = pngSize(fs.readFileSync(file));
    const inner = await app.run(() => ({ width: window.innerWidth, height: window.innerHeight }));
    assert.deepEqual({ width, height }, inner, file);
    assert.ok(spread(file) > 0.01, `${file} is blank`);
});
