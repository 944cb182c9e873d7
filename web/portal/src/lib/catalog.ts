// Provider kinds as offered in the add-provider dialog, and the local model
// catalogue used when a provider's own model list is empty or unreachable.

export interface Kind {
  value: string;
  label: string;
  group: 'Commercial' | 'Open source';
  base: string;
  hint: string;
  baseRequired: boolean;
  // Shown in an empty base-URL field: most kinds take an OpenAI-style root
  // ending in /v1, the Messages kinds take the API root.
  placeholder?: string;
}

const via = (base: string) => 'Validates via GET ' + base + '/models';

const BASES: Record<string, string> = {
  openai: 'https://api.openai.com/v1',
  google: 'https://generativelanguage.googleapis.com/v1beta/openai',
  deepseek: 'https://api.deepseek.com/v1',
  moonshot: 'https://api.moonshot.cn/v1',
  qwen: 'https://dashscope.aliyuncs.com/compatible-mode/v1',
  zhipu: 'https://open.bigmodel.cn/api/paas/v4',
  anthropic_messages: 'https://api.anthropic.com',
};

export const KINDS: Kind[] = [
  { value: 'openai', label: 'OpenAI', group: 'Commercial', base: BASES.openai, hint: via(BASES.openai), baseRequired: false },
  { value: 'google', label: 'Google Gemini', group: 'Commercial', base: BASES.google, hint: 'Validates via GET …/v1beta/openai/models (Gemini OpenAI-compat).', baseRequired: false },
  { value: 'anthropic', label: 'Anthropic', group: 'Commercial', base: '', hint: 'Requires an OpenAI-compatible proxy base (LiteLLM/OpenRouter). Validates GET {base}/models.', baseRequired: true },
  {
    value: 'anthropic_messages',
    label: 'Anthropic (Messages API)',
    group: 'Commercial',
    base: BASES.anthropic_messages,
    hint: "Claude through Anthropic's own Messages API: prompt caching, thinking and betas pass through unchanged. Validates GET {base}/v1/models.",
    baseRequired: false,
    placeholder: 'https://api.anthropic.com',
  },
  {
    value: 'anthropic_compatible',
    label: 'Anthropic-format endpoint (bearer key)',
    group: 'Commercial',
    base: '',
    hint: 'An Anthropic Messages endpoint that takes a bearer key (e.g. Amazon Bedrock with a Bedrock API key). Validates GET {base}/v1/models.',
    baseRequired: true,
    placeholder: 'https://…',
  },
  { value: 'moonshot', label: 'Moonshot · Kimi', group: 'Commercial', base: BASES.moonshot, hint: via(BASES.moonshot), baseRequired: false },
  { value: 'huawei', label: 'Huawei · ModelArts / Pangu', group: 'Commercial', base: '', hint: 'Paste your ModelArts OpenAI-compatible root. Validates GET {base}/models.', baseRequired: true },
  { value: 'deepseek', label: 'DeepSeek', group: 'Open source', base: BASES.deepseek, hint: via(BASES.deepseek), baseRequired: false },
  { value: 'qwen', label: 'Alibaba · Qwen (DashScope)', group: 'Open source', base: BASES.qwen, hint: 'Validates via GET …/compatible-mode/v1/models', baseRequired: false },
  { value: 'zhipu', label: 'Zhipu · GLM', group: 'Open source', base: BASES.zhipu, hint: via(BASES.zhipu), baseRequired: false },
  { value: 'openai_compatible', label: 'Custom (OpenAI-compatible)', group: 'Open source', base: '', hint: 'Any OpenAI-shaped root (OpenRouter, LiteLLM, vLLM, SiliconFlow). Validates GET {base}/models.', baseRequired: true },
];

export function kindInfo(kind: string): Kind | undefined {
  return KINDS.find((k) => k.value === kind);
}

export function kindLabel(kind: string): string {
  return kindInfo(kind)?.label ?? kind;
}

export type Family = 'openai' | 'anthropic' | 'google' | 'deepseek' | 'moonshot' | 'qwen' | 'zhipu' | 'huawei';

export const FAMILY_NAMES: Record<Family, string> = {
  openai: 'OpenAI',
  anthropic: 'Anthropic',
  google: 'Google Gemini',
  deepseek: 'DeepSeek',
  moonshot: 'Moonshot · Kimi',
  qwen: 'Qwen',
  zhipu: 'Zhipu · GLM',
  huawei: 'Huawei',
};

// Exact kind words per family.
const KIND_WORDS: [Family, string[]][] = [
  ['openai', ['openai']],
  ['anthropic', ['anthropic', 'anthropic_messages', 'anthropic_compatible']],
  ['google', ['google', 'gemini']],
  ['deepseek', ['deepseek']],
  ['moonshot', ['moonshot', 'kimi']],
  ['qwen', ['qwen', 'dashscope', 'alibaba']],
  ['zhipu', ['zhipu', 'glm', 'bigmodel']],
  ['huawei', ['huawei', 'pangu', 'modelarts']],
];

// Substrings of a custom provider's name, first match wins: "openai" comes
// last because many compatible services carry it in their names.
const NAME_WORDS: [Family, string[]][] = [
  ['deepseek', ['deepseek']],
  ['moonshot', ['moonshot', 'kimi']],
  ['qwen', ['qwen', 'dashscope', 'alibaba']],
  ['zhipu', ['zhipu', 'glm', 'bigmodel']],
  ['huawei', ['huawei', 'pangu', 'modelarts']],
  ['anthropic', ['anthropic', 'claude']],
  ['google', ['google', 'gemini']],
  ['openai', ['openai']],
];

