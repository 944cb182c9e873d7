// Judges a client's run through the gateway to the scripted Messages upstream,
// from the tap's and the upstream's logs (lines counted from 0).
//
//   node messages_checks.mjs bytes UP_LOG UP_FROM TAP_LOG TAP_FROM CLIENT_MODEL UPSTREAM_MODEL
//       every /v1/messages request the upstream got is byte for byte one the
//       client sent, once the model is put back, with the same anthropic-beta
//       and anthropic-version header lines; and every one the client sent
//       reached the upstream
//   node messages_checks.mjs thinking UP_LOG UP_FROM
//       a thinking block the upstream answered came back unchanged (signature
//       included) in a later request
//   node messages_checks.mjs cache UP_LOG UP_FROM USAGE_URL ADMIN_KEY
//       the allowed usage events at USAGE_URL (GET /admin/v1/usage with a
//       filter) hold the cache-read and cache-write tokens the upstream
//       reported, answer for answer (waits up to 15 s for them to be written)
//   node messages_checks.mjs session TAP_LOG TAP_FROM USAGE_URL ADMIN_KEY
//       each allowed usage event at USAGE_URL carries the Claude Code session
//       (x-claude-code-session-id) of a request the client sent, and every
//       session the client sent has its events
// Each prints what differs and exits 1 when the check fails.
import fs from 'node:fs';
import { isDeepStrictEqual } from 'node:util';

const [mode, ...rest] = process.argv.slice(2);

function lines(file, from) {
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .slice(Number(from))
    .filter((l) => l.trim())
    .map((l) => JSON.parse(l));
}

const isMessages = (e) => e.method === 'POST' && e.path?.split('?')[0] === '/v1/messages';

function fail(why) {
  console.log(why);
  process.exit(1);
}

// The anthropic-beta and anthropic-version lines (lower-cased names) in order.
function betaAndVersion(list) {
  return (list ?? []).filter(([k]) => /^anthropic-(beta|version)$/i.test(k)).map(([k, v]) => [k.toLowerCase(), v]);
}

// The first place two byte strings differ, shown with some context.
function firstDifference(a, b) {
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) ++i;
  const show = (buf) => JSON.stringify(buf.subarray(Math.max(0, i - 60), i + 60).toString('utf8'));
  return `at byte ${i} of ${a.length}/${b.length}:\n  client:   ${show(a)}\n  upstream: ${show(b)}`;
}

function checkBytes([upLog, upFrom, tapLog, tapFrom, clientModel, upstreamModel]) {
  const ups = lines(upLog, upFrom).filter(isMessages);
  const sent = lines(tapLog, tapFrom).filter(isMessages);
  if (!ups.length) fail('the upstream received no /v1/messages request');
  const from = Buffer.from(`"model":${JSON.stringify(clientModel)}`);
  const to = Buffer.from(`"model":${JSON.stringify(upstreamModel)}`);
  // The client's bytes with its model replaced as the gateway must have done.
  const expected = sent.map((e) => {
    const raw = Buffer.from(e.request_raw, 'base64');
    const at = raw.indexOf(from);
    if (at < 0 || raw.indexOf(from, at + 1) >= 0) return null;
    return { e, bytes: Buffer.concat([raw.subarray(0, at), to, raw.subarray(at + from.length)]) };
  });
  const unused = new Set(expected.filter(Boolean));
  for (const [i, up] of ups.entries()) {
    const got = Buffer.from(up.raw, 'base64');
    const match = [...unused].find((x) => x.bytes.equals(got));
    if (!match) {
      const near = [...unused].find((x) => x.bytes.length > 0) ?? expected.find(Boolean);
      fail(
        `upstream request ${i + 1} (${got.length} bytes) is not byte for byte any request the client sent` +
          (near ? `; nearest differs ${firstDifference(near.bytes, got)}` : ''),
      );
    }
    unused.delete(match);
    const want = betaAndVersion(match.e.request_anthropic);
    const have = betaAndVersion(up.headers?.anthropic);
    if (!isDeepStrictEqual(want, have))
      fail(`upstream request ${i + 1}: anthropic headers ${JSON.stringify(have)}, the client sent ${JSON.stringify(want)}`);
  }
  // What the client sent and the gateway answered with success must all have gone upstream.
  const missed = [...unused].filter((x) => x.e.status >= 200 && x.e.status < 300);
  if (missed.length || expected.some((x) => x === null))
    fail(`${missed.length + expected.filter((x) => x === null).length} client request(s) never reached the upstream as sent`);
  console.log(`${ups.length} request(s) byte for byte, anthropic-beta/anthropic-version as sent`);
}

