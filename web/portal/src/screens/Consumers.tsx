import { useEffect, useState } from 'preact/hooks';
import { enc, errorMessage, get, send } from '../lib/api';
import { localTime, plural, quotaBody, type RateFields, rateFields, slugify } from '../lib/util';
import { loadFailure, useApp } from '../context';
import type { Consumer } from '../types';
import { Card, confirmAction, CopyButton, Dialog, ErrorText, Field, TableWrap, Tabs } from '../ui';
import { BudgetSection, RateInputs } from './Budget';
import { Projects } from './Projects';

const KINDS = [
  ['human', 'Human'],
  ['system', 'System'],
  ['agent', 'Agent'],
] as const;

function KindSelect(props: { id: string; value: string; onChange: (v: string) => void }) {
  const known = KINDS.some(([v]) => v === props.value);
  return (
    <select id={props.id} value={props.value} onChange={(e) => props.onChange(e.currentTarget.value)}>
      {KINDS.map(([v, l]) => (
        <option value={v} key={v}>
          {l}
        </option>
      ))}
      {!known && props.value ? <option value={props.value}>{props.value}</option> : null}
    </select>
  );
}

function ProjectSelect(props: { id: string; value: string; onChange: (v: string) => void }) {
  const { projects } = useApp().data;
  return (
    <select id={props.id} value={props.value} onChange={(e) => props.onChange(e.currentTarget.value)}>
      <option value="">No project</option>
      {projects.map((p) => (
        <option value={p.id} key={p.id}>
          {p.name || p.id}
        </option>
      ))}
      {props.value && !projects.some((p) => p.id === props.value) ? <option value={props.value}>{props.value}</option> : null}
    </select>
  );
}

