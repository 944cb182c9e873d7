#!/usr/bin/env bash
# shellcheck disable=SC2154 # GW_* variables are set by setup_gateway through printf -v
# Runs every benchmark scenario against the release build and writes the
# report. Started by bench/run, normally under scripts/with-postgres (which
# provides ZANTO_TEST_PG_DSN for the PostgreSQL rows). Every process started
# here is stopped on every exit path.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/lib/common.sh
. "$ROOT/bench/lib/common.sh"
# shellcheck source=bench/lib/report.sh
. "$ROOT/bench/lib/report.sh"

: "${ZANTO:=$ROOT/build-release/zanto-ai}"
: "${TOOLS:=$ROOT/build-release/bench}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zanto-bench.XXXXXX")
LOGS=$WORK/logs
mkdir -p "$LOGS"

on_exit() {
  local status=$?
  trap - EXIT INT TERM
  cleanup_all
  if [ "$status" -ne 0 ] || [ "${BENCH_KEEP:-0}" = 1 ]; then
    log "logs kept in $LOGS"
  else
    rm -rf "$WORK"
  fi
  exit "$status"
}
trap on_exit EXIT
set -E
trap 'log "harness failed at ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND"' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

# Thousands of streams need thousands of descriptors in every process here.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < 3 * BENCH_STREAMS + 200)); then
  log "warning: only $(ulimit -n) file descriptors allowed; $BENCH_STREAMS streams may fail to connect"
fi

MASTER_KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
RUN_ID=$(date +%s)-$$
describe_machine
start_mock
MOCK=http://127.0.0.1:$MOCK_PORT

setup_gateway sqlite sqlite
PG=0
if [ "${BENCH_PG:-1}" = 1 ] && [ -n "${ZANTO_TEST_PG_DSN:-}" ] && { [ -z "${BENCH_ONLY:-}" ] || [ "$BENCH_ONLY" = misses ]; }; then
  PG=1
  psql "$ZANTO_TEST_PG_DSN" -qc "CREATE DATABASE zanto_bench" -c "CREATE DATABASE zanto_acct" </dev/null >/dev/null
  setup_gateway pg postgres "${ZANTO_TEST_PG_DSN/\/postgres\?//zanto_bench?}"
fi

# Counts a run's 2xx answers into the gateway session; wrk drops the answers
# still in flight at its deadline, so up to one per connection may be stored
# as events without being counted here.
add_2xx() {
  SESSION_2XX=$((SESSION_2XX + $1))
  SESSION_INFLIGHT=$((SESSION_INFLIGHT + ${2:-0}))
}

# Non-streaming chat, cache misses then hits, at 1 and 64 connections; each
# run beside the same load sent straight to the mock.
chat_runs() {
  local name=$1 direct=$2 key port bodies c
  key=GW_KEY_$name
  port=GW_PORT_$name
  gateway_wrk "$name" "warmup-$name" "http://127.0.0.1:${!port}/v1/chat/completions" 8 "$BENCH_WARMUP_SECONDS" distinct bench-chat "${!key}"
  add_2xx "${R[warmup-$name.ok]:-0}" 8
  for bodies in distinct same; do
    for c in 1 64; do
      if [ "$direct" = 1 ]; then
        direct_wrk "$bodies-c$c-direct" "$MOCK/v1/chat/completions" "$c" "$BENCH_SECONDS" "$bodies" bench-chat "${!key}"
      fi
      thread_ticks "$GW_PID" >"$WORK/ticks-before"
      gateway_wrk "$name" "$bodies-c$c-$name" "http://127.0.0.1:${!port}/v1/chat/completions" "$c" "$BENCH_SECONDS" "$bodies" bench-chat "${!key}"
      thread_ticks "$GW_PID" >"$WORK/ticks-after"
      if [ -n "${R[$bodies-c$c-$name.requests]:-}" ]; then
        cpu_delta "$bodies-c$c-$name" "$WORK/ticks-before" "$WORK/ticks-after" \
          "${R[$bodies-c$c-$name.seconds]}" "${R[$bodies-c$c-$name.requests]}"
      fi
      add_2xx "${R[$bodies-c$c-$name.ok]:-0}" "$c"
    done
  done
}

