// Does marking translated requests for the prompt cache cut what a Messages
// provider bills? A chat-completions client holds one multi-turn conversation
// through the gateway twice, once with a model listed in
// proxy.cache_breakpoints and once with one that is not, against a local
// Messages upstream that applies the published prompt-cache rule: a prefix
// that ends at a block marked with cache_control is written on first sight
// and read when a later request repeats it, looked up at each mark and up
// to 20 blocks before it (only prefixes of at least 1,024 tokens are cached;
// 4 characters make a token). Of the input up to the last mark, the longest
// repeated prefix is read and the rest written; after it, input is uncached. Billed input is weighed as
// the provider prices it: uncached 1, cache writes 1.25, cache reads 0.1.
//
//   node bench/cache_breakpoints.mjs [path/to/zanto-ai]   (default build/zanto-ai)
//
// Prints one table; exits non-zero only when the harness breaks.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawn, execFileSync } from 'node:child_process';

const bin = path.resolve(process.argv[2] || 'build/zanto-ai');
const TURNS = 8;
const MIN_CACHED = 1024;
const tokens = (s) => Math.ceil(s.length / 4);

// ---- the upstream: the Messages API with the prompt-cache rule -------------
const seen = new Set();
function blocksOf(req) {
  // The request in cache order: tools, system, then messages, as flat blocks.
  const out = [];
  for (const t of req.tools || []) out.push({ text: JSON.stringify(t), mark: !!t.cache_control });
  const sys = typeof req.system === 'string' ? [{ type: 'text', text: req.system }] : req.system || [];
  for (const b of sys) out.push({ text: b.text || '', mark: !!b.cache_control });
  for (const m of req.messages || []) {
    const parts = typeof m.content === 'string' ? [{ type: 'text', text: m.content }] : m.content;
    for (const b of parts) out.push({ text: m.role + ':' + (b.text ?? JSON.stringify(b)), mark: !!b.cache_control });
  }
  return out;
}
function bill(req) {
  const blocks = blocksOf(req);
  const total = blocks.reduce((n, b) => n + tokens(b.text), 0);
  // The prefix hash and its size in tokens at every block boundary.
  const at = [];
  let h = crypto.createHash('sha256');
  let upTo = 0;
  for (const b of blocks) {
    h.update('\u0000' + b.text);
    upTo += tokens(b.text);
    at.push({ key: h.copy().digest('hex'), upTo, mark: b.mark });
  }
  let read = 0;
  let covered = 0;
  for (let i = 0; i < at.length; i++) {
    if (!at[i].mark || at[i].upTo < MIN_CACHED) continue;
    // A hit is looked for at this mark and up to 20 blocks before it.
    let hit = -1;
    for (let j = i; j >= Math.max(0, i - 20); j--) {
      if (seen.has(at[j].key)) { hit = j; break; }
    }
    const hitTokens = hit >= 0 ? at[hit].upTo : 0;
    if (hitTokens > read) read = hitTokens;
    seen.add(at[i].key);
    covered = at[i].upTo;
  }
  return { input: total - covered, cache_read_input_tokens: read, cache_creation_input_tokens: covered - read };
}
// The upstream's own counts of the last request, beside what the client sees.
let lastBill = null;
const upstream = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const r = JSON.parse(body);
    lastBill = bill(r);
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({
      id: 'msg_' + crypto.randomUUID(), type: 'message', role: 'assistant', model: r.model,
      content: [{ type: 'text', text: 'Noted. '.repeat(40) }], stop_reason: 'end_turn', stop_sequence: null,
      usage: { input_tokens: lastBill.input, output_tokens: 70,
        cache_creation_input_tokens: lastBill.cache_creation_input_tokens,
        cache_read_input_tokens: lastBill.cache_read_input_tokens },
    }));
  });
});
await new Promise((ok) => upstream.listen(0, '127.0.0.1', ok));
const upPort = upstream.address().port;

