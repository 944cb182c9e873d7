// The official OpenAI client library against a gateway (ZANTO_BASE,
// ZANTO_KEY) whose model ZANTO_MODEL sits on a Messages API provider: chat
// completions are translated to the Messages API and back. The test queues
// the upstream's Anthropic answers in the order of the checks below.
import assert from "node:assert/strict";
import OpenAI from "openai";
import { runChecks } from "./run_checks.mjs";

const openai = new OpenAI({ apiKey: process.env.ZANTO_KEY, baseURL: `${process.env.ZANTO_BASE}/v1`, maxRetries: 0 });
const model = process.env.ZANTO_MODEL || "m";

const tools = [
  {
    type: "function",
    function: {
      name: "get_weather",
      description: "Weather of a city",
      parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
    },
  },
];
const ask = [
  { role: "system", content: "You are terse." },
  { role: "user", content: "What is 2+2?" },
];

// prompt_tokens counts every input token: uncached, cache writes and cache reads.
function assertUsage(usage, { input, write, read, output }) {
  assert.equal(usage.prompt_tokens, input + write + read);
  assert.equal(usage.completion_tokens, output);
  assert.equal(usage.total_tokens, input + write + read + output);
  assert.equal(usage.prompt_tokens_details?.cached_tokens, read);
}

async function chatWhole() {
  const res = await openai.chat.completions.create({ model, messages: ask, max_tokens: 256 });
  assert.equal(res.object, "chat.completion");
  assert.equal(res.choices[0].message.role, "assistant");
  assert.equal(res.choices[0].message.content, "4");
  assert.equal(res.choices[0].finish_reason, "stop");
  assertUsage(res.usage, { input: 10, write: 200, read: 3000, output: 41 });
}

async function chatStream() {
  const stream = await openai.chat.completions.create({
    model,
    messages: ask,
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = "";
  let finish = null;
  let usage = null;
  for await (const chunk of stream) {
    for (const c of chunk.choices) {
      text += c.delta?.content ?? "";
      finish = c.finish_reason ?? finish;
    }
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, "It is 4.");
  assert.equal(finish, "stop");
  assert.ok(usage, "the stream carries usage");
  assertUsage(usage, { input: 7, write: 0, read: 3200, output: 23 });
}

const weather = [{ role: "user", content: "Weather in Paris?" }];

async function toolCallWhole() {
  const res = await openai.chat.completions.create({ model, messages: weather, tools });
  const msg = res.choices[0].message;
  assert.equal(res.choices[0].finish_reason, "tool_calls");
  assert.equal(msg.tool_calls.length, 1);
  assert.equal(msg.tool_calls[0].id, "toolu_01");
  assert.equal(msg.tool_calls[0].type, "function");
  assert.equal(msg.tool_calls[0].function.name, "get_weather");
  assert.deepEqual(JSON.parse(msg.tool_calls[0].function.arguments), { city: "Paris" });
}

async function toolCallStream() {
  const stream = openai.chat.completions.stream({ model, messages: weather, tools, stream_options: { include_usage: true } });
  const final = await stream.finalChatCompletion();
  const msg = final.choices[0].message;
  assert.equal(final.choices[0].finish_reason, "tool_calls");
  assert.equal(msg.content ?? "", "Checking.");
  assert.equal(msg.tool_calls[0].id, "toolu_02");
  assert.equal(msg.tool_calls[0].function.name, "get_weather");
  assert.deepEqual(JSON.parse(msg.tool_calls[0].function.arguments), { city: "Paris" });
  assert.ok(final.usage?.prompt_tokens > 0, "usage of the streamed tool call");
}

// The tool's result goes back; the upstream must see it as a tool_result.
async function toolResult() {
  const res = await openai.chat.completions.create({
    model,
    tools,
    messages: [
      ...weather,
      {
        role: "assistant",
        content: null,
        tool_calls: [{ id: "toolu_01", type: "function", function: { name: "get_weather", arguments: '{"city":"Paris"}' } }],
      },
      { role: "tool", tool_call_id: "toolu_01", content: "18C" },
    ],
  });
  assert.equal(res.choices[0].message.content, "It is 18C in Paris.");
  assert.equal(res.choices[0].finish_reason, "stop");
}

// An upstream error arrives in OpenAI's shape with the upstream's status.
async function upstreamError() {
  await assert.rejects(openai.chat.completions.create({ model, messages: ask }), (err) => {
    assert.equal(err.status, 400);
    assert.match(err.message, /prompt is too long/);
    return true;
  });
}

await runChecks([chatWhole, chatStream, toolCallWhole, toolCallStream, toolResult, upstreamError]);
