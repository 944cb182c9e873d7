import { useEffect, useState } from 'preact/hooks';
import { errorMessage, send } from '../lib/api';
import { fmt } from '../lib/util';
import { useApp } from '../context';
import { Card, confirmAction, ErrorText, Tile } from '../ui';

export function CacheScreen() {
  const app = useApp();
  const [msg, setMsg] = useState('');
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    app.reloadCache();
  }, []);
  const purge = async () => {
    if (!confirmAction('Purge all exact-cache entries?')) return;
    setBusy(true);
    setErr('');
    setMsg('');
    try {
      const r = await send<{ purged: number }>('POST', '/admin/v1/cache/purge');
      setMsg('Purged ' + (r?.purged ?? 0) + ' entries');
      app.reload();
    } catch (e) {
      setErr(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  const c = app.data.cache;
  return (
    <div class="screen">
      <div class="screen-head">
        <div>
          <h1>Cache</h1>
          <p class="muted">Exact-match response cache. Chat is cached only when temperature is 0 and stream is off (see cache.exact.only_temperature_zero).</p>
        </div>
      </div>
      <div class="tiles">
        <Tile title="Entries" value={fmt(c?.entries)} />
        <Tile title="Total hits" value={fmt(c?.total_hits)} />
      </div>
      <Card title="Maintenance">
        <div class="row">
          <button class="danger" onClick={purge} disabled={busy}>
            Purge cache
          </button>
          {msg ? <span class="ok">{msg}</span> : null}
        </div>
        <ErrorText text={err} />
      </Card>
    </div>
  );
}