// ---- the gateway -----------------------------------------------------------
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zanto-cache-marks-'));
const gwPort = await new Promise((ok) => {
  const s = http.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); });
});
const config = path.join(tmp, 'config.yaml');
fs.writeFileSync(config, `server:\n  port: ${gwPort}\n  host: 127.0.0.1\nstore:\n  driver: sqlite\n  path: ${tmp}/g.db\n` +
  `cache:\n  exact:\n    enabled: false\nproxy:\n  cache_breakpoints: [marked]\n`);
const env = { ...process.env, ZANTO_AI_MASTER_KEY: crypto.randomBytes(32).toString('hex') };
const cli = (...args) => execFileSync(bin, [...args, '--config', config], { env, encoding: 'utf8' });
cli('provider', 'add', '--name', 'Claude', '--kind', 'anthropic_messages', '--base-url', `http://127.0.0.1:${upPort}`,
  '--api-key', 'sk-ant-local', '--model', 'marked', '--upstream', 'claude-sonnet-4-5-20250929');
cli('model', 'enable', '--id', 'plain', '--provider', 'claude', '--upstream', 'claude-sonnet-4-5-20250929');
cli('consumer', 'create', '--id', 'bench', '--name', 'Bench', '--kind', 'agent');
const key = cli('consumer', 'key', 'create', '--id', 'bench', '--label', 'b').match(/zt_ai_[0-9a-f]{64}/)[0];
const gw = spawn(bin, ['serve', '--config', config], { env, stdio: 'ignore' });
for (let i = 0; ; i++) {
  try { if ((await fetch(`http://127.0.0.1:${gwPort}/healthz`)).ok) break; } catch {}
  if (i > 100) throw new Error('the gateway did not start');
  await new Promise((r) => setTimeout(r, 100));
}

// ---- the conversation ------------------------------------------------------
const system = 'You are a careful assistant for a large code base. ' + 'Follow the house rules. '.repeat(600);
async function converse(model) {
  seen.clear();
  const messages = [{ role: 'system', content: system }];
  const sum = { uncached: 0, write: 0, read: 0 };
  for (let t = 0; t < TURNS; t++) {
    messages.push({ role: 'user', content: `Turn ${t}: here is more of the file. ` + 'line of code; '.repeat(300) });
    const r = await fetch(`http://127.0.0.1:${gwPort}/v1/chat/completions`, {
      method: 'POST', headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json' },
      body: JSON.stringify({ model, messages, max_tokens: 200 }),
    });
    const a = await r.json();
    if (!r.ok) throw new Error(JSON.stringify(a));
    // Cache reads as the client is told them; the rest as the upstream billed.
    sum.read += a.usage.prompt_tokens_details?.cached_tokens ?? 0;
    messages.push({ role: 'assistant', content: a.choices[0].message.content });
    sum.uncached += lastBill.input;
    sum.write += lastBill.cache_creation_input_tokens;
  }
  return sum;
}
try {
  const rows = [];
  for (const model of ['plain', 'marked']) {
    const s = await converse(model);
    const weighed = s.uncached + 1.25 * s.write + 0.1 * s.read;
    rows.push({ model, ...s, weighed });
  }
  const base = rows[0].weighed;
  console.log(`| ${TURNS}-turn conversation, chat completions → Messages | uncached input | cache writes | cache reads | billed input (uncached = 1, writes 1.25, reads 0.1) |`);
  console.log('|---|---:|---:|---:|---:|');
  for (const r of rows) {
    const label = r.model === 'marked' ? 'with `proxy.cache_breakpoints`' : 'without marks';
    console.log(`| ${label} | ${r.uncached} | ${r.write} | ${r.read} | ${Math.round(r.weighed)} (${(r.weighed / base).toFixed(2)}×) |`);
  }
} finally {
  gw.kill('SIGTERM');
  upstream.close();
}
