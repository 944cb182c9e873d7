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
if [ "${BENCH_PG:-1}" = 1 ] && [ -n "${ZANTO_TEST_PG_DSN:-}" ]; then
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

# ---- SQLite: request overhead, cache hits, time to first byte, bad keys ----
start_gateway sqlite
chat_runs sqlite 1
run_streams ttfb-direct "$MOCK_PORT" /fast/v1/chat/completions "$GW_KEY_sqlite" bench-stream \
  "$BENCH_TTFB_STREAMS" 1 120
run_streams ttfb-sqlite "$GW_PORT_sqlite" /v1/chat/completions "$GW_KEY_sqlite" bench-stream \
  "$BENCH_TTFB_STREAMS" 1 120
gateway_check sqlite ttfb-sqlite
add_2xx "${R[ttfb-sqlite.completed]}"
BAD_KEY=zt_ai_$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
direct_wrk flood-direct "$MOCK/v1/chat/completions" 64 "$BENCH_SECONDS" same bench-chat "$BAD_KEY"
gateway_wrk sqlite flood-sqlite "http://127.0.0.1:$GW_PORT_sqlite/v1/chat/completions" 64 "$BENCH_SECONDS" same bench-chat "$BAD_KEY"
stop_gateway sqlite session-sqlite

# ---- thousands of long streams held at once ---------------------------------
stream_timeout=$((BENCH_STREAM_SECONDS * 2 + 60))
run_streams held-direct "$MOCK_PORT" /slow/v1/chat/completions "$GW_KEY_sqlite" bench-stream-long \
  "$BENCH_STREAMS" "$BENCH_STREAMS" "$stream_timeout"
start_gateway sqlite
start_streams held-sqlite "$GW_PORT_sqlite" /v1/chat/completions "$GW_KEY_sqlite" bench-stream-long \
  "$BENCH_STREAMS" "$BENCH_STREAMS" "$stream_timeout"
# Mid-run, every stream is open: how many threads and how much memory now.
sleep "$((BENCH_STREAM_SECONDS / 2 + 2))"
R[held-sqlite.mid_threads]=$(proc_status "$GW_PID" Threads)
R[held-sqlite.mid_rss_kb]=$(proc_status "$GW_PID" VmRSS)
R[held-sqlite.mid_fds]=$( (find "/proc/$GW_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null || true) | wc -l)
finish_streams held-sqlite
gateway_check sqlite held-sqlite
SESSION_2XX=${R[held-sqlite.completed]}
stop_gateway sqlite session-held
log "held streams: ${R[held-sqlite.completed]}/${R[held-sqlite.streams]} complete, ${R[session-held.allowed]} accounted, peak RSS ${R[session-held.vmhwm_kb]} kB"

# ---- SIGTERM under load -----------------------------------------------------
sigterm_run sqlite

# ---- PostgreSQL -------------------------------------------------------------
if [ "$PG" = 1 ]; then
  start_gateway pg
  chat_runs pg 0
  stop_gateway pg session-pg
  sigterm_run pg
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
