// Large command answers into the page, run through answer_bench.sh. In each
// round, in turn:
//  - bare: `answer_bench --bare` receives the program's exact answers (made
//    by --prepare) in a bare WebKitGTK page each way a page can;
//  - each program binary (ANSWER_BENCH_BINARIES, one a line), on its own copy
//    of the prepared library, through its window under WebDriver:
//      get_note of the large note and list_notes of its page, each timed in
//      the page from window.__VL__.invoke to the value;
//      a small command (get_config) on its own, and again and again, one
//      after the other, while get_note of the large note is on its way.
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

// {side, way, answer} -> [ms]
const figures = new Map();
function add(side, way, answer, ms) {
    const key = JSON.stringify([side, way, answer]);
    if (!figures.has(key)) figures.set(key, []);
    figures.get(key).push(ms);
}
const small = new Map(); // binary -> {alone: [], during: [], count: []}

function runBare(round) {
    const out = spawnSync(TOOL, ["--bare", DIR, "1", String(round)], {
        encoding: "utf8",
        maxBuffer: 1 << 24,
    });
    if (out.status !== 0) throw new Error(`answer_bench --bare failed: ${out.stderr}`);
    for (const line of out.stdout.split("\n")) {
        if (!line.startsWith("{")) continue;
        const f = JSON.parse(line);
        add("bare", f.way, f.file.replace(/\.json$/, ""), f.ms);
    }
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
            for (let i = 0; i < 20; i++) {
                out.alone.push((await timed("get_config", { key: "bench.small" }).catch(() => null))?.ms);
            }
            const ask = () => {
                const t = performance.now();
                return probe.call("get_config", { key: "bench.small" }).then(() => performance.now() - t);
            };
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
        if (!small.has(binary)) small.set(binary, { alone: [], during: [], phases: [] });
        small.get(binary).alone.push(...got.alone.filter((v) => v !== undefined));
        small.get(binary).during.push(...got.during);
        small.get(binary).phases.push(got.phases);
    } finally {
        await app.close();
    }
}

for (let round = 0; round < ROUNDS; round++) {
    runBare(round);
    for (const [i, binary] of BINARIES.entries()) await runProgram(binary, i);
    console.log(`answer_bench: round ${round + 1} of ${ROUNDS} done`);
}

const ms = (v) => `${v.toFixed(0)} ms`.padStart(9);
console.log(`answer_bench: ${ROUNDS} rounds, medians; load average before ${loadBefore}, after ${load()}`);
for (const answer of Object.keys(CALLS)) {
    console.log(`\n${answer} (${(SIZES[answer] / 1e6).toFixed(1)} MB of JSON)`);
    const rows = [...figures.entries()]
        .map(([key, values]) => [JSON.parse(key), median(values)])
        .filter(([[, , a]]) => a === answer);
    const bare = rows.filter(([[side, way]]) => side === "bare" && way !== "JSON.parse alone");
    const fastest = Math.min(...bare.map(([, v]) => v));
    for (const [[side, way], value] of rows) {
        const who = side === "bare" ? `bare page: ${way}` : `program ${side}`;
        const ratio = way === "JSON.parse alone" ? "" : `  ${(value / fastest).toFixed(2)}x the fastest bare way`;
        console.log(`  ${who.padEnd(72)} ${ms(value)}${ratio}`);
    }
}
console.log("\nget_config (a small command), alone and while get_note's answer is on its way");
// The page's clock counts whole milliseconds.
const ms2 = (v) => `${v.toFixed(0)} ms`;
for (const [binary, s] of small) {
    console.log(`  program ${binary}\n    alone: median ${ms2(median(s.alone))}, max ${ms2(Math.max(...s.alone))}`);
    const p = s.phases;
    console.log(
        `    get_note's answer: first piece asked for at ${ms(median(p.map((x) => x.first)))}, ` +
            `the last at ${ms(median(p.map((x) => x.last)))}, value at ${ms(median(p.map((x) => x.end)))} ` +
            `(medians; ${median(p.map((x) => x.pieces))} pieces)`,
    );
    const inPieces = median(p.map((x) => x.pieces)) > 0;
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
        console.log(
            `    ${what}: ${v.length} calls, median ${ms2(median(v))}, max ${ms2(Math.max(...v))}`,
        );
    }
}
