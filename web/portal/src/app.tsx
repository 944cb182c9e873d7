import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import logo from './logo.svg';
import { errorMessage, get, getOptional, isUnauthorized, TOKEN_KEY } from './lib/api';
import type { AuthConfig } from './lib/auth';
import { endSession, finishLogin, portalAddress, startLogin } from './lib/auth';
import { Ctx, type AppCtx } from './context';
import type { Credential, Data, PriceList } from './types';
import { EMPTY_DATA } from './types';
import { Tabs } from './ui';
import { Dashboard } from './screens/Dashboard';
import { Providers } from './screens/Providers';
import { Consumers } from './screens/Consumers';
import { Reports } from './screens/Reports';
import { CacheScreen } from './screens/Cache';
import { Plugins } from './screens/Plugins';
import { Playground } from './screens/Playground';
import { SignedIn, type Me } from './screens/SignedIn';

const SUPPORT_URL = 'https://zanto.ai/support';
const DOCS_URL = 'https://zanto.ai/docs';

const UNREACHABLE = 'Cannot reach the AI gateway (is `zanto-ai` running on :8088?). Start it with `make serve-ai`.';
const STALE_TOKEN = 'Your session token is no longer valid — please log in again.';
const EXPIRED = 'Your session expired — please log in again.';

type Phase = 'loading' | 'gate' | 'ready' | 'user';

function storedToken(): string | null {
  return sessionStorage.getItem(TOKEN_KEY);
}

export function App() {
  const [phase, setPhase] = useState<Phase>('loading');
  const [message, setMessage] = useState('');
  const [cfg, setCfg] = useState<AuthConfig | null>(null);
  const [me, setMe] = useState<Me | null>(null);

  const toGate = (msg: string) => {
    setMessage(msg);
    setPhase('gate');
  };

  // Signed in: the full portal for administrators, one page for everyone
  // else. Anything but a clear "not an administrator" opens the portal, whose
  // screens report their own failures.
  const enter = async () => {
    try {
      const who: Me = await get('/admin/v1/me');
      if (who && who.admin === false) {
        setMe(who);
        setPhase('user');
        return;
      }
    } catch (e) {
      if (isUnauthorized(e)) throw e;
    }
    setPhase('ready');
  };

  useEffect(() => {
    (async () => {
      let conf: AuthConfig;
      try {
        const res = await fetch('/auth/config');
        if (!res.ok) throw new Error('HTTP ' + res.status);
        const j = await res.json();
        conf = { enabled: j.enabled !== false, oidc: j.oidc && j.oidc.issuer ? j.oidc : null };
      } catch {
        toGate(UNREACHABLE);
        return;
      }
      setCfg(conf);
      if (!conf.enabled) {
        setPhase('ready');
        return;
      }
      const params = new URLSearchParams(window.location.search);
      if (params.has('code')) {
        if (!conf.oidc) {
          window.history.replaceState(null, '', portalAddress());
        } else {
          try {
            const token = await finishLogin(conf.oidc);
            sessionStorage.setItem(TOKEN_KEY, token);
          } catch (e) {
            toGate(errorMessage(e));
            return;
          }
          try {
            await enter();
          } catch {
            // The gateway refuses the token the provider gave.
            sessionStorage.removeItem(TOKEN_KEY);
            toGate(EXPIRED);
          }
          return;
        }
      }
      if (storedToken()) {
        try {
          await enter();
        } catch {
          sessionStorage.removeItem(TOKEN_KEY);
          toGate(STALE_TOKEN);
        }
        return;
      }
      toGate('');
    })();
  }, []);

  const expire = useCallback(() => {
    sessionStorage.removeItem(TOKEN_KEY);
    toGate(EXPIRED);
  }, []);

  const logout = async () => {
    sessionStorage.removeItem(TOKEN_KEY);
    if (cfg?.oidc && (await endSession(cfg.oidc))) return;
    if (cfg && !cfg.enabled) return;
    toGate('');
  };

  if (phase === 'loading') return <div class="loading">Loading…</div>;
  if (phase === 'gate')
    return (
      <Gate
        cfg={cfg}
        message={message}
        onToken={(t) => {
          sessionStorage.setItem(TOKEN_KEY, t);
          setMessage('');
          enter().catch(() => setPhase('ready'));
        }}
      />
    );
  if (phase === 'user' && me) return <SignedIn me={me} logout={logout} />;
  return <Main expire={expire} logout={logout} />;
}

