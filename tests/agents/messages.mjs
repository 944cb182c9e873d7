// The scripted upstream's Anthropic Messages API: /v1/messages (whole and
// streamed), /v1/messages/count_tokens and the model list in Anthropic's shape.
//
// Answers follow the same script as the chat side: a tool_result in the
// conversation → text quoting the last line of its output; a last user text
// "Run the shell command: CMD" with a shell tool offered → a call of that tool
// (after a thinking block with a fresh signature when the request enables
// thinking); anything else → plain text.
//
// Usage reports a prompt cache: when the request marks anything with
// cache_control, its system prompt and tools are written to the cache the
// first time they are seen and read from it afterwards, the conversation is
// written each turn; the split into 5-minute and 1-hour writes follows the
// marks' ttl.
//
// A user text holding "[[upstream:STATUS]]" (429, 529, 400, 500) gets that
// status with an Anthropic error body; "[[upstream:STATUS once]]" only the
// first time that text is seen, so a client's retry succeeds.
import crypto from 'node:crypto';

export const MESSAGES_TEXT = 'Hello from the scripted upstream.';

const ERRORS = {
  400: ['invalid_request_error', 'messages: the scripted upstream refuses this conversation'],
  429: ['rate_limit_error', 'Number of request tokens has exceeded your per-minute rate limit'],
  500: ['api_error', 'Internal server error'],
  529: ['overloaded_error', 'Overloaded'],
};

let counter = 0;
const cachedPrefixes = new Set();
const failedOnce = new Set();

function blocksOf(content) {
  if (typeof content === 'string') return [{ type: 'text', text: content }];
  return Array.isArray(content) ? content : [];
}

function textOf(content) {
  if (typeof content === 'string') return content;
  return blocksOf(content)
    .map((b) => (b && typeof b.text === 'string' ? b.text : ''))
    .join('\n');
}

function lastUserText(body) {
  const users = (Array.isArray(body.messages) ? body.messages : []).filter((m) => m?.role === 'user');
  // The last user message that holds text of its own (not only tool results).
  for (let i = users.length - 1; i >= 0; --i) {
    const text = blocksOf(users[i].content)
      .filter((b) => b?.type === 'text')
      .map((b) => b.text)
      .join('\n');
    if (text) return text;
  }
  return '';
}

function toolResults(body) {
  const out = [];
  for (const m of Array.isArray(body.messages) ? body.messages : [])
    if (m?.role === 'user') for (const b of blocksOf(m.content)) if (b?.type === 'tool_result') out.push(b);
  return out;
}

function shellCall(body, cmd) {
  const names = new Set((Array.isArray(body.tools) ? body.tools : []).map((t) => t?.name));
  for (const name of ['Bash', 'bash'])
    if (names.has(name)) return { name, input: { command: cmd, description: 'Run the requested command' } };
  return null;
}

// The error a marker in the last user text asks for, or null.
export function scriptedError(body) {
  const m = /\[\[upstream:(\d{3})( once)?\]\]/.exec(lastUserText(body));
  if (!m || !ERRORS[m[1]]) return null;
  if (m[2]) {
    const key = `${m[1]}:${lastUserText(body)}`;
    if (failedOnce.has(key)) return null;
    failedOnce.add(key);
  }
  const [type, message] = ERRORS[m[1]];
  return { status: Number(m[1]), body: { type: 'error', error: { type, message } } };
}

