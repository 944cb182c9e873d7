// Small SVG charts: vertical bars over time, horizontal ranking bars, donut.

import { useEffect, useRef, useState } from 'preact/hooks';
import { compact, niceScale } from './lib/util';

const PALETTE = ['#6366f1', '#06b6d4', '#f59e0b', '#10b981', '#ef4444', '#8b5cf6', '#ec4899', '#64748b'];

export interface Point {
  label: string;
  value: number;
}

export function Bars(props: { points: Point[]; color?: string; title: string }) {
  const [hover, setHover] = useState<number | null>(null);
  // Drawn in the box's own pixels, so the axis text stays readable on a phone.
  const box = useRef<HTMLDivElement>(null);
  const [w, setW] = useState(600);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setW(Math.max(200, Math.round(el.clientWidth))));
    ro.observe(el);
    return () => ro.disconnect();
  }, [props.points.length > 0]);
  const pts = props.points;
  if (!pts.length)
    return (
      <div ref={box} class="muted chart-empty">
        No usage data yet
      </div>
    );
  const { top, step } = niceScale(Math.max(0, ...pts.map((p) => p.value)));
  const h = 180; // bottom of the plot; the time labels sit below
  const roof = 10;
  const left = 40; // room for the value labels
  const bw = (w - left - 4) / pts.length;
  const y = (v: number) => h - ((h - roof) * v) / top;
  const every = Math.ceil(pts.length / Math.max(2, Math.floor((w - left) / 64)));
  const ticks: number[] = [];
  for (let v = 0; v <= top; v += step) ticks.push(v);
  const tip = hover !== null && pts[hover] ? pts[hover] : null;
  const tipText = tip ? tip.label + ': ' + tip.value.toLocaleString() : '';
  const tipW = tipText.length * 6.6 + 14;
  const tipX = hover === null ? 0 : Math.min(w - tipW, Math.max(left, left + (hover + 0.5) * bw - tipW / 2));
  return (
    <div ref={box}>
      <svg class="chart" viewBox={`0 0 ${w} ${h + 22}`} role="img" aria-label={props.title} onMouseLeave={() => setHover(null)}>
        {ticks.map((v) => (
          <g key={'t' + v}>
            <line x1={left} y1={y(v)} x2={w} y2={y(v)} stroke={v ? '#f1f5f9' : '#e2e8f0'} />
            <text x={left - 6} y={y(v) + 3.5} text-anchor="end" class="axis tick">
              {compact(v)}
            </text>
          </g>
        ))}
        {pts.map((p, i) => {
          const bh = h - y(p.value);
          return (
            <g key={i}>
              <rect
                class="bar"
                x={left + i * bw + bw * 0.15}
                y={h - bh}
                width={Math.max(1, bw * 0.7)}
                height={bh}
                rx="3"
                fill={props.color || PALETTE[0]}
                opacity={hover === null || hover === i ? 1 : 0.55}
              />
              {i % every === 0 ? (
                <text x={Math.min(left + i * bw + bw / 2, w - p.label.length * 2.9)} y={h + 15} text-anchor="middle" class="axis">
                  {p.label}
                </text>
              ) : null}
              {/* The whole column answers the pointer, so short and empty bars show their value too. */}
              <rect class="hit" x={left + i * bw} y={roof} width={bw} height={h - roof} fill={hover === i ? 'rgba(99, 102, 241, 0.08)' : 'transparent'} onMouseEnter={() => setHover(i)} onClick={() => setHover(i)}>
                <title>{p.label + ': ' + p.value.toLocaleString()}</title>
              </rect>
            </g>
          );
        })}
        {tip ? (
          <g class="chart-tip" pointer-events="none">
            <rect x={tipX} y={0} width={tipW} height={20} rx="5" fill="#0f172a" opacity="0.9" />
            <text x={tipX + tipW / 2} y={14} text-anchor="middle" fill="#fff" class="tip-text">
              {tipText}
            </text>
          </g>
        ) : null}
      </svg>
    </div>
  );
}

export function Ranking(props: { points: Point[]; unit?: string; format?: (v: number) => string }) {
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
          <div class="rank-value">{props.format ? props.format(p.value) : p.value.toLocaleString()}</div>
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
