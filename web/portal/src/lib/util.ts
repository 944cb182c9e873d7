// Small pure helpers shared by the screens.

// Consumer and project IDs typed from display names.
export function slugify(s: string): string {
  return s
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

// Single-quotes a value for a POSIX shell: ' becomes '"'"'.
export function shellQuote(v: string): string {
  return "'" + v.replace(/'/g, `'"'"'`) + "'";
}

// The key goes into the command's environment, not its arguments: arguments
// are visible to every local user in the process list while it runs.
export function commandWithKey(command: string, key: string): string {
  const k = key.trim();
  if (!k || command.includes('--key ') || command.startsWith('ZANTO_AI_KEY=')) return command;
  return 'ZANTO_AI_KEY=' + shellQuote(k) + ' ' + command;
}

export const PAGE_SIZE = 50;

export function pageCount(total: number, size = PAGE_SIZE): number {
  return Math.max(1, Math.ceil((total || 0) / size));
}

// A blank limit means unlimited (null); anything else must be a whole number.
export function parseLimit(v: string, field: string): number | null {
  const t = v.trim();
  if (t === '') return null;
  const n = Number(t);
  if (!/^\d+$/.test(t) || !Number.isSafeInteger(n)) throw new Error(field + ' must be a whole number (0 or more)');
  return n;
}

// Per-minute and concurrency limits as typed; blank is no limit.
export interface RateFields {
  rpm: string;
  tpm: string;
  inFlight: string;
}

export interface Limits {
  requests_per_minute?: number | null;
  tokens_per_minute?: number | null;
  max_in_flight?: number | null;
}

export function limitsBody(r: RateFields): Limits {
  return {
    requests_per_minute: parseLimit(r.rpm, 'Requests / minute'),
    tokens_per_minute: parseLimit(r.tpm, 'Tokens / minute'),
    max_in_flight: parseLimit(r.inFlight, 'Requests in flight'),
  };
}

export function rateFields(l: Limits | null | undefined): RateFields {
  const s = (n: number | null | undefined) => (n != null ? String(n) : '');
  return { rpm: s(l?.requests_per_minute), tpm: s(l?.tokens_per_minute), inFlight: s(l?.max_in_flight) };
}

// The whole quota is sent on every save: the gateway replaces it.
export function quotaBody(maxTokens: string, maxRequests: string, rates?: RateFields) {
  return {
    window: 'month',
    max_tokens: parseLimit(maxTokens, 'Max tokens / month'),
    max_requests: parseLimit(maxRequests, 'Max requests / month'),
    ...(rates ? limitsBody(rates) : {}),
  };
}

export function bucketLabel(bucket: string, hourly: boolean): string {
  const s = (bucket || '').slice(5);
  return hourly ? s.replace('T', ' ') : s;
}

export function localTime(ts: string | undefined): string {
  if (!ts) return '—';
  const d = new Date(ts);
  return isNaN(d.getTime()) ? ts : d.toLocaleString();
}

export function fmt(n: number | undefined | null): string {
  return (n ?? 0).toLocaleString();
}

// A count that may be unknown: unknown shows as a dash, never as 0.
export function fmtKnown(n: number | undefined | null): string {
  return typeof n === 'number' && Number.isFinite(n) ? n.toLocaleString() : '—';
}

// Session IDs are long (UUIDs): the head is enough to tell them apart in a table.
export function shortId(id: string | undefined | null, keep = 8): string {
  if (!id) return '—';
  return id.length > keep + 1 ? id.slice(0, keep) + '…' : id;
}

export function plural(n: number, one: string, many: string): string {
  return n + (n === 1 ? one : many);
}

export function numberOr(v: string, dflt: number): number {
  const n = parseInt(v, 10);
  return Number.isNaN(n) ? dflt : n;
}

const HOUR_MS = 3600000;
const DAY_MS = 86400000;

export interface TimeBucket {
  bucket: string;
  requests: number;
  tokens: number;
  cache_hits: number;
  errors: number;
}

// The store groups events by their UTC time text: "2025-03-04" or "2025-03-04T05".
export function bucketKey(t: number, hourly: boolean): string {
  const iso = new Date(t).toISOString();
  return hourly ? iso.slice(0, 13) : iso.slice(0, 10);
}

// Every bucket from `from` to `to` (ms since the epoch), with those that had
// no events as zero, so the time axis keeps an even pace. Buckets the gateway
// sent from outside the window (a skewed browser clock) are kept in order.
export function fillBuckets<T extends TimeBucket>(series: T[], from: number, to: number, hourly: boolean): TimeBucket[] {
  const step = hourly ? HOUR_MS : DAY_MS;
  if (!(to >= from) || (to - from) / step > 2000) return series;
  const byKey = new Map<string, TimeBucket>(series.map((b) => [b.bucket, b]));
  const out: TimeBucket[] = [];
  for (let t = Math.floor(from / step) * step; t <= to; t += step) {
    const key = bucketKey(t, hourly);
    out.push(byKey.get(key) ?? { bucket: key, requests: 0, tokens: 0, cache_hits: 0, errors: 0 });
    byKey.delete(key);
  }
  if (byKey.size) {
    out.push(...byKey.values());
    out.sort((a, b) => (a.bucket < b.bucket ? -1 : a.bucket > b.bucket ? 1 : 0));
  }
  return out;
}

// The value axis: a round top at or above max, in `ticks` equal whole steps.
export function niceScale(max: number, ticks = 4): { top: number; step: number } {
  if (!(max > 0)) return { top: ticks, step: 1 };
  const raw = max / ticks;
  const mag = 10 ** Math.floor(Math.log10(raw));
  // Counts are whole numbers: a step is never a fraction.
  const step = Math.max(1, ...[1, 2, 2.5, 3, 4, 5, 6, 8, 10].map((f) => f * mag).filter((s) => s >= raw && Number.isInteger(s)).slice(0, 1));
  return { top: step * ticks, step };
}

// Short axis numbers: 950, 1.2k, 3.4M.
export function compact(n: number): string {
  const a = Math.abs(n);
  const cut = (v: number, unit: string) => (v >= 10 ? String(Math.round(v)) : String(Math.round(v * 10) / 10)) + unit;
  if (a >= 1e9) return cut(n / 1e9, 'B');
  if (a >= 1e6) return cut(n / 1e6, 'M');
  if (a >= 1e3) return cut(n / 1e3, 'k');
  return String(n);
}
