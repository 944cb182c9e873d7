import { describe, expect, it } from 'vitest';
import { CATALOG, catalogFor, catalogLabel, familyOf, familyOrKindLabel, KINDS } from './catalog';

describe('local catalogue', () => {
  it('holds 54 distinct models', () => {
    const ids = Object.values(CATALOG).flat().map((e) => e.id);
    expect(ids).toHaveLength(54);
    expect(new Set(ids).size).toBe(54);
  });

  it('lists the current Claude models first, newest first', () => {
    expect(CATALOG.anthropic.slice(0, 4).map((e) => e.id)).toEqual([
      'claude-haiku-4-5-20251001',
      'claude-sonnet-4-5-20250929',
      'claude-opus-4-1-20250805',
      'claude-opus-4-20250514',
    ]);
  });

  it.each([
    ['gpt-4o-mini', 'GPT-4o mini'],
    ['deepseek-reasoner', 'DeepSeek Reasoner (R1)'],
    ['moonshot-v1-8k', 'Kimi 8k'],
    ['claude-3-7-sonnet-20250219', 'Claude 3.7 Sonnet'],
    ['pangu_mobile', 'Pangu Mobile'],
  ])('labels %s as %s', (id, label) => {
    expect(catalogLabel(id)).toBe(label);
  });

  it('gives every entry its own label', () => {
    const labels = Object.values(CATALOG).flat().map((e) => e.label);
    expect(labels.every((l) => l.trim() !== '')).toBe(true);
    expect(new Set(labels).size).toBe(54);
  });
});

describe('family', () => {
  it.each([
    ['openai', '', 'openai'],
    [' OpenAI ', '', 'openai'],
    ['gemini', '', 'google'],
    ['kimi', '', 'moonshot'],
    ['dashscope', '', 'qwen'],
    ['bigmodel', '', 'zhipu'],
    ['modelarts', '', 'huawei'],
    ['anthropic', '', 'anthropic'],
    ['anthropic_messages', '', 'anthropic'],
    [' Anthropic_Compatible ', 'Bedrock', 'anthropic'],
    ['mistral', '', null],
  ])('kind %j → %s', (kind, name, fam) => {
    expect(familyOf(kind, name)).toBe(fam);
  });

  it.each([
    ['My DeepSeek mirror', 'deepseek'],
    ['Kimi via OpenRouter', 'moonshot'],
    ['Alibaba cloud', 'qwen'],
    ['GLM box', 'zhipu'],
    ['Pangu lab', 'huawei'],
    ['Claude proxy', 'anthropic'],
    ['Gemini gateway', 'google'],
    ['Local OpenAI clone', 'openai'],
    // earlier words in the order win over "openai" and "claude"
    ['OpenAI-style DeepSeek', 'deepseek'],
    ['claude on gemini', 'anthropic'],
    ['vLLM box', null],
  ])('openai_compatible named %j → %s', (name, fam) => {
    expect(familyOf('openai_compatible', name)).toBe(fam);
  });

  it('falls back to the kind label without a family', () => {
    expect(familyOrKindLabel('openai_compatible', 'vLLM box')).toBe('Custom (OpenAI-compatible)');
    expect(familyOrKindLabel('moonshot')).toBe('Moonshot · Kimi');
    expect(catalogFor('openai_compatible', 'vLLM box')).toEqual([]);
    expect(catalogFor('qwen')).toHaveLength(9);
  });

  it('prefills default bases and hints', () => {
    const openai = KINDS.find((k) => k.value === 'openai')!;
    expect(openai.base).toBe('https://api.openai.com/v1');
    expect(openai.hint).toBe('Validates via GET https://api.openai.com/v1/models');
    expect(KINDS.filter((k) => k.baseRequired).map((k) => k.value)).toEqual(['anthropic', 'anthropic_compatible', 'huawei', 'openai_compatible']);
  });

  // The Messages kinds take the API root: the server adds /v1/messages.
  it.each([
    ['anthropic_messages', 'Anthropic (Messages API)', 'https://api.anthropic.com', false],
    ['anthropic_compatible', 'Anthropic-format endpoint (bearer key)', '', true],
  ])('offers %s', (value, label, base, required) => {
    const k = KINDS.find((x) => x.value === value)!;
    expect(k).toMatchObject({ label, group: 'Commercial', base, baseRequired: required });
    expect(k.hint).toMatch(/Validates GET \{base\}\/v1\/models\.$/);
    expect(k.placeholder).not.toMatch(/\/v1$/);
    expect(catalogFor(value).map((e) => e.id)).toContain('claude-sonnet-4-5-20250929');
    expect(familyOrKindLabel(value)).toBe('Anthropic');
  });
});
