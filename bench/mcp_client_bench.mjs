// The SDK's own Node stdio client doing what mcp_client_bench does with ours:
// connect to server-everything (spawn and handshake), median of RUNS, and
// 1,000 echo calls in a row on one connection. Prints one JSON line.
//   node mcp_client_bench.mjs <server-everything index.js> <sdk package folder>
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [SERVER, SDK] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(join(SDK, 'dist/esm', p)).href);
const { Client } = await load('client/index.js');
const { StdioClientTransport } = await load('client/stdio.js');
const RUNS = 10;
const CALLS = 1000;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const now = () => Number(process.hrtime.bigint()) / 1e6;

async function connect() {
    const client = new Client({ name: 'bench', version: '1.0.0' });
    // The child gets our whole environment, as the program's children do (the
    // SDK's default is a short list; NODE_EXTRA_CA_CERTS alone costs node
    // tens of milliseconds at start).
    const transport = new StdioClientTransport({
        command: 'node', args: [SERVER, 'stdio'], stderr: 'ignore', env: { ...process.env },
    });
    await client.connect(transport);
    return client;
}

const connects = [];
let client;
for (let i = 0; i < RUNS; i++) {
    const t0 = now();
    client = await connect();
    connects.push(now() - t0);
    if (i + 1 < RUNS) await client.close();
}
const t0 = now();
for (let i = 0; i < CALLS; i++) await client.callTool({ name: 'echo', arguments: { message: `ping ${i}` } });
const echoTotal = now() - t0;
await client.close();
console.log(JSON.stringify({ connect_ms: median(connects), echo_total_ms: echoTotal }));
