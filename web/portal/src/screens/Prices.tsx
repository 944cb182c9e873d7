import { useState } from 'preact/hooks';
import { enc, errorMessage, send } from '../lib/api';
import { effectivePrice, formatMoney, type Price, priceBody, priceFields, type PriceFields } from '../lib/money';
import { useApp } from '../context';
import type { Model, ModelPrice } from '../types';
import { confirmAction, Dialog, ErrorText, Field } from '../ui';

const SOURCE_LABEL: Record<string, string> = { model: 'own', table: 'table' };

// The price a model is charged at, per million tokens, or "no price".
export function PriceCell(props: { price: ModelPrice | undefined; onEdit: () => void }) {
  const mp = props.price;
  const edit = (
    <button class="link" onClick={props.onEdit}>
      Edit price
    </button>
  );
  if (!mp?.price || mp.source === 'none') {
    return (
      <div class="price">
        <span class="pill off">no price</span> {edit}
      </div>
    );
  }
  const e = effectivePrice(mp.price);
  return (
    <div class="price">
      <div>
        <span class={'pill ' + (mp.source === 'model' ? 'ok' : '')}>{SOURCE_LABEL[mp.source] ?? mp.source}</span> <span class="nowrap">in {formatMoney(e.input)}</span> ·{' '}
        <span class="nowrap">out {formatMoney(e.output)}</span>
      </div>
      <div class="muted small">
        <span class="nowrap">cache read {formatMoney(e.cache_read)}</span> · <span class="nowrap">write {formatMoney(e.cache_write)}</span> ·{' '}
        <span class="nowrap">1h {formatMoney(e.cache_write_1h)}</span>
      </div>
      {edit}
    </div>
  );
}

// Sets or clears a model's own price; amounts are typed in currency units
// per million tokens.
export function PriceDialog(props: { model: Model; price: ModelPrice | undefined; currency: string; onClose: () => void }) {
  const app = useApp();
  const m = props.model;
  const own = props.price?.source === 'model';
  // Start from what applies now: editing a table price makes it the model's own.
  const [f, setF] = useState<PriceFields>(priceFields(props.price?.price));
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const path = `/admin/v1/models/${enc(m.id)}/price`;
  const run = async (fn: () => Promise<unknown>) => {
    setErr('');
    setBusy(true);
    try {
      await fn();
      await app.reload();
      props.onClose();
    } catch (e) {
      setErr(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  const save = () => {
    let body: Price;
    try {
      body = priceBody(f);
    } catch (e) {
      return setErr(errorMessage(e));
    }
    return run(() => send('PUT', path, body));
  };
  const clear = () => {
    if (!confirmAction(`Clear the own price of “${m.display_name || m.id}”? The price table applies again.`)) return;
    return run(() => send('DELETE', path));
  };
  const field = (key: keyof PriceFields, label: string, hint?: string) => (
    <Field label={label} hint={hint}>
      {(id) => <input id={id} inputMode="decimal" placeholder={hint ? '' : '0.00'} value={f[key]} onInput={(e) => setF({ ...f, [key]: e.currentTarget.value })} />}
    </Field>
  );
  const source = props.price?.source ?? 'none';
  return (
    <Dialog title={'Price · ' + m.id} onClose={props.onClose}>
      <p class="muted">
        {props.currency} per million tokens, up to 6 decimals. Now: {source === 'model' ? 'own price' : source === 'table' ? 'price table (' + m.upstream_model_id + ')' : 'no price'}.
      </p>
      <div class="grid2 tight">
        {field('input', 'Input')}
        {field('output', 'Output')}
        {field('cache_read', 'Cache read', 'Blank: as input')}
        {field('cache_write', 'Cache write (5 min)', 'Blank: as input')}
        {field('cache_write_1h', 'Cache write (1 hour)', 'Blank: as 5-min write')}
      </div>
      <ErrorText text={err} />
      <div class="dialog-actions">
        <button class="secondary" onClick={clear} disabled={busy || !own}>
          Clear own price
        </button>
        <button class="primary" onClick={save} disabled={busy}>
          Save price
        </button>
      </div>
    </Dialog>
  );
}
