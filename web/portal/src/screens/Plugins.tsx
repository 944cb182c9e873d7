import { useEffect, useState } from 'preact/hooks';
import { enc, errorMessage, get, query } from '../lib/api';
import { commandWithKey } from '../lib/util';
import { loadFailure, useApp } from '../context';
import { Card, CopyButton, Dialog, ErrorText, Field, Tabs } from '../ui';

interface Plugin {
  id: string;
  name: string;
  category: string;
  tagline: string;
  description: string;
  writes: string[] | null;
  requires: string[] | null;
  official: boolean;
}

interface Cli {
  bin: string;
  steps: string[];
  verify: string;
  list: string;
  docs_url: string;
}

const DEFAULT_CLI: Cli = {
  bin: 'zanto-ai',
  steps: [
    'Download the zanto-ai CLI for your OS from your release channel (GitHub Releases or your internal package mirror).',
    'Place the binary on your PATH as zanto-ai and make it executable.',
    'Verify with: zanto-ai version',
    'Return here, pick an integration, and use Get script. The script asks for your consumer key when you run it.',
  ],
  verify: 'zanto-ai version',
  list: 'zanto-ai plugin list',
  docs_url: 'https://zanto.ai/docs/cli',
};

const CATEGORIES: [string, string][] = [
  ['', 'All'],
  ['ide', 'IDE'],
  ['vscode', 'Editor extension'],
  ['cli', 'CLI agent'],
];

function categoryLabel(c: string): string {
  return CATEGORIES.find(([v]) => v === c)?.[1] ?? c;
}

