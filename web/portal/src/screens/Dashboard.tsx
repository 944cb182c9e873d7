import { useEffect, useState } from 'preact/hooks';
import { get, query } from '../lib/api';
import { bucketLabel, fillBuckets, fmt, fmtKnown } from '../lib/util';
import { CostTile } from './Cost';
import { loadFailure, useApp } from '../context';
import { Bars, Donut, Ranking, VERDICT_COLORS } from '../charts';
import type { Summary } from '../types';
import { Card, ErrorText, Tile } from '../ui';

const DAY = 86400000;

export function Dashboard() {
  const app = useApp();
  const [sum, setSum] = useState<Summary | null>(null);
  const [span, setSpan] = useState<[number, number]>([0, 0]);
  const [err, setErr] = useState('');

  useEffect(() => {
    let live = true;
    const load = async () => {
      try {
        const to = Date.now();
        const from = to - 14 * DAY;
        const s = await get<Summary>('/admin/v1/usage/summary' + query({ from: new Date(from).toISOString(), bucket: 'day' }));
        if (!live) return;
        setSum(s);
        setSpan([from, to]);
        setErr('');
      } catch (e) {
        if (live) loadFailure(app, e, setErr);
      }
    };
    load();
    const t = window.setInterval(load, 5000);
    return () => {
      live = false;
      window.clearInterval(t);
    };
  }, []);

  const empty = !sum || (!sum.requests && !sum.series?.length);
  const series = fillBuckets(sum?.series ?? [], span[0], span[1], false);
  return (
    <div class="screen">
      <div class="screen-head">
        <div>
          <h1>Dashboard</h1>
          <p class="muted">Last 14 days across every consumer and model.</p>
        </div>
      </div>
      <ErrorText text={err} />
      <div class={sum && 'cost_micros' in sum ? 'tiles seven' : 'tiles six'}>
        <Tile title="Requests (14d)" value={fmt(sum?.requests)} />
        <Tile title="Allowed" value={fmt(sum?.allowed)} />
        <Tile title="Tokens" value={fmt(sum?.tokens)} />
        <CostTile title="Cost (14d)" sum={sum} />
        <Tile title="Cache-read tokens" value={fmtKnown(sum?.cache_read_tokens)} />
        <Tile title="Cache-write tokens" value={fmtKnown(sum?.cache_write_tokens)} />
        <Tile title="Cache hits" value={fmt(sum?.cache_hits)} />
      </div>
      {sum && empty ? (
        <Card>
          <div class="empty">No usage data yet</div>
        </Card>
      ) : null}
      {sum && !empty ? (
        <div class="grid2">
          <Card title="Requests over time">
            <Bars title="Requests over time" points={series.map((b) => ({ label: bucketLabel(b.bucket, false), value: b.requests }))} />
          </Card>
          <Card title="Tokens over time">
            <Bars title="Tokens over time" color="#06b6d4" points={series.map((b) => ({ label: bucketLabel(b.bucket, false), value: b.tokens }))} />
          </Card>
          <Card title="Tokens by model">
            <Ranking points={(sum.by_model ?? []).slice(0, 8).map((m) => ({ label: m.name, value: m.tokens }))} />
          </Card>
          <Card title="Verdict mix">
            <Donut title="Verdict mix" colors={VERDICT_COLORS} points={(sum.by_verdict ?? []).map((m) => ({ label: m.name, value: m.requests }))} />
          </Card>
        </div>
      ) : null}
    </div>
  );
}
