# shellcheck shell=bash
# The report: the machine's description and the tables of one run, printed
# and written between the markers of bench/README.md. Sourced by
# bench/lib/scenarios.sh.

# shellcheck disable=SC2154 # R is declared in common.sh
BEGIN_MARK='<!-- bench:latest:begin (written by bench/run) -->'
END_MARK='<!-- bench:latest:end -->'

describe_machine() {
  local cpu mem os pgv build
  cpu=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  mem=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
  os=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-unknown}")
  pgv=$( (/usr/lib/postgresql/15/bin/postgres --version || echo none) 2>/dev/null | head -1)
  build=$(awk -F= '/^CMAKE_BUILD_TYPE:/ { print $2 }' "$(dirname "$ZANTO")/CMakeCache.txt" 2>/dev/null)
  R[machine.date]=$(date -u '+%Y-%m-%d %H:%M UTC')
  R[machine.cpu]="${cpu:-unknown}"
  R[machine.cores]=$(nproc)
  R[machine.memory]=$mem
  R[machine.kernel]=$(uname -sr)
  R[machine.os]=$os
  R[machine.nginx]=$(nginx -v 2>&1 | sed 's/^nginx version: //')
  R[machine.wrk]=$( (wrk -v 2>&1 || true) | awk 'NR == 1 { print $1, $2 }')
  R[machine.compiler]=$(g++ --version | head -1)
  R[machine.build]="${build:-unknown} ($(basename "$(dirname "$ZANTO")"), BUILD_TESTING=OFF)"
  R[machine.gateway]=$("$ZANTO" version 2>/dev/null | head -1)
  R[machine.commit]=$(cd "$ROOT" && git rev-parse --short HEAD 2>/dev/null || echo unknown)
  if [ -n "$(cd "$ROOT" && git --no-optional-locks status --porcelain -- src 2>/dev/null)" ]; then
    R[machine.commit]+=" with uncommitted changes in src/"
  fi
  R[machine.sqlite]=$(sqlite3 --version 2>/dev/null | awk '{ print $1 }')
  R[machine.postgres]=$pgv
  R[machine.fs]=$(df -PT "$WORK" | awk 'NR == 2 { print $2 " (" $7 ")" }')
  R[machine.load]=$(cut -d' ' -f1-3 /proc/loadavg)
  R[machine.nofile]=$(ulimit -n)
}

# ---- number formats ---------------------------------------------------------

v() { printf '%s' "${R[$1]:-}"; }
ms() { [ -n "${R[$1]:-}" ] && awk -v u="${R[$1]}" 'BEGIN { printf "%.3f", u / 1000 }' || printf -- '—'; }
# Whole numbers with thousands separators: 100943 -> 100,943.
num() {
  [ -n "${R[$1]:-}" ] || { printf -- '—'; return 0; }
  awk -v x="${R[$1]}" 'BEGIN {
    s = sprintf("%.0f", x); r = ""
    while (length(s) > 3 && substr(s, length(s) - 3, 1) ~ /[0-9]/) { r = "," substr(s, length(s) - 2) r; s = substr(s, 1, length(s) - 3) }
    printf "%s%s", s, r
  }'
}
ratio() {
  local a=${R[$1]:-} b=${R[$2]:-}
  [ -n "$a" ] && [ -n "$b" ] && awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "—" }' || printf -- '—'
}
diffms() {
  local a=${R[$1]:-} b=${R[$2]:-}
  [ -n "$a" ] && [ -n "$b" ] && awk -v a="$a" -v b="$b" 'BEGIN { printf "%+.3f", (a - b) / 1000 }' || printf -- '—'
}
diffms_ms() {
  local a=${R[$1]:-} b=${R[$2]:-}
  [ -n "$a" ] && [ -n "$b" ] && awk -v a="$a" -v b="$b" 'BEGIN { printf "%+.3f", a - b }' || printf -- '—'
}
mib() { [ -n "${R[$1]:-}" ] && awk -v k="${R[$1]}" 'BEGIN { printf "%.0f MiB", k / 1024 }' || printf -- '—'; }

