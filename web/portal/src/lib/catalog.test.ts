import { describe, expect, it } from 'vitest';
import { CATALOG, catalogFor, catalogLabel, familyOf, familyOrKindLabel, KINDS } from './catalog';

describe('local catalogue', () => {
  it('holds 51 distinct models', () => {
    const ids = Object.values(CATALOG).flat().map((e) => e.id);
    expect(ids).toHaveLength(51);
    expect(new Set(ids).size).toBe(51);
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
    expect(new Set(labels).size).toBe(51);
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
    expect(KINDS.filter((k) => k.baseRequired).map((k) => k.value)).toEqual(['anthropic', 'huawei', 'openai_compatible']);
  });
});