# Anthropic Messages requests (POST /v1/messages, distinct bodies) to a
# model on a Messages provider, passed through, and the same requests to a
# model on an OpenAI-compatible provider, translated there and back; whole
# answers and streams, each with the gateway's CPU per request; with a short
# system prompt and one of BENCH_MESSAGES_PAD bytes, as coding agents send.
messages_runs() {
  local name=$1 port key stream kind model prefix pad c=$BENCH_MESSAGES_CONNS
  port=GW_PORT_$name
  key=GW_KEY_$name
  BENCH_FORMAT=messages gateway_wrk "$name" "warmup-msg-$name" "http://127.0.0.1:${!port}/v1/messages" 8 \
    "$BENCH_WARMUP_SECONDS" distinct bench-messages "${!key}"
  add_2xx "${R[warmup-msg-$name.ok]:-0}" 8
  for pad in 0 "$BENCH_MESSAGES_PAD"; do
    for stream in 0 1; do
      for kind in pass translated; do
        case $kind$stream in
          pass0) model=bench-messages ;;
          translated0) model=bench-chat ;;
          pass1) model=bench-messages-stream ;;
          translated1) model=bench-stream ;;
        esac
        prefix=msg-$kind-s$stream-p$pad-$name
        thread_ticks "$GW_PID" >"$WORK/ticks-before"
        BENCH_FORMAT=messages BENCH_STREAM=$stream BENCH_PAD_BYTES=$pad gateway_wrk "$name" "$prefix" \
          "http://127.0.0.1:${!port}/v1/messages" "$c" "$BENCH_SECONDS" distinct "$model" "${!key}"
        thread_ticks "$GW_PID" >"$WORK/ticks-after"
        if [ -n "${R[$prefix.requests]:-}" ]; then
          cpu_delta "$prefix" "$WORK/ticks-before" "$WORK/ticks-after" "${R[$prefix.seconds]}" "${R[$prefix.requests]}"
        fi
        add_2xx "${R[$prefix.ok]:-0}" "$c"
      done
    done
  done
}

# The six-workload table: chat completions, Responses and Messages, each
# whole and streamed, BENCH_TABLE_REQUESTS requests at BENCH_TABLE_CONNS
# connections (bench-count: a fixed count, not a duration), each against a
# gateway process of its own started for it (cold start: spawn to the first
# 200 of the workload's request; peak RSS: VmHWM after the run), beside the
# same load sent straight to the mock. Chat and Messages go to providers of
# their own kind (passed through); the gateway serves Responses by
# translation to chat completions, so those go to the chat providers.
table_workload() {
  case $1 in
    chat) TW=(chat 0 /v1/chat/completions bench-chat /v1/chat/completions) ;;
    chat-stream) TW=(chat 1 /v1/chat/completions bench-stream /fast/v1/chat/completions) ;;
    responses) TW=(responses 0 /v1/responses bench-chat /v1/responses) ;;
    responses-stream) TW=(responses 1 /v1/responses bench-stream /stream/v1/responses) ;;
    messages) TW=(messages 0 /v1/messages bench-messages /v1/messages) ;;
    messages-stream) TW=(messages 1 /v1/messages bench-messages-stream /stream/v1/messages) ;;
  esac
}
TABLE_WORKLOADS="chat chat-stream responses responses-stream messages messages-stream"

# count_run PREFIX PORT PATH FORMAT STREAM MODEL KEY: the fixed-count load.
count_run() {
  local prefix=$1 port=$2 path=$3 fmt=$4 stream=$5 model=$6 key=$7 line args=()
  [ "$stream" = 1 ] && args+=(--stream)
  "$TOOLS/bench-count" --port "$port" --path "$path" --format "$fmt" --model "$model" --key "$key" \
    --requests "$BENCH_TABLE_REQUESTS" --connections "$BENCH_TABLE_CONNS" --tag "$prefix-$RUN_ID" "${args[@]}" \
    </dev/null >"$LOGS/count-$prefix.log" 2>&1 || return 1
  line=$(grep '^count-result ' "$LOGS/count-$prefix.log" | tail -1)
  [ -n "$line" ] || return 1
  set_results "$prefix" "$line"
  R[$prefix.errors]=$((R[$prefix.requests] - R[$prefix.ok] + R[$prefix.err_connect]))
  log "$prefix: ${R[$prefix.rps]} req/s, p50 ${R[$prefix.p50_us]} us, p99 ${R[$prefix.p99_us]} us, errors ${R[$prefix.errors]}"
}

