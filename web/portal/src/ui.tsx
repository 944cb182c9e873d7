import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

let nextId = 0;
export function useId(prefix = 'f'): string {
  const ref = useRef('');
  if (!ref.current) ref.current = prefix + '-' + ++nextId;
  return ref.current;
}

// A labelled form field; the label names the control for assistive tech
// and for getByLabel in the browser tests.
export function Field(props: { label: string; hint?: ComponentChildren; extra?: ComponentChildren; class?: string; children: (id: string) => ComponentChildren }) {
  const id = useId();
  return (
    <div class={props.class ? 'field ' + props.class : 'field'}>
      <label for={id}>
        {props.label}
        {props.extra}
      </label>
      {props.children(id)}
      {props.hint ? <div class="hint">{props.hint}</div> : null}
    </div>
  );
}

export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') props.onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [props.onClose]);
  return (
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class={'dialog' + (props.wide ? ' wide' : '')} role="dialog" aria-modal="true" aria-label={props.title}>
        <div class="dialog-head">
          <h2>{props.title}</h2>
          <button class="icon" aria-label="Close" onClick={props.onClose}>
            ×
          </button>
        </div>
        <div class="dialog-body">{props.children}</div>
      </div>
    </div>
  );
}

export function Tabs<T extends string>(props: { tabs: readonly T[]; value: T; onChange: (t: T) => void; labels?: Partial<Record<T, string>>; class?: string }) {
  return (
    <div class={'tabs ' + (props.class || '')} role="tablist">
      {props.tabs.map((t) => (
        <button role="tab" aria-selected={t === props.value} class={t === props.value ? 'active' : ''} onClick={() => props.onChange(t)} key={t}>
          {props.labels?.[t] ?? t}
        </button>
      ))}
    </div>
  );
}

export function Tile(props: { title: string; value: ComponentChildren; sub?: ComponentChildren }) {
  return (
    <div class="tile">
      <div class="tile-title">{props.title}</div>
      <div class="tile-value">{props.value}</div>
      {props.sub ? <div class="tile-sub">{props.sub}</div> : null}
    </div>
  );
}

export function ErrorText(props: { text?: string | null }) {
  if (!props.text) return null;
  return (
    <div class="error" role="alert">
      {props.text}
    </div>
  );
}

export function Card(props: { title?: ComponentChildren; actions?: ComponentChildren; children: ComponentChildren; class?: string }) {
  return (
    <section class={'card ' + (props.class || '')}>
      {props.title || props.actions ? (
        <div class="card-head">
          {props.title ? <h3>{props.title}</h3> : <span />}
          {props.actions ? <div class="actions">{props.actions}</div> : null}
        </div>
      ) : null}
      {props.children}
    </section>
  );
}

export function TableWrap(props: { children: ComponentChildren }) {
  return <div class="table-wrap">{props.children}</div>;
}

export function CopyButton(props: { text: string; label: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>();
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(props.text);
    } catch {
      // clipboard may be unavailable on plain http; fall back to a selection copy
      const ta = document.createElement('textarea');
      ta.value = props.text;
      document.body.appendChild(ta);
      ta.select();
      try {
        document.execCommand('copy');
      } catch {
        /* nothing else to try */
      }
      ta.remove();
    }
    setCopied(true);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setCopied(false), 1500);
  };
  return (
    <button class="secondary" onClick={copy}>
      {copied ? 'Copied' : props.label}
    </button>
  );
}

export function confirmAction(text: string): boolean {
  return window.confirm(text);
}
