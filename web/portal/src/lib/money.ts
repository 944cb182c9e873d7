// Money is integer micro-units (1 = 0.000001 of the currency) end to end.
// Text typed by people is turned into micro-units by string arithmetic so
// that "0.1" is exactly 100000, never 99999.99….

export const MICROS = 1_000_000;
const DECIMALS = 6;

// Decimal currency text ("50", "1.5", "0.000001") to micro-units. Blank is
// the caller's business; anything else that is not an exact, non-negative
// amount with at most six decimals is refused with a message naming `field`.
export function parseMoney(text: string, field = 'Amount'): number {
  const t = text.trim();
  const m = /^(\d*)(?:\.(\d*))?$/.exec(t);
  if (!t || !m || (m[1] === '' && !m[2])) throw new Error(field + ' must be an amount such as 12.50');
  const frac = m[2] ?? '';
  if (frac.length > DECIMALS) throw new Error(field + ' has more than 6 decimals');
  const digits = (m[1].replace(/^0+(?=\d)/, '') || '0') + frac.padEnd(DECIMALS, '0');
  const n = Number(digits);
  if (!Number.isSafeInteger(n)) throw new Error(field + ' is too large');
  return n;
}

// The same, with a blank field meaning "none".
export function parseMoneyOrNull(text: string, field: string): number | null {
  return text.trim() === '' ? null : parseMoney(text, field);
}

function group(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// Micro-units as decimal text with at least two decimals: 50000000 → "50.00",
// 37500 → "0.0375", 1 → "0.000001". Whole units are grouped by thousands.
export function formatMoney(micros: number): string {
  if (!Number.isSafeInteger(micros)) return '—';
  const neg = micros < 0;
  const s = String(Math.abs(micros)).padStart(DECIMALS + 1, '0');
  const whole = s.slice(0, -DECIMALS);
  let frac = s.slice(-DECIMALS);
  while (frac.length > 2 && frac.endsWith('0')) frac = frac.slice(0, -1);
  return (neg ? '-' : '') + group(whole) + '.' + frac;
}

// An amount the gateway may not know: unknown is a dash, never 0.
export function moneyText(micros: number | null | undefined, currency?: string): string {
  if (typeof micros !== 'number') return '—';
  const t = formatMoney(micros);
  return currency && t !== '—' ? t + ' ' + currency : t;
}

// Micro-units back into the text a form field shows (no grouping, so it
// parses again unchanged).
export function moneyInput(micros: number | null | undefined): string {
  if (typeof micros !== 'number') return '';
  return formatMoney(micros).replace(/,/g, '');
}

export interface Price {
  input: number;
  output: number;
  cache_read: number | null;
  cache_write: number | null;
  cache_write_1h: number | null;
}

// What each token kind is charged: cache reads and five-minute writes fall
// back to the input price, one-hour writes to the five-minute one.
export function effectivePrice(p: Price): { input: number; output: number; cache_read: number; cache_write: number; cache_write_1h: number } {
  const cache_write = p.cache_write ?? p.input;
  return { input: p.input, output: p.output, cache_read: p.cache_read ?? p.input, cache_write, cache_write_1h: p.cache_write_1h ?? cache_write };
}

export interface PriceFields {
  input: string;
  output: string;
  cache_read: string;
  cache_write: string;
  cache_write_1h: string;
}

export function priceFields(p: Price | null | undefined): PriceFields {
  return {
    input: moneyInput(p?.input),
    output: moneyInput(p?.output),
    cache_read: moneyInput(p?.cache_read),
    cache_write: moneyInput(p?.cache_write),
    cache_write_1h: moneyInput(p?.cache_write_1h),
  };
}

// The body of a price change; input and output are required, a blank cache
// price means "as input" (or "as the five-minute write" for one hour).
export function priceBody(f: PriceFields): Price {
  if (!f.input.trim()) throw new Error('Input price is required');
  if (!f.output.trim()) throw new Error('Output price is required');
  return {
    input: parseMoney(f.input, 'Input price'),
    output: parseMoney(f.output, 'Output price'),
    cache_read: parseMoneyOrNull(f.cache_read, 'Cache read price'),
    cache_write: parseMoneyOrNull(f.cache_write, 'Cache write price'),
    cache_write_1h: parseMoneyOrNull(f.cache_write_1h, '1-hour cache write price'),
  };
}

export type Period = 'day' | 'week' | 'month';
export const PERIODS: readonly Period[] = ['day', 'week', 'month'];

export interface Budget {
  amount_micros: number;
  period: Period;
  soft_percent: number;
}
export interface BudgetState extends Budget {
  period_start?: string;
  spent_micros?: number;
  reserved_micros?: number;
  state?: 'ok' | 'soft' | 'exhausted';
}

export function budgetBody(amount: string, period: string, soft: string): Budget {
  if (!amount.trim()) throw new Error('Budget amount is required');
  const amount_micros = parseMoney(amount, 'Budget amount');
  if (amount_micros <= 0) throw new Error('Budget amount must be more than 0');
  if (!(PERIODS as readonly string[]).includes(period)) throw new Error('Period must be day, week or month');
  const s = soft.trim() === '' ? 80 : Number(soft.trim());
  if (!Number.isInteger(s) || s < 1 || s > 100) throw new Error('Soft threshold must be a whole number from 1 to 100');
  return { amount_micros, period: period as Period, soft_percent: s };
}

// Share of the budget taken by settled spend plus reservations, 0–100.
export function budgetUsedPercent(b: BudgetState): number {
  if (!(b.amount_micros > 0)) return 0;
  const used = (b.spent_micros ?? 0) + (b.reserved_micros ?? 0);
  return Math.min(100, Math.max(0, Math.round((used * 100) / b.amount_micros)));
}
