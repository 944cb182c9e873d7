-- Chat completion requests for wrk. Set by the environment:
--   BENCH_MODEL   model name sent in the body
--   BENCH_KEY     bearer key (empty: no Authorization header)
--   BENCH_BODIES  "distinct" (a counter in the message: every body differs,
--                 so the gateway's cache always misses) or "same" (one body:
--                 after the first answer every request is a cache hit)
--   BENCH_TAG     text put into distinct bodies so that runs never share
--                 cache entries
--   BENCH_FORMAT  "chat" (default) or "messages": an Anthropic Messages body
--                 (POST /v1/messages) with the same system prompt and text
--   BENCH_STREAM=1  the body asks for a stream
--   BENCH_PAD_BYTES  Messages bodies: the system prompt grows to about this
--                 many bytes (a coding agent's sends tens of kilobytes)
-- Reading answers (off unless asked for: once response() exists, wrk hands
-- every answer's headers to Lua, which costs the load generator time):
--   BENCH_OVERHEAD_EVERY  N: read the gateway's x-zanto-overhead-ms header
--                 from every Nth answer of each thread
--   BENCH_STATUS_TIMES=1  note the wall-clock time (µs) of every 2xx answer
--                 and of the first 401
--   BENCH_MARK_FILE  file that holds a wall-clock time in µs, written while
--                 the load runs (the moment a revocation committed); done()
--                 counts the answers after it
-- done() prints one "wrk-result" line that bench/run reads, and with
-- BENCH_STATUS_TIMES one "status-result" line.

local model = os.getenv("BENCH_MODEL") or "bench-chat"
local key = os.getenv("BENCH_KEY") or ""
local mode = os.getenv("BENCH_BODIES") or "distinct"
local tag = os.getenv("BENCH_TAG") or "run"

local format = os.getenv("BENCH_FORMAT") or "chat"
local stream = os.getenv("BENCH_STREAM") == "1" and ',"stream":true' or ""

local headers = { ["Content-Type"] = "application/json" }
if key ~= "" then headers["Authorization"] = "Bearer " .. key end

local ask = 'Summarise ticket %s in one sentence: the invoice export ' ..
  'failed twice overnight and succeeded after the storage quota was raised.'
local template
if format == "messages" then
  headers["anthropic-version"] = "2023-06-01"
  local system = "You are a concise assistant for a support team."
  local pad = tonumber(os.getenv("BENCH_PAD_BYTES") or "") or 0
  local filler = " Answer in plain words, name the ticket, and keep to what the ticket says."
  if pad > #system then system = system .. string.rep(filler, math.ceil((pad - #system) / #filler)) end
  template = '{"model":"' .. model .. '","max_tokens":128,' ..
    '"system":[{"type":"text","text":"' .. system .. '",' ..
    '"cache_control":{"type":"ephemeral"}}],' ..
    '"messages":[{"role":"user","content":"' .. ask .. '"}],"temperature":0.2' .. stream .. '}'
else
  template = '{"model":"' .. model .. '","messages":[' ..
    '{"role":"system","content":"You are a concise assistant for a support team."},' ..
    '{"role":"user","content":"' .. ask .. '"}],' ..
    '"temperature":0.2,"max_tokens":128' .. stream .. '}'
end

local overhead_every = tonumber(os.getenv("BENCH_OVERHEAD_EVERY") or "") or 0
local status_times = os.getenv("BENCH_STATUS_TIMES") == "1"
local mark_file = os.getenv("BENCH_MARK_FILE") or ""

local threads = {}
local counter = 0
local fixed = nil

-- Per thread: sampled overhead values (ms), times of 2xx answers, the first 401.
overhead = {}
ok_times = {}
first_401 = 0
other_status = 0
local answers = 0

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

local now_us = nil
if status_times then
  -- os.time() has whole seconds only; the wall clock through LuaJIT's FFI.
  local ffi = require("ffi")
  ffi.cdef [[
    typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
    int clock_gettime(int clk, bench_timespec *ts);
  ]]
  local ts = ffi.new("bench_timespec")
  now_us = function()
    ffi.C.clock_gettime(0, ts) -- CLOCK_REALTIME, comparable with the shell's $EPOCHREALTIME
    return tonumber(ts.tv_sec) * 1000000 + math.floor(tonumber(ts.tv_nsec) / 1000)
  end
end

local function header_value(headers, name)
  local v = headers[name]
  if v then return v end
  for k, val in pairs(headers) do
    if string.lower(k) == name then return val end
  end
  return nil
end

if overhead_every > 0 or status_times then
  function response(status, headers, body)
    answers = answers + 1
    if overhead_every > 0 and answers % overhead_every == 0 then
      local v = tonumber(header_value(headers, "x-zanto-overhead-ms") or "")
      if v then overhead[#overhead + 1] = v end
    end
    if status_times then
      if status >= 200 and status < 300 then
        ok_times[#ok_times + 1] = now_us()
      elseif status == 401 then
        if first_401 == 0 then first_401 = now_us() end
      else
        other_status = other_status + 1
      end
    end
  end
end

local function median(values)
  table.sort(values)
  local n = #values
  if n % 2 == 1 then return values[(n + 1) / 2] end
  return (values[n / 2] + values[n / 2 + 1]) / 2
end

local function overhead_fields()
  if overhead_every <= 0 then return "" end
  local all = {}
  for _, t in ipairs(threads) do
    for _, v in ipairs(t:get("overhead") or {}) do all[#all + 1] = v end
  end
  if #all == 0 then return " overhead_samples=0" end
  return string.format(" overhead_samples=%d overhead_p50_ms=%.4f", #all, median(all))
end

-- After the load: when the first 401 came, and how many 2xx answers arrived
-- after the marked moment (and when the last of them did).
local function status_line()
  local mark = 0
  if mark_file ~= "" then
    local f = io.open(mark_file, "r")
    if f then
      mark = tonumber(f:read("*l") or "") or 0
      f:close()
    end
  end
  local first, ok, ok_after, last_ok, other = 0, 0, 0, 0, 0
  for _, t in ipairs(threads) do
    local f401 = t:get("first_401") or 0
    if f401 > 0 and (first == 0 or f401 < first) then first = f401 end
    other = other + (t:get("other_status") or 0)
    for _, at in ipairs(t:get("ok_times") or {}) do
      ok = ok + 1
      if at > last_ok then last_ok = at end
      if mark > 0 and at > mark then ok_after = ok_after + 1 end
    end
  end
  return string.format(
    "status-result mark_us=%.0f first_401_us=%.0f ok=%d ok_after_mark=%d last_ok_us=%.0f other_status=%d\n",
    mark, first, ok, ok_after, last_ok, other)
end

function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "wrk-result requests=%d seconds=%.3f rps=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d%s\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout, overhead_fields()))
  if status_times then io.write(status_line()) end
end