export function Consumers() {
  const app = useApp();
  const { consumers, projects } = app.data;
  const [adding, setAdding] = useState(false);
  const [managing, setManaging] = useState<string | null>(null);
  const projectName = (id?: string) => (id ? projects.find((p) => p.id === id)?.name || id : '—');
  const managed = consumers.find((c) => c.id === managing);
  return (
    <div class="screen">
      <div class="screen-head">
        <div>
          <h1>Consumers</h1>
          <p class="muted">Who calls the gateway. Keys, quota and project live on each consumer.</p>
        </div>
        <div class="actions">
          <button class="primary" onClick={() => setAdding(true)}>
            Add consumer
          </button>
        </div>
      </div>
      <Card title={plural(consumers.length, ' consumer', ' consumers')}>
        {consumers.length ? (
          <TableWrap>
            <table>
              <thead>
                <tr>
                  <th>Consumer</th>
                  <th>Kind</th>
                  <th>Project</th>
                  <th>Status</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {consumers.map((c) => (
                  <tr key={c.id}>
                    <td>
                      <div class="strong">{c.name}</div>
                      <div class="muted mono small">{c.id}</div>
                    </td>
                    <td>{c.kind || 'agent'}</td>
                    <td>{projectName(c.project_id)}</td>
                    <td>
                      <span class={'pill ' + (c.enabled ? 'ok' : 'off')}>{c.enabled ? 'Active' : 'Disabled'}</span>
                    </td>
                    <td>
                      <button class="secondary small" onClick={() => setManaging(c.id)}>
                        Manage
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </TableWrap>
        ) : (
          <div class="empty">No consumers yet. Add one to issue API keys.</div>
        )}
      </Card>
      <Projects />
      {adding && <AddConsumer onClose={() => setAdding(false)} />}
      {managed && <Manage consumer={managed} onClose={() => setManaging(null)} />}
    </div>
  );
}

function AddConsumer(props: { onClose: () => void }) {
  const app = useApp();
  const [name, setName] = useState('');
  const [id, setId] = useState('');
  const [idEdited, setIdEdited] = useState(false);
  const [kind, setKind] = useState('agent');
  const [project, setProject] = useState('');
  const [newProject, setNewProject] = useState('');
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const create = async () => {
    setErr('');
    if (!name.trim()) return setErr('Display name is required');
    if (!id.trim()) return setErr('ID is required');
    setBusy(true);
    try {
      let projectId = project;
      if (newProject.trim()) {
        projectId = slugify(newProject);
        if (!projectId) throw new Error('New project name needs at least one letter or digit');
        await send('POST', '/admin/v1/projects', { id: projectId, name: newProject.trim() });
      }
      const body: Record<string, string> = { id: id.trim(), name: name.trim(), kind };
      if (projectId) body.project_id = projectId;
      await send('POST', '/admin/v1/consumers', body);
      await app.reload();
      props.onClose();
    } catch (e) {
      setErr(errorMessage(e));
      // A project made before a failing consumer still exists: show it.
      app.reload();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Add consumer" onClose={props.onClose}>
      <Field label="Display name">
        {(fid) => (
          <input
            id={fid}
            placeholder="Cursor IDE"
            value={name}
            onInput={(e) => {
              const v = e.currentTarget.value;
              setName(v);
              if (!idEdited) setId(slugify(v));
            }}
          />
        )}
      </Field>
      <Field label="ID">
        {(fid) => (
          <input
            id={fid}
            class="mono"
            value={id}
            onInput={(e) => {
              setId(e.currentTarget.value);
              setIdEdited(true);
            }}
          />
        )}
      </Field>
      <Field label="Kind">{(fid) => <KindSelect id={fid} value={kind} onChange={setKind} />}</Field>
      <Field label="Project (optional)">{(fid) => <ProjectSelect id={fid} value={project} onChange={setProject} />}</Field>
      <p class="muted small">Or create one inline:</p>
      <Field label="New project name">{(fid) => <input id={fid} value={newProject} onInput={(e) => setNewProject(e.currentTarget.value)} />}</Field>
      <ErrorText text={err} />
      <div class="dialog-actions">
        <button class="secondary" onClick={props.onClose}>
          Cancel
        </button>
        <button class="primary" onClick={create} disabled={busy}>
          Add consumer
        </button>
      </div>
    </Dialog>
  );
}

const MANAGE_TABS = ['API keys', 'Profile', 'Quota'] as const;

function Manage(props: { consumer: Consumer; onClose: () => void }) {
  const [tab, setTab] = useState<(typeof MANAGE_TABS)[number]>('API keys');
  return (
    <Dialog title={'Manage · ' + props.consumer.name} onClose={props.onClose} wide>
      <Tabs tabs={MANAGE_TABS} value={tab} onChange={setTab} />
      {tab === 'API keys' && <KeysTab consumer={props.consumer} />}
      {tab === 'Profile' && <ProfileTab consumer={props.consumer} onDeleted={props.onClose} />}
      {tab === 'Quota' && <QuotaTab consumer={props.consumer} />}
    </Dialog>
  );
}

interface KeyMeta {
  id: string;
  label: string;
  created_at: string;
  revoked: boolean;
}

function KeysTab(props: { consumer: Consumer }) {
  const app = useApp();
  const base = `/admin/v1/consumers/${enc(props.consumer.id)}/keys`;
  const [keys, setKeys] = useState<KeyMeta[]>([]);
  const [label, setLabel] = useState('');
  const [fresh, setFresh] = useState('');
  const [err, setErr] = useState('');
  const load = async () => {
    try {
      const r = await get<{ keys: KeyMeta[] | null }>(base);
      setKeys(r?.keys ?? []);
    } catch (e) {
      loadFailure(app, e, setErr);
    }
  };
  useEffect(() => {
    load();
  }, [props.consumer.id]);
  const issue = async () => {
    setErr('');
    try {
      const r = await send<{ key: string }>('POST', base, { label: label.trim() });
      setFresh(r?.key ?? '');
      setLabel('');
      await load();
      app.reload();
    } catch (e) {
      setErr(errorMessage(e));
    }
  };
  const revoke = async (k: KeyMeta) => {
    if (!confirmAction('Revoke this key? Clients using it will stop working immediately.')) return;
    setErr('');
    try {
      await send('DELETE', `${base}/${enc(k.id)}`);
      await load();
      app.reload();
    } catch (e) {
      setErr(errorMessage(e));
    }
  };
  return (
    <div class="tab-body">
      <div class="row">
        <Field label="Label">{(id) => <input id={id} placeholder="cursor-laptop" value={label} onInput={(e) => setLabel(e.currentTarget.value)} />}</Field>
        <button class="primary" onClick={issue}>
          Issue key
        </button>
      </div>
      {fresh ? (
        <div class="fresh-key">
          <div class="strong">Copy now — shown once</div>
          <code class="mono break">{fresh}</code>
          <CopyButton text={fresh} label="Copy" />
        </div>
      ) : null}
      <ErrorText text={err} />
      <TableWrap>
        <table>
          <thead>
            <tr>
              <th>Label</th>
              <th>Created</th>
              <th>Status</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {keys.map((k) => (
              <tr key={k.id}>
                <td>{k.label || '—'}</td>
                <td>{localTime(k.created_at)}</td>
                <td>
                  <span class={'pill ' + (k.revoked ? 'off' : 'ok')}>{k.revoked ? 'Revoked' : 'Active'}</span>
                </td>
                <td>
                  {!k.revoked ? (
                    <button class="link danger-text" onClick={() => revoke(k)}>
                      Revoke
                    </button>
                  ) : null}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </TableWrap>
    </div>
  );
}

function ProfileTab(props: { consumer: Consumer; onDeleted: () => void }) {
  const app = useApp();
  const c = props.consumer;
  const [name, setName] = useState(c.name);
  const [kind, setKind] = useState(c.kind || 'agent');
  const [project, setProject] = useState(c.project_id || '');
  const [enabled, setEnabled] = useState(c.enabled);
  const [err, setErr] = useState('');
  const [msg, setMsg] = useState('');
  const save = async () => {
    setErr('');
    setMsg('');
    if (!name.trim()) return setErr('Name is required');
    try {
      await send('PATCH', `/admin/v1/consumers/${enc(c.id)}`, { name: name.trim(), kind, project_id: project, enabled });
      await app.reload();
      setMsg('Saved');
    } catch (e) {
      setErr(errorMessage(e));
    }
  };
  const del = async () => {
    if (!confirmAction(`Delete consumer “${c.name}”? All its keys will be removed.`)) return;
    setErr('');
    try {
      await send('DELETE', `/admin/v1/consumers/${enc(c.id)}`);
      await app.reload();
      props.onDeleted();
    } catch (e) {
      setErr(errorMessage(e));
    }
  };
  return (
    <div class="tab-body">
      <Field label="Name">{(id) => <input id={id} value={name} onInput={(e) => setName(e.currentTarget.value)} />}</Field>
      <Field label="Kind">{(id) => <KindSelect id={id} value={kind} onChange={setKind} />}</Field>
      <Field label="Project">{(id) => <ProjectSelect id={id} value={project} onChange={setProject} />}</Field>
      <div class="field check">
        <input id="consumer-enabled" type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} />
        <label for="consumer-enabled">Enabled</label>
      </div>
      <ErrorText text={err} />
      {msg ? <div class="ok">{msg}</div> : null}
      <div class="dialog-actions">
        <button class="danger" onClick={del}>
          Delete consumer
        </button>
        <button class="primary" onClick={save}>
          Save profile
        </button>
      </div>
    </div>
  );
}

interface Quota {
  window?: string;
  max_tokens?: number | null;
  max_requests?: number | null;
  requests_per_minute?: number | null;
  tokens_per_minute?: number | null;
  max_in_flight?: number | null;
}

function QuotaTab(props: { consumer: Consumer }) {
  const app = useApp();
  const path = `/admin/v1/consumers/${enc(props.consumer.id)}/quota`;
  const [quota, setQuota] = useState<Quota | null>(null);
  const [tokens, setTokens] = useState('');
  const [requests, setRequests] = useState('');
  const [rates, setRates] = useState<RateFields>(rateFields(null));
  // The form shows once the stored quota is in, so its arrival cannot
  // overwrite what is being typed.
  const [loaded, setLoaded] = useState(false);
  const [err, setErr] = useState('');
  const [msg, setMsg] = useState('');
  const show = (q: Quota | null) => {
    setLoaded(true);
    setQuota(q);
    setTokens(q?.max_tokens != null ? String(q.max_tokens) : '');
    setRequests(q?.max_requests != null ? String(q.max_requests) : '');
    setRates(rateFields(q));
  };
  useEffect(() => {
    get<{ quota: Quota | null }>(path).then(
      (r) => show(r?.quota ?? null),
      (e) => loadFailure(app, e, setErr),
    );
  }, [props.consumer.id]);
  const save = async () => {
    setErr('');
    setMsg('');
    try {
      const body = quotaBody(tokens, requests, rates);
      const q = await send<Quota>('PUT', path, body);
      // An older gateway ignores the per-minute fields: say so, not "Saved",
      // and keep what was typed.
      const dropped = (['requests_per_minute', 'tokens_per_minute', 'max_in_flight'] as const).some((k) => body[k] != null && q?.[k] == null);
      const typed = rates;
      show(q ?? null);
      if (dropped) {
        setRates(typed);
        setErr('This gateway does not keep per-minute or concurrency limits; only the monthly limits were saved.');
      } else setMsg('Saved');
      app.reload();
    } catch (e) {
      setErr(errorMessage(e));
    }
  };
  if (!loaded)
    return (
      <div class="tab-body">
        <ErrorText text={err} />
      </div>
    );
  return (
    <div class="tab-body">
      <p class="muted">
        Monthly limits for this consumer. Leave blank for unlimited.
        {quota ? ' Current window: ' + (quota.window || 'month') : null}
      </p>
      <Field label="Max tokens / month">{(id) => <input id={id} type="number" min={0} value={tokens} onInput={(e) => setTokens(e.currentTarget.value)} />}</Field>
      <Field label="Max requests / month">{(id) => <input id={id} type="number" min={0} value={requests} onInput={(e) => setRequests(e.currentTarget.value)} />}</Field>
      <h4 class="section-title">Rate and concurrency</h4>
      <RateInputs value={rates} onChange={setRates} />
      <ErrorText text={err} />
      {msg ? <div class="ok">{msg}</div> : null}
      <div class="dialog-actions">
        <button class="primary" onClick={save}>
          Save quota
        </button>
      </div>
      <h4 class="section-title">Budget</h4>
      <BudgetSection path={`/admin/v1/consumers/${enc(props.consumer.id)}/budget`} />
    </div>
  );
}
