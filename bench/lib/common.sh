# shellcheck shell=bash
# Helpers shared by the benchmark scripts: processes we start (and always
# stop), free ports, the mock upstream, the gateway and its set-up, and the
# load tools. Sourced by bench/lib/scenarios.sh; expects ROOT, WORK, LOGS,
# TOOLS and ZANTO to be set.

# ---- results ----------------------------------------------------------------

declare -gA R=()  # every measured figure, "scenario.key" -> value

log() { printf '%s bench: %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# Stores every key=value of a result line under a prefix: set_results P "k=v k=v".
set_results() {
  local prefix=$1 line=$2 kv
  for kv in $line; do
    [[ $kv == *=* ]] || continue
    R["$prefix.${kv%%=*}"]=${kv#*=}
  done
}

# ---- processes --------------------------------------------------------------

declare -ga TRACKED=()

track() { TRACKED+=("$1"); }

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# Sends SIGTERM, waits up to $2 seconds, then SIGKILL (children first, so an
# nginx master killed hard leaves no workers behind).
stop_pid() {
  local pid=$1 grace=${2:-5} i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    pkill -KILL -P "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup_all() {
  local pid
  for pid in "${TRACKED[@]}"; do stop_pid "$pid" 3; done
  TRACKED=()
}

# ---- ports ------------------------------------------------------------------

# Any socket on the port counts, not only listeners: a connection's local
# port blocks a later bind too.
port_in_use() {
  if command -v ss >/dev/null 2>&1; then
    [ -n "$(ss -Htan "sport = :$1" 2>/dev/null)" ]
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

free_port() {
  local p
  for _ in $(seq 1 100); do
    # Below the kernel's range for outgoing connections (32768 and up), so
    # no connection made meanwhile takes the port before it is bound.
    p=$((20000 + RANDOM % 12000))
    if ! port_in_use "$p"; then
      echo "$p"
      return 0
    fi
  done
  die "no free local port found"
}

# Waits until something accepts on 127.0.0.1:$1 while process $2 lives.
wait_port() {
  local port=$1 pid=$2 what=$3 i
  for ((i = 0; i < 300; i++)); do
    alive "$pid" || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  log "$what did not open port $port within 30 s"
  return 1
}

# ---- the mock upstream ------------------------------------------------------

# One server-sent event chunk stream: a role chunk, $1 content chunks, the
# finish chunk, the usage chunk and [DONE] — what a provider sends when asked
# for usage in the stream.
write_sse() {
  local chunks=$1 out=$2
  awk -v n="$chunks" 'BEGIN {
    head = "data: {\"id\":\"chatcmpl-9benchmockStream01\",\"object\":\"chat.completion.chunk\",\"created\":1718000000,\"model\":\"gpt-4o-mini-2024-07-18\",\"system_fingerprint\":\"fp_bench0001\",\"choices\":"
    split("the invoice export failed twice overnight and succeeded after the storage quota was raised so nothing was lost", words, " ")
    printf "%s[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n", head
    for (i = 1; i <= n; i++)
      printf "%s[{\"index\":0,\"delta\":{\"content\":\" %s\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n", head, words[(i - 1) % 18 + 1]
    printf "%s[{\"index\":0,\"delta\":{},\"logprobs\":null,\"finish_reason\":\"stop\"}]}\n\n", head
    printf "%s[],\"usage\":{\"prompt_tokens\":42,\"completion_tokens\":%d,\"total_tokens\":%d}}\n\n", head, n, n + 42
    printf "data: [DONE]\n\n"
  }' >"$out"
}

# The same answer as Anthropic's stream events: message_start with the input
# usage, one text block of $1 deltas, message_delta with the output usage,
# message_stop.
write_messages_sse() {
  local chunks=$1 out=$2
  awk -v n="$chunks" 'BEGIN {
    split("the invoice export failed twice overnight and succeeded after the storage quota was raised so nothing was lost", words, " ")
    printf "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01BenchMockStream01\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-bench-mock\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":12,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":30,\"output_tokens\":1}}}\n\n"
    printf "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    printf "event: ping\ndata: {\"type\": \"ping\"}\n\n"
    for (i = 1; i <= n; i++)
      printf "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\" %s\"}}\n\n", words[(i - 1) % 18 + 1]
    printf "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    printf "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":%d}}\n\n", n
    printf "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"
  }' >"$out"
}

# The same answer as a Responses event stream: response.created, one
# message item of $1 text deltas, its done events, response.completed with
# the usage.
write_responses_sse() {
  local chunks=$1 out=$2
  awk -v n="$chunks" 'BEGIN {
    split("the invoice export failed twice overnight and succeeded after the storage quota was raised so nothing was lost", words, " ")
    resp = "\"id\":\"resp_0benchmockStream01\",\"object\":\"response\",\"created_at\":1718000000,\"model\":\"gpt-4o-mini-2024-07-18\""
    item = "\"item_id\":\"msg_0benchmockStream01\",\"output_index\":0,\"content_index\":0"
    printf "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{%s,\"status\":\"in_progress\",\"output\":[],\"usage\":null}}\n\n", resp
    printf "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"sequence_number\":1,\"output_index\":0,\"item\":{\"type\":\"message\",\"id\":\"msg_0benchmockStream01\",\"status\":\"in_progress\",\"role\":\"assistant\",\"content\":[]}}\n\n"
    printf "event: response.content_part.added\ndata: {\"type\":\"response.content_part.added\",\"sequence_number\":2,%s,\"part\":{\"type\":\"output_text\",\"text\":\"\",\"annotations\":[]}}\n\n", item
    text = ""
    for (i = 1; i <= n; i++) {
      w = " " words[(i - 1) % 18 + 1]
      text = text w
      printf "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":%d,%s,\"delta\":\"%s\"}\n\n", i + 2, item, w
    }
    printf "event: response.output_text.done\ndata: {\"type\":\"response.output_text.done\",\"sequence_number\":%d,%s,\"text\":\"%s\"}\n\n", n + 3, item, text
    printf "event: response.content_part.done\ndata: {\"type\":\"response.content_part.done\",\"sequence_number\":%d,%s,\"part\":{\"type\":\"output_text\",\"text\":\"%s\",\"annotations\":[]}}\n\n", n + 4, item, text
    printf "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"sequence_number\":%d,\"output_index\":0,\"item\":{\"type\":\"message\",\"id\":\"msg_0benchmockStream01\",\"status\":\"completed\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"%s\",\"annotations\":[]}]}}\n\n", n + 5, text
    printf "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":%d,\"response\":{%s,\"status\":\"completed\",\"output\":[{\"type\":\"message\",\"id\":\"msg_0benchmockStream01\",\"status\":\"completed\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"%s\",\"annotations\":[]}]}],\"usage\":{\"input_tokens\":42,\"input_tokens_details\":{\"cached_tokens\":0},\"output_tokens\":%d,\"output_tokens_details\":{\"reasoning_tokens\":0},\"total_tokens\":%d}}}\n\n", n + 6, resp, text, n, n + 42
  }' >"$out"
}

# A fixture body for nginx's return directive: one line, and no quote or
# backslash that the config string would have to escape.
fixture_body() {
  local f=$1 body
  body=$(tr -d '\n' <"$f")
  case $body in *"'"* | *\\*) die "$f must not contain ' or \\" ;; esac
  printf '%s' "$body"
}

