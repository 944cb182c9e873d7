// The one routine every admin call goes through: adds the stored token and
// turns failed answers into the texts the screens show.

export const TOKEN_KEY = 'zanto_token';

export const UNAUTHORIZED_TEXT =
  'This server has auth.enabled: true. Paste a valid bearer token (OIDC access token or admin API key) and click "Use token".';

export class UnauthorizedError extends Error {
  readonly unauthorized = true;
  constructor() {
    super(UNAUTHORIZED_TEXT);
  }
}

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export function isUnauthorized(e: unknown): boolean {
  return e instanceof UnauthorizedError;
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

// Text of a failed (non-401) answer, most specific first.
export function failureText(status: number, statusText: string, body: string): string {
  try {
    const j = JSON.parse(body);
    if (j && typeof j === 'object') {
      const em = j.error && typeof j.error === 'object' ? j.error.message : undefined;
      if (typeof em === 'string' && em) return em;
      if (typeof j.message === 'string' && j.message) return j.message;
    }
  } catch {
    // not JSON: fall through to the status-based texts
  }
  if (status === 404) return 'HTTP 404 Not Found — is zanto-ai up to date? Run make restart-ai (missing admin route or bad path).';
  if (status === 405) return 'HTTP 405 Method Not Allowed — zanto-ai is stale. Run make restart-ai and reload.';
  if (statusText) return statusText;
  return 'HTTP ' + status;
}

export interface CallDeps {
  fetch: typeof fetch;
  token: () => string | null;
}

function defaultDeps(): CallDeps {
  return {
    fetch: (...a) => globalThis.fetch(...a),
    token: () => {
      try {
        return sessionStorage.getItem(TOKEN_KEY);
      } catch {
        return null;
      }
    },
  };
}

export async function adminCall<T = any>(path: string, init: RequestInit = {}, deps: CallDeps = defaultDeps()): Promise<T> {
  const headers = new Headers(init.headers || {});
  const token = deps.token();
  if (token && !headers.has('Authorization')) headers.set('Authorization', 'Bearer ' + token);
  if (init.body != null && !headers.has('Content-Type')) headers.set('Content-Type', 'application/json');
  const res = await deps.fetch(path, { ...init, headers });
  if (res.status === 401) throw new UnauthorizedError();
  if (!res.ok) {
    const body = await res.text().catch(() => '');
    throw new ApiError(failureText(res.status, res.statusText, body), res.status);
  }
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  if (!text) return undefined as T;
  return JSON.parse(text) as T;
}

export const enc = encodeURIComponent;

export function get<T = any>(path: string): Promise<T> {
  return adminCall<T>(path);
}
// For routes a gateway may not have yet (older binaries): a 404 is null,
// not a failure, so the screen leaves that part out.
export async function getOptional<T = any>(path: string, deps?: CallDeps): Promise<T | null> {
  try {
    return await adminCall<T>(path, {}, deps);
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return null;
    throw e;
  }
}
export function send<T = any>(method: string, path: string, body?: unknown): Promise<T> {
  return adminCall<T>(path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
}

export function query(params: Record<string, string | number | undefined | null>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === '') continue;
    q.set(k, String(v));
  }
  const s = q.toString();
  return s ? '?' + s : '';
}
