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

export function commandWithKey(command: string, key: string): string {
  const k = key.trim();
  if (!k || command.includes('--key ')) return command;
  return command + ' --key ' + shellQuote(k);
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
  if (!Number.isInteger(n)) throw new Error(field + ' must be a whole number');
  return n;
}

export function quotaBody(maxTokens: string, maxRequests: string) {
  return {
    window: 'month',
    max_tokens: parseLimit(maxTokens, 'Max tokens / month'),
    max_requests: parseLimit(maxRequests, 'Max requests / month'),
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

export function plural(n: number, one: string, many: string): string {
  return n + (n === 1 ? one : many);
}

export function numberOr(v: string, dflt: number): number {
  const n = parseInt(v, 10);
  return Number.isNaN(n) ? dflt : n;
}