# Starts nginx on a free port; sets MOCK_PORT and MOCK_PID.
start_mock() {
  local dir=$WORK/mock slow_bytes rate user_line="" nofile
  mkdir -p "$dir/tmp"
  write_sse "$BENCH_FAST_CHUNKS" "$dir/stream-fast.sse"
  write_sse "$BENCH_SLOW_CHUNKS" "$dir/stream-slow.sse"
  write_messages_sse "$BENCH_FAST_CHUNKS" "$dir/messages-fast.sse"
  write_responses_sse "$BENCH_FAST_CHUNKS" "$dir/responses-fast.sse"
  slow_bytes=$(stat -c %s "$dir/stream-slow.sse")
  # nginx sends the first second's worth at once, then paces the rest.
  rate=$((slow_bytes / (BENCH_STREAM_SECONDS + 1)))
  ((rate < 1)) && rate=1
  # As root the workers would switch to an unprivileged user that cannot read
  # the temp dir.
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  nofile=$(ulimit -n)
  MOCK_PORT=$(free_port)
  local chat emb models messages responses
  chat=$(fixture_body "$ROOT/bench/mock/chat-completion.json")
  messages=$(fixture_body "$ROOT/bench/mock/messages.json")
  responses=$(fixture_body "$ROOT/bench/mock/responses.json")
  emb=$(fixture_body "$ROOT/bench/mock/embeddings.json")
  models=$(fixture_body "$ROOT/bench/mock/models.json")
  # Bodies go in with awk (no sed: they contain "/" and "&").
  awk -v user="$user_line" -v workers="$BENCH_NGINX_WORKERS" -v nofile="$nofile" \
    -v conns="$((nofile - 100))" -v dir="$dir" -v port="$MOCK_PORT" -v rate="$rate" \
    -v chat="$chat" -v emb="$emb" -v models="$models" -v messages="$messages" \
    -v responses="$responses" '
    function put(name, value) {
      while ((i = index($0, name)) > 0) $0 = substr($0, 1, i - 1) value substr($0, i + length(name))
    }
    {
      put("@USER@", user); put("@WORKERS@", workers); put("@NOFILE@", nofile)
      put("@CONNECTIONS@", conns); put("@DIR@", dir); put("@PORT@", port); put("@RATE@", rate)
      put("@CHAT_BODY@", chat); put("@EMBEDDINGS_BODY@", emb); put("@MODELS_BODY@", models)
      put("@MESSAGES_BODY@", messages); put("@RESPONSES_BODY@", responses)
      print
    }' "$ROOT/bench/mock/nginx.conf.in" >"$dir/nginx.conf"
  R[mock.slow_bytes]=$slow_bytes
  R[mock.slow_rate]=$rate
  R[mock.fast_bytes]=$(stat -c %s "$dir/stream-fast.sse")
  nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" </dev/null >"$LOGS/nginx.out" 2>&1 &
  MOCK_PID=$!
  track "$MOCK_PID"
  if ! wait_port "$MOCK_PORT" "$MOCK_PID" nginx; then
    cat "$LOGS/nginx.out" "$dir/error.log" >&2 2>/dev/null || true
    die "the mock upstream (nginx) did not start"
  fi
  log "mock upstream (nginx) on 127.0.0.1:$MOCK_PORT, long streams ${slow_bytes} bytes at ${rate} B/s"
}

