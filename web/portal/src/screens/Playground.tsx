import { useState } from 'preact/hooks';
import { errorMessage } from '../lib/api';
import { useApp } from '../context';
import { Card, ErrorText, Field } from '../ui';

const DEFAULT_PROMPT = 'Say hello in one short sentence.';

export function buildBody(model: string, prompt: string, stream: boolean) {
  return { model: model || 'gpt-4o-mini', messages: [{ role: 'user', content: prompt }], temperature: 0, stream };
}

// What the simple form can take back from an edited JSON body: the model and
// the text of the last user message; null when the body is not usable.
export function formFromBody(raw: string): { model: string; prompt: string } | null {
  let body: any;
  try {
    body = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!body || typeof body !== 'object' || Array.isArray(body)) return null;
  const msgs = Array.isArray(body.messages) ? body.messages : [];
  const last = [...msgs].reverse().find((m: any) => m && m.role === 'user' && typeof m.content === 'string');
  return { model: typeof body.model === 'string' ? body.model : '', prompt: last ? last.content : '' };
}

// Text of a failed chat answer: the error message when JSON carries one.
export function chatErrorText(raw: string): string {
  try {
    const j = JSON.parse(raw);
    const m = j?.error?.message;
    if (typeof m === 'string' && m) return m;
  } catch {
    // not JSON
  }
  return raw;
}

// Content pieces of one server-sent-events chunk of a chat stream.
export function streamDeltas(buffer: string): { text: string; rest: string } {
  let text = '';
  const lines = buffer.split('\n');
  const rest = lines.pop() ?? '';
  for (const line of lines) {
    const l = line.trim();
    if (!l.startsWith('data:')) continue;
    const payload = l.slice(5).trim();
    if (!payload || payload === '[DONE]') continue;
    try {
      const j = JSON.parse(payload);
      const d = j?.choices?.[0]?.delta?.content;
      if (typeof d === 'string') text += d;
    } catch {
      // a partial or foreign line: skip it
    }
  }
  return { text, rest };
}

export function Playground() {
  const app = useApp();
  const models = app.data.models.filter((m) => m.enabled);
  const [apiKey, setApiKey] = useState('');
  const [model, setModel] = useState('');
  const [stream, setStream] = useState(false);
  const [prompt, setPrompt] = useState(DEFAULT_PROMPT);
  const [raw, setRaw] = useState<string | null>(null);
  const [cache, setCache] = useState('');
  const [response, setResponse] = useState('');
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const chosen = model || models[0]?.id || '';

  const editRaw = () => setRaw(JSON.stringify(buildBody(chosen, prompt, stream), null, 2));
  // Back to the form, keeping what the edited body says where the form can show it.
  const leaveRaw = () => {
    const back = raw === null ? null : formFromBody(raw);
    if (back) {
      if (back.prompt) setPrompt(back.prompt);
      if (models.some((m) => m.id === back.model)) setModel(back.model);
    }
    setRaw(null);
    setErr('');
  };

  const sendReq = async () => {
    setErr('');
    let body: any;
    if (raw !== null) {
      try {
        body = JSON.parse(raw);
        if (!body || typeof body !== 'object' || Array.isArray(body)) throw new Error();
      } catch {
        return setErr('Request body must be valid JSON');
      }
    } else {
      body = buildBody(chosen, prompt, stream);
    }
    if (!(raw !== null ? body.model : chosen)) return setErr('Select a model');
    if (!apiKey.trim()) return setErr('Consumer API key is required');
    body.stream = stream;
    setBusy(true);
    setCache('');
    setResponse('');
    try {
      const res = await fetch('/v1/chat/completions', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + apiKey.trim() },
        body: JSON.stringify(body),
      });
      setCache(res.headers.get('x-zanto-cache') ?? '');
      if (!res.ok) {
        setErr(chatErrorText(await res.text()));
        return;
      }
      if (stream) {
        if (!res.body) {
          setResponse('No response body');
          return;
        }
        const reader = res.body.getReader();
        const dec = new TextDecoder();
        let buf = '';
        let out = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += dec.decode(value, { stream: true });
          const { text, rest } = streamDeltas(buf);
          buf = rest;
          if (text) {
            out += text;
            setResponse(out);
          }
        }
        const tail = streamDeltas(buf + '\n');
        if (tail.text) setResponse(out + tail.text);
      } else {
        const text = await res.text();
        try {
          setResponse(JSON.stringify(JSON.parse(text), null, 2));
        } catch {
          setResponse(text);
        }
      }
    } catch (e) {
      setErr(errorMessage(e));
    } finally {
      setBusy(false);
      app.reloadCache();
    }
  };

  return (
    <div class="screen">
      <div class="screen-head">
        <div>
          <h1>Playground</h1>
          <p class="muted">Exact cache needs temperature 0 and stream off — the simple form sets that for you.</p>
        </div>
      </div>
      <div class="grid2">
        <Card>
          <Field label="Consumer API key">{(id) => <input id={id} type="password" autoComplete="off" placeholder="zt_ai_…" value={apiKey} onInput={(e) => setApiKey(e.currentTarget.value)} />}</Field>
          <Field label="Model">
            {(id) => (
              <select id={id} value={chosen} onChange={(e) => setModel(e.currentTarget.value)}>
                {models.length ? (
                  models.map((m) => (
                    <option value={m.id} key={m.id}>
                      {m.display_name || m.id}
                    </option>
                  ))
                ) : (
                  <option value="">No models enabled</option>
                )}
              </select>
            )}
          </Field>
          <div class="field check">
            <input id="pg-stream" type="checkbox" checked={stream} onChange={(e) => setStream(e.currentTarget.checked)} />
            <label for="pg-stream">Stream</label>
          </div>
          {raw === null ? (
            <>
              <Field label="Prompt">{(id) => <textarea id={id} rows={5} value={prompt} onInput={(e) => setPrompt(e.currentTarget.value)} />}</Field>
              <button class="link" onClick={editRaw}>
                Edit raw JSON
              </button>
            </>
          ) : (
            <>
              <Field label="JSON body">{(id) => <textarea id={id} class="mono" rows={12} value={raw} onInput={(e) => setRaw(e.currentTarget.value)} />}</Field>
              <button class="link" onClick={leaveRaw}>
                Back to simple form
              </button>
            </>
          )}
          <ErrorText text={err} />
          <div class="dialog-actions">
            <button class="primary" onClick={sendReq} disabled={busy}>
              Send
            </button>
          </div>
        </Card>
        <Card title="Response">
          <div class="row">
            <span class="muted">cache</span>
            <span data-testid="cache-header" class={'pill ' + (cache === 'HIT' ? 'hit' : 'plain')}>
              {cache || '—'}
            </span>
          </div>
          <pre class="response" data-testid="response">
            {response}
          </pre>
        </Card>
      </div>
    </div>
  );
}
