// The providers' own client libraries read the fake's scripted streams and
// must see what this program's streaming client reports for them: text,
// tool calls, usage and stop reasons. AI_FAKE is the fake program,
// AI_SCENARIOS the program that prints the scripts and the reports.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import { Ollama } from "ollama";

const { script, expected } = JSON.parse(
    execFileSync(process.env.AI_SCENARIOS, { encoding: "utf8", timeout: 60000 }));
let fake;
let baseUrl;
let dir;

before(async () => {
    dir = mkdtempSync(join(tmpdir(), "vl-ai-node-"));
    const file = join(dir, "script.json");
    writeFileSync(file, JSON.stringify(script));
    fake = spawn(process.env.AI_FAKE, [file], { stdio: ["pipe", "pipe", "inherit"] });
    const lines = createInterface({ input: fake.stdout });
    baseUrl = await new Promise((resolve, reject) => {
        fake.once("exit", (code) => reject(new Error(`ai_fake exited with ${code}`)));
        lines.once("line", (line) => resolve(JSON.parse(line).base_url));
    });
});

after(() => {
    fake?.stdin.end();
    if (dir) rmSync(dir, { recursive: true, force: true });
});

const byDialect = (dialect) => script.filter((s) => s.dialect === dialect);

for (const s of byDialect("openai")) {
    test(`openai reads ${s.name}`, async () => {
        const want = expected[s.name];
        const client = new OpenAI({ apiKey: "sk-test", baseURL: `${baseUrl}${s.base}/v1`, maxRetries: 0 });
        const stream = await client.chat.completions.create({
            model: s.model, stream: true, messages: [{ role: "user", content: "hi" }],
        });
        let text = "";
        let finish = null;
        let usage = null;
        const calls = [];
        for await (const chunk of stream) {
            if (chunk.usage) usage = chunk.usage;
            const choice = chunk.choices[0];
            if (!choice) continue;
            if (choice.delta?.content) text += choice.delta.content;
            for (const t of choice.delta?.tool_calls ?? []) {
                calls[t.index] ??= { id: "", name: "", arguments: "" };
                if (t.id) calls[t.index].id = t.id;
                if (t.function?.name) calls[t.index].name = t.function.name;
                if (t.function?.arguments) calls[t.index].arguments += t.function.arguments;
            }
            if (choice.finish_reason) finish = choice.finish_reason;
        }
        assert.equal(text, want.text);
        assert.equal(finish, want.finish_reason);
        assert.deepEqual(
            calls.map((c) => ({ id: c.id, name: c.name, input: JSON.parse(c.arguments) })), want.tool_calls);
        assert.deepEqual({ input: usage.prompt_tokens, output: usage.completion_tokens }, want.usage);
    });
}

for (const s of byDialect("anthropic")) {
    test(`@anthropic-ai/sdk reads ${s.name}`, async () => {
        const want = expected[s.name];
        const client = new Anthropic({ apiKey: "sk-ant-test", baseURL: `${baseUrl}${s.base}`, maxRetries: 0 });
        const stream = client.messages.stream({
            model: s.model, max_tokens: 100, messages: [{ role: "user", content: "hi" }],
        });
        let deltas = "";
        stream.on("text", (t) => { deltas += t; });
        const message = await stream.finalMessage();
        const text = message.content.filter((b) => b.type === "text").map((b) => b.text).join("");
        const thinking = message.content.filter((b) => b.type === "thinking").map((b) => b.thinking).join("");
        const tools = message.content.filter((b) => b.type === "tool_use")
            .map((b) => ({ id: b.id, name: b.name, input: b.input }));
        assert.equal(text, want.text);
        assert.equal(deltas, want.text);
        assert.equal(thinking, want.reasoning);
        assert.deepEqual(tools, want.tool_calls);
        assert.equal(message.stop_reason, want.stop_reason);
        assert.deepEqual({ input: message.usage.input_tokens, output: message.usage.output_tokens }, want.usage);
    });
}

for (const s of byDialect("ollama")) {
    test(`ollama reads ${s.name}`, async () => {
        const want = expected[s.name];
        const client = new Ollama({ host: `${baseUrl}${s.base}` });
        const stream = await client.chat({ model: s.model, stream: true, messages: [{ role: "user", content: "hi" }] });
        let text = "";
        let last = null;
        for await (const part of stream) {
            text += part.message?.content ?? "";
            if (part.done) last = part;
        }
        assert.equal(text, want.text);
        assert.equal(last.done_reason, want.stop_reason);
        assert.deepEqual({ input: last.prompt_eval_count, output: last.eval_count }, want.usage);
    });
}

test("the fake recorded every request", async () => {
    const res = await fetch(`${baseUrl}/__fake/requests`);
    const recorded = await res.json();
    const paths = new Set(recorded.map((r) => r.path));
    for (const s of script) assert.ok(paths.has(s.path), `no request to ${s.path}`);
    const anthropic = recorded.find((r) => r.path.endsWith("/v1/messages"));
    const header = (r, name) => r.headers.find(([n]) => n.toLowerCase() === name)?.[1];
    // The SDK may send its key either way; the program sends x-api-key.
    assert.ok(header(anthropic, "x-api-key") === "sk-ant-test" ||
              header(anthropic, "authorization") === "Bearer sk-ant-test");
    assert.ok(header(anthropic, "anthropic-version"));
    const openai = recorded.find((r) => r.path.endsWith("/chat/completions"));
    assert.equal(header(openai, "authorization"), "Bearer sk-test");
});