# ---- the gateway ------------------------------------------------------------

# Runs one admin command of the gateway; its output goes to the set-up log.
zcli() {
  local name=$1 out
  shift
  if ! out=$(ZANTO_AI_MASTER_KEY=$MASTER_KEY "$ZANTO" "$@" </dev/null 2>&1); then
    printf '%s\n' "$out" >>"$LOGS/setup-$name.log"
    die "zanto-ai $1 $2 failed while setting up the $name gateway: $out"
  fi
  printf '%s\n' "$out" >>"$LOGS/setup-$name.log"
}

# Writes a gateway config for a store and registers the mock with the CLI.
# Usage: setup_gateway NAME DRIVER (sqlite|postgres) [DSN]; sets GW_CONFIG_<NAME>,
# GW_PORT_<NAME>, GW_KEY_<NAME> and the database location.
setup_gateway() {
  local name=$1 driver=$2 dsn=${3:-} dir=$WORK/gw-$1 port cfg out key
  mkdir -p "$dir"
  port=$(free_port)
  cfg=$dir/config.yaml
  {
    echo "server:"
    echo "  port: $port"
    echo "store:"
    echo "  driver: $driver"
    if [ "$driver" = sqlite ]; then echo "  path: $dir/zanto-ai.db"; else echo "  dsn: \"$dsn\""; fi
    cat <<'EOF'
cache:
  exact:
    enabled: true
    default_ttl: 24h
    embeddings_ttl: 168h
    isolation: consumer
    only_temperature_zero: false
proxy:
  failover_max_attempts: 3
auth:
  enabled: false
EOF
  } >"$cfg"
  local base=http://127.0.0.1:$MOCK_PORT
  zcli "$name" provider add --config "$cfg" --name "Bench Mock" --kind openai_compatible \
    --base-url "$base/v1" --api-key sk-bench-mock-chat-0001 --model bench-chat --upstream gpt-4o-mini >/dev/null
  zcli "$name" provider add --config "$cfg" --name "Bench Stream" --kind openai_compatible \
    --base-url "$base/fast/v1" --api-key sk-bench-mock-fast-0001 --model bench-stream --upstream gpt-4o-mini >/dev/null
  zcli "$name" provider add --config "$cfg" --name "Bench Stream Long" --kind openai_compatible \
    --base-url "$base/slow/v1" --api-key sk-bench-mock-slow-0001 --model bench-stream-long --upstream gpt-4o-mini >/dev/null
  # The mock again as Anthropic Messages providers (answers passed through):
  # whole answers at the root, streams under /stream.
  zcli "$name" provider add --config "$cfg" --name "Bench Messages" --kind anthropic_messages \
    --base-url "$base" --api-key sk-bench-mock-messages-0001 --model bench-messages --upstream claude-bench-mock >/dev/null
  zcli "$name" provider add --config "$cfg" --name "Bench Messages Stream" --kind anthropic_messages \
    --base-url "$base/stream" --api-key sk-bench-mock-messages-0002 --model bench-messages-stream \
    --upstream claude-bench-mock >/dev/null
  zcli "$name" consumer create --config "$cfg" --id bench --name "Bench Team" --kind system >/dev/null
  # A quota that never binds: the check still runs on every request, as it would in use.
  zcli "$name" consumer quota set --config "$cfg" --id bench --max-tokens 1000000000000000 >/dev/null
  # The key is shown once on standard output; it stays out of the logs.
  out=$("$ZANTO" consumer key create --config "$cfg" --id bench --label bench </dev/null 2>&1) ||
    die "creating the consumer key of the $name gateway failed: $out"
  key=${out##* }
  [[ $key == zt_ai_* ]] || die "unexpected consumer key output: $out"
  printf -v "GW_CONFIG_$name" '%s' "$cfg"
  printf -v "GW_PORT_$name" '%s' "$port"
  printf -v "GW_KEY_$name" '%s' "$key"
  printf -v "GW_DRIVER_$name" '%s' "$driver"
  printf -v "GW_DB_$name" '%s' "${dsn:-$dir/zanto-ai.db}"
}

# Counts stored usage events: count_events NAME [WHERE-clause].
count_events() {
  local name=$1 where=${2:-} driver db sql
  driver=GW_DRIVER_$name
  db=GW_DB_$name
  sql="SELECT count(*) FROM usage_events${where:+ WHERE $where}"
  if [ "${!driver}" = sqlite ]; then
    sqlite3 "${!db}" "$sql" </dev/null
  else
    psql "${!db}" -Atqc "$sql" </dev/null
  fi
}

proc_cpu_seconds() {
  local ticks
  ticks=$(getconf CLK_TCK)
  # Fields after the command name, which sits in parentheses.
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / t }' "/proc/$1/stat" 2>/dev/null || true
}

