-- Chat completion requests for wrk. Set by the environment:
--   BENCH_MODEL   model name sent in the body
--   BENCH_KEY     bearer key (empty: no Authorization header)
--   BENCH_BODIES  "distinct" (a counter in the message: every body differs,
--                 so the gateway's cache always misses) or "same" (one body:
--                 after the first answer every request is a cache hit)
--   BENCH_TAG     text put into distinct bodies so that runs never share
--                 cache entries
-- done() prints one "wrk-result" line that bench/run reads.

local model = os.getenv("BENCH_MODEL") or "bench-chat"
local key = os.getenv("BENCH_KEY") or ""
local mode = os.getenv("BENCH_BODIES") or "distinct"
local tag = os.getenv("BENCH_TAG") or "run"

local headers = { ["Content-Type"] = "application/json" }
if key ~= "" then headers["Authorization"] = "Bearer " .. key end

local template = '{"model":"' .. model .. '","messages":[' ..
  '{"role":"system","content":"You are a concise assistant for a support team."},' ..
  '{"role":"user","content":"Summarise ticket %s in one sentence: the invoice export ' ..
  'failed twice overnight and succeeded after the storage quota was raised."}],' ..
  '"temperature":0.2,"max_tokens":128}'

local threads = {}
local counter = 0
local fixed = nil

function setup(thread)
  thread:set("thread_id", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  if mode == "same" then
    fixed = wrk.format("POST", wrk.path, headers, string.format(template, "T-1000"))
  end
end

function request()
  if fixed then return fixed end
  counter = counter + 1
  local ticket = tag .. "-" .. thread_id .. "-" .. counter
  return wrk.format("POST", wrk.path, headers, string.format(template, ticket))
end

function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "wrk-result requests=%d seconds=%.3f rps=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end