# ---- tables -----------------------------------------------------------------

# The median of the gateway's own overhead header, "—" when its answers do
# not carry it.
overhead() {
  if [ "${R[$1.overhead_samples]:-0}" -gt 0 ]; then
    awk -v x="${R[$1.overhead_p50_ms]}" 'BEGIN { printf "%.3f", x }'
  else
    printf -- '—'
  fi
}

chat_row() {
  local label=$1 c=$2 gw=$3 direct=$4 store=$5
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
    "$label" "$c" "$store" "$(num "$gw.rps")" "$(ms "$gw.p50_us")" "$(ms "$gw.p99_us")" "$(v "$gw.errors")" \
    "$(num "$direct.rps")" "$(ms "$direct.p50_us")" "$(ms "$direct.p99_us")" \
    "$(ratio "$gw.rps" "$direct.rps")" "$(diffms "$gw.p50_us" "$direct.p50_us")" "$(overhead "$gw")"
}

cpu_row() {
  local gw=$3 direct=$5
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$4" "$(v "$gw.cpu_user_s")" "$(v "$gw.cpu_sys_s")" \
    "$(v "$gw.cpu_us_per_req")" "$(v "$direct.nginx_cpu_us_per_req")" \
    "$(ratio "$gw.cpu_us_per_req" "$direct.nginx_cpu_us_per_req")" "$(v "$gw.busiest_pct")"
}

# A row of a table with a column per store and one for the mock:
# store_row PG LABEL SQLITE-CELL PG-CELL DIRECT-CELL.
store_row() {
  if [ "$1" = 1 ]; then
    printf '| %s | %s | %s | %s |\n' "$2" "$3" "$4" "$5"
  else
    printf '| %s | %s | %s |\n' "$2" "$3" "$5"
  fi
}

# Figures of one run in one cell: sv FORMAT KEY..., one %s per key.
sv() {
  local fmt=$1 k vals=()
  shift
  for k in "$@"; do vals+=("$(v "$k")"); done
  # shellcheck disable=SC2059 # the format is ours
  printf "$fmt" "${vals[@]}"
}

