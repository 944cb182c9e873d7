import { useEffect, useRef, useState } from 'preact/hooks';
import { enc, errorMessage, get, send } from '../lib/api';
import { catalogFor, catalogLabel, familyOrKindLabel, kindInfo, kindLabel, KINDS } from '../lib/catalog';
import { numberOr, plural } from '../lib/util';
import { useApp } from '../context';
import { DEFAULT_FAILOVER_ATTEMPTS, type Credential, type Model, type Provider } from '../types';
import { Card, confirmAction, Dialog, ErrorText, Field, TableWrap, Tabs } from '../ui';
import { PriceCell, PriceDialog } from './Prices';

interface Suggestion {
  id: string;
  text: string;
}

type Open = { kind: 'provider' } | { kind: 'model'; provider?: string } | { kind: 'key'; provider?: string } | null;

export function Providers() {
  const app = useApp();
  const { providers, models, credentials } = app.data;
  const [view, setView] = useState<'Table' | 'Cards'>('Table');
  const [selected, setSelected] = useState('');
  const [open, setOpen] = useState<Open>(null);
  const [pricing, setPricing] = useState<Model | null>(null);
  const [err, setErr] = useState('');
  // Gateways that do not price models leave the price column out.
  const prices = app.data.prices;
  const priceOf = (id: string) => prices?.models?.find((p) => p.model_id === id);

  const sel = providers.find((p) => p.id === selected) ?? providers[0];
  const keysOf = (id: string) => credentials.filter((c) => c.provider_id === id);
  const modelsOf = (id: string) => models.filter((m) => m.provider_id === id);

  const act = async (text: string, fn: () => Promise<unknown>) => {
    if (!confirmAction(text)) return;
    setErr('');
    try {
      await fn();
      await app.reload();
    } catch (e) {
      setErr(errorMessage(e));
    }
  };
  const removeProvider = (p: Provider) =>
    act(`Delete provider “${p.name}”? This removes ${keysOf(p.id).length} key(s) and ${modelsOf(p.id).length} model(s).`, () => send('DELETE', `/admin/v1/providers/${enc(p.id)}`));
  const removeKey = (c: Credential) =>
    act(`Remove API key “${c.label || c.id}” (…${c.last4})?`, () => send('DELETE', `/admin/v1/providers/${enc(c.provider_id)}/credentials/${enc(c.id)}`));
  const removeModel = (m: Model) => act(`Delete model “${m.display_name || m.id}”?`, () => send('DELETE', `/admin/v1/models/${enc(m.id)}`));

  return (
    <div class="screen">
      <div class="screen-head">
        <div>
          <h1>Providers</h1>
          <p class="muted">Upstream vendors, their API keys, and models exposed to clients.</p>
        </div>
        <div class="actions">
          <Tabs tabs={['Table', 'Cards'] as const} value={view} onChange={setView} class="switch" />
          <button class="primary" onClick={() => setOpen({ kind: 'provider' })}>
            Add provider
          </button>
          <button class="secondary" disabled={!providers.length} onClick={() => setOpen({ kind: 'model', provider: sel?.id })}>
            Add model
          </button>
        </div>
      </div>
      <ErrorText text={err} />
      {view === 'Table' ? (
        <Card title="Providers & models">
          {providers.length ? (
            <TableWrap>
              <table>
                <thead>
                  <tr>
                    <th>Provider</th>
                    <th>Kind</th>
                    <th>Base URL</th>
                    <th>Keys</th>
                    <th>Models</th>
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {providers.map((p) => (
                    <tr key={p.id} class={sel?.id === p.id ? 'selected' : ''} onClick={() => setSelected(p.id)}>
                      <td>
                        <div class="strong">{p.name}</div>
                        <div class="muted mono small">{p.id}</div>
                      </td>
                      <td>{kindLabel(p.kind)}</td>
                      <td class="mono small">{p.base_url || '—'}</td>
                      <td>{keysOf(p.id).length}</td>
                      <td>{modelsOf(p.id).length}</td>
                      <td class="row-actions" onClick={(e) => e.stopPropagation()}>
                        <button class="link" onClick={() => setOpen({ kind: 'key', provider: p.id })}>
                          Add key
                        </button>
                        <button class="link" onClick={() => setOpen({ kind: 'model', provider: p.id })}>
                          Add model
                        </button>
                        <button class="link danger-text" onClick={() => removeProvider(p)}>
                          Remove
                        </button>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </TableWrap>
          ) : (
            <div class="empty">No providers yet — add one to register models and credential pools.</div>
          )}
        </Card>
      ) : providers.length ? (
        <div class="cards">
          {providers.map((p) => {
            const ms = modelsOf(p.id);
            return (
              <div key={p.id} class={'pcard' + (sel?.id === p.id ? ' selected' : '')} onClick={() => setSelected(p.id)}>
                <div class="strong">{p.name}</div>
                <div class="muted small">{kindLabel(p.kind)}</div>
                <div class="small">
                  {plural(keysOf(p.id).length, ' key', ' keys') + ' · ' + plural(ms.length, ' model', ' models')}
                </div>
                {ms.length ? (
                  <ul class="mlist">
                    {ms.slice(0, 4).map((m) => (
                      <li key={m.id} class="mono small">
                        {m.id + ' → ' + m.upstream_model_id}
                      </li>
                    ))}
                  </ul>
                ) : (
                  <div class="muted small">No models yet</div>
                )}
              </div>
            );
          })}
        </div>
      ) : (
        <Card>
          <div class="empty">No providers yet — add one to register models and credential pools.</div>
        </Card>
      )}

      {sel ? (
        <div class="grid2">
          <Card
            title={'API keys · ' + sel.id}
            actions={
              <button class="secondary small" onClick={() => setOpen({ kind: 'key', provider: sel.id })}>
                Add key
              </button>
            }
          >
            <p class="muted small">Credential pool for failover. How many keys to try is set per model, not here.</p>
            {keysOf(sel.id).length ? (
              <TableWrap>
                <table>
                  <thead>
                    <tr>
                      <th>Label</th>
                      <th>Last4</th>
                      <th>Priority</th>
                      <th>Enabled</th>
                      <th />
                    </tr>
                  </thead>
                  <tbody>
                    {keysOf(sel.id).map((c) => (
                      <tr key={c.id}>
                        <td>{c.label || c.id}</td>
                        <td class="mono">…{c.last4}</td>
                        <td>{c.priority}</td>
                        <td>{c.enabled ? 'yes' : 'no'}</td>
                        <td>
                          <button class="link danger-text" onClick={() => removeKey(c)}>
                            Remove
                          </button>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </TableWrap>
            ) : (
              <div class="empty">No credentials yet.</div>
            )}
          </Card>
          <Card title={'Models · ' + sel.id} class={prices ? 'span-all' : ''}>
            {prices ? (
              <p class="muted small">
                {'Prices in ' + prices.currency + ' per million tokens'}
                {prices.table?.date ? ' · price table of ' + prices.table.date + (prices.table.source ? ' (' + prices.table.source + ')' : '') : ''}
              </p>
            ) : null}
            {modelsOf(sel.id).length ? (
              <TableWrap>
                <table>
                  <thead>
                    <tr>
                      <th>ID</th>
                      <th>Upstream</th>
                      <th>Failover</th>
                      <th>Enabled</th>
                      {prices ? <th>Price / 1M tokens</th> : null}
                      <th />
                    </tr>
                  </thead>
                  <tbody>
                    {modelsOf(sel.id).map((m) => (
                      <tr key={m.id}>
                        <td class="mono">{m.id}</td>
                        <td class="mono">{m.upstream_model_id}</td>
                        <td>{m.failover_max_attempts ?? DEFAULT_FAILOVER_ATTEMPTS}</td>
                        <td>{m.enabled ? 'yes' : 'no'}</td>
                        {prices ? (
                          <td>
                            <PriceCell price={priceOf(m.id)} onEdit={() => setPricing(m)} />
                          </td>
                        ) : null}
                        <td>
                          <button class="link danger-text" onClick={() => removeModel(m)}>
                            Remove
                          </button>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </TableWrap>
            ) : (
              <div class="empty">No models for this provider.</div>
            )}
          </Card>
        </div>
      ) : null}

      {pricing && <PriceDialog model={pricing} price={priceOf(pricing.id)} currency={prices?.currency || 'USD'} onClose={() => setPricing(null)} />}
      {open?.kind === 'provider' && <AddProvider onClose={() => setOpen(null)} />}
      {open?.kind === 'model' && <AddModel initial={open.provider ?? providers[0]?.id ?? ''} onClose={() => setOpen(null)} />}
      {open?.kind === 'key' && <AddKey initial={open.provider ?? providers[0]?.id ?? ''} onClose={() => setOpen(null)} />}
    </div>
  );
}

function KindSelect(props: { id: string; value: string; onChange: (v: string) => void }) {
  const groups = ['Commercial', 'Open source'] as const;
  return (
    <select id={props.id} value={props.value} onChange={(e) => props.onChange(e.currentTarget.value)}>
      {groups.map((g) => (
        <optgroup label={g} key={g}>
          {KINDS.filter((k) => k.group === g).map((k) => (
            <option value={k.value} key={k.value}>
              {k.label}
            </option>
          ))}
        </optgroup>
      ))}
    </select>
  );
}

function SuggestList(props: { id: string; items: Suggestion[] }) {
  return (
    <datalist id={props.id}>
      {props.items.map((s) => (
        <option value={s.id} key={s.id}>
          {s.text}
        </option>
      ))}
    </datalist>
  );
}

function remoteSuggestions(models: any[]): Suggestion[] {
  return models.filter((m) => m && m.id).map((m) => ({ id: m.id, text: m.owned_by ? m.id + ' · ' + m.owned_by : m.id }));
}

function AddProvider(props: { onClose: () => void }) {
  const app = useApp();
  const [step, setStep] = useState<1 | 2>(1);
  const [name, setName] = useState('');
  const [kind, setKind] = useState('openai');
  const [base, setBase] = useState(kindInfo('openai')!.base);
  const [apiKey, setApiKey] = useState('');
  const [status, setStatus] = useState('');
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const [remote, setRemote] = useState<Suggestion[]>([]);
  const [upstream, setUpstream] = useState('');
  const [modelId, setModelId] = useState('');
  const [edited, setEdited] = useState(false);
  const info = kindInfo(kind);
  const fam = familyOrKindLabel(kind, name);
  const catalog = catalogFor(kind, name);

  const discover = async (): Promise<boolean> => {
    setBusy(true);
    setErr('');
    setStatus('Validating API key against ' + fam + '…');
    try {
      const body: Record<string, string> = { kind };
      if (base.trim()) body.base_url = base.trim();
      body.api_key = apiKey.trim();
      const r = await send<{ models: any[] | null }>('POST', '/admin/v1/providers/discover-models', body);
      const list = remoteSuggestions(r?.models ?? []);
      setRemote(list);
      if (list.length) setStatus('API key valid · loaded ' + list.length + ' models from provider. Pick one below (nothing pre-selected).');
      else if (catalog.length) setStatus('API key valid · provider returned no models — local catalog available (' + catalog.length + '). Pick one or type an id.');
      else setStatus('API key valid · no model list returned. Type a model id manually.');
      return true;
    } catch (e) {
      setStatus('');
      setErr('Invalid or unreachable API key for ' + fam + ': ' + errorMessage(e) + '. Fix the key/base URL before continuing.');
      return false;
    } finally {
      setBusy(false);
    }
  };

  const next = async () => {
    setErr('');
    if (!name.trim()) return setErr('Name is required');
    if (!kind) return setErr('Provider is required');
    if (!apiKey.trim()) return setErr('API key is required');
    if (info?.baseRequired && !base.trim()) return setErr('Base URL is required for this provider');
    if (await discover()) setStep(2);
  };

  const suggestions: Suggestion[] = remote.length ? remote : catalog.map((c) => ({ id: c.id, text: c.label }));

  const create = async () => {
    setErr('');
    if (!upstream.trim() || !modelId.trim()) return setErr('Upstream model and model ID are required');
    setBusy(true);
    try {
      const body: Record<string, unknown> = { name: name.trim(), kind };
      if (base.trim()) body.base_url = base.trim();
      body.api_key = apiKey.trim();
      body.model = { id: modelId.trim(), upstream_model_id: upstream.trim() };
      await send('POST', '/admin/v1/providers', body);
      await app.reload();
      props.onClose();
    } catch (e) {
      setErr(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title="Add provider" onClose={props.onClose}>
      <div class="steps">
        <span class={step === 1 ? 'active' : ''}>1 · Provider</span>
        <span class={step === 2 ? 'active' : ''}>2 · Base model</span>
      </div>
      {step === 1 ? (
        <>
          <Field label="Name">{(id) => <input id={id} placeholder="My OpenAI" value={name} onInput={(e) => setName(e.currentTarget.value)} />}</Field>
          <Field label="Provider" hint={info?.hint}>
            {(id) => (
              <KindSelect
                id={id}
                value={kind}
                onChange={(v) => {
                  setKind(v);
                  setBase(kindInfo(v)?.base ?? '');
                  // An error about the previous kind's base no longer applies.
                  setErr('');
                }}
              />
            )}
          </Field>
          <Field label="Base URL" extra={info && !info.baseRequired ? <span class="muted"> (optional)</span> : null}>
            {(id) => <input id={id} value={base} placeholder={info?.placeholder ?? 'https://…/v1'} onInput={(e) => setBase(e.currentTarget.value)} />}
          </Field>
          <Field label="API key">{(id) => <input id={id} type="password" autoComplete="off" value={apiKey} onInput={(e) => setApiKey(e.currentTarget.value)} />}</Field>
          {status ? <div class="info">{status}</div> : null}
          <ErrorText text={err} />
          <div class="dialog-actions">
            <button class="secondary" onClick={props.onClose}>
              Cancel
            </button>
            <button class="primary" onClick={next} disabled={busy}>
              Next
            </button>
          </div>
        </>
      ) : (
        <>
          {status ? <div class="info">{status}</div> : null}
          <Field label="Upstream model">
            {(id) => (
              <>
                <input
                  id={id}
                  list={id + '-list'}
                  value={upstream}
                  onInput={(e) => {
                    const v = e.currentTarget.value;
                    setUpstream(v);
                    if (!edited) setModelId(v);
                  }}
                />
                <SuggestList id={id + '-list'} items={suggestions} />
              </>
            )}
          </Field>
          <Field label="Model ID (for clients)">
            {(id) => (
              <input
                id={id}
                value={modelId}
                onInput={(e) => {
                  setModelId(e.currentTarget.value);
                  setEdited(true);
                }}
              />
            )}
          </Field>
          {suggestions.length ? (
            <div class="chips">
              {suggestions.slice(0, 24).map((s) => (
                <button
                  class={'chip' + (s.id === upstream ? ' active' : '')}
                  key={s.id}
                  onClick={() => {
                    setUpstream(s.id);
                    if (!edited) setModelId(s.id);
                  }}
                >
                  {s.text}
                </button>
              ))}
            </div>
          ) : null}
          <ErrorText text={err} />
          <div class="dialog-actions">
            <button class="secondary" onClick={() => discover()} disabled={busy}>
              Refresh remote
            </button>
            <button
              class="secondary"
              onClick={() => {
                setErr('');
                setStatus('');
                setStep(1);
              }}
            >
              Back
            </button>
            <button class="primary" onClick={create} disabled={busy}>
              Create provider + model
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}

function ProviderSelect(props: { id: string; value: string; onChange: (v: string) => void }) {
  const { providers } = useApp().data;
  return (
    <select id={props.id} value={props.value} onChange={(e) => props.onChange(e.currentTarget.value)}>
      {providers.map((p) => (
        <option value={p.id} key={p.id}>
          {p.name + ' (' + p.id + ')'}
        </option>
      ))}
    </select>
  );
}

function AddModel(props: { initial: string; onClose: () => void }) {
  const app = useApp();
  const [provider, setProvider] = useState(props.initial);
  const [display, setDisplay] = useState('');
  const [upstream, setUpstream] = useState('');
  const [modelId, setModelId] = useState('');
  const [edited, setEdited] = useState(false);
  const [attempts, setAttempts] = useState(String(DEFAULT_FAILOVER_ATTEMPTS));
  const [enabled, setEnabled] = useState(true);
  const [status, setStatus] = useState('');
  // The status reports a failed fetch: shown as an error, not as information.
  const [failed, setFailed] = useState(false);
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const seq = useRef(0);

  useEffect(() => {
    const p = app.data.providers.find((x) => x.id === provider);
    if (!p) return;
    const mine = ++seq.current;
    const fam = familyOrKindLabel(p.kind, p.name);
    const catalog = catalogFor(p.kind, p.name);
    const local = catalog.map((c) => ({ id: c.id, text: c.label }));
    setSuggestions([]);
    setFailed(false);
    setStatus('Fetching models from ' + fam + ' (/models)…');
    get<{ models: any[] | null }>(`/admin/v1/providers/${enc(p.id)}/upstream-models`).then(
      (r) => {
        if (mine !== seq.current) return;
        const list = remoteSuggestions(r?.models ?? []);
        if (list.length) {
          setSuggestions(list);
          setStatus('Remote catalog · ' + fam + ' · loaded ' + list.length + ' models. Pick one (nothing pre-selected).');
        } else if (local.length) {
          setSuggestions(local);
          setStatus('Remote empty — falling back to local catalog (' + local.length + ' models).');
        } else {
          setStatus('Remote /models empty for ' + fam + '. Type a model id manually.');
        }
      },
      (e) => {
        if (mine !== seq.current) return;
        setFailed(true);
        if (local.length) {
          setSuggestions(local);
          setStatus('Remote fetch failed (' + errorMessage(e) + ') — using local catalog (' + local.length + ' models).');
        } else {
          setStatus('Could not fetch models for ' + fam + ': ' + errorMessage(e) + '. Type a model id manually.');
        }
      },
    );
  }, [provider]);

  const pick = (v: string) => {
    setUpstream(v);
    if (!edited) setModelId(v);
    const label = catalogLabel(v);
    if (label && !display.trim() && suggestions.some((s) => s.id === v)) setDisplay(label);
  };

  const create = async () => {
    setErr('');
    if (!provider) return setErr('Provider is required');
    if (!upstream.trim() || !modelId.trim()) return setErr('Upstream model and model ID are required');
    setBusy(true);
    try {
      const body: Record<string, unknown> = { id: modelId.trim(), provider_id: provider, upstream_model_id: upstream.trim() };
      if (display.trim()) body.display_name = display.trim();
      body.enabled = enabled;
      body.failover_max_attempts = numberOr(attempts, DEFAULT_FAILOVER_ATTEMPTS);
      await send('POST', '/admin/v1/models', body);
      await app.reload();
      props.onClose();
    } catch (e) {
      setErr(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title="Add model" onClose={props.onClose}>
      <Field label="Provider">{(id) => <ProviderSelect id={id} value={provider} onChange={setProvider} />}</Field>
      {status && failed ? <ErrorText text={status} /> : status ? <div class="info">{status}</div> : null}
      <Field label="Display name">{(id) => <input id={id} value={display} onInput={(e) => setDisplay(e.currentTarget.value)} />}</Field>
      <Field label="Upstream model (provider)">
        {(id) => (
          <>
            <input id={id} list={id + '-list'} value={upstream} onInput={(e) => pick(e.currentTarget.value)} />
            <SuggestList id={id + '-list'} items={suggestions} />
          </>
        )}
      </Field>
      {suggestions.length ? (
        <div class="chips">
          {suggestions.slice(0, 24).map((s) => (
            <button class={'chip' + (s.id === upstream ? ' active' : '')} key={s.id} onClick={() => pick(s.id)}>
              {s.text}
            </button>
          ))}
        </div>
      ) : null}
      <Field label="Model ID (for clients)">
        {(id) => (
          <input
            id={id}
            value={modelId}
            onInput={(e) => {
              setModelId(e.currentTarget.value);
              setEdited(true);
            }}
          />
        )}
      </Field>
      <Field label="Failover max attempts" hint="How many provider keys to try on 401/429/5xx for this model.">
        {(id) => <input id={id} type="number" min={1} max={20} value={attempts} onInput={(e) => setAttempts(e.currentTarget.value)} />}
      </Field>
      <div class="field check">
        <input id="model-enabled" type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} />
        <label for="model-enabled">Enabled</label>
      </div>
      <ErrorText text={err} />
      <div class="dialog-actions">
        <button class="secondary" onClick={props.onClose}>
          Cancel
        </button>
        <button class="primary" onClick={create} disabled={busy}>
          Create model
        </button>
      </div>
    </Dialog>
  );
}

function AddKey(props: { initial: string; onClose: () => void }) {
  const app = useApp();
  const [provider, setProvider] = useState(props.initial);
  const [label, setLabel] = useState('');
  const [priority, setPriority] = useState('100');
  const [apiKey, setApiKey] = useState('');
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const add = async () => {
    setErr('');
    if (!provider) return setErr('Provider is required');
    if (!apiKey.trim()) return setErr('API key is required');
    setBusy(true);
    try {
      const body: Record<string, unknown> = { api_key: apiKey.trim() };
      if (label.trim()) body.label = label.trim();
      body.priority = numberOr(priority, 100);
      await send('POST', `/admin/v1/providers/${enc(provider)}/credentials`, body);
      await app.reload();
      props.onClose();
    } catch (e) {
      setErr(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Add provider API key" onClose={props.onClose}>
      <Field label="Provider">{(id) => <ProviderSelect id={id} value={provider} onChange={setProvider} />}</Field>
      <Field label="Label">{(id) => <input id={id} placeholder="pool-2" value={label} onInput={(e) => setLabel(e.currentTarget.value)} />}</Field>
      <Field label="Priority (lower = first)">{(id) => <input id={id} type="number" value={priority} onInput={(e) => setPriority(e.currentTarget.value)} />}</Field>
      <Field label="API key">{(id) => <input id={id} type="password" autoComplete="off" value={apiKey} onInput={(e) => setApiKey(e.currentTarget.value)} />}</Field>
      <ErrorText text={err} />
      <div class="dialog-actions">
        <button class="secondary" onClick={props.onClose}>
          Cancel
        </button>
        <button class="primary" onClick={add} disabled={busy}>
          Add key
        </button>
      </div>
    </Dialog>
  );
}
