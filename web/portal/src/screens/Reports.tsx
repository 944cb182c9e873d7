import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, isUnauthorized, errorMessage, query } from '../lib/api';
import { bucketLabel, fillBuckets, fmt, fmtKnown, localTime, PAGE_SIZE, pageCount, shortId } from '../lib/util';
import { loadFailure, useApp } from '../context';
import { Bars, CACHE_COLORS, Donut, Ranking, VERDICT_COLORS } from '../charts';
import type { SessionUsage, Summary, UsageEvent } from '../types';
import { Card, ErrorText, Field, TableWrap, Tabs, Tile } from '../ui';
import { moneyText } from '../lib/money';
import { CostRankings, CostTile, hasCost } from './Cost';

const RANGES: [number, string][] = [
  [1, 'Last 24h'],
  [3, 'Last 3 days'],
  [7, 'Last 7 days'],
  [14, 'Last 14 days'],
  [30, 'Last 30 days'],
];

interface Filters {
  days: number;
  consumer: string;
  model: string;
  verdict: string;
  q: string;
  session: string;
}

export function Reports() {
  const app = useApp();
  const { consumers, models } = app.data;
  const [tab, setTab] = useState<'Usage' | 'Audit'>('Usage');
  const [f, setF] = useState<Filters>({ days: 14, consumer: '', model: '', verdict: '', q: '', session: '' });
  const [search, setSearch] = useState('');
  const [sessionText, setSessionText] = useState('');
  const [page, setPage] = useState(0);
  const [sum, setSum] = useState<Summary | null>(null);
  // The window and bucket size the shown summary was asked for.
  const [span, setSpan] = useState<[number, number, boolean]>([0, 0, false]);
  const [events, setEvents] = useState<UsageEvent[]>([]);
  const [total, setTotal] = useState(0);
  const [err, setErr] = useState('');

  const set = (patch: Partial<Filters>) => {
    setF((old) => ({ ...old, ...patch }));
    setPage(0);
  };
  const hourly = f.days <= 3;
  const filterQuery = (from = Date.now() - f.days * 86400000) => ({
    consumer_id: f.consumer,
    model_id: f.model,
    verdict: f.verdict,
    q: f.q,
    session_id: f.session,
    from: new Date(from).toISOString(),
  });
  const setSession = (id: string) => {
    const v = id.trim();
    setSessionText(v);
    if (v !== f.session) set({ session: v });
  };
  // A session picked from the top sessions opens the log of its requests.
  const openSession = (id: string) => {
    setSession(id);
    setTab('Audit');
  };

  useEffect(() => {
    let live = true;
    setErr('');
    const to = Date.now();
    const from = to - f.days * 86400000;
    get<Summary>('/admin/v1/usage/summary' + query({ ...filterQuery(from), bucket: hourly ? 'hour' : 'day' })).then(
      (s) => {
        if (!live) return;
        setSum(s);
        setSpan([from, to, hourly]);
      },
      (e) => live && loadFailure(app, e, setErr),
    );
    return () => {
      live = false;
    };
  }, [f]);

  useEffect(() => {
    let live = true;
    get<{ events: UsageEvent[] | null; total: number }>('/admin/v1/usage' + query({ ...filterQuery(), limit: PAGE_SIZE, offset: page * PAGE_SIZE })).then(
      (r) => {
        if (!live) return;
        setEvents(r?.events ?? []);
        setTotal(r?.total ?? 0);
      },
      (e) => live && loadFailure(app, e, setErr),
    );
    return () => {
      live = false;
    };
  }, [f, page]);

  const consumerName = (id: string) => consumers.find((c) => c.id === id)?.name || id;
  const modelName = (id: string) => models.find((m) => m.id === id)?.display_name || id;
  const pages = pageCount(total);
  const series = fillBuckets(sum?.series ?? [], span[0], span[1], span[2]);
  // Cost columns only where the gateway records cost.
  const currency = sum?.currency || app.data.prices?.currency || '';
  const costs = hasCost(sum) || events.some((ev) => 'CostMicros' in ev);
  const costHead = currency ? 'Cost (' + currency + ')' : 'Cost';

  return (
    <div class="screen">
      <div class="screen-head">
        <div>
          <h1>Reports</h1>
          <p class="muted">Usage metrics and auditable request log — filters apply to both tabs.</p>
        </div>
      </div>
      <Tabs tabs={['Usage', 'Audit'] as const} value={tab} onChange={setTab} />
      <Card class="filters">
        <div class="filter-row">
          <Field label="Range">
            {(id) => (
              <select id={id} value={String(f.days)} onChange={(e) => set({ days: Number(e.currentTarget.value) })}>
                {RANGES.map(([d, l]) => (
                  <option value={String(d)} key={d}>
                    {l}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <Field label="Consumer">
            {(id) => (
              <select id={id} value={f.consumer} onChange={(e) => set({ consumer: e.currentTarget.value })}>
                <option value="">All consumers</option>
                {consumers.map((c) => (
                  <option value={c.id} key={c.id}>
                    {c.name || c.id}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <Field label="Model">
            {(id) => (
              <select id={id} value={f.model} onChange={(e) => set({ model: e.currentTarget.value })}>
                <option value="">All models</option>
                {models.map((m) => (
                  <option value={m.id} key={m.id}>
                    {m.display_name || m.id}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <Field label="Verdict">
            {(id) => (
              <select id={id} value={f.verdict} onChange={(e) => set({ verdict: e.currentTarget.value })}>
                <option value="">All</option>
                <option value="allowed">Allowed</option>
                <option value="blocked">Blocked</option>
                <option value="error">Error</option>
              </select>
            )}
          </Field>
          <Field label="Session" class="span-narrow">
            {(id) => (
              <div class="search">
                <input
                  id={id}
                  class="mono"
                  placeholder="session id"
                  value={sessionText}
                  onInput={(e) => setSessionText(e.currentTarget.value)}
                  onChange={(e) => setSession(e.currentTarget.value)}
                  onKeyDown={(e) => e.key === 'Enter' && setSession(e.currentTarget.value)}
                />
                {f.session ? (
                  <button class="secondary" aria-label="Clear session filter" title="Clear session filter" onClick={() => setSession('')}>
                    ×
                  </button>
                ) : null}
              </div>
            )}
          </Field>
          <Field label="Search">
            {(id) => (
              <div class="search">
                <input
                  id={id}
                  placeholder="request id, consumer…"
                  value={search}
                  onInput={(e) => setSearch(e.currentTarget.value)}
                  onKeyDown={(e) => e.key === 'Enter' && set({ q: search.trim() })}
                />
                <button class="secondary" onClick={() => set({ q: search.trim() })}>
                  Search
                </button>
              </div>
            )}
          </Field>
        </div>
      </Card>
      <ErrorText text={err} />
      {tab === 'Usage' ? (
        <>
          <div class={hasCost(sum) ? 'tiles seven' : 'tiles six'}>
            <Tile title="Requests" value={fmt(sum?.requests)} />
            <Tile title="Tokens" value={fmt(sum?.tokens)} />
            <CostTile title="Cost" sum={sum} />
            <Tile title="Cache-read tokens" value={fmtKnown(sum?.cache_read_tokens)} />
            <Tile title="Cache-write tokens" value={fmtKnown(sum?.cache_write_tokens)} />
            <Tile title="Cache hits" value={fmt(sum?.cache_hits)} sub={sum?.tokens_saved ? fmt(sum.tokens_saved) + ' tokens saved' : undefined} />
            <Tile title="Avg latency" value={Math.round(sum?.avg_latency_ms ?? 0) + ' ms'} sub={fmt((sum?.errors ?? 0) + (sum?.blocked ?? 0)) + ' blocked/errors'} />
          </div>
          <div class="grid2">
            <Card title="Requests over time">
              <Bars title="Requests over time" points={series.map((b) => ({ label: bucketLabel(b.bucket, span[2]), value: b.requests }))} />
            </Card>
            <Card title="Tokens over time">
              <Bars title="Tokens over time" color="#06b6d4" points={series.map((b) => ({ label: bucketLabel(b.bucket, span[2]), value: b.tokens }))} />
            </Card>
            <Card title="Tokens by model">
              <Ranking points={(sum?.by_model ?? []).slice(0, 8).map((m) => ({ label: m.name, value: m.tokens }))} />
            </Card>
            <Card title="Requests by consumer">
              <Ranking points={(sum?.by_consumer ?? []).slice(0, 8).map((m) => ({ label: consumerName(m.name), value: m.requests }))} />
            </Card>
            <Card title="Verdict mix">
              <Donut title="Verdict mix" colors={VERDICT_COLORS} points={(sum?.by_verdict ?? []).map((m) => ({ label: m.name, value: m.requests }))} />
            </Card>
            <Card title="Cache mix">
              <Donut title="Cache mix" colors={CACHE_COLORS} points={(sum?.by_cache ?? []).map((m) => ({ label: m.name, value: m.requests }))} />
            </Card>
          </div>
          <CostRankings sum={sum} consumerName={consumerName} modelName={modelName} />
          <TopSessions filters={filterQuery()} deps={f} consumerName={consumerName} onOpen={openSession} costHead={costs ? costHead : ''} />
        </>
      ) : (
        <Card
          title={'Audit log · ' + fmt(total)}
          actions={
            <div class="pager">
              <button class="secondary small" disabled={page === 0} onClick={() => setPage(page - 1)}>
                Prev
              </button>
              <span>{'Page ' + (page + 1) + ' / ' + pages}</span>
              <button class="secondary small" disabled={page + 1 >= pages} onClick={() => setPage(page + 1)}>
                Next
              </button>
            </div>
          }
        >
          {events.length ? (
            <TableWrap>
              <table class="audit">
                <thead>
                  <tr>
                    <th>Time</th>
                    <th>Consumer</th>
                    <th>Model</th>
                    <th>Tokens</th>
                    <th>Cache read</th>
                    <th>Cache write</th>
                    {costs ? <th>{costHead}</th> : null}
                    <th>Cache</th>
                    <th>Verdict</th>
                    <th>Reason</th>
                    <th>Latency</th>
                    <th>Request</th>
                    <th>Session</th>
                  </tr>
                </thead>
                <tbody>
                  {events.map((ev) => (
                    <tr key={ev.ID}>
                      <td class="nowrap">{localTime(ev.TS)}</td>
                      <td>{consumerName(ev.ConsumerID)}</td>
                      <td>{modelName(ev.ModelID)}</td>
                      <td>{fmt(ev.TotalTokens || (ev.PromptTokens || 0) + (ev.CompletionTokens || 0))}</td>
                      <td>{fmtKnown(ev.CacheReadTokens)}</td>
                      <td>{fmtKnown(ev.CacheWriteTokens)}</td>
                      {costs ? <td class="nowrap">{moneyText(ev.CostMicros)}</td> : null}
                      <td>{ev.Cache}</td>
                      <td>
                        <span class={'pill v-' + ev.Verdict}>{ev.Verdict}</span>
                      </td>
                      <td class="small">{ev.BlockedReason}</td>
                      <td class="nowrap">{ev.LatencyMS}ms</td>
                      <td class="mono small">{ev.RequestID}</td>
                      <td class="mono small">
                        {ev.SessionID ? (
                          <button class="link" title={'Only session ' + ev.SessionID} onClick={() => setSession(ev.SessionID!)}>
                            {shortId(ev.SessionID)}
                          </button>
                        ) : (
                          '—'
                        )}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </TableWrap>
          ) : (
            <div class="empty">No events match these filters.</div>
          )}
        </Card>
      )}
    </div>
  );
}

// The sessions that spent most under the current filters, one row per
// consumer and session. Gateways without session records answer 404: the
// table is left out then instead of failing the page.
function TopSessions(props: {
  filters: Record<string, string>;
  deps: unknown;
  consumerName: (id: string) => string;
  onOpen: (session: string) => void;
  // The heading of the cost column; empty: no cost column.
  costHead: string;
}) {
  const app = useApp();
  const [rows, setRows] = useState<SessionUsage[] | null>(null);
  const [missing, setMissing] = useState(false);
  const [err, setErr] = useState('');

  useEffect(() => {
    let live = true;
    setErr('');
    get<{ sessions: SessionUsage[] | null }>('/admin/v1/usage/sessions' + query(props.filters)).then(
      (r) => {
        if (!live) return;
        setMissing(false);
        setRows(r?.sessions ?? []);
      },
      (e) => {
        if (!live) return;
        if (e instanceof ApiError && e.status === 404) setMissing(true);
        else if (isUnauthorized(e)) app.expire();
        else setErr(errorMessage(e));
      },
    );
    return () => {
      live = false;
    };
  }, [props.deps]);

  if (missing) return null;
  return (
    <Card title="Top sessions">
      <ErrorText text={err} />
      {rows?.length ? (
        <TableWrap>
          <table class="sessions">
            <thead>
              <tr>
                <th>Session</th>
                <th>Consumer</th>
                <th>Requests</th>
                <th>Tokens</th>
                <th>Cache read</th>
                <th>Cache write</th>
                {props.costHead ? <th>{props.costHead}</th> : null}
                <th>Last request</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((s) => (
                <tr key={s.consumer_id + '\n' + s.session_id} class="clickable" onClick={() => props.onOpen(s.session_id)}>
                  <td class="mono small">
                    <button class="link" title={'Requests of session ' + s.session_id} onClick={(e) => (e.stopPropagation(), props.onOpen(s.session_id))}>
                      {shortId(s.session_id)}
                    </button>
                  </td>
                  <td>{props.consumerName(s.consumer_id)}</td>
                  <td>{fmt(s.requests)}</td>
                  <td>{fmt(s.total_tokens)}</td>
                  <td>{fmt(s.cache_read_tokens)}</td>
                  <td>{fmt(s.cache_write_tokens)}</td>
                  {props.costHead ? <td class="nowrap">{moneyText(s.cost_micros)}</td> : null}
                  <td class="nowrap">{localTime(s.last_ts)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </TableWrap>
      ) : rows ? (
        <div class="empty">No sessions match these filters.</div>
      ) : null}
    </Card>
  );
}