streams_table() {
  local pg=$1 n s kinds=()
  if [ "$pg" = 1 ]; then
    echo "| scenario | gateway, SQLite | gateway, PostgreSQL | direct |"
    echo "|---|---|---|---|"
  else
    echo "| scenario | gateway | direct |"
    echo "|---|---|---|"
  fi
  store_row "$pg" "time to first byte, one stream at a time (${R[ttfb-sqlite.streams]:-} streams of ${R[mock.fast_bytes]:-} bytes): p50 / p99 ms" \
    "$(sv '%s / %s' ttfb-sqlite.ttfb_p50_ms ttfb-sqlite.ttfb_p99_ms)" "$(sv '%s / %s' ttfb-pg.ttfb_p50_ms ttfb-pg.ttfb_p99_ms)" \
    "$(sv '%s / %s' ttfb-direct.ttfb_p50_ms ttfb-direct.ttfb_p99_ms)"
  store_row "$pg" "time to first byte added by the gateway, p50 ms" \
    "$(diffms_ms ttfb-sqlite.ttfb_p50_ms ttfb-direct.ttfb_p50_ms)" "$(diffms_ms ttfb-pg.ttfb_p50_ms ttfb-direct.ttfb_p50_ms)" ""
  store_row "$pg" "time to first event, one at a time: p50 / p99 ms" \
    "$(sv '%s / %s' ttfb-sqlite.first_event_p50_ms ttfb-sqlite.first_event_p99_ms)" \
    "$(sv '%s / %s' ttfb-pg.first_event_p50_ms ttfb-pg.first_event_p99_ms)" \
    "$(sv '%s / %s' ttfb-direct.first_event_p50_ms ttfb-direct.first_event_p99_ms)"
  store_row "$pg" "$BENCH_STREAMS concurrent streams of ${R[mock.slow_bytes]:-} bytes over ~${BENCH_STREAM_SECONDS} s: complete / errors" \
    "$(sv '%s / %s' held-sqlite.completed held-sqlite.errors)" "$(sv '%s / %s' held-pg.completed held-pg.errors)" \
    "$(sv '%s / %s' held-direct.completed held-direct.errors)"
  for n in sqlite pg direct; do
    s=held-$n
    kinds+=("$(sv '%s, %s, %s, %s, %s, %s' "$s.err_connect" "$s.err_status" "$s.err_truncated" "$s.err_no_done" "$s.err_timeout" "$s.not_started")")
  done
  store_row "$pg" "errors by kind (connect, status, truncated, no [DONE], timeout, not started)" "${kinds[@]}"
  store_row "$pg" "streams accounted (allowed events stored / all events)" \
    "$(sv '%s / %s' session-held-sqlite.allowed session-held-sqlite.events)" \
    "$(sv '%s / %s' session-held-pg.allowed session-held-pg.events)" ""
  store_row "$pg" "time to first byte under that load: p50 / p99 ms" \
    "$(sv '%s / %s' held-sqlite.ttfb_p50_ms held-sqlite.ttfb_p99_ms)" "$(sv '%s / %s' held-pg.ttfb_p50_ms held-pg.ttfb_p99_ms)" \
    "$(sv '%s / %s' held-direct.ttfb_p50_ms held-direct.ttfb_p99_ms)"
  store_row "$pg" "wall time of the whole run" \
    "$(sv '%s s' held-sqlite.elapsed_s)" "$(sv '%s s' held-pg.elapsed_s)" "$(sv '%s s' held-direct.elapsed_s)"
  store_row "$pg" "gateway mid-run: threads, RSS, open descriptors" \
    "$(v held-sqlite.mid_threads), $(mib held-sqlite.mid_rss_kb), $(v held-sqlite.mid_fds)" \
    "$(v held-pg.mid_threads), $(mib held-pg.mid_rss_kb), $(v held-pg.mid_fds)" ""
  store_row "$pg" "gateway peak RSS (VmHWM), CPU time (user+system)" \
    "$(mib session-held-sqlite.vmhwm_kb), $(v session-held-sqlite.cpu_s) s" \
    "$(mib session-held-pg.vmhwm_kb), $(v session-held-pg.cpu_s) s" ""
}

flood_table() {
  local pg=$1
  if [ "$pg" = 1 ]; then
    echo "| | gateway, SQLite | gateway, PostgreSQL | direct (mock answers 200, no key check) |"
    echo "|---|---|---|---|"
  else
    echo "| | gateway | direct (mock answers 200, no key check) |"
    echo "|---|---|---|"
  fi
  store_row "$pg" "refused per second" "$(num flood-sqlite.rps)" "$(num flood-pg.rps)" "$(num flood-direct.rps)"
  store_row "$pg" "p50 / p99 ms" "$(ms flood-sqlite.p50_us) / $(ms flood-sqlite.p99_us)" \
    "$(ms flood-pg.p50_us) / $(ms flood-pg.p99_us)" "$(ms flood-direct.p50_us) / $(ms flood-direct.p99_us)"
  store_row "$pg" "answers ≥ 400 / all answers" "$(num flood-sqlite.err_status) / $(num flood-sqlite.requests)" \
    "$(num flood-pg.err_status) / $(num flood-pg.requests)" "$(num flood-direct.err_status) / $(num flood-direct.requests)"
}