export function familyOf(kind: string, name = ''): Family | null {
  const k = (kind || '').trim().toLowerCase();
  if (k === 'openai_compatible') {
    const n = (name || '').toLowerCase();
    for (const [fam, words] of NAME_WORDS) if (words.some((w) => n.includes(w))) return fam;
    return null;
  }
  for (const [fam, words] of KIND_WORDS) if (words.includes(k)) return fam;
  return null;
}

// "the family name or kind label" of the dialogs' status texts.
export function familyOrKindLabel(kind: string, name = ''): string {
  const f = familyOf(kind, name);
  return f ? FAMILY_NAMES[f] : kindLabel(kind);
}

export interface CatalogEntry {
  id: string;
  label: string;
}

const e = (id: string, label: string): CatalogEntry => ({ id, label });

export const CATALOG: Record<Family, CatalogEntry[]> = {
  openai: [
    e('gpt-4.1', 'GPT-4.1'),
    e('gpt-4.1-mini', 'GPT-4.1 mini'),
    e('gpt-4.1-nano', 'GPT-4.1 nano'),
    e('gpt-4o', 'GPT-4o'),
    e('gpt-4o-mini', 'GPT-4o mini'),
    e('o3', 'o3'),
    e('o3-mini', 'o3 mini'),
    e('o4-mini', 'o4 mini'),
    e('text-embedding-3-small', 'Text Embedding 3 Small'),
    e('text-embedding-3-large', 'Text Embedding 3 Large'),
  ],
  anthropic: [
    e('claude-haiku-4-5-20251001', 'Claude Haiku 4.5'),
    e('claude-sonnet-4-5-20250929', 'Claude Sonnet 4.5'),
    e('claude-opus-4-1-20250805', 'Claude Opus 4.1'),
    e('claude-opus-4-20250514', 'Claude Opus 4'),
    e('claude-sonnet-4-20250514', 'Claude Sonnet 4'),
    e('claude-3-7-sonnet-20250219', 'Claude 3.7 Sonnet'),
    e('claude-3-5-sonnet-20241022', 'Claude 3.5 Sonnet'),
    e('claude-3-5-haiku-20241022', 'Claude 3.5 Haiku'),
    e('claude-3-opus-20240229', 'Claude 3 Opus'),
    e('claude-3-haiku-20240307', 'Claude 3 Haiku'),
  ],
  google: [
    e('gemini-2.5-pro', 'Gemini 2.5 Pro'),
    e('gemini-2.5-flash', 'Gemini 2.5 Flash'),
    e('gemini-2.0-flash', 'Gemini 2.0 Flash'),
    e('gemini-2.0-flash-lite', 'Gemini 2.0 Flash-Lite'),
    e('gemini-1.5-pro', 'Gemini 1.5 Pro'),
    e('gemini-1.5-flash', 'Gemini 1.5 Flash'),
    e('text-embedding-004', 'Text Embedding 004'),
  ],
  deepseek: [
    e('deepseek-chat', 'DeepSeek Chat (V3)'),
    e('deepseek-reasoner', 'DeepSeek Reasoner (R1)'),
    e('deepseek-coder', 'DeepSeek Coder'),
  ],
  moonshot: [
    e('moonshot-v1-8k', 'Kimi 8k'),
    e('moonshot-v1-32k', 'Kimi 32k'),
    e('moonshot-v1-128k', 'Kimi 128k'),
    e('kimi-latest', 'Kimi Latest'),
    e('kimi-k2-0711-preview', 'Kimi K2 Preview'),
  ],
  qwen: [
    e('qwen-turbo', 'Qwen Turbo'),
    e('qwen-plus', 'Qwen Plus'),
    e('qwen-max', 'Qwen Max'),
    e('qwen-long', 'Qwen Long'),
    e('qwen-coder-plus', 'Qwen Coder Plus'),
    e('qwen2.5-72b-instruct', 'Qwen2.5 72B Instruct'),
    e('qwen2.5-32b-instruct', 'Qwen2.5 32B Instruct'),
    e('qwen2.5-coder-32b-instruct', 'Qwen2.5 Coder 32B Instruct'),
    e('qwq-plus', 'QwQ Plus'),
  ],
  zhipu: [
    e('glm-4-plus', 'GLM-4 Plus'),
    e('glm-4-air', 'GLM-4 Air'),
    e('glm-4-flash', 'GLM-4 Flash'),
    e('glm-4-long', 'GLM-4 Long'),
    e('glm-z1-air', 'GLM-Z1 Air'),
    e('glm-4v-plus', 'GLM-4V Plus'),
  ],
  huawei: [
    e('pangu_mobile', 'Pangu Mobile'),
    e('pangu_general', 'Pangu General'),
    e('pangu-s-pro', 'Pangu S Pro'),
    e('pangu-s', 'Pangu S'),
  ],
};

export function catalogFor(kind: string, name = ''): CatalogEntry[] {
  const f = familyOf(kind, name);
  return f ? CATALOG[f] : [];
}

export function catalogLabel(id: string): string | undefined {
  for (const list of Object.values(CATALOG)) {
    const hit = list.find((x) => x.id === id);
    if (hit) return hit.label;
  }
  return undefined;
}
