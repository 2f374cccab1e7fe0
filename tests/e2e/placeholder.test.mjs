// The real program with its compiled-in placeholder UI: the start page shows
// the product name and the program version, and the bridge answers.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { By, until } from "selenium-webdriver";

import { artifactsDir, openApp } from "./support/app.mjs";
import { spread } from "./support/image.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const { version } = JSON.parse(fs.readFileSync(path.join(ROOT, "app/config/app.json"), "utf8"));

let app;

before(async () => {
    app = await openApp();
});

after(() => app?.close());

test("the start page shows the product name and the version", async () => {
    const product = await app.driver.wait(until.elementLocated(By.css("h1.product")), 60000);
    assert.equal(await product.getText(), "Velmora");
    const versionText = await app.driver.findElement(By.css("p.version"));
    await app.driver.wait(until.elementTextIs(versionText, `版本 ${version}`), 60000);
    assert.equal(await app.driver.getTitle(), "Velmora 笔记");

    const file = path.join(artifactsDir(), "e2e-placeholder.png");
    fs.writeFileSync(file, Buffer.from(await app.screenshot(), "base64"));
    assert.ok(spread(file) > 0.01, `${file} is blank`);
});

test("the bridge answers a command", async () => {
    const answer = await app.run(() => window.__VL__.invoke("greet", { name: "e2e" }));
    assert.equal(answer, "Hello, e2e! 这是来自 Velmora 原生端的问候。");
});
