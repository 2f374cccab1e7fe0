// The npm openai client consuming the benchmark's stream: prints
// {"ms", "tokens", "bytes"} for one streamed completion.
//   node stream_bench.mjs <node_modules folder> <base URL>
const [modules, baseURL] = process.argv.slice(2);
const { default: OpenAI } = await import(`${modules}/openai/index.mjs`);
const client = new OpenAI({ apiKey: "sk-bench", baseURL, maxRetries: 0 });
const t0 = performance.now();
const stream = await client.chat.completions.create({
    model: "bench", stream: true, messages: [{ role: "user", content: "go" }],
});
let tokens = 0;
let bytes = 0;
for await (const chunk of stream) {
    const text = chunk.choices[0]?.delta?.content;
    if (text) {
        tokens += 1;
        bytes += Buffer.byteLength(text);
    }
}
console.log(JSON.stringify({ ms: performance.now() - t0, tokens, bytes }));
