import { describe, expect, it } from 'vitest';
import { bucketLabel, commandWithKey, compact, fillBuckets, fmtKnown, niceScale, pageCount, plural, quotaBody, rateFields, shellQuote, shortId, slugify } from './util';

describe('slugify', () => {
  it.each([
    ['Cursor IDE (Laptop)', 'cursor-ide-laptop'],
    ['  Team  Alpha  ', 'team-alpha'],
    ['--Ops__bot--', 'ops-bot'],
    ['Ünïcode Naïve', 'n-code-na-ve'],
    ['!!!', ''],
  ])('%s → %s', (name, slug) => {
    expect(slugify(name)).toBe(slug);
  });
});

describe('setup command key', () => {
  const cmd = 'zanto-ai plugin install cursor --url http://gw/v1 --model m';
  it.each([
    ['', cmd],
    ['   ', cmd],
    ['zt_ai_abc', "ZANTO_AI_KEY='zt_ai_abc' " + cmd],
    [" zt_ai_abc ", "ZANTO_AI_KEY='zt_ai_abc' " + cmd],
    ["it's", `ZANTO_AI_KEY='it'"'"'s' ` + cmd],
    ["a'b'c", `ZANTO_AI_KEY='a'"'"'b'"'"'c' ` + cmd],
    ['$(rm -rf ~) `x`', "ZANTO_AI_KEY='$(rm -rf ~) `x`' " + cmd],
  ])('key %j', (key, want) => {
    expect(commandWithKey(cmd, key)).toBe(want);
  });

  it('leaves a command that already carries a key alone', () => {
    for (const withKey of [cmd + " --key 'zt_ai_old'", "ZANTO_AI_KEY='zt_ai_old' " + cmd]) {
      expect(commandWithKey(withKey, 'zt_ai_new')).toBe(withKey);
    }
  });

  it('quotes so that a shell reads the value back unchanged', () => {
    expect(shellQuote("'")).toBe(`''"'"''`);
  });
});

describe('audit paging', () => {
  it.each([
    [0, 1],
    [1, 1],
    [50, 1],
    [51, 2],
    [120, 3],
  ])('%i events → %i pages', (total, pages) => {
    expect(pageCount(total)).toBe(pages);
  });
});

describe('quota body', () => {
  it('sends blanks as null', () => {
    expect(quotaBody('', '  ')).toEqual({ window: 'month', max_tokens: null, max_requests: null });
  });
  it('sends numbers as numbers', () => {
    expect(quotaBody('100000', '0')).toEqual({ window: 'month', max_tokens: 100000, max_requests: 0 });
  });
  it('refuses what is not a whole number', () => {
    expect(() => quotaBody('1.5', '')).toThrow('Max tokens / month must be a whole number');
    expect(() => quotaBody('', 'ten')).toThrow('Max requests / month must be a whole number');
    expect(() => quotaBody('-5', '')).toThrow('Max tokens / month must be a whole number');
  });
  it('sends the per-minute and concurrency limits with the monthly ones', () => {
    expect(quotaBody('', '100', { rpm: '60', tpm: '', inFlight: '4' })).toEqual({
      window: 'month',
      max_tokens: null,
      max_requests: 100,
      requests_per_minute: 60,
      tokens_per_minute: null,
      max_in_flight: 4,
    });
    expect(() => quotaBody('', '', { rpm: '1.5', tpm: '', inFlight: '' })).toThrow('Requests / minute must be a whole number');
    expect(rateFields({ requests_per_minute: 60, max_in_flight: null })).toEqual({ rpm: '60', tpm: '', inFlight: '' });
  });
});

describe('bucket labels', () => {
  it('shows month and day, and the hour for hourly buckets', () => {
    expect(bucketLabel('2025-03-04', false)).toBe('03-04');
    expect(bucketLabel('2025-03-04T05', true)).toBe('03-04 05');
  });
});

describe('time buckets', () => {
  const b = (bucket: string, requests: number) => ({ bucket, requests, tokens: requests * 10, cache_hits: 0, errors: 0 });
  const at = (iso: string) => Date.parse(iso);

  it('shows days without events as zero, from the first day of the window to today', () => {
    const got = fillBuckets([b('2025-03-02', 4), b('2025-03-05', 1)], at('2025-03-01T17:00:00Z'), at('2025-03-06T09:00:00Z'), false);
    expect(got.map((x) => [x.bucket, x.requests])).toEqual([
      ['2025-03-01', 0],
      ['2025-03-02', 4],
      ['2025-03-03', 0],
      ['2025-03-04', 0],
      ['2025-03-05', 1],
      ['2025-03-06', 0],
    ]);
    expect(got[1].tokens).toBe(40);
  });

  it('fills hours across midnight and keeps buckets the window misses', () => {
    const got = fillBuckets([b('2025-03-01T22', 2), b('2025-03-02T02', 3)], at('2025-03-01T21:30:00Z'), at('2025-03-02T01:10:00Z'), true);
    expect(got.map((x) => x.bucket)).toEqual(['2025-03-01T21', '2025-03-01T22', '2025-03-01T23', '2025-03-02T00', '2025-03-02T01', '2025-03-02T02']);
    expect(got.map((x) => x.requests)).toEqual([0, 2, 0, 0, 0, 3]);
  });

  it('a 24-hour window has 25 hourly buckets, a 14-day one 15 days', () => {
    const now = at('2025-03-15T12:34:00Z');
    expect(fillBuckets([], now - 86400000, now, true)).toHaveLength(25);
    expect(fillBuckets([], now - 14 * 86400000, now, false)).toHaveLength(15);
  });
});

describe('value axis', () => {
  it.each([
    [0, 4, 1],
    [3, 4, 1],
    [7, 8, 2],
    [19, 20, 5],
    [120, 120, 30],
    [8123, 10000, 2500],
    [40000, 40000, 10000],
  ])('max %d → top %d in steps of %d', (max, top, step) => {
    expect(niceScale(max)).toEqual({ top, step });
  });

  it.each([
    [0, '0'],
    [950, '950'],
    [1200, '1.2k'],
    [12000, '12k'],
    [3400000, '3.4M'],
  ])('%d reads %s', (n, text) => {
    expect(compact(n)).toBe(text);
  });
});

describe('counted nouns', () => {
  it.each([
    [0, '0 keys'],
    [1, '1 key'],
    [2, '2 keys'],
  ])('%d', (n, text) => {
    expect(plural(n, ' key', ' keys')).toBe(text);
  });
});

// Cache tokens the upstream did not report are unknown, not zero.
describe('counts that may be unknown', () => {
  it.each([
    [null, '—'],
    [undefined, '—'],
    [NaN, '—'],
    [0, '0'],
    [1234, (1234).toLocaleString()],
  ])('%j → %s', (n, want) => {
    expect(fmtKnown(n as number | null | undefined)).toBe(want);
  });
});

describe('short session ids', () => {
  it.each([
    ['4f1c2d3e-0000-4000-8000-123456789abc', '4f1c2d3e…'],
    ['abcdefghi', 'abcdefghi'],
    ['abcdefghij', 'abcdefgh…'],
    ['', '—'],
    [null, '—'],
  ])('%j → %s', (id, want) => {
    expect(shortId(id)).toBe(want);
  });
});
