// Money and limits in the portal: a model's price, cost beside tokens, and
// the budgets and per-minute limits of consumers and projects. Run by
// portal.mjs (admin suite), which hands in its helpers as `h`.
//
// A gateway without one of these routes answers 404: the step then checks
// that the screen leaves that part out without an error, says so in its
// line, and goes on.

// Micro-units as the portal must show them: at least two decimals, at most
// six, whole units grouped by thousands. Written apart from the portal's own.
export function money(micros) {
  const s = String(Math.abs(micros)).padStart(7, '0');
  let frac = s.slice(-6);
  while (frac.length > 2 && frac.endsWith('0')) frac = frac.slice(0, -1);
  const whole = s.slice(0, -6).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return (micros < 0 ? '-' : '') + whole + '.' + frac;
}

// The price the steps set on model "m", in micro-units per million tokens.
// Prices compared member by member: the API writes its keys in its own order.
const samePrice = (a, b) => a && b && Object.keys(b).length === Object.keys(a).length &&
  Object.keys(b).every((k) => a[k] === b[k]);
const PRICE = { input: 3_000_000, output: 15_000_000, cache_read: 300_000, cache_write: null, cache_write_1h: 6_000_000 };

// What a request costs at PRICE: cache reads at their own rate, the rest of
// the prompt at the input rate (prompt counts every input token).
function costAt(prompt, reads, completion) {
  return ((prompt - reads) * PRICE.input + reads * PRICE.cache_read + completion * PRICE.output) / 1e6;
}