table_runs() {
  local name=$1 w port key cfg prefix t0 line args
  port=GW_PORT_$name
  key=GW_KEY_$name
  cfg=GW_CONFIG_$name
  R[mock.vmhwm_kb]=$(for p in $(pgrep -P "$MOCK_PID"); do proc_status "$p" VmHWM; done | sort -n | tail -1)
  for w in $TABLE_WORKLOADS; do
    table_workload "$w"
    count_run "table-$w-direct" "$MOCK_PORT" "${TW[4]}" "${TW[0]}" "${TW[1]}" "${TW[3]}" "${!key}" ||
      die "bench-count failed (table-$w-direct); see $LOGS/count-table-$w-direct.log"
    prefix=table-$w-$name
    SESSION_EVENTS_BEFORE=$(count_events "$name")
    SESSION_ALLOWED_BEFORE=$(count_events "$name" "verdict = 'allowed'")
    SESSION_2XX=0
    SESSION_INFLIGHT=0
    SESSION_CRASHES=""
    args=()
    [ "${TW[1]}" = 1 ] && args+=(--stream)
    t0=$(now_us)
    ZANTO_AI_MASTER_KEY=$MASTER_KEY "$ZANTO" serve --config "${!cfg}" </dev/null >>"$LOGS/gateway-$name.log" 2>&1 &
    GW_PID=$!
    track "$GW_PID"
    "$TOOLS/bench-count" --port "${!port}" --path "${TW[2]}" --format "${TW[0]}" --model "${TW[3]}" \
      --key "${!key}" --tag "$prefix-$RUN_ID" --cold-start "$t0" "${args[@]}" </dev/null >"$LOGS/cold-$prefix.log" 2>&1 || {
      tail -20 "$LOGS/gateway-$name.log" >&2
      die "the gateway ($name) never answered 200 to $w"
    }
    line=$(grep '^cold-result ' "$LOGS/cold-$prefix.log" | tail -1)
    set_results "$prefix" "$line"
    add_2xx 1
    if ! count_run "$prefix" "${!port}" "${TW[2]}" "${TW[0]}" "${TW[1]}" "${TW[3]}" "${!key}"; then
      alive "$GW_PID" && die "bench-count failed ($prefix); see $LOGS/count-$prefix.log"
      log "bench-count could not run ($prefix): the gateway is gone"
    fi
    gateway_check "$name" "$prefix"
    add_2xx "${R[$prefix.ok]:-0}"
    stop_gateway "$name" "session-$prefix"
    log "$prefix: cold start ${R[$prefix.cold_ms]} ms, peak RSS ${R[session-$prefix.vmhwm_kb]} kB, ${R[session-$prefix.allowed]} accounted of ${R[session-$prefix.answered_2xx]}"
  done
}

# BENCH_ONLY=table: just that table on SQLite, printed; bench/README.md is
# left alone.
if [ "${BENCH_ONLY:-}" = table ]; then
  table_runs sqlite
  cleanup_all
  echo
  workloads_table
  exit 0
fi

# BENCH_ONLY=misses: only the cache misses at 64 connections, on each store
# and straight to the mock, with the gateway's CPU; printed.
if [ "${BENCH_ONLY:-}" = misses ]; then
  direct_wrk distinct-c64-direct "$MOCK/v1/chat/completions" 64 "$BENCH_SECONDS" distinct bench-chat "$GW_KEY_sqlite"
  for n in sqlite pg; do
    [ "$n" = pg ] && [ "$PG" != 1 ] && continue
    start_gateway "$n"
    port=GW_PORT_$n
    key=GW_KEY_$n
    gateway_wrk "$n" "warmup-$n" "http://127.0.0.1:${!port}/v1/chat/completions" 8 "$BENCH_WARMUP_SECONDS" distinct bench-chat "${!key}"
    thread_ticks "$GW_PID" >"$WORK/ticks-before"
    gateway_wrk "$n" "distinct-c64-$n" "http://127.0.0.1:${!port}/v1/chat/completions" 64 "$BENCH_SECONDS" distinct bench-chat "${!key}"
    thread_ticks "$GW_PID" >"$WORK/ticks-after"
    cpu_delta "distinct-c64-$n" "$WORK/ticks-before" "$WORK/ticks-after" "${R[distinct-c64-$n.seconds]}" "${R[distinct-c64-$n.requests]}"
    stop_gateway "$n" "session-$n"
  done
  cleanup_all
  echo
  echo "| store | req/s | p50 ms | p99 ms | errors | direct req/s | gateway/direct | CPU µs per request | busiest thread % |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for n in sqlite pg; do
    [ -n "${R[distinct-c64-$n.rps]:-}" ] || continue
    g=distinct-c64-$n
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$n" "$(num "$g.rps")" "$(ms "$g.p50_us")" "$(ms "$g.p99_us")" \
      "$(v "$g.errors")" "$(num distinct-c64-direct.rps)" "$(ratio "$g.rps" distinct-c64-direct.rps)" \
      "$(v "$g.cpu_us_per_req")" "$(v "$g.busiest_pct")"
  done
  exit 0
