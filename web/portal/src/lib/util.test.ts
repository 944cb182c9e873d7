import { describe, expect, it } from 'vitest';
import { bucketLabel, commandWithKey, pageCount, quotaBody, shellQuote, slugify } from './util';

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
    ['zt_ai_abc', cmd + " --key 'zt_ai_abc'"],
    [" zt_ai_abc ", cmd + " --key 'zt_ai_abc'"],
    ["it's", cmd + ` --key 'it'"'"'s'`],
    ["a'b'c", cmd + ` --key 'a'"'"'b'"'"'c'`],
    ['$(rm -rf ~) `x`', cmd + " --key '$(rm -rf ~) `x`'"],
  ])('key %j', (key, want) => {
    expect(commandWithKey(cmd, key)).toBe(want);
  });

  it('leaves a command that already carries a key alone', () => {
    const withKey = cmd + " --key 'zt_ai_old'";
    expect(commandWithKey(withKey, 'zt_ai_new')).toBe(withKey);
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
  });
});

describe('bucket labels', () => {
  it('shows month and day, and the hour for hourly buckets', () => {
    expect(bucketLabel('2025-03-04', false)).toBe('03-04');
    expect(bucketLabel('2025-03-04T05', true)).toBe('03-04 05');
  });
});
