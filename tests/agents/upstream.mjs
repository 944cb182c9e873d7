// A scripted provider for the agent harness: OpenAI chat completions and
// Anthropic's Messages API (messages.mjs).
//
//   node upstream.mjs --port-file FILE --log FILE [--key KEY]
//
// Listens on 127.0.0.1 (a port the system picks, written to --port-file once
// listening) and appends every request it gets, with the answer it chose, to
// --log as one JSON line: its raw body (base64, "raw") beside the parsed one,
// and its anthropic-* headers as received, in order. With --key, each line
// says whether the request carried that key (as a bearer token or x-api-key:
// "provider"), another one ("other") or none ("absent"); the key itself is
// never logged. Chat answers, streamed or not as the request asks:
//   - a conversation that already holds a `tool` message: text quoting the last
//     line of its output ("The command printed: ...");
//   - a last user text "Run the shell command: CMD" while the request offers a
//     shell tool: a call of that tool with CMD;
//   - anything else (including the clients' background requests): plain text.
import http from 'node:http';
import fs from 'node:fs';
import {
  countTokens,
  decideMessages,
  errorBody,
  messageAnswer,
  messageEvents,
  modelList,
  scriptedError,
  usageForMessages,
} from './messages.mjs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args['port-file'] || !args.log) {
  console.error('usage: node upstream.mjs --port-file FILE --log FILE');
  process.exit(2);
}

const PLAIN_TEXT = 'Hello from the scripted upstream.';
const UPSTREAM_MODEL = 'scripted-model';
let counter = 0;

function record(entry) {
  fs.appendFileSync(args.log, JSON.stringify({ time: new Date().toISOString(), ...entry }) + '\n');
}

// Content of a chat message as plain text: a string, or the text of its parts.
function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content))
    return content.map((p) => (p && typeof p.text === 'string' ? p.text : '')).join('\n');
  return '';
}

function toolNames(body) {
  const names = new Set();
  for (const t of Array.isArray(body.tools) ? body.tools : []) {
    if (t?.function?.name) names.add(t.function.name);
    else if (t?.name) names.add(t.name);
  }
  return names;
}

// The shell tool the request offers, with the arguments that run `cmd` through it.
function shellCall(names, cmd) {
  if (names.has('bash')) return { name: 'bash', args: { command: cmd, description: 'Run the requested command' } };
  if (names.has('Bash')) return { name: 'Bash', args: { command: cmd, description: 'Run the requested command' } };
  if (names.has('exec_command')) return { name: 'exec_command', args: { cmd } };
  if (names.has('shell_command')) return { name: 'shell_command', args: { command: cmd } };
  if (names.has('shell')) return { name: 'shell', args: { command: ['bash', '-lc', cmd] } };
  return null;
}

