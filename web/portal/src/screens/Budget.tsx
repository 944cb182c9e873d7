import { useEffect, useState } from 'preact/hooks';
import { errorMessage, getOptional, send } from '../lib/api';
import { type Budget, budgetBody, type BudgetState, budgetUsedPercent, moneyInput, moneyText, PERIODS } from '../lib/money';
import { limitsBody, type Limits, localTime, type RateFields, rateFields } from '../lib/util';
import { loadFailure, useApp } from '../context';
import { confirmAction, ErrorText, Field } from '../ui';

const PERIOD_LABEL: Record<string, string> = { day: 'Day', week: 'Week', month: 'Month' };
const STATE_LABEL: Record<string, string> = { ok: 'Within budget', soft: 'Over the soft threshold', exhausted: 'Exhausted' };

// The three per-minute and concurrency fields; blank is no limit.
export function RateInputs(props: { value: RateFields; onChange: (v: RateFields) => void }) {
  const v = props.value;
  const num = (key: keyof RateFields, label: string) => (
    <Field label={label}>{(id) => <input id={id} type="number" min={0} placeholder="no limit" value={v[key]} onInput={(e) => props.onChange({ ...v, [key]: e.currentTarget.value })} />}</Field>
  );
  return (
    <div class="grid2 tight three">
      {num('rpm', 'Requests / minute')}
      {num('tpm', 'Tokens / minute')}
      {num('inFlight', 'Requests in flight')}
    </div>
  );
}

// A consumer's or project's budget: amount per calendar period (UTC) with a
// soft threshold, and what has been spent and reserved in this period.
// `path` is …/budget; gateways without budgets answer 404 and the section
// says so instead of failing.
export function BudgetSection(props: { path: string }) {
  const app = useApp();
  const currency = app.data.prices?.currency || '';
  const [missing, setMissing] = useState(false);
  const [budget, setBudget] = useState<BudgetState | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [amount, setAmount] = useState('');
  const [period, setPeriod] = useState('month');
  const [soft, setSoft] = useState('80');
  const [err, setErr] = useState('');
  const [msg, setMsg] = useState('');
  const show = (b: BudgetState | null) => {
    setLoaded(true);
    setBudget(b);
    setAmount(moneyInput(b?.amount_micros));
    setPeriod(b?.period || 'month');
    setSoft(String(b?.soft_percent ?? 80));
  };
  const load = async () => {
    try {
      const r = await getOptional<{ budget: BudgetState | null }>(props.path);
      if (r === null) return setMissing(true);
      show(r.budget ?? null);
    } catch (e) {
      loadFailure(app, e, setErr);
    }
  };
  useEffect(() => {
    load();
  }, [props.path]);
  const save = async () => {
    setErr('');
    setMsg('');
    let body: Budget;
    try {
      body = budgetBody(amount, period, soft);
    } catch (e) {
      return setErr(errorMessage(e));
    }
    try {
      await send('PUT', props.path, body);
      // The answer is the stored budget; the spend comes with GET.
      await load();
      setMsg('Budget saved');
    } catch (e) {
      setErr(errorMessage(e));
    }
  };
  const clear = async () => {
    if (!confirmAction('Remove this budget? Spending is then no longer capped.')) return;
    setErr('');
    setMsg('');
    try {
      await send('DELETE', props.path);
      show(null);
      setMsg('Budget removed');
    } catch (e) {
      setErr(errorMessage(e));
    }
  };
  if (missing) return <p class="muted small">This gateway does not keep budgets.</p>;
  if (!loaded) return <ErrorText text={err} />;
  const used = budget ? budgetUsedPercent(budget) : 0;
  return (
    <div class="budget">
      {budget ? (
        <div class="budget-state">
          <div>
            <span class={'pill ' + (budget.state === 'exhausted' ? 'off' : budget.state === 'soft' ? 'v-blocked' : 'ok')}>{STATE_LABEL[budget.state ?? 'ok'] ?? budget.state}</span>{' '}
            {'Spent ' + moneyText(budget.spent_micros ?? 0) + ' of ' + moneyText(budget.amount_micros, currency)}
            {budget.reserved_micros ? ' · ' + moneyText(budget.reserved_micros) + ' reserved by requests in flight' : ''}
          </div>
          <div class={'budget-bar ' + (budget.state ?? '')} role="meter" aria-label="Budget used" aria-valuemin={0} aria-valuemax={100} aria-valuenow={used}>
            <div style={{ width: used + '%' }} />
          </div>
          <div class="muted small">{'This ' + budget.period + ' since ' + localTime(budget.period_start) + ' (periods are calendar, UTC)'}</div>
        </div>
      ) : (
        <p class="muted small">No budget: spending is not capped.</p>
      )}
      <div class="grid2 tight three">
        <Field label={'Budget amount' + (currency ? ' (' + currency + ')' : '')}>
          {(id) => <input id={id} inputMode="decimal" placeholder="50.00" value={amount} onInput={(e) => setAmount(e.currentTarget.value)} />}
        </Field>
        <Field label="Period">
          {(id) => (
            <select id={id} value={period} onChange={(e) => setPeriod(e.currentTarget.value)}>
              {PERIODS.map((p) => (
                <option value={p} key={p}>
                  {PERIOD_LABEL[p]}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label="Soft threshold (%)">{(id) => <input id={id} type="number" min={1} max={100} value={soft} onInput={(e) => setSoft(e.currentTarget.value)} />}</Field>
      </div>
      <ErrorText text={err} />
      {msg ? <div class="ok">{msg}</div> : null}
      <div class="dialog-actions">
        <button class="secondary" onClick={clear} disabled={!budget}>
          Remove budget
        </button>
        <button class="primary" onClick={save}>
          Save budget
        </button>
      </div>
    </div>
  );
}

// A project's per-minute and concurrency limits (…/limits).
export function ProjectLimits(props: { path: string }) {
  const app = useApp();
  const [missing, setMissing] = useState(false);
  const [limits, setLimits] = useState<Limits | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [rates, setRates] = useState<RateFields>(rateFields(null));
  const [err, setErr] = useState('');
  const [msg, setMsg] = useState('');
  const show = (l: Limits | null) => {
    setLoaded(true);
    setLimits(l);
    setRates(rateFields(l));
  };
  const load = () =>
    getOptional<{ limits: Limits | null }>(props.path).then(
      (r) => (r === null ? setMissing(true) : show(r.limits ?? null)),
      (e) => loadFailure(app, e, setErr),
    );
  useEffect(() => {
    load();
  }, [props.path]);
  const save = async () => {
    setErr('');
    setMsg('');
    try {
      await send('PUT', props.path, limitsBody(rates));
      await load();
      setMsg('Limits saved');
    } catch (e) {
      setErr(errorMessage(e));
    }
  };
  const clear = async () => {
    setErr('');
    setMsg('');
    try {
      await send('DELETE', props.path);
      show(null);
      setMsg('Limits removed');
    } catch (e) {
      setErr(errorMessage(e));
    }
  };
  if (missing) return <p class="muted small">This gateway does not keep project limits.</p>;
  if (!loaded) return <ErrorText text={err} />;
  return (
    <div>
      <p class="muted small">Shared by every consumer of the project. Leave blank for no limit.</p>
      <RateInputs value={rates} onChange={setRates} />
      <ErrorText text={err} />
      {msg ? <div class="ok">{msg}</div> : null}
      <div class="dialog-actions">
        <button class="secondary" onClick={clear} disabled={!limits}>
          Remove limits
        </button>
        <button class="primary" onClick={save}>
          Save limits
        </button>
      </div>
    </div>
  );
}
