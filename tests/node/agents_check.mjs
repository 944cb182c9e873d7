// The official client libraries doing what coding agents do through the
// gateway: Anthropic Messages with tools (whole and streamed), token
// counting, and the OpenAI Responses API with a function tool round trip.
// The test that runs this queues the upstream's answers in this order.
import assert from "node:assert/strict";
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import { runChecks } from "./run_checks.mjs";

const base = process.env.ZANTO_BASE;
const key = process.env.ZANTO_KEY;
const model = process.env.ZANTO_MODEL || "m";
const expected = "It is 18C in Paris.";

const weatherSchema = {
  type: "object",
  properties: { city: { type: "string" } },
  required: ["city"],
};

const anthropic = new Anthropic({ apiKey: key, baseURL: base, maxRetries: 0 });
const anthropicTools = [{ name: "get_weather", description: "Weather of a city", input_schema: weatherSchema }];

async function anthropicToolRoundTrip() {
  const question = { role: "user", content: "What is the weather in Paris?" };
  const first = await anthropic.messages.create({ model, max_tokens: 256, tools: anthropicTools, messages: [question] });
  assert.equal(first.stop_reason, "tool_use");
  const call = first.content.find((b) => b.type === "tool_use");
  assert.ok(call, JSON.stringify(first.content));
  assert.equal(call.id, "call_w1");
  assert.equal(call.name, "get_weather");
  assert.deepEqual(call.input, { city: "Paris" });
  const second = await anthropic.messages.create({
    model,
    max_tokens: 256,
    tools: anthropicTools,
    messages: [
      question,
      { role: "assistant", content: first.content },
      { role: "user", content: [{ type: "tool_result", tool_use_id: call.id, content: "18C" }] },
    ],
  });
  assert.equal(second.stop_reason, "end_turn");
  assert.equal(second.content[0].text, expected);
}

async function anthropicStreamedToolCall() {
  const stream = anthropic.messages.stream({
    model,
    max_tokens: 256,
    tools: anthropicTools,
    messages: [{ role: "user", content: "Weather in Paris, streamed?" }],
  });
  let text = "";
  stream.on("text", (t) => {
    text += t;
  });
  const final = await stream.finalMessage();
  assert.equal(text, "Checking.");
  assert.equal(final.stop_reason, "tool_use");
  assert.deepEqual(
    final.content.map((b) => b.type),
    ["text", "tool_use"],
  );
  assert.equal(final.content[1].id, "call_s1");
  assert.deepEqual(final.content[1].input, { city: "Paris" });
  assert.equal(final.usage.input_tokens, 21);
  assert.equal(final.usage.output_tokens, 9);
}

async function anthropicCountTokens() {
  const res = await anthropic.messages.countTokens({
    model,
    tools: anthropicTools,
    messages: [{ role: "user", content: "How many tokens is this?" }],
  });
  assert.ok(Number.isInteger(res.input_tokens) && res.input_tokens > 0, JSON.stringify(res));
}

async function anthropicErrorShape() {
  const bad = new Anthropic({ apiKey: "zt_ai_" + "0".repeat(64), baseURL: base, maxRetries: 0 });
  await assert.rejects(
    bad.messages.create({ model, max_tokens: 8, messages: [{ role: "user", content: "hi" }] }),
    (err) => err.status === 401 && err.error?.error?.type === "authentication_error" && /invalid consumer key/.test(err.message),
  );
}

const openai = new OpenAI({ apiKey: key, baseURL: `${base}/v1`, maxRetries: 0 });
const responsesTools = [
  { type: "function", name: "get_weather", description: "Weather of a city", parameters: weatherSchema, strict: false },
];

async function responsesToolRoundTrip() {
  const first = await openai.responses.create({
    model,
    instructions: "Use the tools.",
    input: "What is the weather in Paris?",
    tools: responsesTools,
    store: false,
  });
  assert.equal(first.object, "response");
  assert.equal(first.status, "completed");
  const call = first.output.find((item) => item.type === "function_call");
  assert.ok(call, JSON.stringify(first.output));
  assert.equal(call.call_id, "call_r1");
  assert.equal(call.name, "get_weather");
  assert.deepEqual(JSON.parse(call.arguments), { city: "Paris" });
  assert.ok(first.usage.total_tokens > 0);
  const second = await openai.responses.create({
    model,
    input: [
      { role: "user", content: "What is the weather in Paris?" },
      call,
      { type: "function_call_output", call_id: call.call_id, output: "18C" },
    ],
    tools: responsesTools,
    store: false,
  });
  assert.equal(second.output_text, expected);
}

async function responsesStreamedToolCall() {
  const stream = await openai.responses.create({
    model,
    input: "Weather in Paris, streamed?",
    tools: responsesTools,
    stream: true,
  });
  let args = "";
  let sequence = -1;
  let completed = null;
  for await (const event of stream) {
    assert.equal(event.sequence_number, sequence + 1, event.type);
    sequence = event.sequence_number;
    if (event.type === "response.function_call_arguments.delta") args += event.delta;
    if (event.type === "response.completed") completed = event.response;
  }
  assert.ok(completed, "the stream ends with response.completed");
  const call = completed.output.find((item) => item.type === "function_call");
  assert.equal(call.call_id, "call_s2");
  assert.equal(call.arguments, args);
  assert.deepEqual(JSON.parse(args), { city: "Paris" });
  assert.equal(completed.usage.input_tokens, 21);
}

async function responsesStreamedText() {
  const stream = openai.responses.stream({ model, input: "Say it, streamed." });
  let text = "";
  stream.on("response.output_text.delta", (e) => {
    text += e.delta;
  });
  const final = await stream.finalResponse();
  assert.equal(text, expected);
  assert.equal(final.status, "completed");
  assert.equal(final.output[0].content[0].text, expected);
}

const checks = [
  anthropicToolRoundTrip,
  anthropicStreamedToolCall,
  anthropicCountTokens,
  anthropicErrorShape,
  responsesToolRoundTrip,
  responsesStreamedToolCall,
  responsesStreamedText,
];
await runChecks(checks);