function decide(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const tools = messages.filter((m) => m?.role === 'tool');
  if (tools.length > 0) {
    // The last line of the output: Codex wraps the command's output in a report.
    const lines = textOf(tools[tools.length - 1].content).split('\n').map((l) => l.trim()).filter(Boolean);
    return { kind: 'text', text: `The command printed: ${lines.length ? lines[lines.length - 1] : '(nothing)'}` };
  }
  // A tool call already made whose result never came back as a `tool` message:
  // calling again would only loop, so say what is missing instead.
  if (messages.some((m) => m?.role === 'assistant' && Array.isArray(m.tool_calls) && m.tool_calls.length > 0))
    return { kind: 'text', text: 'The upstream saw a tool call but no tool message with its result.' };
  const users = messages.filter((m) => m?.role === 'user');
  const last = users.length ? textOf(users[users.length - 1].content) : '';
  // OpenCode's `run` passes the prompt on in double quotes: the command ends before one.
  const m = /Run the shell command:\s*([^\n"]+)/.exec(last);
  if (m) {
    const call = shellCall(toolNames(body), m[1].trim());
    if (call) return { kind: 'tool_call', id: `call_scripted_${++counter}`, ...call };
  }
  return { kind: 'text', text: PLAIN_TEXT };
}

// Splits a text into about `n` pieces, so that clients must join fragments.
function pieces(s, n) {
  const size = Math.max(1, Math.ceil(s.length / n));
  const out = [];
  for (let i = 0; i < s.length; i += size) out.push(s.slice(i, i + size));
  return out.length ? out : [''];
}

function usageFor(body) {
  const prompt = Math.max(1, Math.round(JSON.stringify(body.messages ?? []).length / 4));
  return { prompt_tokens: prompt, completion_tokens: 12, total_tokens: prompt + 12 };
}

function completion(body, answer) {
  const message = { role: 'assistant', content: null };
  if (answer.kind === 'text') message.content = answer.text;
  else
    message.tool_calls = [
      { id: answer.id, type: 'function', function: { name: answer.name, arguments: JSON.stringify(answer.args) } },
    ];
  return {
    id: `chatcmpl-scripted-${counter}-${Date.now()}`,
    object: 'chat.completion',
    created: Math.floor(Date.now() / 1000),
    model: body.model ?? UPSTREAM_MODEL,
    choices: [{ index: 0, message, finish_reason: answer.kind === 'text' ? 'stop' : 'tool_calls' }],
    usage: usageFor(body),
  };
}

function streamChunks(body, answer) {
  const base = {
    id: `chatcmpl-scripted-${counter}-${Date.now()}`,
    object: 'chat.completion.chunk',
    created: Math.floor(Date.now() / 1000),
    model: body.model ?? UPSTREAM_MODEL,
  };
  const chunk = (choices, extra = {}) => ({ ...base, choices, ...extra });
  const delta = (d, finish = null) => chunk([{ index: 0, delta: d, finish_reason: finish }]);
  const out = [delta({ role: 'assistant', content: '' })];
  if (answer.kind === 'text') {
    for (const p of pieces(answer.text, 3)) out.push(delta({ content: p }));
  } else {
    out.push(
      delta({ tool_calls: [{ index: 0, id: answer.id, type: 'function', function: { name: answer.name, arguments: '' } }] }),
    );
    for (const p of pieces(JSON.stringify(answer.args), 4))
      out.push(delta({ tool_calls: [{ index: 0, function: { arguments: p } }] }));
  }
  out.push(delta({}, answer.kind === 'text' ? 'stop' : 'tool_calls'));
  out.push(chunk([], { usage: usageFor(body) }));
  return out;
}

function keyOf(req) {
  const auth = req.headers.authorization;
  const apiKey = req.headers['x-api-key'];
  if (!auth && !apiKey) return 'absent';
  if (!args.key) return 'present';
  return auth === `Bearer ${args.key}` || apiKey === args.key ? 'provider' : 'other';
}

// The anthropic-* headers as sent: every line, in order, names as spelt.
function anthropicHeaders(req) {
  const out = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2)
    if (/^anthropic-/i.test(req.rawHeaders[i])) out.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return out;
}

// POST /v1/messages and /v1/messages/count_tokens.
function serveMessages(req, res, path, rawBytes) {
  const raw = rawBytes.toString('utf8');
  const entry = {
    method: req.method,
    path: req.url,
    headers: { authorization: keyOf(req), anthropic: anthropicHeaders(req) },
    raw: rawBytes.toString('base64'),
  };
  let body;
  try {
    body = JSON.parse(raw);
    if (!body || typeof body !== 'object' || Array.isArray(body)) throw new Error('not an object');
  } catch (e) {
    record({ ...entry, body: raw, answer: { status: 400, error: String(e) } });
    return sendJSON(res, 400, errorBody(`invalid JSON body: ${e.message}`));
  }
  entry.body = body;
  if (path === '/v1/messages/count_tokens') {
    const counted = countTokens(body);
    record({ ...entry, answer: { status: 200, ...counted } });
    return sendJSON(res, 200, counted);
  }
  const failure = scriptedError(body);
  if (failure) {
    record({ ...entry, answer: { status: failure.status, error: failure.body } });
    return sendJSON(res, failure.status, failure.body);
  }
  const answer = decideMessages(body);
  const usage = usageForMessages(raw, body);
  const whole = messageAnswer(body, answer, usage);
  record({ ...entry, answer: { status: 200, content: answer.blocks, usage: whole.usage } });
  if (body.stream !== true) return sendJSON(res, 200, whole, { 'request-id': `req_scripted_${Date.now()}` });
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', 'request-id': `req_scripted_${Date.now()}` });
  for (const e of messageEvents(body, answer, usage)) res.write(e);
  res.end();
}

function sendJSON(res, status, obj, extra = {}) {
  const text = JSON.stringify(obj);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...extra });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const rawBytes = Buffer.concat(chunks);
    const raw = rawBytes.toString('utf8');
    const path = req.url.split('?')[0];
    if (req.method === 'POST' && (path === '/v1/messages' || path === '/v1/messages/count_tokens'))
      return serveMessages(req, res, path, rawBytes);
    if (req.method === 'GET' && path === '/v1/models') {
      const anthropic = req.headers['anthropic-version'] !== undefined;
      record({ method: req.method, path: req.url, headers: { authorization: keyOf(req), anthropic: anthropicHeaders(req) } });
      // Anthropic's shape for a client that speaks its API.
      if (anthropic) return sendJSON(res, 200, modelList(['claude-scripted', UPSTREAM_MODEL]));
      return sendJSON(res, 200, {
        object: 'list',
        data: [{ id: UPSTREAM_MODEL, object: 'model', created: 1700000000, owned_by: 'scripted' }],
      });
    }
    if (req.method !== 'POST' || path !== '/v1/chat/completions') {
      record({ method: req.method, path: req.url, raw: rawBytes.toString('base64'), body: raw, answer: { status: 404 } });
      return sendJSON(res, 404, { error: { message: `no route ${req.method} ${path}`, type: 'invalid_request_error' } });
    }
    let body;
    try {
      body = JSON.parse(raw);
      if (!body || typeof body !== 'object' || Array.isArray(body)) throw new Error('not an object');
    } catch (e) {
      record({ method: req.method, path: req.url, body: raw, answer: { status: 400, error: String(e) } });
      return sendJSON(res, 400, { error: { message: `invalid JSON body: ${e.message}`, type: 'invalid_request_error' } });
    }
    const answer = decide(body);
    record({
      method: req.method,
      path: req.url,
      headers: { authorization: keyOf(req), anthropic: anthropicHeaders(req) },
      raw: rawBytes.toString('base64'),
      body,
      answer,
    });
    if (body.stream !== true) return sendJSON(res, 200, completion(body, answer));
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
    for (const c of streamChunks(body, answer)) res.write(`data: ${JSON.stringify(c)}\n\n`);
    res.end('data: [DONE]\n\n');
  });
});

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(args['port-file'], String(server.address().port));
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
