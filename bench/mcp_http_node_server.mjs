// The peer of the MCP HTTP benchmark: a Node server built with the MCP SDK's
// Streamable HTTP server transport, stateful sessions, offering `ping`. It
// answers a POSTed request as an event stream (the transport's default,
// "sse") or as one JSON body ("json", the form our server answers in).
//   node mcp_http_node_server.mjs <sdk package folder> [sse|json]
// Prints its port on standard output once it listens on 127.0.0.1.
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const SDK = process.argv[2];
const FORM = process.argv[3] ?? 'sse';
if (FORM !== 'sse' && FORM !== 'json') throw new Error(`unknown answer form ${FORM}`);
const load = (p) => import(pathToFileURL(join(SDK, 'dist/esm', p)).href);
const { McpServer } = await load('server/mcp.js');
const { StreamableHTTPServerTransport } = await load('server/streamableHttp.js');
const { isInitializeRequest } = await load('types.js');

const transports = new Map();

function newServer() {
    const server = new McpServer({ name: 'node-peer', version: '1.0.0' });
    server.tool('ping', 'pong', async () => ({ content: [{ type: 'text', text: 'pong' }] }));
    return server;
}

async function readBody(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    return chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
}

const http = createServer(async (req, res) => {
    const id = req.headers['mcp-session-id'];
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    let transport = id ? transports.get(id) : undefined;
    if (!transport && req.method === 'POST' && isInitializeRequest(body)) {
        transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            enableJsonResponse: FORM === 'json',
            onsessioninitialized: (sid) => transports.set(sid, transport),
        });
        transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
        await newServer().connect(transport);
    }
    if (!transport) {
        res.writeHead(id ? 404 : 400).end();
        return;
    }
    await transport.handleRequest(req, res, body);
});
http.listen(0, '127.0.0.1', () => console.log(http.address().port));