# One line per thread of process $1: thread id, user and system clock ticks.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v t="${t##*/}" '{ sub(/^.*\) /, ""); print t, $12, $13 }' "$t/stat" 2>/dev/null || true
  done | sort
}

# Gateway CPU over one run, from two thread_ticks snapshots:
# cpu_delta PREFIX BEFORE-FILE AFTER-FILE SECONDS REQUESTS.
cpu_delta() {
  local prefix=$1 line
  line=$(join "$2" "$3" | awk -v hz="$(getconf CLK_TCK)" -v secs="$4" -v n="$5" '
    { u = $4 - $2; s = $5 - $3; tu += u; ts += s; if (u + s > top) top = u + s }
    END {
      printf "cpu_user_s=%.2f cpu_sys_s=%.2f cpu_us_per_req=%.1f busiest_pct=%.0f",
        tu / hz, ts / hz, (n > 0 ? (tu + ts) / hz / n * 1e6 : 0), top / hz / secs * 100
    }')
  set_results "$prefix" "$line"
}

# Clock ticks (user + system) of process $1 and its child processes: the
# mock's master and its workers.
tree_ticks() {
  local p t total=0
  for p in "$1" $(pgrep -P "$1" 2>/dev/null || true); do
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null) || continue
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# CPU of the mock over one direct run: nginx_cpu PREFIX TICKS-BEFORE TICKS-AFTER.
nginx_cpu() {
  local prefix=$1 n=${R[$1.requests]:-0}
  R[$prefix.nginx_cpu_s]=$(awk -v d="$(($3 - $2))" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", d / hz }')
  R[$prefix.nginx_cpu_us_per_req]=$(awk -v d="$(($3 - $2))" -v hz="$(getconf CLK_TCK)" -v n="$n" \
    'BEGIN { if (n > 0) printf "%.1f", d / hz / n * 1e6 }')
}

proc_status() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || true; }

# Starts the gateway process of NAME; sets GW_PID.
launch_gateway() {
  local name=$1 cfg port
  cfg=GW_CONFIG_$name
  port=GW_PORT_$name
  ZANTO_AI_MASTER_KEY=$MASTER_KEY "$ZANTO" serve --config "${!cfg}" </dev/null \
    >>"$LOGS/gateway-$name.log" 2>&1 &
  GW_PID=$!
  track "$GW_PID"
  if ! wait_port "${!port}" "$GW_PID" "the gateway"; then
    tail -20 "$LOGS/gateway-$name.log" >&2
    die "the gateway ($name) did not start"
  fi
}

# Starts a gateway session of NAME: the process, and the session's starting
# point for the accounting check.
start_gateway() {
  SESSION_EVENTS_BEFORE=$(count_events "$1")
  SESSION_ALLOWED_BEFORE=$(count_events "$1" "verdict = 'allowed'")
  SESSION_2XX=0
  SESSION_INFLIGHT=0
  SESSION_CRASHES=""
  launch_gateway "$1"
}

# After a run against the gateway: a gateway that died is a finding, not a
# harness failure. It is reported and started again for the next runs.
gateway_check() {
  local name=$1 prefix=$2 status=0
  alive "$GW_PID" && return 0
  wait "$GW_PID" 2>/dev/null || status=$?
  log "WARNING: the gateway ($name) exited with status $status during $prefix; starting it again"
  R[crashes]+="${R[crashes]:+; }$prefix (exit status $status)"
  SESSION_CRASHES+="${SESSION_CRASHES:+, }exit $status during $prefix"
  launch_gateway "$name"
}

# Stops the gateway with SIGTERM and records the session: stop_gateway NAME SESSION.
# A gateway still busy after BENCH_STOP_TIMEOUT seconds is killed, and that
# is reported, not hidden.
stop_gateway() {
  local name=$1 session=$2 start end i killed=0 status=0 driver=GW_DRIVER_$1
  R[$session.store]=${!driver}
  R[$session.vmhwm_kb]=$(proc_status "$GW_PID" VmHWM)
  R[$session.threads]=$(proc_status "$GW_PID" Threads)
  R[$session.cpu_s]=$(proc_cpu_seconds "$GW_PID")
  start=$(date +%s.%N)
  kill -TERM "$GW_PID" 2>/dev/null || true
  for ((i = 0; i < BENCH_STOP_TIMEOUT * 10; i++)); do
    alive "$GW_PID" || break
    sleep 0.1
  done
  if alive "$GW_PID"; then
    log "the gateway did not stop within ${BENCH_STOP_TIMEOUT}s after SIGTERM; killing it"
    kill -KILL "$GW_PID" 2>/dev/null || true
    killed=1
  fi
  wait "$GW_PID" 2>/dev/null || status=$?
  end=$(date +%s.%N)
  R[$session.stop_s]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  R[$session.killed]=$killed
  R[$session.exit]=$status
  R[$session.answered_2xx]=$SESSION_2XX
  R[$session.inflight]=$SESSION_INFLIGHT
  R[$session.crashes]=$SESSION_CRASHES
  R[$session.events]=$(($(count_events "$name") - SESSION_EVENTS_BEFORE))
  R[$session.allowed]=$(($(count_events "$name" "verdict = 'allowed'") - SESSION_ALLOWED_BEFORE))
  GW_PID=""
}

# ---- load -------------------------------------------------------------------

# run_wrk RESULT-PREFIX URL CONNECTIONS SECONDS BODIES MODEL KEY; returns 1
# when wrk failed (the caller decides whether that breaks the harness).
run_wrk() {
  local prefix=$1 url=$2 conns=$3 secs=$4 bodies=$5 model=$6 key=$7 threads=1 line
  ((conns > 1)) && threads=2
  BENCH_MODEL=$model BENCH_KEY=$key BENCH_BODIES=$bodies BENCH_TAG="$prefix-$RUN_ID" \
    BENCH_OVERHEAD_EVERY=${WRK_OVERHEAD_EVERY:-0} wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s -s "$ROOT/bench/wrk/chat.lua" "$url" \
    </dev/null >"$LOGS/wrk-$prefix.log" 2>&1 || return 1
  line=$(grep '^wrk-result ' "$LOGS/wrk-$prefix.log" | tail -1)
  [ -n "$line" ] || return 1
  set_results "$prefix" "$line"
  R[$prefix.errors]=$((R[$prefix.err_connect] + R[$prefix.err_read] + R[$prefix.err_write] + R[$prefix.err_timeout] + R[$prefix.err_status]))
  R[$prefix.ok]=$((R[$prefix.requests] - R[$prefix.err_status]))
  log "$prefix: ${R[$prefix.rps]} req/s, p50 ${R[$prefix.p50_us]} us, p99 ${R[$prefix.p99_us]} us, errors ${R[$prefix.errors]}"
}

# start_streams RESULT-PREFIX PORT PATH KEY MODEL STREAMS CONCURRENCY TIMEOUT:
# starts the stream client in the background; STREAMS_PID is its process.
start_streams() {
  local prefix=$1 port=$2 path=$3 key=$4 model=$5 streams=$6 conc=$7 timeout=$8 body
  body='{"model":"'$model'","stream":true,"messages":[{"role":"system","content":"You are a concise assistant for a support team."},{"role":"user","content":"Explain in detail why the invoice export failed twice overnight."}],"temperature":0.2}'
  "$TOOLS/bench-streams" --port "$port" --path "$path" --key "$key" --body "$body" \
    --streams "$streams" --concurrency "$conc" --ramp "$BENCH_STREAM_RAMP" --timeout "$timeout" \
    </dev/null >"$LOGS/streams-$prefix.log" 2>&1 &
  STREAMS_PID=$!
  track "$STREAMS_PID"
}

# finish_streams RESULT-PREFIX: waits for the stream client and reads its figures.
finish_streams() {
  local prefix=$1 line
  wait "$STREAMS_PID" || die "the stream client failed ($prefix); see $LOGS/streams-$prefix.log"
  line=$(grep '^stream-result ' "$LOGS/streams-$prefix.log" | tail -1)
  [ -n "$line" ] || die "the stream client printed no result ($prefix)"
  set_results "$prefix" "$line"
  log "$prefix: ${R[$prefix.completed]}/${R[$prefix.streams]} complete, ttfb p50 ${R[$prefix.ttfb_p50_ms]} ms, p99 ${R[$prefix.ttfb_p99_ms]} ms"
}

run_streams() {
  start_streams "$@"
  finish_streams "$1"
}

# Load straight at the mock: a failure there is the harness's. The mock's own
# CPU over the run is measured too.
direct_wrk() {
  local before after
  before=$(tree_ticks "$MOCK_PID")
  run_wrk "$@" || die "wrk failed ($1); see $LOGS/wrk-$1.log"
  after=$(tree_ticks "$MOCK_PID")
  nginx_cpu "$1" "$before" "$after"
}

# Load at the gateway (NAME first): wrk failing against a live gateway is
# the harness's failure; against a gateway that died, a finding.
gateway_wrk() {
  local name=$1
  # Only answers of the gateway carry the overhead header; direct runs do
  # without wrk's per-answer Lua call.
  local WRK_OVERHEAD_EVERY=$BENCH_OVERHEAD_EVERY
  shift
  if ! run_wrk "$@"; then
    alive "$GW_PID" && die "wrk failed ($1); see $LOGS/wrk-$1.log"
    log "wrk could not run ($1): the gateway is gone"
  fi
  gateway_check "$name" "$1"
}

# ---- revocation -------------------------------------------------------------

# The wall clock in microseconds, as the load's Lua script reads it.
now_us() {
  local t=$EPOCHREALTIME
  printf '%s' "${t/./}"
}

# The flags of an admin command as the program lists them for -h (Go-style:
# "  -name type"), one per line; nothing when the program has no such command.
command_flags() {
  local help
  help=$(ZANTO_AI_MASTER_KEY=$MASTER_KEY "$ZANTO" "$@" -h </dev/null 2>&1) || true
  grep -q "^Usage of $*:" <<<"$help" || return 0
  awk '$1 ~ /^-[a-z]/ { print substr($1, 2) }' <<<"$help"
}

# Revokes consumer key $2 of gateway NAME ($1) the way an operator would: the
# program's own revoke command against the same config when this build has
# one, else the statement the store runs for it, through the database's own
# client. Sets REVOKE_METHOD; fails when no key was revoked.
# shellcheck disable=SC2034 # REVOKE_METHOD is read by the caller
revoke_key() {
  local name=$1 key=$2 cfg driver db hash words flags out rows sql now
  cfg=GW_CONFIG_$name
  driver=GW_DRIVER_$name
  db=GW_DB_$name
  hash=$(printf '%s' "$key" | sha256sum | cut -d' ' -f1)
  for words in "consumer key revoke" "key revoke"; do
    # shellcheck disable=SC2086 # the command's words
    flags=$(command_flags $words)
    [ -n "$flags" ] || continue
    local args=(--config "${!cfg}")
    grep -qx id <<<"$flags" && args+=(--id bench)
    if grep -qx key <<<"$flags"; then
      args+=(--key "$key")
    elif grep -qx hash <<<"$flags"; then
      args+=(--hash "$hash")
    elif grep -qx key-id <<<"$flags"; then
      args+=(--key-id "$hash")
    else
      log "zanto-ai $words takes none of --key, --hash, --key-id; revoking with SQL instead"
      break
    fi
    REVOKE_METHOD="zanto-ai $words"
    # shellcheck disable=SC2086
    out=$(ZANTO_AI_MASTER_KEY=$MASTER_KEY "$ZANTO" $words "${args[@]}" </dev/null 2>&1) || {
      log "zanto-ai $words failed: $out"
      return 1
    }
    return 0
  done
  REVOKE_METHOD="SQL"
  [[ $hash =~ ^[0-9a-f]{64}$ ]] || return 1
  now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  # Only our own hex digest and constants go into the statement.
  sql="UPDATE consumer_keys SET revoked_at = '$now' WHERE hash = '$hash' AND consumer_id = 'bench' AND revoked_at IS NULL"
  if [ "${!driver}" = sqlite ]; then
    # The gateway may hold the write lock for a moment.
    rows=$(sqlite3 -cmd '.timeout 10000' "${!db}" "$sql; SELECT changes();" </dev/null 2>&1) || rows=""
  else
    rows=$(psql "${!db}" -Atqc "$sql RETURNING 1" </dev/null 2>&1) || rows=""
  fi
  [ "$rows" = 1 ] || {
    log "revoking the key with SQL changed no row: $rows"
    return 1
  }
}