revoke_row() {
  local p=revoke-$2 delay last
  delay=$(v "$p.delay_ms")
  if [ -n "$delay" ]; then delay="$delay ms"; else delay="no 401 within $BENCH_REVOKE_SECONDS s"; fi
  last=$(v "$p.last_ok_ms")
  [ -n "$last" ] || last="—"
  printf '| %s | %s | %s ms | %s | %s | %s | %s | %s |\n' "$1" "$(v "$p.method")" "$(v "$p.cli_ms")" "$delay" \
    "$(num "$p.ok_after_mark")" "$last" "$(num "$p.ok")" "$(num "$p.other_status")"
}

# Whether the stored events match the answers: none missing, and no more
# extra than answers wrk may have dropped at its deadline.
accounted() {
  local s=$1 ok=${R[$1.answered_2xx]:-} ev=${R[$1.allowed]:-} fl=${R[$1.inflight]:-0}
  if [ -z "$ok" ] || [ -z "$ev" ]; then
    printf -- '—'
  elif [ -n "${R[$1.crashes]:-}" ]; then
    printf '%d of %d (**gateway crashed: %s**)' "$ev" "$ok" "${R[$1.crashes]}"
  elif ((ev < ok)); then
    printf '**%d missing**' $((ok - ev))
  elif ((ev - ok > fl)); then
    printf '%d more than answered (in flight at most %d)' $((ev - ok)) "$fl"
  elif ((ev == ok)); then
    printf 'all'
  else
    printf 'all (+%d in flight at wrk'"'"'s deadline, ≤ %d)' $((ev - ok)) "$fl"
  fi
}

session_row() {
  local label=$1 s=$2
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s s | %s |\n' "$label" "$(v "$s.store")" \
    "$(num "$s.answered_2xx")" "$(num "$s.allowed")" "$(accounted "$s")" "$(num "$s.events")" "$(mib "$s.vmhwm_kb")" \
    "$(v "$s.cpu_s")" "$(v "$s.stop_s")" "$([ "$(v "$s.killed")" = 1 ] && echo "killed after timeout" || echo "exit $(v "$s.exit")")"
}