export function moneySteps(h) {
  const { step, check, until, visible, hidden, api, tab, button, dialog, boxOf, rowsOf, shot, closeDialog, seen, BASE, ADMIN } = h;

  // The status and body of an admin call, 404 included.
  const raw = async (method, path, body) => {
    const r = await fetch(BASE + path, {
      method,
      headers: { Authorization: `Bearer ${ADMIN}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(15000),
    });
    const text = await r.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      // not JSON (a missing route's plain text)
    }
    return { status: r.status, json, text };
  };
  const lastRequest = (since, method, path) => seen.requests.slice(since).find((r) => r.method === method && r.path === path);
  const missing = { prices: false, cost: false, budgets: false, rates: false, projectLimits: false };

  return {
    // Before the session requests, so that those are priced.
    async prices(page) {
      await step('models: a model price is set, refused when too precise, and cleared', async (page) => {
        const { models } = await api('GET', '/admin/v1/models');
        const m = models.find((x) => x.id === 'm');
        check(m, 'model m is missing');
        await tab(page, 'Providers').click();
        await page.getByRole('row').filter({ has: page.getByText(m.provider_id, { exact: true }) }).first().locator('td').first().click();
        const card = page.locator('section.card').filter({ hasText: 'Models · ' + m.provider_id });
        const table = await visible(card.locator('table'), 'the models table');
        const list = await raw('GET', '/admin/v1/prices');
        if (list.status === 404) {
          missing.prices = true;
          await page.waitForTimeout(300);
          const heads = await table.locator('thead th').allInnerTexts();
          check(!heads.some((t) => /price/i.test(t)), `a price column without prices: ${JSON.stringify(heads)}`);
          check((await page.locator('.error, .banner').count()) === 0, 'an error is shown for the missing prices route');
          console.log('  (no /admin/v1/prices on this gateway: the price column is left out; price editor not driven)');
          return;
        }
        check(list.status === 200 && list.json?.currency, `GET /admin/v1/prices answered ${list.status}: ${list.text}`);
        await visible(card.getByText(`Prices in ${list.json.currency} per million tokens`, { exact: false }), 'the currency over the models table');
        const row = () => table.locator('tbody tr').filter({ has: page.locator('td:first-child').getByText('m', { exact: true }) });
        const was = list.json.models.find((x) => x.model_id === 'm');
        const before = (await rowsOf(table)).find((r) => r.ID === 'm');
        if (!was?.price || was.source === 'none') check(/no price/.test(before['Price / 1M tokens']), `model m without a price shows ${JSON.stringify(before)}`);

        await button(row(), 'Edit price').click();
        const dlg = await visible(dialog(page, 'Price · m'), 'the "Price · m" dialog');
        await visible(dlg.getByText(list.json.currency + ' per million tokens', { exact: false }), 'the currency in the price dialog');
        await dlg.getByLabel('Input', { exact: true }).fill('0.0000001');
        await dlg.getByLabel('Output', { exact: true }).fill('15');
        const sent = seen.requests.length;
        await button(dlg, 'Save price').click();
        await visible(dlg.getByText('Input price has more than 6 decimals', { exact: true }), 'the refusal of seven decimals');
        check(!lastRequest(sent, 'PUT', '/admin/v1/models/m/price'), 'a price with seven decimals was sent');

        await dlg.getByLabel('Input', { exact: true }).fill('3');
        await dlg.getByLabel('Cache read', { exact: true }).fill('0.30');
        await dlg.getByLabel('Cache write (5 min)', { exact: true }).fill('');
        await dlg.getByLabel('Cache write (1 hour)', { exact: true }).fill('6.00');
        await shot('dialog-model-price');
        await button(dlg, 'Save price').click();
        await hidden(dlg, 'the price dialog after saving');
        const put = lastRequest(sent, 'PUT', '/admin/v1/models/m/price');
        check(put && JSON.stringify(JSON.parse(put.body)) === JSON.stringify(PRICE), `the price sent: ${put?.body}`);
        const own = (await api('GET', '/admin/v1/prices')).models.find((x) => x.model_id === 'm');
        check(own.source === 'model' && samePrice(own.price, PRICE), `the stored price: ${JSON.stringify(own)}`);
        // Blank five-minute writes cost as input; one-hour writes have their own.
        await until(async () => {
          const t = (await rowsOf(table)).find((r) => r.ID === 'm')?.['Price / 1M tokens'] ?? '';
          return /own/.test(t) && t.includes('in 3.00 · out 15.00') && t.includes('cache read 0.30 · write 3.00 · 1h 6.00') && t;
        }, 'the models table shows the own price');
        await shot('providers-prices');

        await button(row(), 'Edit price').click();
        const again = await visible(dialog(page, 'Price · m'), 'the price dialog again');
        check((await again.getByLabel('Cache read', { exact: true }).inputValue()) === '0.30', 'the dialog is not prefilled with the own price');
        await button(again, 'Clear own price').click();
        await hidden(again, 'the price dialog after clearing');
        check(seen.dialogs.some((d) => d.startsWith('Clear the own price of')), 'no confirmation before clearing the price');
        const cleared = (await api('GET', '/admin/v1/prices')).models.find((x) => x.model_id === 'm');
        check(cleared.source !== 'model', `the price is still the model's own: ${JSON.stringify(cleared)}`);
        // Back to the table's price for gpt-upstream, or none.
        const fallback = cleared.source === 'table' ? /^table in / : /^no price/;
        await until(async () => fallback.test((await rowsOf(table)).find((r) => r.ID === 'm')?.['Price / 1M tokens'] ?? ''), `the row shows ${fallback} after clearing`);
        // The session requests that follow are priced.
        await api('PUT', '/admin/v1/models/m/price', PRICE);
        await h.button(page, 'Refresh').click();
      });
    },

    // After the session requests: prompts and completion of each, with the
    // cache reads the upstream reported, and the sessions they belong to.
    async cost(page, sessions) {
      await step('cost: dashboard tile, reports by model, consumer and session, and the usage log', async (page) => {
        const from = encodeURIComponent(new Date(Date.now() - 14 * 86400000).toISOString());
        const sum = await api('GET', `/admin/v1/usage/summary?from=${from}`);
        if (!('cost_micros' in sum) || missing.prices) {
          missing.cost = true;
          await tab(page, 'Dashboard').click();
          await visible(page.getByText('Requests (14d)', { exact: true }), 'the dashboard');
          check((await page.getByText('Cost (14d)', { exact: true }).count()) === 0, 'a cost tile without cost from the gateway');
          console.log('  (the summary carries no cost on this gateway: cost tiles and columns are left out)');
          return;
        }
        const cur = sum.currency;
        // Each session request's cost from the price set above.
        for (const s of sessions) {
          const { events } = await api('GET', `/admin/v1/usage?session_id=${s.id}`);
          const costs = events.map((e) => e.CostMicros).sort((a, b) => a - b);
          const want = s.requests.map((r) => costAt(r.prompt, r.reads, r.completion)).sort((a, b) => a - b);
          check(JSON.stringify(costs) === JSON.stringify(want), `the costs of session ${s.id}: ${JSON.stringify(costs)}, at the set price ${JSON.stringify(want)}`);
        }

        await tab(page, 'Dashboard').click();
        await until(async () => {
          const t = await boxOf(page, 'Cost (14d)');
          return t.includes(`${money(sum.cost_micros)} ${cur}`) && t.includes(`${sum.unpriced_requests} unpriced request`) && t;
        }, `the "Cost (14d)" tile shows ${money(sum.cost_micros)} ${cur} and ${sum.unpriced_requests} unpriced`);
        await shot('dashboard-cost');

        await tab(page, 'Reports').click();
        await until(async () => (await boxOf(page, 'Cost')).includes(`${money(sum.cost_micros)} ${cur}`), 'the reports\' "Cost" tile');
        const byModel = sum.by_model.find((x) => x.name === 'm');
        await until(async () => (await boxOf(page, 'Cost by model')).includes(`${money(byModel.cost_micros)} ${cur}`), `"Cost by model" shows ${money(byModel.cost_micros)} for m`);
        await visible(page.getByText('Cost by consumer', { exact: true }), '"Cost by consumer"');
        const top = page.locator('section.card').filter({ hasText: 'Top sessions' }).locator('table');
        const { sessions: listed } = await api('GET', `/admin/v1/usage/sessions?from=${from}`);
        if (listed?.length) await until(async () => {
          const rows = await rowsOf(top);
          return listed.every((s) => rows.some((r) => s.session_id.startsWith(r.Session.replace('…', '')) && r[`Cost (${cur})`] === (s.cost_micros == null ? '—' : money(s.cost_micros))));
        }, `the sessions' cost column matches ${JSON.stringify(listed.map((s) => s.cost_micros))}`);
        await shot('reports-cost');

        // Every row of the log's first page against the API: unknown is "—".
        await tab(page, 'Audit').click();
        const audit = page.locator('table.audit');
        const { events } = await api('GET', `/admin/v1/usage?from=${from}&limit=50&offset=0`);
        check(events.some((e) => e.CostMicros == null), 'no unpriced event on the first page to show as "—"');
        // The same query, so the same rows in the same order.
        await until(async () => {
          const rows = await rowsOf(audit);
          return rows.length === events.length && events.every((e, i) => rows[i].Request === e.RequestID && rows[i][`Cost (${cur})`] === (e.CostMicros == null ? '—' : money(e.CostMicros)));
        }, 'the usage log\'s cost column matches the API ("—" for unknown)');
        await shot('reports-audit-cost');
        await tab(page, 'Usage').click();
      });
    },

    async limits(page, consumerKeyOwner) {
      await step('consumers: per-minute and concurrency limits beside the monthly ones', async (page) => {
        await tab(page, 'Consumers').click();
        await button(page.getByRole('row').filter({ hasText: 'Cursor IDE (Laptop)' }).first(), 'Manage').click();
        const dlg = await visible(dialog(page, 'Manage · Cursor IDE (Laptop)'), 'the manage dialog');
        const path = '/admin/v1/consumers/cursor-ide-laptop/quota';
        await tab(dlg, 'Quota').click();
        await dlg.getByLabel('Max requests / month').fill('1000');
        await dlg.getByLabel('Requests / minute').fill('60');
        await dlg.getByLabel('Tokens / minute').fill('100000');
        await dlg.getByLabel('Requests in flight').fill('4');
        const sent = seen.requests.length;
        await button(dlg, 'Save quota').click();
        const put = await until(() => lastRequest(sent, 'PUT', path), 'a PUT of the quota');
        const body = JSON.parse(put.body);
        check(
          body.max_requests === 1000 && body.max_tokens === null && body.requests_per_minute === 60 && body.tokens_per_minute === 100000 && body.max_in_flight === 4,
          `the quota sent: ${put.body}`,
        );
        const { quota } = await api('GET', path);
        if (!('requests_per_minute' in quota)) {
          missing.rates = true;
          await visible(dlg.getByText('This gateway does not keep per-minute or concurrency limits', { exact: false }), 'the note that the rates were not kept');
          check((await dlg.getByLabel('Requests / minute').inputValue()) === '60', 'the typed per-minute limit was lost');
          console.log('  (the quota has no per-minute fields on this gateway: the portal says the rates were not kept)');
        } else {
          check(quota.requests_per_minute === 60 && quota.tokens_per_minute === 100000 && quota.max_in_flight === 4 && quota.max_requests === 1000, `the stored quota: ${JSON.stringify(quota)}`);
          await visible(dlg.getByText('Saved', { exact: true }), '"Saved"');
        }
        await shot('dialog-manage-quota-limits');
        // Cleared again: blank is no limit, sent as null.
        for (const l of ['Max requests / month', 'Requests / minute', 'Tokens / minute', 'Requests in flight']) await dlg.getByLabel(l).fill('');
        const again = seen.requests.length;
        await button(dlg, 'Save quota').click();
        const cleared = JSON.parse((await until(() => lastRequest(again, 'PUT', path), 'the PUT clearing the limits')).body);
        check(cleared.requests_per_minute === null && cleared.tokens_per_minute === null && cleared.max_in_flight === null, `blank limits must be sent as null: ${JSON.stringify(cleared)}`);
        await closeDialog(page, dlg);
      });

      await step('consumers: a budget with its spend, refused when too precise, and removed', async (page) => {
        const owner = consumerKeyOwner;
        const path = `/admin/v1/consumers/${encodeURIComponent(owner.id)}/budget`;
        await button(page.getByRole('row').filter({ has: page.getByText(owner.id, { exact: true }) }).first(), 'Manage').click();
        const dlg = await visible(dialog(page, 'Manage · ' + owner.name), `the manage dialog of ${owner.id}`);
        await tab(dlg, 'Quota').click();
        if ((await raw('GET', path)).status === 404) {
          missing.budgets = true;
          await visible(dlg.getByText('This gateway does not keep budgets.', { exact: true }), 'the note that there are no budgets');
          console.log('  (no budgets on this gateway: the quota tab says so)');
          await closeDialog(page, dlg);
          return;
        }
        await visible(dlg.getByText('No budget: spending is not capped.', { exact: true }), 'no budget yet');
        const amount = dlg.getByLabel(/^Budget amount/);
        await amount.fill('50.0000001');
        const sent = seen.requests.length;
        await button(dlg, 'Save budget').click();
        await visible(dlg.getByText('Budget amount has more than 6 decimals', { exact: true }), 'the refusal of seven decimals');
        check(!lastRequest(sent, 'PUT', path), 'a budget with seven decimals was sent');
        await amount.fill('50');
        await dlg.getByLabel('Period', { exact: true }).selectOption('week');
        await dlg.getByLabel('Soft threshold (%)').fill('90');
        await button(dlg, 'Save budget').click();
        const put = await until(() => lastRequest(sent, 'PUT', path), 'a PUT of the budget');
        check(put.body === JSON.stringify({ amount_micros: 50_000_000, period: 'week', soft_percent: 90 }), `the budget sent: ${put.body}`);
        const { budget } = await api('GET', path);
        check(budget && budget.amount_micros === 50_000_000 && budget.period === 'week' && budget.soft_percent === 90, `the stored budget: ${JSON.stringify(budget)}`);
        const cur = (await api('GET', '/admin/v1/prices')).currency;
        const spent = `Spent ${money(budget.spent_micros)} of 50.00 ${cur}`;
        await visible(dlg.getByText(spent, { exact: false }), `"${spent}"`);
        check(budget.spent_micros > 0 || missing.cost, `the consumer's priced requests are not in its spend: ${JSON.stringify(budget)}`);
        await visible(dlg.getByRole('meter', { name: 'Budget used' }), 'the budget bar');
        await shot('dialog-manage-budget');
        await button(dlg, 'Remove budget').click();
        await visible(dlg.getByText('No budget: spending is not capped.', { exact: true }), 'no budget after removing it');
        check((await api('GET', path)).budget === null, 'the budget is still stored');
        await closeDialog(page, dlg);
      });

      await step('projects: budget and limits', async (page) => {
        await tab(page, 'Consumers').click();
        await button(page, 'Budget and limits of Team Alpha').click();
        const dlg = await visible(dialog(page, 'Project · Team Alpha'), 'the "Project · Team Alpha" dialog');
        const base = '/admin/v1/projects/team-alpha';
        if ((await raw('GET', base + '/limits')).status === 404) {
          missing.projectLimits = true;
          await visible(dlg.getByText('This gateway does not keep project limits.', { exact: true }), 'the note that projects have no limits');
          console.log('  (no project limits on this gateway)');
        } else {
          await dlg.getByLabel('Requests / minute').fill('100');
          await dlg.getByLabel('Requests in flight').fill('8');
          await button(dlg, 'Save limits').click();
          await visible(dlg.getByText('Limits saved', { exact: true }), '"Limits saved"');
          const { limits } = await api('GET', base + '/limits');
          check(limits && limits.requests_per_minute === 100 && limits.tokens_per_minute == null && limits.max_in_flight === 8, `the project's limits: ${JSON.stringify(limits)}`);
        }
        if ((await raw('GET', base + '/budget')).status === 404) {
          await visible(dlg.getByText('This gateway does not keep budgets.', { exact: true }), 'the note that there are no budgets');
        } else {
          await dlg.getByLabel(/^Budget amount/).fill('20.5');
          await button(dlg, 'Save budget').click();
          await visible(dlg.getByText('Budget saved', { exact: true }), '"Budget saved"');
          const { budget } = await api('GET', base + '/budget');
          check(budget && budget.amount_micros === 20_500_000 && budget.period === 'month' && budget.soft_percent === 80, `the project's budget: ${JSON.stringify(budget)}`);
        }
        await shot('dialog-project');
        if (!missing.projectLimits) {
          await button(dlg, 'Remove limits').click();
          await until(async () => (await api('GET', base + '/limits')).limits === null, 'the project limits removed');
        }
        await closeDialog(page, dlg);
        const gaps = Object.entries(missing).filter(([, v]) => v).map(([k]) => k);
        if (gaps.length) console.log(`  money and limits steps left out for want of routes: ${gaps.join(', ')}`);
      });
    },
  };
}
