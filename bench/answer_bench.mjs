// Large command answers into the page, run through answer_bench.sh. In each
// round, in turn:
//  - bare: `answer_bench --bare` receives the program's exact answers (made
//    by --prepare) in a bare WebKitGTK page each way a page can;
//  - native: `answer_bench --native` times the program's own native side of
//    the same commands, step by step;
//  - each program binary (ANSWER_BENCH_BINARIES, one a line), on its own copy
//    of the prepared library, through its window under WebDriver:
//      get_note of the large note and list_notes of its page, each timed in
//      the page from window.__VL__.invoke to the value;
//      a small command (get_config) on its own, and again and again, one
//      after the other, while get_note of the large note is on its way;
//      the program's peak resident size afterwards.
// Then the medians, each program's figure beside the fastest bare way, and
// the machine's load before and after.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { openApp, workDir } from "../tests/e2e/support/app.mjs";

const ROUNDS = Number(process.env.ANSWER_BENCH_ROUNDS ?? 3);
const TOOL = process.env.ANSWER_BENCH_TOOL;
const DIR = process.env.ANSWER_BENCH_DIR;
const BINARIES = process.env.ANSWER_BENCH_BINARIES.split("\n").filter(Boolean);
const CALLS = JSON.parse(fs.readFileSync(path.join(DIR, "calls.json"), "utf8"));
const SIZES = Object.fromEntries(
    Object.keys(CALLS).map((c) => [c, fs.statSync(path.join(DIR, `${c}.json`)).size]),
);

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const load = () => os.loadavg().map((v) => v.toFixed(1)).join(", ");
const loadBefore = load();

// JSON [side, way, answer] -> {ms: [], pageGap: [], loopGap: []}
const figures = new Map();
function add(side, way, answer, ms, gaps = {}) {
    const key = JSON.stringify([side, way, answer]);
    if (!figures.has(key)) figures.set(key, { ms: [], pageGap: [], loopGap: [] });
    const f = figures.get(key);
    f.ms.push(ms);
    if (gaps.pageGap !== undefined) f.pageGap.push(gaps.pageGap);
    if (gaps.loopGap !== undefined) f.loopGap.push(gaps.loopGap);
}
// binary -> {alone: [ms], during: [{phase, ms}], phases: [{first, last, end, pieces}], peak: [MiB]}
const small = new Map();

function runTool(args) {
    const out = spawnSync(TOOL, args, { encoding: "utf8", maxBuffer: 1 << 24 });
    if (out.status !== 0) throw new Error(`answer_bench ${args[0]} failed: ${out.stderr}`);
    return out.stdout
        .split("\n")
        .filter((line) => line.startsWith("{"))
        .map((line) => JSON.parse(line));
}

function runBare(round) {
    for (const f of runTool(["--bare", DIR, "1", String(round)])) {
        add("bare", f.way, f.file.replace(/\.json$/, ""), f.ms, f);
    }
}

function runNative() {
    for (const f of runTool(["--native", DIR, "1"])) add("native", f.way, "", f.ms);
}

async function runProgram(binary, index) {
    const data = path.join(workDir(), `data-${index}`);
    if (!fs.existsSync(data)) {
        fs.mkdirSync(data, { recursive: true });
        fs.copyFileSync(path.join(DIR, "app.db"), path.join(data, "app.db"));
    }
    process.env.VL_DATA_DIR = data;
    const app = await openApp({ binary });
    try {
        await app.waitFor(
            (probe) =>
                probe
                    .call("get_config", { key: "bench.ready" })
                    .then((r) => String(r.err).startsWith("未找到")),
            "the set-up step",
        );
        const got = await app.run(async (probe, calls) => {
            const pause = (ms) => new Promise((r) => setTimeout(r, ms));
            const timed = async (cmd, args) => {
                const t = performance.now();
                const value = await probe.invokeOk(cmd, args);
                return { ms: performance.now() - t, value };
            };
            await pause(2000);
            const out = { answers: {}, alone: [], during: [] };
            for (const [cmd, args] of Object.entries(calls)) {
                const { ms, value } = await timed(cmd, args);
                if (value === null || typeof value !== "object") throw new Error(`${cmd}: no object`);
                out.answers[cmd] = ms;
                await pause(500);
            }
            const ask = () => {
                const t = performance.now();
                return probe.call("get_config", { key: "bench.small" }).then(() => performance.now() - t);
            };
            for (let i = 0; i < 20; i++) out.alone.push(await ask());
            // velmora-testpages tells when a page asks for a piece.
            const asks = [];
            await window.__VL__.listen("test:answer-piece", () => asks.push(performance.now()));
            let done = false;
            const t0 = performance.now();
            const big = probe.invokeOk("get_note", calls.get_note).then(() => (done = true));
            const asked = [];
            while (!done) {
                const at = performance.now() - t0;
                asked.push({ at, ms: await ask() });
            }
            await big;
            const end = performance.now() - t0;
            // When the page asked for the first and the last piece.
            const first = asks.length ? asks[0] - t0 : end;
            const last = asks.length ? asks[asks.length - 1] - t0 : end;
            // Where each small call began: before the answer's first piece
            // (the command's own work), while its pieces came, or after the
            // last was asked for (its transfer, then the page parsing the
            // whole).
            for (const { at, ms } of asked) {
                const phase = at < first ? "before" : at < last ? "pieces" : "after";
                out.during.push({ phase, ms });
            }
            out.phases = { first, last, end, pieces: asks.length };
            return out;
        }, CALLS);
        for (const [cmd, ms] of Object.entries(got.answers)) add(binary, "window.__VL__.invoke", cmd, ms);
        if (!small.has(binary)) small.set(binary, { alone: [], during: [], phases: [], peak: [] });
        const s = small.get(binary);
        s.alone.push(...got.alone);
        s.during.push(...got.during);
        s.phases.push(got.phases);
        // The program's own process; its web and network processes are apart.
        const status = fs.readFileSync(`/proc/${app.programPid}/status`, "utf8");
        s.peak.push(Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024);
    } finally {
        await app.close();
    }
}

