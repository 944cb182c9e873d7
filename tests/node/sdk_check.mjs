// Runs the official OpenAI and Anthropic client libraries against a gateway
// (ZANTO_BASE, ZANTO_KEY) whose upstream is the test suite's fake provider,
// and exits non-zero on the first mismatch.
import assert from "node:assert/strict";
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import { runChecks } from "./run_checks.mjs";

const base = process.env.ZANTO_BASE;
const key = process.env.ZANTO_KEY;
const model = process.env.ZANTO_MODEL || "m";
const expected = "Hello from the fake upstream.";

const openai = new OpenAI({ apiKey: key, baseURL: `${base}/v1`, maxRetries: 0 });

async function openaiChat() {
  const res = await openai.chat.completions.create({
    model,
    messages: [{ role: "user", content: "hi" }],
  });
  assert.equal(res.choices[0].message.content, expected);
  assert.equal(res.usage.total_tokens, 19);
}

async function openaiChatWithRawResponse() {
  const { response } = await openai.chat.completions
    .create({ model: `zanto/${model}`, messages: [{ role: "user", content: "raw" }] })
    .withResponse();
  // The gateway's own headers reach the client library.
  assert.equal(response.headers.get("x-zanto-cache"), "MISS");
}

async function openaiStream() {
  const stream = await openai.chat.completions.create({
    model,
    stream: true,
    messages: [{ role: "user", content: "stream please" }],
  });
  let text = "";
  let usage = null;
  for await (const chunk of stream) {
    if (chunk.choices.length > 0) text += chunk.choices[0].delta?.content ?? "";
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, expected);
  assert.ok(usage && usage.total_tokens > 0, "the stream carries usage");
}

async function openaiEmbeddings() {
  const res = await openai.embeddings.create({ model: "emb", input: ["a", "b"], encoding_format: "float" });
  assert.equal(res.data.length, 2);
  assert.equal(res.data[0].embedding.length, 3);
}

async function openaiModels() {
  const ids = [];
  for await (const m of openai.models.list()) ids.push(m.id);
  assert.ok(ids.includes(`zanto/${model}`), `models: ${ids.join(",")}`);
}

async function openaiErrors() {
  await assert.rejects(
    openai.chat.completions.create({ model: "no-such-model", messages: [] }),
    (err) => err.status === 400 && /is not available/.test(err.message),
  );
  const bad = new OpenAI({ apiKey: "zt_ai_" + "0".repeat(64), baseURL: `${base}/v1`, maxRetries: 0 });
  await assert.rejects(bad.models.list(), (err) => err.status === 401);
}

const anthropic = new Anthropic({ apiKey: key, baseURL: base, maxRetries: 0 });

async function anthropicMessage() {
  const msg = await anthropic.messages.create({
    model,
    max_tokens: 64,
    system: "Be brief.",
    messages: [{ role: "user", content: "hi" }],
  });
  assert.equal(msg.type, "message");
  assert.equal(msg.role, "assistant");
  assert.equal(msg.content[0].type, "text");
  assert.equal(msg.content[0].text, expected);
  assert.equal(msg.usage.input_tokens, 12);
  assert.equal(msg.usage.output_tokens, 7);
}

async function anthropicStream() {
  const stream = anthropic.messages.stream({
    model,
    max_tokens: 64,
    messages: [{ role: "user", content: "stream" }],
  });
  let deltas = "";
  stream.on("text", (t) => {
    deltas += t;
  });
  const final = await stream.finalMessage();
  assert.equal(deltas, expected);
  assert.equal(final.content[0].text, expected);
  assert.equal(final.stop_reason, "end_turn");
  assert.ok(final.usage.output_tokens > 0);
}

const checks = [
  openaiChat,
  openaiChatWithRawResponse,
  openaiStream,
  openaiEmbeddings,
  openaiModels,
  openaiErrors,
  anthropicMessage,
  anthropicStream,
];
await runChecks(checks);
