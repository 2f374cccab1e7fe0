// Starts the program through WebKitWebDriver and drives its main window's
// page. The program runs with "--automation"; deleting the session closes the
// window, and the program ends.
//
//   const app = await openApp();            // VL_E2E_BINARY, or { binary }
//   await app.run((probe, name) => probe.invokeOk("greet", { name }), "x");
//   await app.close();                      // also checks that the program ended
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Builder } from "selenium-webdriver";

// The automation name the program gives WebKit; the session's browserName
// must match it.
const BROWSER_NAME = "velmora";

function env(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set (run the tests through tests/e2e/run.sh)`);
    return value;
}

export function workDir() {
    return env("VL_E2E_WORK");
}

export function artifactsDir() {
    const dir = env("VL_E2E_ARTIFACTS");
    fs.mkdirSync(dir, { recursive: true });
    return dir;
}

function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.on("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

async function withTimeout(promise, ms, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    });
    try {
        return await Promise.race([promise, timeout]);
    } finally {
        clearTimeout(timer);
    }
}

// The pids of the direct children of `pid`.
function childrenOf(pid) {
    const out = [];
    for (const entry of fs.readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        let stat;
        try {
            stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
        } catch {
            continue;
        }
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        if (Number(fields[1]) === pid) out.push(Number(entry));
    }
    return out;
}

async function startDriver(logPath) {
    const port = await freePort();
    const log = fs.openSync(logPath, "a");
    const child = spawn("WebKitWebDriver", [`--port=${port}`], {
        stdio: ["ignore", log, log],
    });
    fs.closeSync(log);
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.once("error", (e) => fs.appendFileSync(logPath, `spawn failed: ${e}\n`));
    const url = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
        if (child.exitCode !== null || child.signalCode !== null) break;
        try {
            const response = await fetch(`${url}/status`);
            if (response.ok) return { url, child, exited };
        } catch {
            // not listening yet
        }
        await sleep(100);
    }
    child.kill("SIGKILL");
    throw new Error(`WebKitWebDriver did not start on port ${port}; see ${logPath}`);
}

export class App {
    constructor(driver, webdriver, programPid, logPath) {
        this.driver = driver;
        this.webdriver = webdriver;
        this.programPid = programPid;
        this.logPath = logPath;
        // When the session was asked for (ms since the epoch); set by openApp.
        this.requestedAt = null;
    }

    // Runs `fn(window.probe, ...args)` in the page and returns what its
    // promise resolves to; a rejection becomes an Error here.
    async run(fn, ...args) {
        const script = `
            const done = arguments[arguments.length - 1];
            const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
            Promise.resolve()
                .then(() => (${fn.toString()})(window.probe, ...args))
                .then((value) => done({ value: value === undefined ? null : value }),
                      (error) => done({ error: String(error && error.message || error) }));`;
        const result = await this.driver.executeAsyncScript(script, ...args);
        if (result && "error" in result) throw new Error(`in the page: ${result.error}`);
        return result.value;
    }

    // The answer of a command, or throws with its error text.
    invoke(cmd, args = {}) {
        return this.run((probe, c, a) => probe.invokeOk(c, a), cmd, args);
    }

    // The error text of a command that must fail.
    invokeFail(cmd, args = {}) {
        return this.run((probe, c, a) => probe.invokeFail(c, a), cmd, args);
    }

    // A PNG (base64) of the window's page once the page's latest changes are
    // on screen: the screenshot shows the last frame drawn, and a change
    // made just before it may not have been drawn yet.
    async screenshot() {
        await this.run(
            () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
        );
        return this.driver.takeScreenshot();
    }

    // Waits until `fn(probe)` in the page gives a truthy value and returns it.
    async waitFor(fn, what, timeoutMs = 60000) {
        const deadline = Date.now() + timeoutMs;
        let last;
        while (Date.now() < deadline) {
            try {
                last = await this.run(fn);
                if (last) return last;
            } catch (e) {
                last = e.message;
            }
            await sleep(100);
        }
        throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    }

    // Deletes the session (which closes the window), then checks that the
    // program ended and stops the driver.
    async close() {
        const pid = this.programPid;
        let ended = false;
        try {
            await withTimeout(this.driver.quit(), 30000, "deleting the session");
            const deadline = Date.now() + 60000;
            while (!hasEnded(pid) && Date.now() < deadline) await sleep(100);
            ended = hasEnded(pid);
        } finally {
            if (!hasEnded(pid)) process.kill(pid, "SIGKILL");
            this.webdriver.child.kill("SIGTERM");
            await withTimeout(this.webdriver.exited, 10000, "stopping WebKitWebDriver").catch(() =>
                this.webdriver.child.kill("SIGKILL"),
            );
        }
        if (!ended) throw new Error("the program did not end after its session was deleted");
    }
}

function exeOf(pid) {
    try {
        return fs.readlinkSync(`/proc/${pid}/exe`);
    } catch {
        return null;
    }
}

// Gone, or ended and waiting for the driver to reap it.
function hasEnded(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
        return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
    } catch {
        return true;
    }
}

// Starts the program (default: VL_E2E_BINARY) with "--automation" through a
// new WebKitWebDriver and waits until its main window shows the app's page
// with the bridge in place.
export async function openApp({ binary = env("VL_E2E_BINARY"), args = ["--automation"] } = {}) {
    const logPath = path.join(workDir(), "webdriver.log");
    const webdriver = await startDriver(logPath);
    let driver;
    try {
        // When the program is asked for (ms since the epoch, the clock of
        // the page's performance.timeOrigin): the driver starts it right away.
        const requestedAt = Date.now();
        driver = await withTimeout(
            new Builder()
                .disableEnvironmentOverrides()
                .usingServer(webdriver.url)
                .withCapabilities({
                    browserName: BROWSER_NAME,
                    "webkitgtk:browserOptions": { binary, args },
                })
                .build(),
            60000,
            "starting the program",
        );
        await driver.manage().setTimeouts({ script: 120000 });
        const program = fs.realpathSync(binary);
        const pid = childrenOf(webdriver.child.pid).find((p) => exeOf(p) === program);
        if (!pid) throw new Error(`no process of ${program} below WebKitWebDriver`);
        const app = new App(driver, webdriver, pid, logPath);
        app.requestedAt = requestedAt;
        await app.waitFor(
            () => location.href === "vl://localhost/index.html" && !!window.__VL__,
            "the page with the bridge",
        );
        return app;
    } catch (e) {
        if (driver) await driver.quit().catch(() => {});
        for (const pid of childrenOf(webdriver.child.pid)) process.kill(pid, "SIGKILL");
        webdriver.child.kill("SIGKILL");
        e.message += `\n--- ${logPath} ---\n${fs.readFileSync(logPath, "utf8").slice(-4000)}`;
        throw e;
    }
}