for (let round = 0; round < ROUNDS; round++) {
    runBare(round);
    runNative();
    for (const [i, binary] of BINARIES.entries()) await runProgram(binary, i);
    console.log(`answer_bench: round ${round + 1} of ${ROUNDS} done`);
}

const ms = (v) => `${v.toFixed(0)} ms`.padStart(9);
console.log(`answer_bench: ${ROUNDS} rounds, medians; load average before ${loadBefore}, after ${load()}`);
for (const answer of Object.keys(CALLS)) {
    const title = `${answer} (${(SIZES[answer] / 1e6).toFixed(1)} MB of JSON)`;
    console.log(`\n${title.padEnd(96)}page blocked  main loop blocked`);
    const rows = [...figures.entries()]
        .map(([key, f]) => [JSON.parse(key), f])
        .filter(([[, , a]]) => a === answer);
    const bare = rows.filter(([[side, way]]) => side === "bare" && way !== "JSON.parse alone");
    const fastest = Math.min(...bare.map(([, f]) => median(f.ms)));
    for (const [[side, way], f] of rows) {
        const who = side === "bare" ? `bare page: ${way}` : `program ${side}`;
        const value = median(f.ms);
        const ratio = way === "JSON.parse alone" ? "" : `${(value / fastest).toFixed(2)}x`;
        const gaps = f.pageGap.length
            ? `${ms(median(f.pageGap))} ${ms(median(f.loopGap))}`
            : "";
        console.log(`  ${who.padEnd(76)} ${ms(value)} ${ratio.padStart(6)} ${gaps}`);
    }
}
console.log("  (x: beside the fastest bare way; blocked: the longest a timer of the page, and of the");
console.log("  native main loop, waited meanwhile)");

console.log("\nthe program's native side alone (answer_bench --native)");
for (const [key, f] of figures) {
    const [side, way] = JSON.parse(key);
    if (side === "native") console.log(`  ${way.padEnd(76)} ${ms(median(f.ms))}`);
}

console.log("\nget_config (a small command), alone and while get_note's answer is on its way");
// The page's clock counts whole milliseconds.
for (const [binary, s] of small) {
    console.log(`  program ${binary}, peak resident size ${median(s.peak).toFixed(0)} MiB`);
    console.log(`    alone: median ${ms(median(s.alone))}, max ${ms(Math.max(...s.alone))}`);
    const p = s.phases;
    const inPieces = median(p.map((x) => x.pieces)) > 0;
    console.log(
        `    get_note's answer: ` +
            (inPieces
                ? `first piece asked for at ${ms(median(p.map((x) => x.first)))}, the last at ` +
                  `${ms(median(p.map((x) => x.last)))}, `
                : "") +
            `value at ${ms(median(p.map((x) => x.end)))} (medians; ` +
            `${median(p.map((x) => x.pieces))} pieces)`,
    );
    for (const [phase, what] of [
        [
            "before",
            inPieces
                ? "issued before its first piece (the command's own work)"
                : "issued before its value (the answer in one reply)",
        ],
        ["pieces", "issued while its pieces came"],
        ["after", "issued after the last piece was asked for (its transfer, then the parse)"],
    ]) {
        const v = s.during.filter((d) => d.phase === phase).map((d) => d.ms);
        if (!v.length) continue;
        console.log(`    ${what}: ${v.length} calls, median ${ms(median(v))}, max ${ms(Math.max(...v))}`);
    }
}