fi

# BENCH_ONLY=messages: just those runs on SQLite, printed; bench/README.md
# is left alone.
if [ "${BENCH_ONLY:-}" = messages ]; then
  start_gateway sqlite
  messages_runs sqlite
  stop_gateway sqlite session-sqlite
  cleanup_all
  echo
  messages_table
  exit 0
fi

# SIGTERM in the middle of a 64-connection load: every answered request must
# be in the store once the gateway has exited.
sigterm_run() {
  local name=$1 port key wrk_pid line prefix=sigterm-$1
  port=GW_PORT_$name
  key=GW_KEY_$name
  start_gateway "$name"
  BENCH_MODEL=bench-chat BENCH_KEY=${!key} BENCH_BODIES=distinct BENCH_TAG="$prefix-$RUN_ID" \
    wrk -t2 -c64 -d"${BENCH_SIGTERM_SECONDS}s" --timeout 10s -s "$ROOT/bench/wrk/chat.lua" \
    "http://127.0.0.1:${!port}/v1/chat/completions" </dev/null >"$LOGS/wrk-$prefix.log" 2>&1 &
  wrk_pid=$!
  track "$wrk_pid"
  sleep "$((BENCH_SIGTERM_SECONDS / 2))"
  log "$prefix: SIGTERM to the gateway under load"
  stop_gateway "$name" "$prefix"
  wait "$wrk_pid" || die "wrk failed ($prefix)"
  line=$(grep '^wrk-result ' "$LOGS/wrk-$prefix.log" | tail -1)
  [ -n "$line" ] || die "wrk printed no result ($prefix)"
  set_results "$prefix.wrk" "$line"
  R[$prefix.answered_2xx]=$((R[$prefix.wrk.requests] - R[$prefix.wrk.err_status]))
  R[$prefix.inflight]=64
  log "$prefix: ${R[$prefix.answered_2xx]} answered 2xx, ${R[$prefix.allowed]} allowed events stored, stop took ${R[$prefix.stop_s]} s"
}

# Streams one at a time (time to first byte), then invalid keys, in the
# running session of NAME.
ttfb_flood_runs() {
  local name=$1 direct=$2 port key
  port=GW_PORT_$name
  key=GW_KEY_$name
  if [ "$direct" = 1 ]; then
    run_streams ttfb-direct "$MOCK_PORT" /fast/v1/chat/completions "${!key}" bench-stream \
      "$BENCH_TTFB_STREAMS" 1 120
  fi
  run_streams "ttfb-$name" "${!port}" /v1/chat/completions "${!key}" bench-stream \
    "$BENCH_TTFB_STREAMS" 1 120
  gateway_check "$name" "ttfb-$name"
  add_2xx "${R[ttfb-$name.completed]}"
  if [ "$direct" = 1 ]; then
    direct_wrk flood-direct "$MOCK/v1/chat/completions" 64 "$BENCH_SECONDS" same bench-chat "$BAD_KEY"
  fi
  gateway_wrk "$name" "flood-$name" "http://127.0.0.1:${!port}/v1/chat/completions" 64 "$BENCH_SECONDS" same bench-chat "$BAD_KEY"
}

