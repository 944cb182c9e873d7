// Browser-side single sign-on: authorisation code with PKCE for a public
// client. Everything lives in the tab's sessionStorage.

export const VERIFIER_KEY = 'zanto_pkce_verifier';
export const STATE_KEY = 'zanto_oauth_state';
export const METADATA_KEY = 'zanto_oidc_provider_metadata';
export const ID_TOKEN_KEY = 'zanto_oidc_id_token';

export interface OIDCInfo {
  issuer: string;
  client_id: string;
  prefer_id_token?: boolean;
}

export interface AuthConfig {
  enabled: boolean;
  oidc: OIDCInfo | null;
}

export interface Metadata {
  authorization_endpoint: string;
  token_endpoint: string;
  end_session_endpoint?: string;
}

export function base64url(bytes: Uint8Array): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function cryptoImpl(c?: Crypto): Crypto {
  return c ?? globalThis.crypto;
}

export function randomToken(nBytes: number, c?: Crypto): string {
  const b = new Uint8Array(nBytes);
  cryptoImpl(c).getRandomValues(b);
  return base64url(b);
}

export function newVerifier(c?: Crypto): string {
  return randomToken(32, c);
}

export function newState(c?: Crypto): string {
  return randomToken(16, c);
}

export async function challengeOf(verifier: string, c?: Crypto): Promise<string> {
  const digest = await cryptoImpl(c).subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}

// The portal's own address: where the identity provider sends the browser back.
export function portalAddress(loc: Location = window.location): string {
  return loc.origin + loc.pathname;
}

function metadataKey(issuer: string) {
  return METADATA_KEY + ':' + issuer;
}

export async function issuerMetadata(issuer: string, f: typeof fetch = fetch, store: Storage = sessionStorage): Promise<Metadata> {
  const cached = store.getItem(metadataKey(issuer));
  if (cached) {
    try {
      const m = JSON.parse(cached);
      if (m && m.authorization_endpoint && m.token_endpoint) return m;
    } catch {
      // a damaged cache entry is fetched again
    }
  }
  const url = issuer.replace(/\/+$/, '') + '/.well-known/openid-configuration';
  let res: Response;
  try {
    res = await f(url);
  } catch {
    throw new Error('Could not discover OIDC provider metadata: HTTP 0 from ' + issuer);
  }
  if (!res.ok) throw new Error('Could not discover OIDC provider metadata: HTTP ' + res.status + ' from ' + issuer);
  const doc = await res.json().catch(() => ({}));
  if (!doc.authorization_endpoint || !doc.token_endpoint) {
    throw new Error('OIDC discovery document is missing authorization_endpoint/token_endpoint.');
  }
  const m: Metadata = {
    authorization_endpoint: doc.authorization_endpoint,
    token_endpoint: doc.token_endpoint,
    end_session_endpoint: doc.end_session_endpoint,
  };
  store.setItem(metadataKey(issuer), JSON.stringify(m));
  return m;
}

export async function startLogin(oidc: OIDCInfo): Promise<void> {
  const meta = await issuerMetadata(oidc.issuer);
  const verifier = newVerifier();
  const state = newState();
  sessionStorage.setItem(VERIFIER_KEY, verifier);
  sessionStorage.setItem(STATE_KEY, state);
  const u = new URL(meta.authorization_endpoint);
  u.searchParams.set('client_id', oidc.client_id);
  u.searchParams.set('redirect_uri', portalAddress());
  u.searchParams.set('response_type', 'code');
  u.searchParams.set('scope', 'openid');
  u.searchParams.set('state', state);
  u.searchParams.set('code_challenge', await challengeOf(verifier));
  u.searchParams.set('code_challenge_method', 'S256');
  window.location.assign(u.toString());
}

// Picks the admin token from a token-endpoint answer.
export function chooseToken(answer: any, preferIdToken: boolean): { token: string; idToken?: string } {
  const access = typeof answer?.access_token === 'string' ? answer.access_token : '';
  const id = typeof answer?.id_token === 'string' ? answer.id_token : '';
  if (!access && !id) throw new Error('OIDC token exchange succeeded but returned no access_token/id_token.');
  if (preferIdToken) {
    if (!id) throw new Error('This IdP requires an id_token (prefer_id_token) but none was returned.');
    return { token: id, idToken: id };
  }
  // Without an access token the ID token is all there is to send.
  return { token: access || id, idToken: id || undefined };
}

// Completes the sign-in after the identity provider sent the browser back.
export async function finishLogin(oidc: OIDCInfo, f: typeof fetch = fetch): Promise<string> {
  const params = new URLSearchParams(window.location.search);
  const code = params.get('code');
  const state = params.get('state');
  const storedState = sessionStorage.getItem(STATE_KEY);
  const verifier = sessionStorage.getItem(VERIFIER_KEY);
  sessionStorage.removeItem(STATE_KEY);
  sessionStorage.removeItem(VERIFIER_KEY);
  window.history.replaceState(null, '', portalAddress());
  if (!code) throw new Error("OIDC callback missing 'code' parameter.");
  if (!storedState || storedState !== state) {
    throw new Error('OIDC login failed: state mismatch. This login attempt may have expired — try again.');
  }
  if (!verifier) throw new Error('OIDC login failed: missing PKCE verifier. Try logging in again.');
  const meta = await issuerMetadata(oidc.issuer, f);
  const body = new URLSearchParams({
    grant_type: 'authorization_code',
    code,
    redirect_uri: portalAddress(),
    client_id: oidc.client_id,
    code_verifier: verifier,
  });
  let res: Response;
  try {
    res = await f(meta.token_endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: body.toString(),
    });
  } catch {
    throw new Error('OIDC token exchange failed: HTTP 0');
  }
  if (!res.ok) throw new Error('OIDC token exchange failed: HTTP ' + res.status);
  const answer = await res.json().catch(() => ({}));
  const picked = chooseToken(answer, !!oidc.prefer_id_token);
  if (picked.idToken) sessionStorage.setItem(ID_TOKEN_KEY, picked.idToken);
  return picked.token;
}

// Sends the browser to the issuer's sign-out page when it has one; false
// means the caller shows the gate itself.
export async function endSession(oidc: OIDCInfo): Promise<boolean> {
  try {
    const meta = await issuerMetadata(oidc.issuer);
    const idToken = sessionStorage.getItem(ID_TOKEN_KEY);
    sessionStorage.removeItem(ID_TOKEN_KEY);
    if (!meta.end_session_endpoint) return false;
    const u = new URL(meta.end_session_endpoint);
    u.searchParams.set('client_id', oidc.client_id);
    u.searchParams.set('post_logout_redirect_uri', portalAddress());
    if (idToken) u.searchParams.set('id_token_hint', idToken);
    window.location.assign(u.toString());
    return true;
  } catch {
    return false;
  }
}