export function Plugins() {
  const app = useApp();
  const [plugins, setPlugins] = useState<Plugin[]>([]);
  const [endpoint, setEndpoint] = useState('http://127.0.0.1:8088/v1');
  const [cli, setCli] = useState<Cli>(DEFAULT_CLI);
  const [cat, setCat] = useState('');
  const [err, setErr] = useState('');
  const [notice, setNotice] = useState('');
  const [open, setOpen] = useState<Plugin | null>(null);

  useEffect(() => {
    get<any>('/admin/v1/plugins').then(
      (r) => {
        setPlugins(r?.plugins ?? []);
        if (r?.v1_base_url) setEndpoint(r.v1_base_url);
        if (r?.cli && typeof r.cli === 'object') {
          const c = r.cli;
          setCli({
            bin: c.bin || DEFAULT_CLI.bin,
            steps: Array.isArray(c.steps) && c.steps.length ? c.steps : DEFAULT_CLI.steps,
            verify: c.verify || DEFAULT_CLI.verify,
            list: c.list || DEFAULT_CLI.list,
            docs_url: c.docs_url || DEFAULT_CLI.docs_url,
          });
        }
      },
      (e) => loadFailure(app, e, setErr),
    );
  }, []);

  const enabledModels = app.data.models.filter((m) => m.enabled);
  const loginCommand = cli.bin + ' login --url ' + endpoint.replace(/\/v1$/, '');
  const shown = plugins.filter((p) => !cat || p.category === cat);
  const getScript = (p: Plugin) => {
    if (!enabledModels.length) {
      setNotice('Enable at least one model before generating a setup script.');
      return;
    }
    setNotice('');
    setOpen(p);
  };

  return (
    <div class="screen">
      <div class="screen-head">
        <div>
          <h1>Integrations</h1>
          <p class="lead">Connect IDEs and agents to this gateway</p>
          <p class="muted">
            Install the <code>zanto-ai</code> CLI once, then get a setup script for each tool. Scripts write real client config and ask for a consumer key only when you run them locally.
          </p>
        </div>
      </div>
      <ErrorText text={err} />
      <div class="grid2">
        <Card title="Gateway endpoint">
          <div class="copy-row">
            <code class="endpoint">{endpoint}</code>
            <CopyButton text={endpoint} label="Copy URL" />
          </div>
          <p class="muted small">Base URL for OpenAI-compatible clients. Each client sends its own consumer key as the bearer token.</p>
          <div class="strong small">Sign in the CLI</div>
          <div class="copy-row">
            <code>{loginCommand}</code>
            <CopyButton text={loginCommand} label="Copy" />
          </div>
          <div class="strong small">Models clients can use</div>
          {enabledModels.length ? (
            <div class="model-ids">
              {enabledModels.slice(0, 8).map((m) => (
                <code key={m.id}>{m.id}</code>
              ))}
              {enabledModels.length > 8 ? <span class="muted small">{'+' + (enabledModels.length - 8) + ' more'}</span> : null}
            </div>
          ) : (
            <p class="muted small">No enabled models yet — add one under Providers.</p>
          )}
        </Card>
        <Card title="Install the CLI">
          <ol class="steps-list">
            {cli.steps.map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ol>
          <div class="row">
            <code>{cli.verify}</code>
            <CopyButton text={cli.verify} label="Copy" />
          </div>
          <div class="row">
            <code>{cli.list}</code>
            <a href={cli.docs_url} target="_blank" rel="noopener noreferrer">
              CLI docs
            </a>
          </div>
        </Card>
      </div>
      <div class="row cats">
        {CATEGORIES.map(([v, l]) => (
          <button key={v} class={'chip' + (cat === v ? ' active' : '')} aria-pressed={cat === v} onClick={() => setCat(v)}>
            {l}
          </button>
        ))}
      </div>
      {notice ? <div class="notice">{notice}</div> : null}
      <div class="cards">
        {shown.map((p) => (
          <div class="pcard plugin" key={p.id}>
            <div class="row">
              <div class="initial" aria-hidden="true">
                {(p.name || p.id).charAt(0).toUpperCase()}
              </div>
              <div>
                <div class="strong">{p.name}</div>
                <div class="muted small">
                  {p.official ? <span class="pill ok">Official</span> : null} {categoryLabel(p.category)}
                </div>
              </div>
            </div>
            <p class="small">{p.tagline}</p>
            {(p.requires ?? []).slice(0, 2).map((r) => (
              <div class="muted small" key={r}>
                {'Needs ' + r}
              </div>
            ))}
            <button class="secondary" onClick={() => getScript(p)}>
              Get script
            </button>
          </div>
        ))}
      </div>
      {open && <ScriptDialog plugin={open} endpoint={endpoint} onClose={() => setOpen(null)} />}
    </div>
  );
}

interface ScriptAnswer {
  script: string;
  command: string;
  filename: string;
  run: string;
}

function ScriptDialog(props: { plugin: Plugin; endpoint: string; onClose: () => void }) {
  const app = useApp();
  const models = app.data.models.filter((m) => m.enabled);
  const [model, setModel] = useState(models[0]?.id ?? '');
  const [key, setKey] = useState('');
  const [tab, setTab] = useState<'Command' | 'Full script'>('Command');
  const [ans, setAns] = useState<ScriptAnswer | null>(null);
  const [err, setErr] = useState('');
  const [nonce, setNonce] = useState(0);
  const p = props.plugin;

  useEffect(() => {
    let live = true;
    setErr('');
    get<ScriptAnswer>(`/admin/v1/plugins/${enc(p.id)}/script` + query({ model, name: 'Zanto AI Gateway' })).then(
      (r) => live && setAns(r),
      (e) => {
        if (!live) return;
        setAns(null);
        setErr(errorMessage(e));
      },
    );
    return () => {
      live = false;
    };
  }, [p.id, model, nonce]);

  const command = ans ? commandWithKey(ans.command, key) : '';
  const base = props.endpoint.replace(/\/v1$/, '');
  const download = () => {
    if (!ans) return;
    const blob = new Blob([ans.script], { type: 'text/x-shellscript' });
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = ans.filename;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  };

  return (
    <Dialog title={'Setup script · ' + p.name} onClose={props.onClose} wide>
      <p class="muted">{p.description}</p>
      {/* One field a row: the key's placeholder needs the whole width. */}
      <div>
        <Field label="Model for this setup">
          {(id) => (
            <select id={id} value={model} onChange={(e) => setModel(e.currentTarget.value)}>
              {models.map((m) => (
                <option value={m.id} key={m.id}>
                  {m.display_name || m.id}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field
          label="Consumer API key (optional)"
          hint={
            <>
              When filled, the command hands the key over in <code>ZANTO_AI_KEY</code>, out of the process list; otherwise run <code>{'zanto-ai login --url ' + base}</code> first.
            </>
          }
        >
          {(id) => <input id={id} class="key-input" type="password" autoComplete="off" placeholder="zt_ai_… — leave empty to be prompted by the CLI" value={key} onInput={(e) => setKey(e.currentTarget.value)} />}
        </Field>
      </div>
      <div class="row spread">
        <Tabs tabs={['Command', 'Full script'] as const} value={tab} onChange={setTab} />
        <button class="secondary small" onClick={() => setNonce(nonce + 1)}>
          Refresh
        </button>
      </div>
      <ErrorText text={err} />
      {ans ? (
        tab === 'Command' ? (
          <div class="codebox">
            <div class="codebox-head">
              <span>One-line setup</span>
              <CopyButton text={command} label="Copy command" />
            </div>
            <pre>{command}</pre>
          </div>
        ) : (
          <div class="codebox">
            <div class="codebox-head">
              <span>{ans.filename}</span>
              <span class="row">
                <CopyButton text={ans.script} label="Copy script" />
                <button class="secondary" onClick={download}>
                  Download .sh
                </button>
              </span>
            </div>
            <pre class="script">{ans.script}</pre>
          </div>
        )
      ) : null}
      {ans ? (
        <p class="hint">
          {p.id === 'cursor' ? (
            <>
              Run from <code>Terminal.app</code> (not from a Cursor agent chat). The script quits Cursor briefly to register <code>zanto-…</code> in Models, then relaunches. Paste <code>zt_ai_…</code> under OpenAI API Key if
              Cursor asks.
            </>
          ) : tab === 'Command' ? (
            <>
              Run this after installing the CLI. It prompts for your consumer key (<code>zt_ai_…</code>) — create one under Consumers.
            </>
          ) : (
            <>
              Download and run <code>{ans.run || 'bash ' + ans.filename}</code>. The script prompts for a consumer key locally.
            </>
          )}
        </p>
      ) : null}
      {(p.writes ?? []).length ? (
        <div>
          <div class="strong small">Files this configures</div>
          <ul class="small">
            {(p.writes ?? []).map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        </div>
      ) : null}
    </Dialog>
  );
}
