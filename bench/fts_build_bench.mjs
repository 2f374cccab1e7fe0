// The first start on a large library of the previous form, through the page
// (run it through fts_build_bench.sh). Per run, on a fresh copy of the
// library (FTS_BENCH_LIBRARY):
//  - window: from the moment the program is asked for (the WebDriver session
//    request) to its main window showing the page with the bridge;
//  - first answer: from the window to the first answer of get_all_config,
//    a command that needs the application state (asked for in the page
//    again and again; "state not managed" answers are counted);
//  - commands meanwhile: get_all_config every 200 ms from the page, and a
//    search_notes in place of every tenth, while the new full-text table is
//    built, while the side index is built after it, and for four seconds
//    after that: their times, and whether every search gave the first
//    answer (the library does not change, so they all must);
//  - build: the program's own figures from its log lines.
// FTS_BENCH_RUNS runs (default 3); the medians.
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { openApp, workDir } from "../tests/e2e/support/app.mjs";

const RUNS = Number(process.env.FTS_BENCH_RUNS ?? 3);
const LIBRARY = process.env.FTS_BENCH_LIBRARY;
const QUERY = "项目 design";
const BUILT = /全文索引前缀索引已建好并换上：\d+ 篇笔记，.*?用时 ([\d.]+) 秒/;
const REBUILT_ON_OPEN = /全文索引重建完成，用时 ([\d.]+) 秒/;
const SIDE_STARTED = /开始建立中文搜索索引/;
const SIDE_BUILT = /中文搜索索引已建立：\d+ 篇笔记，用时 ([\d.]+) 秒/;
const BUILD_TIMEOUT_MS = 600000;

if (!LIBRARY || !fs.existsSync(LIBRARY)) throw new Error("FTS_BENCH_LIBRARY names no file");

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function quantile(values, q) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// The program's log lines written since `from` (its standard output goes
// to the driver's log).
function logSince(from) {
    const file = path.join(workDir(), "webdriver.log");
    if (!fs.existsSync(file)) return "";
    return fs.readFileSync(file).subarray(from).toString("utf8");
}

function logSize() {
    const file = path.join(workDir(), "webdriver.log");
    return fs.existsSync(file) ? fs.statSync(file).size : 0;
}

// For `ms` from the page: get_all_config every 200 ms, a search in place of
// every tenth; [{kind, ms, ids}] per answer.
function askFor(app, ms) {
    return app.run(
        async (probe, query, span) => {
            const out = [];
            const end = performance.now() + span;
            for (let i = 0; performance.now() < end; i++) {
                const t = performance.now();
                if (i % 10 === 0) {
                    const hits = await probe.invokeOk("search_notes", { query, limit: 20 });
                    const ids = hits.map((h) => h.id).join(",");
                    out.push({ kind: "search", ms: performance.now() - t, ids, at: performance.timeOrigin + t });
                } else {
                    await probe.invokeOk("get_all_config", {});
                    out.push({ kind: "config", ms: performance.now() - t, at: performance.timeOrigin + t });
                }
                await new Promise((r) => setTimeout(r, 200));
            }
            return out;
        },
        QUERY,
        ms,
    );
}