function Gate(props: { cfg: AuthConfig | null; message: string; onToken: (t: string) => void }) {
  const [key, setKey] = useState('');
  const [redirecting, setRedirecting] = useState(false);
  const [err, setErr] = useState('');
  const oidc = props.cfg?.oidc;
  const sso = async () => {
    if (!oidc) return;
    setRedirecting(true);
    setErr('');
    try {
      await startLogin(oidc);
    } catch (e) {
      setRedirecting(false);
      setErr(errorMessage(e));
    }
  };
  const submit = (e: Event) => {
    e.preventDefault();
    const t = key.trim();
    if (t) props.onToken(t);
  };
  return (
    <div class="gate">
      <div class="gate-card">
        <img src={logo} alt="" class="gate-logo" width="56" height="56" />
        <h1>ZANTO</h1>
        <p class="muted">Sign in to the AI Gateway portal</p>
        {props.message ? <div class="notice">{props.message}</div> : null}
        {err ? <div class="error">{err}</div> : null}
        {oidc ? (
          <>
            <button class="primary wide" onClick={sso} disabled={redirecting}>
              {redirecting ? 'Redirecting…' : 'Log in with SSO'}
            </button>
            <div class="divider">
              <span>or</span>
            </div>
          </>
        ) : null}
        <form onSubmit={submit} class="gate-form">
          <label for="admin-key" class="sr-only">
            Admin API key
          </label>
          <input id="admin-key" type="password" autoComplete="off" placeholder="Admin API key (zt_admin_…)" value={key} onInput={(e) => setKey(e.currentTarget.value)} />
          <button class="primary wide" type="submit" disabled={!key.trim()}>
            Continue
          </button>
        </form>
        <p class="muted small">
          Create a key: <code>zanto-ai admin key create</code>
        </p>
      </div>
    </div>
  );
}

const TABS = ['Dashboard', 'Providers', 'Consumers', 'Reports', 'Cache', 'Plugins', 'Playground'] as const;
type Tab = (typeof TABS)[number];

function list<T>(v: T[] | null | undefined): T[] {
  return Array.isArray(v) ? v : [];
}

function Main(props: { expire: () => void; logout: () => void }) {
  const [tab, setTab] = useState<Tab>('Dashboard');
  const [data, setData] = useState<Data>(EMPTY_DATA);
  const [updated, setUpdated] = useState<Date | null>(null);
  const [banner, setBanner] = useState('');
  const seq = useRef(0);

  const reload = useCallback(async () => {
    const mine = ++seq.current;
    try {
      const [p, m, c, pr, cs, prices] = await Promise.all([
        get('/admin/v1/providers'),
        get('/admin/v1/models'),
        get('/admin/v1/consumers'),
        get('/admin/v1/projects'),
        get('/admin/v1/cache/stats'),
        getOptional<PriceList>('/admin/v1/prices'),
      ]);
      const providers = list<any>(p?.providers);
      const creds = await Promise.all(providers.map((x) => get(`/admin/v1/providers/${encodeURIComponent(x.id)}/credentials`)));
      if (mine !== seq.current) return;
      const credentials: Credential[] = creds.flatMap((r) => list<Credential>(r?.credentials));
      setData({
        prices: prices ?? null,
        providers,
        models: list(m?.models),
        consumers: list(c?.consumers),
        projects: list(pr?.projects),
        cache: cs ?? null,
        credentials,
      });
      setUpdated(new Date());
      setBanner('');
    } catch (e) {
      if (isUnauthorized(e)) props.expire();
      else if (mine === seq.current) setBanner(errorMessage(e));
    }
  }, [props.expire]);

  const reloadCache = useCallback(async () => {
    try {
      const cs = await get('/admin/v1/cache/stats');
      setData((d) => ({ ...d, cache: cs ?? null }));
      setUpdated(new Date());
    } catch (e) {
      if (isUnauthorized(e)) props.expire();
      else setBanner(errorMessage(e));
    }
  }, [props.expire]);

  useEffect(() => {
    reload();
  }, [reload]);

  // Cache figures move with traffic: keep them fresh while the tab is open.
  useEffect(() => {
    if (tab !== 'Cache') return;
    const t = window.setInterval(reloadCache, 5000);
    return () => window.clearInterval(t);
  }, [tab, reloadCache]);

  const ctx: AppCtx = { data, reload, reloadCache, expire: props.expire };

  return (
    <Ctx.Provider value={ctx}>
      <div class="shell">
        <header class="topbar">
          <div class="brand">
            <img src={logo} alt="" width="32" height="32" />
            <div>
              <div class="brand-name">ZANTO</div>
              <div class="brand-sub">AI Gateway</div>
            </div>
          </div>
          <div class="top-actions">
            <span class="status">
              Updated <span>{updated ? updated.toLocaleTimeString() : '—'}</span>
            </span>
            <button class="secondary" onClick={() => reload()}>
              Refresh
            </button>
            <button class="secondary" onClick={props.logout}>
              Logout
            </button>
          </div>
        </header>
        <nav class="nav">
          <Tabs tabs={TABS} value={tab} onChange={setTab} class="main-tabs" />
          <div class="links">
            <a href={SUPPORT_URL} target="_blank" rel="noopener noreferrer">
              Support
            </a>
            <a href={DOCS_URL} target="_blank" rel="noopener noreferrer">
              Documentation
            </a>
          </div>
        </nav>
        <main class="content">
          {banner ? <div class="banner error">{banner}</div> : null}
          {tab === 'Dashboard' && <Dashboard />}
          {tab === 'Providers' && <Providers />}
          {tab === 'Consumers' && <Consumers />}
          {tab === 'Reports' && <Reports />}
          {tab === 'Cache' && <CacheScreen />}
          {tab === 'Plugins' && <Plugins />}
          {tab === 'Playground' && <Playground />}
        </main>
      </div>
    </Ctx.Provider>
  );
}
