// The official Anthropic client library against a gateway (ZANTO_BASE,
// ZANTO_KEY) whose model ZANTO_MODEL sits on a Messages API provider: the
// answers the test queued upstream (EXPECT_* variables, JSON) must reach the
// library exactly. Every request the library sends is appended to SENT_LOG
// (one JSON line: path, body text, anthropic-* headers) so that the test can
// compare it with what the upstream received.
import assert from "node:assert/strict";
import fs from "node:fs";
import Anthropic from "@anthropic-ai/sdk";
import { runChecks } from "./run_checks.mjs";

const base = process.env.ZANTO_BASE;
const key = process.env.ZANTO_KEY;
const model = process.env.ZANTO_MODEL || "m";
const expect = (name) => JSON.parse(process.env[`EXPECT_${name}`]);

// The library's own fetch, with what it sends written down first.
async function recordingFetch(url, init) {
  const headers = new Headers(init?.headers);
  const anthropic = [...headers].filter(([k]) => k.startsWith("anthropic-"));
  const line = { path: new URL(url).pathname + new URL(url).search, body: init?.body ?? "", anthropic };
  fs.appendFileSync(process.env.SENT_LOG, JSON.stringify(line) + "\n");
  return fetch(url, init);
}

const client = (opts = {}) =>
  new Anthropic({ apiKey: key, baseURL: base, maxRetries: 0, fetch: recordingFetch, ...opts });
const anthropic = client();

const request = {
  model,
  max_tokens: 2048,
  thinking: { type: "enabled", budget_tokens: 1024 },
  system: [{ type: "text", text: "You are terse.", cache_control: { type: "ephemeral", ttl: "1h" } }],
  messages: [
    { role: "user", content: [{ type: "text", text: "What is 2+2?", cache_control: { type: "ephemeral" } }] },
  ],
};

// A whole message: thinking with its signature and the four kinds of usage
// come back exactly as the upstream wrote them; betas go as the library sends them.
async function messageWhole() {
  const msg = await anthropic.beta.messages.create({
    ...request,
    betas: ["interleaved-thinking-2025-05-14", "context-1m-2025-08-07"],
  });
  const { _request_id, ...got } = msg;
  assert.deepEqual(got, expect("WHOLE"));
  assert.equal(_request_id, "req_upstream_whole");
}

// A stream: every event the upstream sent, in order, and the message the
// library builds from them.
async function messageStream() {
  const stream = anthropic.messages.stream(request);
  const events = [];
  // Copied as they arrive: the library builds its message inside them.
  stream.on("streamEvent", (ev) => events.push(structuredClone(ev)));
  const final = await stream.finalMessage();
  assert.deepEqual(events, expect("STREAM_EVENTS"));
  assert.deepEqual(final.content, expect("STREAM_CONTENT"));
  assert.deepEqual(final.usage, expect("STREAM_USAGE"));
  assert.equal(final.stop_reason, "end_turn");
}

async function countTokens() {
  const counted = await anthropic.messages.countTokens({ model, system: "You are terse.", messages: request.messages });
  assert.deepEqual({ ...counted }, expect("COUNT"));
}

// The upstream's error bodies reach the library's error objects unchanged.
async function upstreamErrors() {
  for (const [status, cls] of [
    [400, Anthropic.BadRequestError],
    [529, Anthropic.InternalServerError],
  ]) {
    const body = expect(`ERROR_${status}`);
    await assert.rejects(anthropic.messages.create(request), (err) => {
      assert.ok(err instanceof cls, `${status}: ${err?.constructor?.name}`);
      assert.equal(err.status, status);
      assert.deepEqual(err.error, body);
      assert.equal(err.error.error.type, body.error.type);
      assert.match(err.message, new RegExp(body.error.message.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
      return true;
    });
  }
}

// The library's own retry on an overloaded upstream, then the answer.
async function retryAfterOverloaded() {
  const msg = await client({ maxRetries: 2 }).messages.create(request);
  assert.equal(msg.content.at(-1).text, expect("WHOLE").content.at(-1).text);
}

await runChecks([messageWhole, messageStream, countTokens, upstreamErrors, retryAfterOverloaded]);