# Thousands of long streams held at once, in a gateway session of their own.
held_run() {
  local name=$1 port key
  port=GW_PORT_$name
  key=GW_KEY_$name
  start_gateway "$name"
  start_streams "held-$name" "${!port}" /v1/chat/completions "${!key}" bench-stream-long \
    "$BENCH_STREAMS" "$BENCH_STREAMS" "$stream_timeout"
  # Mid-run, every stream is open: how many threads and how much memory now.
  sleep "$((BENCH_STREAM_SECONDS / 2 + 2))"
  R[held-$name.mid_threads]=$(proc_status "$GW_PID" Threads)
  R[held-$name.mid_rss_kb]=$(proc_status "$GW_PID" VmRSS)
  R[held-$name.mid_fds]=$( (find "/proc/$GW_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null || true) | wc -l)
  finish_streams "held-$name"
  gateway_check "$name" "held-$name"
  SESSION_2XX=${R[held-$name.completed]}
  stop_gateway "$name" "session-held-$name"
  log "held streams ($name): ${R[held-$name.completed]}/${R[held-$name.streams]} complete, ${R[session-held-$name.allowed]} accounted, peak RSS ${R[session-held-$name.vmhwm_kb]} kB"
}

# Revocation under load: 16 connections with a key of their own; after a
# steady start the operator revokes that key from the command line against
# the same database. Measured: the time from the command's exit to the first
# 401 the load sees, and the 2xx answers that still arrived after it. The
# load runs on for BENCH_REVOKE_SECONDS after the command however long that
# took, then wrk is stopped with SIGINT (it reports as at its deadline).
revoke_run() {
  local name=$1 prefix=revoke-$1 cfg port out key mark wrk_pid line t0 t1
  cfg=GW_CONFIG_$name
  port=GW_PORT_$name
  out=$("$ZANTO" consumer key create --config "${!cfg}" --id bench --label revoke-me </dev/null 2>&1) ||
    die "creating the key to revoke ($name) failed: $out"
  key=${out##* }
  [[ $key == zt_ai_* ]] || die "unexpected consumer key output: $out"
  mark=$WORK/$prefix.mark
  rm -f "$mark"
  start_gateway "$name"
  BENCH_MODEL=bench-chat BENCH_KEY=$key BENCH_BODIES=distinct BENCH_TAG="$prefix-$RUN_ID" \
    BENCH_STATUS_TIMES=1 BENCH_MARK_FILE=$mark \
    wrk -t2 -c16 -d"$((BENCH_REVOKE_AFTER + BENCH_REVOKE_SECONDS + 600))s" --timeout 10s -s "$ROOT/bench/wrk/chat.lua" \
    "http://127.0.0.1:${!port}/v1/chat/completions" </dev/null >"$LOGS/wrk-$prefix.log" 2>&1 &
  wrk_pid=$!
  track "$wrk_pid"
  sleep "$BENCH_REVOKE_AFTER"
  t0=$(now_us)
  revoke_key "$name" "$key" || die "revoking the key failed ($prefix)"
  t1=$(now_us)
  # Written before the load ends; the Lua script reads it at the end.
  echo "$t1" >"$mark"
  R[$prefix.method]=$REVOKE_METHOD
  R[$prefix.cli_ms]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1000 }')
  log "$prefix: key revoked ($REVOKE_METHOD, ${R[$prefix.cli_ms]} ms)"
  sleep "$BENCH_REVOKE_SECONDS"
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" || die "wrk failed ($prefix); see $LOGS/wrk-$prefix.log"
  line=$(grep '^wrk-result ' "$LOGS/wrk-$prefix.log" | tail -1)
  [ -n "$line" ] || die "wrk printed no result ($prefix)"
  set_results "$prefix" "$line"
  line=$(grep '^status-result ' "$LOGS/wrk-$prefix.log" | tail -1)
  [ -n "$line" ] || die "wrk printed no status times ($prefix)"
  set_results "$prefix" "$line"
  if ((R[$prefix.first_401_us] > 0)); then
    R[$prefix.delay_ms]=$(awk -v a="$t1" -v b="${R[$prefix.first_401_us]}" 'BEGIN { printf "%.1f", (b - a) / 1000 }')
  fi
  if ((R[$prefix.last_ok_us] > t1)); then
    R[$prefix.last_ok_ms]=$(awk -v a="$t1" -v b="${R[$prefix.last_ok_us]}" 'BEGIN { printf "%.1f", (b - a) / 1000 }')
  fi
  gateway_check "$name" "$prefix"
  add_2xx "$((R[$prefix.requests] - R[$prefix.err_status]))" 16
  stop_gateway "$name" "session-$prefix"
  log "$prefix: first 401 after ${R[$prefix.delay_ms]:-(none)} ms, ${R[$prefix.ok_after_mark]} 2xx after the revocation"
}

# Two gateway processes on one database (same config, another port), the
# 64-connection miss load split 32 + 32, against one process with all 64.
scaleout_run() {
  local name=$1 one=scale-one-$1 a=scale-a-$1 b=scale-b-$1 cfg port key port2 cfg2 pid_a pid_b wa wb line status=0 i
  local side p pre
  cfg=GW_CONFIG_$name
  port=GW_PORT_$name
  key=GW_KEY_$name
  start_gateway "$name"
  gateway_wrk "$name" "$one" "http://127.0.0.1:${!port}/v1/chat/completions" 64 "$BENCH_SECONDS" distinct bench-chat "${!key}"
  add_2xx "${R[$one.ok]:-0}" 64
  stop_gateway "$name" "session-$one"

  # The second process: the same file but for its port.
  port2=$(free_port)
  cfg2=$WORK/gw-$name/config-second.yaml
  awk -v p="$port2" '/^server:/ { s = 1 } s && /^  port:/ { print "  port: " p; s = 0; next } { print }' "${!cfg}" >"$cfg2"
  start_gateway "$name"
  pid_a=$GW_PID
  ZANTO_AI_MASTER_KEY=$MASTER_KEY "$ZANTO" serve --config "$cfg2" </dev/null >>"$LOGS/gateway-$name-second.log" 2>&1 &
  pid_b=$!
  track "$pid_b"
  if ! wait_port "$port2" "$pid_b" "the second gateway"; then
    tail -20 "$LOGS/gateway-$name-second.log" >&2
    die "the second gateway ($name) did not start"
  fi
  for side in a b; do
    p=${!port}
    pre=$a
    if [ "$side" = b ]; then
      p=$port2
      pre=$b
    fi
    BENCH_MODEL=bench-chat BENCH_KEY=${!key} BENCH_BODIES=distinct BENCH_TAG="$pre-$RUN_ID" \
      wrk -t1 -c32 -d"${BENCH_SECONDS}s" --timeout 10s -s "$ROOT/bench/wrk/chat.lua" \
      "http://127.0.0.1:$p/v1/chat/completions" </dev/null >"$LOGS/wrk-$pre.log" 2>&1 &
    if [ "$side" = a ]; then wa=$!; else wb=$!; fi
    track "$!"
  done
  wait "$wa" || die "wrk failed ($a); see $LOGS/wrk-$a.log"
  wait "$wb" || die "wrk failed ($b); see $LOGS/wrk-$b.log"
  for pre in "$a" "$b"; do
    line=$(grep '^wrk-result ' "$LOGS/wrk-$pre.log" | tail -1)
    [ -n "$line" ] || die "wrk printed no result ($pre)"
    set_results "$pre" "$line"
    R[$pre.errors]=$((R[$pre.err_connect] + R[$pre.err_read] + R[$pre.err_write] + R[$pre.err_timeout] + R[$pre.err_status]))
    R[$pre.ok]=$((R[$pre.requests] - R[$pre.err_status]))
    add_2xx "${R[$pre.ok]}" 32
  done
  local two=scale-two-$name
  R[$two.rps]=$(awk -v x="${R[$a.rps]}" -v y="${R[$b.rps]}" 'BEGIN { printf "%.1f", x + y }')
  R[$two.errors]=$((R[$a.errors] + R[$b.errors]))
  R[$two.p50_us]=$((R[$a.p50_us] > R[$b.p50_us] ? R[$a.p50_us] : R[$b.p50_us]))
  R[$two.p99_us]=$((R[$a.p99_us] > R[$b.p99_us] ? R[$a.p99_us] : R[$b.p99_us]))
  log "$two: ${R[$two.rps]} req/s together (${R[$a.rps]} + ${R[$b.rps]}), errors ${R[$two.errors]}"
  # A process that died under the load is a finding, like any crash.
  if ! alive "$pid_b"; then
    wait "$pid_b" 2>/dev/null || status=$?
    R[crashes]+="${R[crashes]:+; }$b (exit status $status)"
    SESSION_CRASHES+="${SESSION_CRASHES:+, }second process exit $status during $b"
  else
    # Stop the second process first; the session is counted once both have gone.
    kill -TERM "$pid_b" 2>/dev/null || true
    for ((i = 0; i < BENCH_STOP_TIMEOUT * 10; i++)); do
      alive "$pid_b" || break
      sleep 0.1
    done
    if alive "$pid_b"; then
      log "the second gateway did not stop within ${BENCH_STOP_TIMEOUT}s after SIGTERM; killing it"
      kill -KILL "$pid_b" 2>/dev/null || true
      R[$two.second_killed]=1
    fi
    wait "$pid_b" 2>/dev/null || status=$?
  fi
  R[$two.second_exit]=$status
  GW_PID=$pid_a
  gateway_check "$name" "$a"
  stop_gateway "$name" "session-$two"
}

stream_timeout=$((BENCH_STREAM_SECONDS * 2 + 60))

# BENCH_ONLY=held: only the concurrent streams on SQLite (held, and straight
# to the mock), printed.
if [ "${BENCH_ONLY:-}" = held ]; then
  run_streams held-direct "$MOCK_PORT" /slow/v1/chat/completions "$GW_KEY_sqlite" bench-stream-long \
    "$BENCH_STREAMS" "$BENCH_STREAMS" "$stream_timeout"
  held_run sqlite
  cleanup_all
  echo
  echo "| | gateway, SQLite | direct |"
  echo "|---|---|---|"
  echo "| $BENCH_STREAMS streams complete / errors | $(v held-sqlite.completed) / $(v held-sqlite.errors) | $(v held-direct.completed) / $(v held-direct.errors) |"
  echo "| time to first byte p50 / p99 ms | $(v held-sqlite.ttfb_p50_ms) / $(v held-sqlite.ttfb_p99_ms) | $(v held-direct.ttfb_p50_ms) / $(v held-direct.ttfb_p99_ms) |"
  echo "| gateway mid-run RSS, peak RSS, CPU s | $(mib held-sqlite.mid_rss_kb), $(mib session-held-sqlite.vmhwm_kb), $(v session-held-sqlite.cpu_s) | |"
  exit 0
fi

# ---- the six workloads, each in a gateway process of its own ----------------
table_runs sqlite

# ---- SQLite: request overhead, cache hits, time to first byte, bad keys ----
BAD_KEY=zt_ai_$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
start_gateway sqlite
chat_runs sqlite 1
ttfb_flood_runs sqlite 1
messages_runs sqlite
stop_gateway sqlite session-sqlite

# ---- thousands of long streams held at once ---------------------------------
run_streams held-direct "$MOCK_PORT" /slow/v1/chat/completions "$GW_KEY_sqlite" bench-stream-long \
  "$BENCH_STREAMS" "$BENCH_STREAMS" "$stream_timeout"
held_run sqlite

# ---- SIGTERM under load, revocation under load ------------------------------
sigterm_run sqlite
revoke_run sqlite

# ---- PostgreSQL -------------------------------------------------------------
if [ "$PG" = 1 ]; then
  start_gateway pg
  chat_runs pg 0
  ttfb_flood_runs pg 0
  stop_gateway pg session-pg
  held_run pg
  sigterm_run pg
  revoke_run pg
  scaleout_run pg
fi

# ---- the accounting path alone ----------------------------------------------
acct() {
  local prefix=$1 line
  shift
  "$TOOLS/bench-accounting" "$@" --threads "$BENCH_ACCT_THREADS" --seconds "$BENCH_ACCT_SECONDS" \
    </dev/null >"$LOGS/$prefix.log" 2>&1 || die "bench-accounting failed ($prefix); see $LOGS/$prefix.log"
  line=$(grep '^acct-result ' "$LOGS/$prefix.log" | tail -1)
  set_results "$prefix" "$line"
  log "$prefix: ${R[$prefix.events_per_s]} events/s"
}
mkdir -p "$WORK/acct"
acct acct-sqlite-1 --driver sqlite --path "$WORK/acct/one.db" --batch 1
acct acct-sqlite-100 --driver sqlite --path "$WORK/acct/batch.db" --batch 100
if [ "$PG" = 1 ]; then
  acct_dsn=${ZANTO_TEST_PG_DSN/\/postgres\?//zanto_acct?}
  acct acct-pg-1 --driver postgres --dsn "$acct_dsn" --batch 1
  acct acct-pg-100 --driver postgres --dsn "$acct_dsn" --batch 100
fi

cleanup_all
write_report "$PG"
