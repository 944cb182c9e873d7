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
  build=$(awk -F= '/^CMAKE_BUILD_TYPE:/ { print $2 }' "$ROOT/build-release/CMakeCache.txt" 2>/dev/null)
  R[machine.date]=$(date -u '+%Y-%m-%d %H:%M UTC')
  R[machine.cpu]="${cpu:-unknown}"
  R[machine.cores]=$(nproc)
  R[machine.memory]=$mem
  R[machine.kernel]=$(uname -sr)
  R[machine.os]=$os
  R[machine.nginx]=$(nginx -v 2>&1 | sed 's/^nginx version: //')
  R[machine.wrk]=$( (wrk -v 2>&1 || true) | awk 'NR == 1 { print $1, $2 }')
  R[machine.compiler]=$(g++ --version | head -1)
  R[machine.build]="${build:-unknown} (build-release, BUILD_TESTING=OFF)"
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

chat_row() {
  local label=$1 c=$2 gw=$3 direct=$4 store=$5
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
    "$label" "$c" "$store" "$(num "$gw.rps")" "$(ms "$gw.p50_us")" "$(ms "$gw.p99_us")" "$(v "$gw.errors")" \
    "$(num "$direct.rps")" "$(ms "$direct.p50_us")" "$(ms "$direct.p99_us")" \
    "$(ratio "$gw.rps" "$direct.rps")" "$(diffms "$gw.p50_us" "$direct.p50_us")"
}

cpu_row() {
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$4" "$(v "$3.cpu_user_s")" "$(v "$3.cpu_sys_s")" \
    "$(v "$3.cpu_us_per_req")" "$(v "$3.busiest_pct")"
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

### Non-streaming chat (\`POST /v1/chat/completions\`, wrk)

"direct" is the same load sent straight to the mock in the same run; "added p50" is gateway p50 − direct p50.

| bodies | conns | store | gateway req/s | p50 ms | p99 ms | errors | direct req/s | p50 ms | p99 ms | gateway/direct | added p50 ms |
|---|---|---|---|---|---|---|---|---|---|---|---|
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
is the one that caps throughput (with SQLite, the single store thread).

| bodies | conns | store | user s | system s | CPU µs per request | busiest thread, % of one core |
|---|---|---|---|---|---|---|
EOF
  for b in distinct same; do
    for c in 1 64; do
      cpu_row "$b" "$c" "$b-c$c-sqlite" SQLite
      if [ "$pg" = 1 ]; then cpu_row "$b" "$c" "$b-c$c-pg" PostgreSQL; fi
    done
  done
  cat <<EOF

### Streaming chat (bench-streams, one connection per stream)

| scenario | gateway | direct |
|---|---|---|
| time to first byte, one stream at a time (${R[ttfb-sqlite.streams]} streams of ${R[mock.fast_bytes]} bytes): p50 / p99 ms | $(v ttfb-sqlite.ttfb_p50_ms) / $(v ttfb-sqlite.ttfb_p99_ms) | $(v ttfb-direct.ttfb_p50_ms) / $(v ttfb-direct.ttfb_p99_ms) |
| time to first byte added by the gateway, p50 ms | $(diffms_ms ttfb-sqlite.ttfb_p50_ms ttfb-direct.ttfb_p50_ms) | |
| time to first event, one at a time: p50 / p99 ms | $(v ttfb-sqlite.first_event_p50_ms) / $(v ttfb-sqlite.first_event_p99_ms) | $(v ttfb-direct.first_event_p50_ms) / $(v ttfb-direct.first_event_p99_ms) |
| $BENCH_STREAMS concurrent streams of ${R[mock.slow_bytes]} bytes over ~${BENCH_STREAM_SECONDS} s: complete / errors | $(v held-sqlite.completed) / $(v held-sqlite.errors) | $(v held-direct.completed) / $(v held-direct.errors) |
| errors by kind (connect, status, truncated, no [DONE], timeout, not started) | $(v held-sqlite.err_connect), $(v held-sqlite.err_status), $(v held-sqlite.err_truncated), $(v held-sqlite.err_no_done), $(v held-sqlite.err_timeout), $(v held-sqlite.not_started) | $(v held-direct.err_connect), $(v held-direct.err_status), $(v held-direct.err_truncated), $(v held-direct.err_no_done), $(v held-direct.err_timeout), $(v held-direct.not_started) |
| streams accounted (allowed events stored / all events) | $(v session-held.allowed) / $(v session-held.events) | |
| time to first byte under that load: p50 / p99 ms | $(v held-sqlite.ttfb_p50_ms) / $(v held-sqlite.ttfb_p99_ms) | $(v held-direct.ttfb_p50_ms) / $(v held-direct.ttfb_p99_ms) |
| wall time of the whole run | $(v held-sqlite.elapsed_s) s | $(v held-direct.elapsed_s) s |
| gateway mid-run: threads, RSS, open descriptors | $(v held-sqlite.mid_threads), $(mib held-sqlite.mid_rss_kb), $(v held-sqlite.mid_fds) | |
| gateway peak RSS (VmHWM), CPU time (user+system) | $(mib session-held.vmhwm_kb), $(v session-held.cpu_s) s | |

### Invalid keys (64 connections, \`Authorization: Bearer zt_ai_<random>\`)

| | gateway | direct (mock answers 200, no key check) |
|---|---|---|
| refused per second | $(num flood-sqlite.rps) | $(num flood-direct.rps) |
| p50 / p99 ms | $(ms flood-sqlite.p50_us) / $(ms flood-sqlite.p99_us) | $(ms flood-direct.p50_us) / $(ms flood-direct.p99_us) |
| answers ≥ 400 / all answers | $(num flood-sqlite.err_status) / $(num flood-sqlite.requests) | $(num flood-direct.err_status) / $(num flood-direct.requests) |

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
  session_row "chat, streams one at a time, invalid keys" session-sqlite
  session_row "$BENCH_STREAMS concurrent streams" session-held
  session_row "SIGTERM after $((BENCH_SIGTERM_SECONDS / 2)) s of 64-connection load" sigterm-sqlite
  if [ "$pg" = 1 ]; then
    session_row "chat" session-pg
    session_row "SIGTERM after $((BENCH_SIGTERM_SECONDS / 2)) s of 64-connection load" sigterm-pg
  fi
  local st
  echo
  for st in sigterm-sqlite sigterm-pg; do
    [ -n "${R[$st.wrk.requests]:-}" ] || continue
    printf 'SIGTERM run on %s: wrk got %s answers (%s of them ≥ 400), %s read errors (connections closed mid-request) and %s connect errors (after the gateway had gone).\n\n' \
      "$(v "$st.store")" "$(num "$st.wrk.requests")" "$(num "$st.wrk.err_status")" "$(num "$st.wrk.err_read")" "$(num "$st.wrk.err_connect")"
  done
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
