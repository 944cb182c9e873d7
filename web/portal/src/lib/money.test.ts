import { describe, expect, it } from 'vitest';
import { budgetBody, budgetUsedPercent, effectivePrice, formatMoney, moneyInput, moneyText, parseMoney, priceBody, priceFields } from './money';

describe('parseMoney', () => {
  it.each([
    ['0.000001', 1],
    ['50', 50_000_000],
    ['1.5', 1_500_000],
    ['0.1', 100_000],
    ['0.30', 300_000],
    ['3.75', 3_750_000],
    [' 15.00 ', 15_000_000],
    ['.5', 500_000],
    ['7.', 7_000_000],
    ['007.25', 7_250_000],
    ['0', 0],
    ['9007199254.740991', Number.MAX_SAFE_INTEGER],
  ])('%j is %d micro-units', (text, micros) => {
    expect(parseMoney(text)).toBe(micros);
  });

  it.each([
    ['0.0000001', 'has more than 6 decimals'],
    ['1.2345678', 'has more than 6 decimals'],
    ['', 'must be an amount'],
    ['.', 'must be an amount'],
    ['-1', 'must be an amount'],
    ['1e3', 'must be an amount'],
    ['1,000', 'must be an amount'],
    ['12.5 USD', 'must be an amount'],
    ['9007199254.740992', 'is too large'],
  ])('refuses %j (%s)', (text, why) => {
    expect(() => parseMoney(text, 'Input price')).toThrow('Input price ' + why);
  });
});

describe('formatMoney', () => {
  it.each([
    [0, '0.00'],
    [1, '0.000001'],
    [37_500, '0.0375'],
    [1_500_000, '1.50'],
    [50_000_000, '50.00'],
    [1_234_560_000, '1,234.56'],
    [-2_500_000, '-2.50'],
  ])('%d is %j', (micros, text) => {
    expect(formatMoney(micros)).toBe(text);
  });

  it('round-trips through the form field exactly', () => {
    for (const m of [1, 37_500, 300_000, 1_234_560_000, 999_999_999_999]) expect(parseMoney(moneyInput(m))).toBe(m);
  });

  it('shows an unknown cost as a dash, never 0', () => {
    expect(moneyText(null, 'USD')).toBe('—');
    expect(moneyText(undefined)).toBe('—');
    expect(moneyText(0, 'USD')).toBe('0.00 USD');
    expect(moneyText(12_345, 'EUR')).toBe('0.012345 EUR');
  });
});

describe('prices', () => {
  it('resolves blank cache prices the way the gateway charges them', () => {
    expect(effectivePrice({ input: 3, output: 15, cache_read: null, cache_write: null, cache_write_1h: null })).toEqual({
      input: 3,
      output: 15,
      cache_read: 3,
      cache_write: 3,
      cache_write_1h: 3,
    });
    expect(effectivePrice({ input: 3, output: 15, cache_read: 0, cache_write: 4, cache_write_1h: null })).toMatchObject({ cache_read: 0, cache_write_1h: 4 });
  });

  it('sends blank cache fields as null and typed amounts as micro-units', () => {
    expect(priceBody({ input: '3.00', output: '15', cache_read: '0.30', cache_write: '', cache_write_1h: ' ' })).toEqual({
      input: 3_000_000,
      output: 15_000_000,
      cache_read: 300_000,
      cache_write: null,
      cache_write_1h: null,
    });
  });

  it('requires input and output, and names the field at fault', () => {
    const ok = priceFields({ input: 1, output: 2, cache_read: null, cache_write: null, cache_write_1h: null });
    expect(ok).toMatchObject({ input: '0.000001', output: '0.000002', cache_read: '' });
    expect(() => priceBody({ ...ok, input: '' })).toThrow('Input price is required');
    expect(() => priceBody({ ...ok, output: ' ' })).toThrow('Output price is required');
    expect(() => priceBody({ ...ok, cache_write_1h: '6.0000001' })).toThrow('1-hour cache write price has more than 6 decimals');
  });
});

describe('budgets', () => {
  it('builds the budget body, soft threshold 80 when blank', () => {
    expect(budgetBody('50.00', 'month', '')).toEqual({ amount_micros: 50_000_000, period: 'month', soft_percent: 80 });
    expect(budgetBody('0.5', 'day', '95')).toEqual({ amount_micros: 500_000, period: 'day', soft_percent: 95 });
  });

  it.each([
    ['', 'month', '80', 'Budget amount is required'],
    ['0', 'month', '80', 'more than 0'],
    ['10', 'year', '80', 'day, week or month'],
    ['10', 'week', '0', 'from 1 to 100'],
    ['10', 'week', '101', 'from 1 to 100'],
    ['10', 'week', '50.5', 'from 1 to 100'],
  ])('refuses %j per %s at %s%%', (amount, period, soft, why) => {
    expect(() => budgetBody(amount, period, soft)).toThrow(why);
  });

  it('counts reservations in the share used, capped at 100', () => {
    expect(budgetUsedPercent({ amount_micros: 100, period: 'month', soft_percent: 80, spent_micros: 50, reserved_micros: 25 })).toBe(75);
    expect(budgetUsedPercent({ amount_micros: 100, period: 'month', soft_percent: 80, spent_micros: 150 })).toBe(100);
  });
});
