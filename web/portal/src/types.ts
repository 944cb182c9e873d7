import type { Price } from './lib/money';
export interface Provider {
  id: string;
  name: string;
  kind: string;
  base_url?: string;
  created_at?: string;
}
export interface Credential {
  id: string;
  provider_id: string;
  label: string;
  last4: string;
  enabled: boolean;
  priority: number;
  created_at?: string;
}
export interface Model {
  id: string;
  provider_id: string;
  upstream_model_id: string;
  display_name?: string;
  enabled: boolean;
  failover_max_attempts?: number;
}
// What the gateway applies when a model sets no failover limit.
export const DEFAULT_FAILOVER_ATTEMPTS = 3;
export interface Consumer {
  id: string;
  name: string;
  kind: string;
  project_id?: string;
  enabled: boolean;
  created_at?: string;
}
export interface Project {
  id: string;
  name: string;
}
export interface CacheStats {
  entries: number;
  total_hits: number;
}
// GET /admin/v1/prices: every model's effective price, in micro-units per
// million tokens. null when the gateway does not price models.
export interface ModelPrice {
  model_id: string;
  upstream_model_id: string;
  source: 'model' | 'table' | 'none';
  price: Price | null;
}
export interface PriceList {
  currency: string;
  table?: { date?: string; source?: string };
  models: ModelPrice[] | null;
}
export interface Data {
  prices: PriceList | null;
  providers: Provider[];
  models: Model[];
  consumers: Consumer[];
  projects: Project[];
  cache: CacheStats | null;
  credentials: Credential[];
}
export const EMPTY_DATA: Data = { prices: null, providers: [], models: [], consumers: [], projects: [], cache: null, credentials: [] };

export interface Bucket {
  bucket: string;
  requests: number;
  tokens: number;
  cache_hits: number;
  errors: number;
}
export interface Metric {
  name: string;
  requests: number;
  tokens: number;
  cost_micros?: number | null;
}
export interface Summary {
  requests: number;
  tokens: number;
  cache_hits: number;
  tokens_saved: number;
  allowed: number;
  blocked: number;
  errors: number;
  avg_latency_ms: number;
  series: Bucket[] | null;
  by_model: Metric[] | null;
  by_consumer: Metric[] | null;
  by_verdict: Metric[] | null;
  by_cache: Metric[] | null;
  // Prompt-cache tokens; absent from gateways that do not record them.
  cache_read_tokens?: number;
  cache_write_tokens?: number;
  // Cost in micro-units of `currency`, summed over the requests whose cost
  // is known; absent from gateways that do not price requests.
  currency?: string;
  cost_micros?: number | null;
  unpriced_requests?: number;
}
export interface UsageEvent {
  ID: string;
  TS: string;
  ConsumerID: string;
  ModelID: string;
  TotalTokens: number;
  PromptTokens: number;
  CompletionTokens: number;
  Cache: string;
  Verdict: string;
  BlockedReason: string;
  LatencyMS: number;
  RequestID: string;
  // null when the upstream did not say (not the same as 0).
  CacheReadTokens?: number | null;
  CacheWriteTokens?: number | null;
  CacheWrite1hTokens?: number | null;
  SessionID?: string | null;
  // null: the cost is unknown (no price), not free.
  CostMicros?: number | null;
  PriceSource?: 'model' | 'table' | null;
}
export interface SessionUsage {
  session_id: string;
  consumer_id: string;
  requests: number;
  prompt_tokens: number;
  completion_tokens: number;
  total_tokens: number;
  cache_read_tokens: number;
  cache_write_tokens: number;
  cost_micros?: number | null;
  first_ts: string;
  last_ts: string;
}
