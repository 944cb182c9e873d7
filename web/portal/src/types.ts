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
export interface Data {
  providers: Provider[];
  models: Model[];
  consumers: Consumer[];
  projects: Project[];
  cache: CacheStats | null;
  credentials: Credential[];
}
export const EMPTY_DATA: Data = { providers: [], models: [], consumers: [], projects: [], cache: null, credentials: [] };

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
  first_ts: string;
  last_ts: string;
}