const runs = [];
for (let run = 1; run <= RUNS; run++) {
    const dir = path.join(workDir(), `library-${run}`);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(LIBRARY, path.join(dir, "app.db"));
    process.env.VL_DATA_DIR = dir;
    const from = logSize();
    const app = await openApp();
    try {
        const windowAt = Date.now();
        const first = await app.run(async (probe) => {
            let refusals = 0;
            for (;;) {
                try {
                    await probe.invokeOk("get_all_config", {});
                    return { at: performance.timeOrigin + performance.now(), refusals };
                } catch (e) {
                    if (!String(e.message).includes("state not managed")) throw e;
                    refusals++;
                    await new Promise((r) => setTimeout(r, 10));
                }
            }
        });
        const during = [];
        const side = [];
        let build = null;
        let onOpen = null;
        let sideBuild = null;
        const deadline = Date.now() + BUILD_TIMEOUT_MS;
        for (;;) {
            const log = logSince(from);
            const built = BUILT.exec(log);
            const rebuilt = REBUILT_ON_OPEN.exec(log);
            if (built) build = Number(built[1]);
            if (rebuilt) onOpen = Number(rebuilt[1]);
            if (built || rebuilt) break;
            if (Date.now() > deadline) throw new Error("the new full-text table was not built");
            during.push(...(await askFor(app, 4000)));
        }
        // The side index's fill comes after the swap where the library
        // needs one (its first line shortly after the swap's).
        for (;;) {
            const log = logSince(from);
            const built = SIDE_BUILT.exec(log);
            if (built) {
                sideBuild = Number(built[1]);
                break;
            }
            if (!SIDE_STARTED.test(log) && side.length >= 20) break;
            if (Date.now() > deadline) throw new Error("the side index was not built");
            side.push(...(await askFor(app, 2000)));
        }
        const after = await askFor(app, 4000);
        const searches = [...during, ...side, ...after].filter((s) => s.kind === "search");
        runs.push({
            window: windowAt - app.requestedAt,
            first: first.at - windowAt,
            refusals: first.refusals,
            during,
            side,
            after,
            same: searches.every((s) => s.ids === searches[0].ids) && searches[0].ids !== "",
            build,
            onOpen,
            sideBuild,
        });
        const r = runs[runs.length - 1];
        if (process.env.FTS_BENCH_VERBOSE) {
            for (const x of [...during, ...side, ...after]) {
                if (x.ms > 300) console.log(`  slow ${x.kind} ${x.ms.toFixed(0)} ms at ${new Date(x.at).toISOString()}`);
            }
            console.log(logSince(from).split("\n").filter((l) => l.includes("[db]")).join("\n"));
        }
        console.log(
            `fts_build_bench: run ${run}: window ${r.window} ms, first answer ${r.first.toFixed(0)} ms ` +
                `after it (${r.refusals} "state not managed"), ` +
                (build !== null
                    ? `build ${build} s in the background, ${r.during.length} commands meanwhile`
                    : `rebuilt on open in ${onOpen} s`) +
                (sideBuild !== null
                    ? `, side index ${sideBuild} s after it, ${r.side.length} commands meanwhile`
                    : "") +
                `, answers all the same: ${r.same}`,
        );
    } finally {
        await app.close();
    }
    await sleep(500);
}

const ms = (v) => `${v.toFixed(0)} ms`;
console.log(`fts_build_bench: ${RUNS} runs on ${LIBRARY}, medians:`);
console.log(`  launch to the window's page            ${ms(median(runs.map((r) => r.window)))}`);
console.log(`  window to the first answered command   ${ms(median(runs.map((r) => r.first)))}`);
const builds = runs.filter((r) => r.build !== null).map((r) => r.build);
if (builds.length) {
    console.log(`  build of the new table (background)    ${median(builds).toFixed(1)} s`);
}
const sides = runs.filter((r) => r.sideBuild !== null).map((r) => r.sideBuild);
if (sides.length) {
    console.log(`  side index's build after it            ${median(sides).toFixed(1)} s`);
}
const opens = runs.filter((r) => r.onOpen !== null).map((r) => r.onOpen);
if (opens.length) {
    console.log(`  rebuild on open (start blocked)        ${median(opens).toFixed(1)} s`);
}
function times(label, samples) {
    const v = samples.map((s) => s.ms);
    if (!v.length) return;
    console.log(
        `  ${label.padEnd(38)} median ${ms(median(v))}, p95 ${ms(quantile(v, 0.95))}, ` +
            `max ${ms(Math.max(...v))} (${v.length})`,
    );
}
const of = (key, kind) => runs.flatMap((r) => r[key]).filter((s) => s.kind === kind);
times("get_all_config during the build", of("during", "config"));
times("search_notes during the build", of("during", "search"));
times("get_all_config during the side index", of("side", "config"));
times("search_notes during the side index", of("side", "search"));
times("get_all_config during both", [...of("during", "config"), ...of("side", "config")]);
times("get_all_config afterwards", of("after", "config"));
times("search_notes afterwards", of("after", "search"));
console.log(`  every search's answer the same         ${runs.every((r) => r.same)}`);
