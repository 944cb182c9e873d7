import { describe, expect, it } from 'vitest';
import { buildBody, chatErrorText, formFromBody, streamDeltas } from './Playground';

const chunk = (s: string) => 'data: ' + JSON.stringify({ choices: [{ delta: { content: s } }] }) + '\n\n';

describe('stream reading', () => {
  it('joins deltas split anywhere across network pieces', () => {
    const whole = chunk('Hel') + chunk('lo') + ': keep-alive\n\n' + chunk(' world') + 'data: [DONE]\n\n';
    for (let cut = 1; cut < whole.length; cut += 7) {
      let buf = '';
      let out = '';
      for (const piece of [whole.slice(0, cut), whole.slice(cut)]) {
        const r = streamDeltas(buf + piece);
        out += r.text;
        buf = r.rest;
      }
      out += streamDeltas(buf + '\n').text;
      expect(out).toBe('Hello world');
    }
  });
});

describe('playground bodies and errors', () => {
  it('builds a cacheable body and falls back to a model name', () => {
    expect(buildBody('', 'hi', false)).toEqual({ model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'hi' }], temperature: 0, stream: false });
  });
  it.each([
    ['{"error":{"message":"model not found"}}', 'model not found'],
    ['upstream exploded', 'upstream exploded'],
    ['{"error":"flat"}', '{"error":"flat"}'],
  ])('%j → %s', (raw, text) => {
    expect(chatErrorText(raw)).toBe(text);
  });
});

describe('leaving the raw body', () => {
  it.each([
    ['{"model":"m2","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi there"}]}', { model: 'm2', prompt: 'hi there' }],
    ['{"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]}', { model: '', prompt: '' }],
    ['{"model":"m"', null],
    ['[1,2]', null],
  ])('%s', (raw, want) => {
    expect(formFromBody(raw)).toEqual(want);
  });
});
