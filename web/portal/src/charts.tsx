// Small SVG charts: vertical bars over time, horizontal ranking bars, donut.

const PALETTE = ['#6366f1', '#06b6d4', '#f59e0b', '#10b981', '#ef4444', '#8b5cf6', '#ec4899', '#64748b'];

export interface Point {
  label: string;
  value: number;
}

export function Bars(props: { points: Point[]; color?: string; title: string }) {
  const pts = props.points;
  if (!pts.length) return <div class="muted chart-empty">No usage data yet</div>;
  const max = Math.max(1, ...pts.map((p) => p.value));
  const w = 600;
  const h = 180;
  const pad = 22;
  const bw = (w - 10) / pts.length;
  const every = Math.ceil(pts.length / 8);
  return (
    <svg class="chart" viewBox={`0 0 ${w} ${h + pad}`} role="img" aria-label={props.title}>
      <line x1="0" y1={h} x2={w} y2={h} stroke="#e2e8f0" />
      {pts.map((p, i) => {
        const bh = (p.value / max) * (h - 12);
        return (
          <g key={i}>
            <rect x={5 + i * bw + bw * 0.15} y={h - bh} width={Math.max(1, bw * 0.7)} height={bh} rx="3" fill={props.color || PALETTE[0]}>
              <title>{p.label + ': ' + p.value.toLocaleString()}</title>
            </rect>
            {i % every === 0 ? (
              <text x={5 + i * bw + bw / 2} y={h + 15} text-anchor="middle" class="axis">
                {p.label}
              </text>
            ) : null}
          </g>
        );
      })}
    </svg>
  );
}

export function Ranking(props: { points: Point[]; unit?: string }) {
  const pts = props.points;
  if (!pts.length) return <div class="muted chart-empty">No usage data yet</div>;
  const max = Math.max(1, ...pts.map((p) => p.value));
  return (
    <div class="ranking">
      {pts.map((p, i) => (
        <div class="rank-row" key={p.label + i}>
          <div class="rank-label" title={p.label}>
            {p.label || '—'}
          </div>
          <div class="rank-bar">
            <svg viewBox="0 0 100 10" preserveAspectRatio="none" aria-hidden="true">
              <rect x="0" y="0" width={(p.value / max) * 100} height="10" rx="2" fill={PALETTE[i % PALETTE.length]} />
            </svg>
          </div>
          <div class="rank-value">{p.value.toLocaleString()}</div>
        </div>
      ))}
    </div>
  );
}

export function Donut(props: { points: Point[]; colors?: Record<string, string>; title: string }) {
  const pts = props.points.filter((p) => p.value > 0);
  const total = pts.reduce((s, p) => s + p.value, 0);
  if (!total) return <div class="muted chart-empty">No usage data yet</div>;
  const r = 40;
  const c = 2 * Math.PI * r;
  let offset = 0;
  const color = (p: Point, i: number) => props.colors?.[p.label.toLowerCase()] ?? PALETTE[i % PALETTE.length];
  return (
    <div class="donut">
      <svg viewBox="0 0 100 100" role="img" aria-label={props.title}>
        <circle cx="50" cy="50" r={r} fill="none" stroke="#eef2f7" stroke-width="14" />
        {pts.map((p, i) => {
          const len = (p.value / total) * c;
          const el = (
            <circle key={p.label} cx="50" cy="50" r={r} fill="none" stroke={color(p, i)} stroke-width="14" stroke-dasharray={`${len} ${c - len}`} stroke-dashoffset={-offset} transform="rotate(-90 50 50)">
              <title>{p.label + ': ' + p.value}</title>
            </circle>
          );
          offset += len;
          return el;
        })}
      </svg>
      <ul class="legend">
        {pts.map((p, i) => (
          <li key={p.label}>
            <span class="swatch" style={{ background: color(p, i) }} />
            {p.label || '—'} <b>{p.value.toLocaleString()}</b>
          </li>
        ))}
      </ul>
    </div>
  );
}

export const VERDICT_COLORS: Record<string, string> = { allowed: '#10b981', blocked: '#f59e0b', error: '#ef4444' };
export const CACHE_COLORS: Record<string, string> = { hit: '#10b981', miss: '#6366f1', skip: '#94a3b8', bypass: '#f59e0b' };