function checkThinking([upLog, upFrom]) {
  const ups = lines(upLog, upFrom).filter(isMessages);
  const answered = ups.flatMap((e, i) =>
    (e.answer?.content ?? []).filter((b) => b.type === 'thinking').map((b) => ({ b, i })),
  );
  if (!answered.length) fail('the upstream answered no thinking block (did the client enable thinking?)');
  for (const { b, i } of answered) {
    const later = ups.slice(i + 1).some((e) =>
      (e.body?.messages ?? []).some(
        (m) => m?.role === 'assistant' && Array.isArray(m.content) && m.content.some((c) => isDeepStrictEqual(c, b)),
      ),
    );
    if (!later) fail(`the thinking block of answer ${i + 1} (signature ${b.signature.slice(0, 16)}…) never came back unchanged`);
  }
  console.log(`${answered.length} thinking block(s) came back unchanged, signatures included`);
}

async function checkCache([upLog, upFrom, usageURL, adminKey]) {
  const reported = lines(upLog, upFrom)
    .filter((e) => isMessages(e) && e.answer?.usage)
    .map((e) => [e.answer.usage.cache_read_input_tokens, e.answer.usage.cache_creation_input_tokens]);
  if (!reported.some(([r]) => r > 0) || !reported.some(([, w]) => w > 0))
    fail(`the upstream reported no cache reads or no cache writes: ${JSON.stringify(reported)}`);
  const recorded = (await allowedEvents(usageURL, adminKey, reported.length)).map((e) => [
    e.CacheReadTokens,
    e.CacheWriteTokens,
  ]);
  const order = (l) => l.map((p) => JSON.stringify(p)).sort();
  if (!isDeepStrictEqual(order(reported), order(recorded)))
    fail(
      `usage events' [CacheReadTokens, CacheWriteTokens] ${JSON.stringify(recorded)}; ` +
        `the upstream reported ${JSON.stringify(reported)}`,
    );
  console.log(`cache reads and writes recorded as reported: ${JSON.stringify(reported)}`);
}

// The allowed usage events at a filtered GET /admin/v1/usage, once at least
// `want` are written (up to 15 s).
async function allowedEvents(usageURL, adminKey, want) {
  let events = [];
  for (let i = 0; i < 30; ++i) {
    const res = await fetch(usageURL, { headers: { authorization: `Bearer ${adminKey}` } });
    if (!res.ok) fail(`GET ${usageURL}: ${res.status} ${await res.text()}`);
    events = ((await res.json()).events ?? []).filter((e) => e.Verdict === 'allowed');
    if (events.length >= want) break;
    await new Promise((r) => setTimeout(r, 500));
  }
  return events;
}

async function checkSession([tapLog, tapFrom, usageURL, adminKey]) {
  const sent = lines(tapLog, tapFrom).filter((e) => isMessages(e) && e.status >= 200 && e.status < 300);
  const sessions = new Set(sent.map((e) => e.request_headers?.['x-claude-code-session-id']).filter(Boolean));
  if (!sessions.size) fail('the client sent no x-claude-code-session-id');
  const events = await allowedEvents(usageURL, adminKey, sent.length);
  const stray = events.filter((e) => !sessions.has(e.SessionID));
  if (stray.length) fail(`events without a session the client sent: ${JSON.stringify(stray.map((e) => e.SessionID))}`);
  const missing = [...sessions].filter((id) => !events.some((e) => e.SessionID === id));
  if (missing.length) fail(`sessions with no usage event: ${JSON.stringify(missing)}`);
  console.log(`${events.length} event(s) in ${sessions.size} session(s), as the client named them`);
}

const modes = { bytes: checkBytes, thinking: checkThinking, cache: checkCache, session: checkSession };
if (!modes[mode]) {
  console.error('usage: node messages_checks.mjs bytes|thinking|cache|session ...');
  process.exit(2);
}
await modes[mode](rest);