# Anthropic Messages: the pass-through beside the translated path.
messages_table() {
  local stream label kind pass translated p name ratio_cell pad size
  cat <<EOF
### Anthropic Messages (\`POST /v1/messages\`, wrk, $BENCH_MESSAGES_CONNS connections, distinct bodies, SQLite)

"pass-through": a model on an \`anthropic_messages\` provider; the body goes upstream as it came with
only the model spliced in, and the answer comes back unchanged: the gateway parses only the model
and the usage. "translated": the same requests to a model on an \`openai_compatible\` provider,
translated to chat completions and the answer back. Streams carry $BENCH_FAST_CHUNKS text deltas either way.

| system prompt | answer | path | req/s | p50 ms | p99 ms | errors | user s | system s | gateway CPU µs per request | CPU pass-through / translated |
|---|---|---|---|---|---|---|---|---|---|---|
EOF
  for pad in 0 "$BENCH_MESSAGES_PAD"; do
    size="short"
    [ "$pad" != 0 ] && size="$((pad / 1024)) KiB"
    for stream in 0 1; do
      label=whole
      [ "$stream" = 1 ] && label=streamed
      pass=msg-pass-s$stream-p$pad-sqlite
      translated=msg-translated-s$stream-p$pad-sqlite
      for kind in pass translated; do
        p=msg-$kind-s$stream-p$pad-sqlite
        name="pass-through"
        ratio_cell=""
        if [ "$kind" = translated ]; then name=translated; else ratio_cell=$(ratio "$pass.cpu_us_per_req" "$translated.cpu_us_per_req"); fi
        printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$size" "$label" "$name" "$(num "$p.rps")" \
          "$(ms "$p.p50_us")" "$(ms "$p.p99_us")" "$(v "$p.errors")" "$(v "$p.cpu_user_s")" "$(v "$p.cpu_sys_s")" \
          "$(v "$p.cpu_us_per_req")" "$ratio_cell"
      done
    done
  done
}

# The six workloads, each in a gateway process of its own, beside the mock.
workloads_table() {
  local w g d label
  cat <<EOF
### Six workloads ($(num_v "$BENCH_TABLE_REQUESTS") requests each at $BENCH_TABLE_CONNS connections, distinct bodies, SQLite)

bench-count sends a fixed number of requests over kept-alive connections; each workload runs
against a gateway process started for it. Cold start: from spawning the binary to the first 200
of the workload's own request (polled every millisecond). Peak RSS: the gateway's \`VmHWM\` after
the run. "direct" is the same load sent straight to the mock (nginx; its worker's peak RSS
$(mib mock.vmhwm_kb)). Chat and Messages go to providers of their own kind and pass through; the gateway
serves Responses by translating to chat completions (it has no Responses provider), so the
Responses rows are translated, while the direct run gets Responses answers from the mock.
Streams carry $BENCH_FAST_CHUNKS text pieces.

| workload | gateway req/s | p50 ms | p99 ms | errors | peak RSS | cold start ms | accounted | direct req/s | p50 ms | p99 ms | gateway/direct |
|---|---|---|---|---|---|---|---|---|---|---|---|
EOF
  for w in $TABLE_WORKLOADS; do
    g=table-$w-sqlite
    d=table-$w-direct
    case $w in
      chat) label="chat completions, whole" ;;
      chat-stream) label="chat completions, streamed" ;;
      responses) label="Responses, whole" ;;
      responses-stream) label="Responses, streamed" ;;
      messages) label="Messages, whole" ;;
      messages-stream) label="Messages, streamed" ;;
    esac
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$label" "$(num "$g.rps")" \
      "$(ms "$g.p50_us")" "$(ms "$g.p99_us")" "$(v "$g.errors")" "$(mib "session-$g.vmhwm_kb")" "$(v "$g.cold_ms")" \
      "$(accounted "session-$g")" "$(num "$d.rps")" "$(ms "$d.p50_us")" "$(ms "$d.p99_us")" "$(ratio "$g.rps" "$d.rps")"
  done
}

# A plain number with thousands separators.
num_v() { printf '%s' "$1" | awk '{ s = $0; r = ""; while (length(s) > 3) { r = "," substr(s, length(s) - 2) r; s = substr(s, 1, length(s) - 3) } print s r }'; }

render_report() {
  local pg=$1 mode="full"
  [ "${BENCH_QUICK:-0}" = 1 ] && mode="quick (BENCH_QUICK=1)"
  if [ -n "${R[crashes]:-}" ]; then
    printf '**The gateway crashed during this run: %s.** It was started again for the runs after each crash.\n\n' "${R[crashes]}"
  fi
  cat <<EOF
### Machine

| | |
|---|---|
| date | $(v machine.date) |
| CPU | $(v machine.cpu), $(v machine.cores) cores |
| memory | $(v machine.memory) |
| OS, kernel | $(v machine.os), $(v machine.kernel) |
| gateway | $(v machine.gateway), commit $(v machine.commit) |
| build | $(v machine.build), $(v machine.compiler) |
| mock upstream | nginx $(v machine.nginx), $(v machine.wrk) |
| stores | SQLite $(v machine.sqlite) on $(v machine.fs); $(v machine.postgres) (fsync off, as scripts/with-postgres runs it) |
| load average at start | $(v machine.load); open-file limit $(v machine.nofile) |
| run | $mode: ${BENCH_SECONDS} s per wrk run, $BENCH_STREAMS streams of ${BENCH_STREAM_SECONDS} s, accounting ${BENCH_ACCT_SECONDS} s × $BENCH_ACCT_THREADS threads |

EOF
  workloads_table
  cat <<EOF

### Non-streaming chat (\`POST /v1/chat/completions\`, wrk)

"direct" is the same load sent straight to the mock in the same run; "added p50" is gateway p50 − direct p50.

"overhead header" is the median of the gateway's own \`x-zanto-overhead-ms\` answer header (read from
every ${BENCH_OVERHEAD_EVERY}th answer; "—" when the answers do not carry it).

| bodies | conns | store | gateway req/s | p50 ms | p99 ms | errors | direct req/s | p50 ms | p99 ms | gateway/direct | added p50 ms | overhead header p50 ms |
|---|---|---|---|---|---|---|---|---|---|---|---|---|
EOF
  local b c label
  for b in distinct same; do
    label="distinct (cache misses)"
    [ "$b" = same ] && label="identical (cache hits)"
    for c in 1 64; do
      chat_row "$label" "$c" "$b-c$c-sqlite" "$b-c$c-direct" SQLite
      if [ "$pg" = 1 ]; then chat_row "$label" "$c" "$b-c$c-pg" "$b-c$c-direct" PostgreSQL; fi
    done
  done
  cat <<EOF

Gateway CPU during those runs (all threads, from \`/proc/<pid>/task/*/stat\`): the busiest thread
is the one that caps throughput (with SQLite, the single store thread). nginx's CPU per request
is the mock's master and workers over the direct run of the same load, divided by its requests.

| bodies | conns | store | user s | system s | gateway CPU µs per request | nginx CPU µs per request (direct) | gateway/nginx | busiest thread, % of one core |
|---|---|---|---|---|---|---|---|---|
EOF
  for b in distinct same; do
    for c in 1 64; do
      cpu_row "$b" "$c" "$b-c$c-sqlite" SQLite "$b-c$c-direct"
      if [ "$pg" = 1 ]; then cpu_row "$b" "$c" "$b-c$c-pg" PostgreSQL "$b-c$c-direct"; fi
    done
  done
  cat <<EOF

### Streaming chat (bench-streams, one connection per stream)

EOF
  streams_table "$pg"
  echo
  messages_table
  cat <<EOF

### Invalid keys (64 connections, \`Authorization: Bearer zt_ai_<random>\`)

EOF
  flood_table "$pg"
  cat <<EOF

### Accounting path alone (bench-accounting, $BENCH_ACCT_THREADS threads)

One event = what one successful request writes: a usage event, the consumer's rollup, the credential's rollup.
"batches of 100": RecordUsageEvents with 100 events and one increment of each rollup per batch.

| store | one store call per write: events/s | batches of 100: events/s |
|---|---|---|
| SQLite | $(num acct-sqlite-1.events_per_s) | $(num acct-sqlite-100.events_per_s) |
EOF
  if [ "$pg" = 1 ]; then echo "| PostgreSQL | $(num acct-pg-1.events_per_s) | $(num acct-pg-100.events_per_s) |"; fi
  cat <<EOF

### Accounting under load and at shutdown

Every 2xx answer must leave one "allowed" usage event. Counted in the store after the gateway
exited (SIGTERM, then up to ${BENCH_STOP_TIMEOUT} s to drain). wrk does not count answers still in flight at
its deadline, so up to one event per connection may exceed the 2xx count.

| session | store | 2xx answered | allowed events | accounted | all events | peak RSS | CPU s | stop took | exit |
|---|---|---|---|---|---|---|---|---|---|
EOF
  local n
  for n in sqlite pg; do
    [ "$n" = pg ] && [ "$pg" != 1 ] && continue
    session_row "chat, streams one at a time, invalid keys" "session-$n"
    session_row "$BENCH_STREAMS concurrent streams" "session-held-$n"
    session_row "SIGTERM after $((BENCH_SIGTERM_SECONDS / 2)) s of 64-connection load" "sigterm-$n"
    session_row "key revoked under 16-connection load" "session-revoke-$n"
  done
  if [ "$pg" = 1 ]; then
    session_row "one gateway, 64 connections (scale-out baseline)" session-scale-one-pg
    session_row "two gateways on one database, 32 + 32 connections" session-scale-two-pg
  fi
  local st
  echo
  for st in sigterm-sqlite sigterm-pg; do
    [ -n "${R[$st.wrk.requests]:-}" ] || continue
    printf 'SIGTERM run on %s: wrk got %s answers (%s of them ≥ 400), %s read errors (connections closed mid-request) and %s connect errors (after the gateway had gone).\n\n' \
      "$(v "$st.store")" "$(num "$st.wrk.requests")" "$(num "$st.wrk.err_status")" "$(num "$st.wrk.err_read")" "$(num "$st.wrk.err_connect")"
  done
  cat <<EOF
### Key revocation under load

16 connections of cache misses with one consumer key; after ${BENCH_REVOKE_AFTER} s the operator revokes that key
against the same database while the gateway runs ("SQL": this build has no revoke command, so the
store's own UPDATE is run with the database's client). Times are on the wall clock from the exit of
the revoking command (the revocation has committed); a negative time means the first 401 came
before the command had exited (it commits, then closes the database and exits). Up to one 2xx per
connection may be a request admitted before the commit.

| store | revoked with | command took | first 401 after | 2xx answers after | last 2xx after, ms | 2xx in the run | other non-2xx |
|---|---|---|---|---|---|---|---|
EOF
  revoke_row SQLite sqlite
  if [ "$pg" = 1 ]; then revoke_row PostgreSQL pg; fi
  if [ "$pg" = 1 ]; then
    cat <<EOF

### Scale-out: two gateways on one PostgreSQL database

The same cache-miss load at 64 connections: once against one gateway, once split 32 + 32
between two gateway processes with the same config on two ports (two wrk runs at once).
The accounting of both processes together is in the table above (its peak RSS and CPU there
are the first process's).

| | one gateway, 64 connections | two gateways, 32 + 32 connections | direct to the mock, 64 connections |
|---|---|---|---|
| req/s | $(num scale-one-pg.rps) | $(num scale-two-pg.rps) ($(num scale-a-pg.rps) + $(num scale-b-pg.rps)) | $(num distinct-c64-direct.rps) |
| p50 / p99 ms (two gateways: the slower side) | $(ms scale-one-pg.p50_us) / $(ms scale-one-pg.p99_us) | $(ms scale-two-pg.p50_us) / $(ms scale-two-pg.p99_us) | $(ms distinct-c64-direct.p50_us) / $(ms distinct-c64-direct.p99_us) |
| errors | $(v scale-one-pg.errors) | $(v scale-two-pg.errors) | $(v distinct-c64-direct.errors) |
| two gateways / one | | $(ratio scale-two-pg.rps scale-one-pg.rps) | |
| second process after SIGTERM | | $([ "$(v scale-two-pg.second_killed)" = 1 ] && echo "killed after timeout" || echo "exit $(v scale-two-pg.second_exit)") | |
EOF
  fi
}

write_report() {
  local pg=$1 report=$WORK/report.md readme=$ROOT/bench/README.md
  render_report "$pg" >"$report"
  echo
  cat "$report"
  echo
  if [ "${BENCH_QUICK:-0}" = 1 ] && [ "${BENCH_WRITE_README:-0}" != 1 ]; then
    log "quick mode: bench/README.md left as it is (BENCH_WRITE_README=1 writes it)"
    return 0
  fi
  if grep -qF "$BEGIN_MARK" "$readme" && grep -qF "$END_MARK" "$readme"; then
    awk -v b="$BEGIN_MARK" -v e="$END_MARK" -v f="$report" '
      $0 == b { print; while ((getline l < f) > 0) print l; skip = 1; next }
      $0 == e { skip = 0 }
      !skip { print }' "$readme" >"$readme.tmp"
  else
    { cat "$readme"; echo; echo "## Latest measurement"; echo; echo "$BEGIN_MARK"; cat "$report"; echo "$END_MARK"; } >"$readme.tmp"
  fi
  mv "$readme.tmp" "$readme"
  log "table written to bench/README.md"
}