export function decideMessages(body) {
  const results = toolResults(body);
  if (results.length > 0) {
    const lines = textOf(results[results.length - 1].content)
      .split('\n')
      .map((l) => l.trim())
      .filter(Boolean);
    return { blocks: [{ type: 'text', text: `The command printed: ${lines.length ? lines[lines.length - 1] : '(nothing)'}` }] };
  }
  const m = /Run the shell command:\s*([^\n"]+)/.exec(lastUserText(body));
  const call = m ? shellCall(body, m[1].trim()) : null;
  if (!call) return { blocks: [{ type: 'text', text: MESSAGES_TEXT }] };
  const blocks = [];
  const thinking = body.thinking?.type;
  // With the display omitted the block is its signature alone, as the API's.
  if (thinking === 'enabled' || thinking === 'adaptive')
    blocks.push({
      type: 'thinking',
      thinking:
        body.thinking.display === 'omitted'
          ? ''
          : `The user wants the shell to run ${call.input.command}; the ${call.name} tool does that.`,
      signature: crypto.randomBytes(96).toString('base64'),
    });
  blocks.push({ type: 'tool_use', id: `toolu_scripted_${++counter}`, name: call.name, input: call.input });
  return { blocks };
}

function tokens(v) {
  return v === undefined ? 0 : Math.max(1, Math.ceil(JSON.stringify(v).length / 4));
}

export function usageForMessages(raw, body) {
  const marked = raw.includes('"cache_control"');
  const oneHour = /"ttl"\s*:\s*"1h"/.test(raw);
  const prefix = tokens(body.system) + tokens(body.tools);
  const conversation = tokens(body.messages);
  const usage = { input_tokens: conversation, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  if (marked) {
    const key = crypto.createHash('sha256').update(JSON.stringify([body.system, body.tools])).digest('hex');
    if (cachedPrefixes.has(key)) {
      usage.cache_read_input_tokens = prefix;
      usage.cache_creation_input_tokens = conversation;
    } else {
      cachedPrefixes.add(key);
      usage.cache_creation_input_tokens = prefix + conversation;
    }
    usage.input_tokens = 3;
  } else {
    usage.input_tokens += prefix;
  }
  const write = usage.cache_creation_input_tokens;
  usage.cache_creation = { ephemeral_5m_input_tokens: oneHour ? 0 : write, ephemeral_1h_input_tokens: oneHour ? write : 0 };
  return usage;
}

function outputTokens(blocks) {
  return Math.max(1, Math.ceil(JSON.stringify(blocks).length / 4));
}

export function messageAnswer(body, answer, usage) {
  const last = answer.blocks[answer.blocks.length - 1];
  return {
    id: `msg_scripted_${counter}_${Date.now()}`,
    type: 'message',
    role: 'assistant',
    model: body.model,
    content: answer.blocks,
    stop_reason: last.type === 'tool_use' ? 'tool_use' : 'end_turn',
    stop_sequence: null,
    usage: { ...usage, output_tokens: outputTokens(answer.blocks) },
  };
}

function pieces(s, n) {
  const size = Math.max(1, Math.ceil(s.length / n));
  const out = [];
  for (let i = 0; i < s.length; i += size) out.push(s.slice(i, i + size));
  return out.length ? out : [''];
}

// The answer as Anthropic's stream events, each an SSE text.
export function messageEvents(body, answer, usage) {
  const whole = messageAnswer(body, answer, usage);
  const ev = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
  const out = [
    ev('message_start', {
      message: { ...whole, content: [], stop_reason: null, usage: { ...usage, output_tokens: 1 } },
    }),
  ];
  answer.blocks.forEach((b, index) => {
    if (b.type === 'thinking') {
      out.push(ev('content_block_start', { index, content_block: { type: 'thinking', thinking: '' } }));
      if (b.thinking)
        for (const p of pieces(b.thinking, 3))
          out.push(ev('content_block_delta', { index, delta: { type: 'thinking_delta', thinking: p } }));
      out.push(ev('content_block_delta', { index, delta: { type: 'signature_delta', signature: b.signature } }));
    } else if (b.type === 'text') {
      out.push(ev('content_block_start', { index, content_block: { type: 'text', text: '' } }));
      out.push(ev('ping', {}));
      for (const p of pieces(b.text, 3))
        out.push(ev('content_block_delta', { index, delta: { type: 'text_delta', text: p } }));
    } else {
      out.push(ev('content_block_start', { index, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } }));
      for (const p of pieces(JSON.stringify(b.input), 4))
        out.push(ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: p } }));
    }
    out.push(ev('content_block_stop', { index }));
  });
  // The final usage repeats the input counts, as the API's does.
  const { cache_creation, ...counts } = whole.usage;
  out.push(ev('message_delta', { delta: { stop_reason: whole.stop_reason, stop_sequence: null }, usage: counts }));
  out.push(ev('message_stop', {}));
  return out;
}

export function countTokens(body) {
  return { input_tokens: tokens(body.system) + tokens(body.tools) + tokens(body.messages) };
}

export function modelList(ids) {
  const data = ids.map((id) => ({ type: 'model', id, display_name: id, created_at: '2025-01-01T00:00:00Z' }));
  return { data, has_more: false, first_id: ids[0] ?? null, last_id: ids[ids.length - 1] ?? null };
}

export function errorBody(message) {
  return { type: 'error', error: { type: 'invalid_request_error', message } };
}
