// The shell's own figures, with velmora-testpages under WebDriver (run it
// through shell_bench.sh):
//  (a) start-up: from the moment the program is asked for (the WebDriver
//      session request; WebKitWebDriver starts the program at once) to the
//      first answer of the native side in the page: the test page's module
//      asks for a greeting as soon as it runs and records when the answer
//      arrived (performance.timeOrigin + performance.now(), the same wall
//      clock as Date.now() here). Five runs in one private home, so the first
//      run also creates the database and WebKit's folders; the median.
//  (b) round trips: N sequential invoke("greet") calls from the page against
//      N sequential fetch() calls of a tiny file of the same vl:// scheme, in
//      the same run.
import { setTimeout as sleep } from "node:timers/promises";

import { openApp } from "../tests/e2e/support/app.mjs";

const RUNS = Number(process.env.SHELL_BENCH_RUNS ?? 5);
const CALLS = Number(process.env.SHELL_BENCH_CALLS ?? 10000);
const TINY = "/assets/tiny.txt";

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const starts = [];
let trips;
for (let run = 1; run <= RUNS; run++) {
    const app = await openApp();
    try {
        const first = await app.waitFor((probe) => probe.firstInvoke, "the first invoke answer");
        if (first.error) throw new Error(`the first invoke failed: ${first.error}`);
        starts.push(first.answeredAt - app.requestedAt);
        if (run === RUNS) {
            // The set-up step and the page's own start are over.
            await sleep(500);
            trips = await app.run((probe, n, path) => probe.roundTrips(n, path), CALLS, TINY);
        }
    } finally {
        await app.close();
    }
}

const ms = (v) => `${v.toFixed(1)} ms`;
const us = (v) => `${(v * 1000).toFixed(1)} µs`;
console.log(
    `shell_bench: start to first invoke answer, ${RUNS} runs: ${starts.map(ms).join(", ")}`,
);
console.log(`shell_bench: start to first invoke answer, median: ${ms(median(starts))}`);
console.log(`shell_bench: ${CALLS} sequential invoke("greet"): ${us(trips.invokeMs)} per call`);
console.log(
    `shell_bench: ${CALLS} sequential fetch("vl://localhost${TINY}"): ${us(trips.fetchMs)} per call`,
);
console.log(`shell_bench: invoke / fetch per call: ${(trips.invokeMs / trips.fetchMs).toFixed(2)}`);
