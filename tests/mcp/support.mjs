// Shared helpers of the vl-mcp tests: fixture databases, the SDK client over
// stdio, and a raw run of the program that collects every byte it writes.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const BINARY = process.env.VL_MCP_BINARY;
export const FIXTURE = process.env.VL_MCP_FIXTURE;
if (!BINARY || !FIXTURE) throw new Error('VL_MCP_BINARY and VL_MCP_FIXTURE must be set (CTest sets them)');

// A private folder, removed when the test process ends.
export function workDir(t) {
    const dir = mkdtempSync(join(tmpdir(), 'vl-mcp-test-'));
    t?.after?.(() => rmSync(dir, { recursive: true, force: true }));
    return dir;
}

// Creates app.db in `dir` with velmora's schema and the fixture rows;
// `settings` are app_config rows. Answers { path, ids }.
export function makeDb(dir, settings = {}, name = 'app.db') {
    const path = join(dir, name);
    const args = [path, ...Object.entries(settings).map(([k, v]) => `${k}=${v}`)];
    const ids = JSON.parse(execFileSync(FIXTURE, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
    return { path, ids };
}

// Runs SQL on a database with the sqlite3 program.
export function sqlite(path, sql) {
    return execFileSync('sqlite3', [path, sql], { encoding: 'utf8' });
}

// A minimal environment: nothing of the caller's leaks into discovery.
export function baseEnv(extra = {}) {
    return { PATH: process.env.PATH, HOME: '/nonexistent-home', ...extra };
}

// An SDK client connected to vl-mcp started with `args`.
export async function connect(args, env = baseEnv()) {
    const transport = new StdioClientTransport({ command: BINARY, args, env, stderr: 'pipe' });
    let stderr = '';
    transport.stderr?.on('data', (d) => (stderr += d));
    const client = new Client({ name: 'velmora-tests', version: '1.0.0' });
    await client.connect(transport);
    return { client, stderr: () => stderr, close: () => client.close() };
}

// Starts vl-mcp, writes `input` (lines or a string) to its standard input,
// closes it and collects standard output, standard error and the exit status.
export function runRaw(args, { input = [], env = baseEnv(), keepOpenMs = 0 } = {}) {
    return new Promise((resolve, reject) => {
        const child = spawn(BINARY, args, { env });
        const out = [];
        const err = [];
        child.stdout.on('data', (d) => out.push(d));
        child.stderr.on('data', (d) => err.push(d));
        child.on('error', reject);
        child.on('close', (status, signal) =>
            resolve({
                status,
                signal,
                stdout: Buffer.concat(out).toString('utf8'),
                stderr: Buffer.concat(err).toString('utf8'),
            }));
        const text = Array.isArray(input) ? input.map((l) => (typeof l === 'string' ? l : JSON.stringify(l)) + '\n').join('') : input;
        // A program that ends early (a command-line error) closes its input.
        child.stdin.on('error', () => {});
        if (text) child.stdin.write(text);
        setTimeout(() => child.stdin.end(), keepOpenMs);
    });
}

// The JSON-RPC lines of a raw run, each parsed; fails on any other line.
export function jsonLines(stdout) {
    const lines = stdout.split('\n');
    if (lines.pop() !== '') throw new Error('standard output does not end with a line break');
    return lines.map((l) => JSON.parse(l));
}

export const INIT = {
    jsonrpc: '2.0',
    id: 0,
    method: 'initialize',
    params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
};
export const INITIALIZED = { jsonrpc: '2.0', method: 'notifications/initialized' };

export const READ_ONLY_REFUSAL =
    'vl-mcp 当前是只读模式，无法写入。原因是客户端配置没加 --writable，或用户在Velmora「设置 → MCP 服务器」关掉了「允许外部 AI 修改」。请告诉用户，不要重试。';
export const WRITE_TOOLS = [
    'create_note', 'create_note_from_template', 'create_folder', 'rename_folder', 'move_folder',
    'reorder_folders', 'create_task', 'update_note', 'update_task', 'delete_note',
    'restore_note_from_trash', 'move_notes_batch', 'add_tag_to_note', 'remove_tag_from_note',
];
export const ALL_TOOLS = [
    'add_tag_to_note', 'create_folder', 'create_note', 'create_note_from_template', 'create_task',
    'delete_note', 'get_backlinks', 'get_note', 'get_prompt', 'list_daily_notes', 'list_folders',
    'list_notes_by_folder', 'list_prompts', 'list_recent_notes', 'list_subtasks', 'list_tags',
    'list_tasks', 'list_templates', 'list_trash', 'move_folder', 'move_notes_batch', 'ping',
    'remove_tag_from_note', 'rename_folder', 'reorder_folders', 'restore_note_from_trash',
    'search_by_tag', 'search_notes', 'update_note', 'update_task',
];
