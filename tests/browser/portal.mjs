// Drives the admin portal in Debian's Chromium (headless) through
// playwright-core. Started by tests/e2e/portal_browser_test.cpp, which runs
// the gateway and passes its addresses and keys in the environment:
//
//   PORTAL_SUITE        "admin" (admin-key sign-in and every screen) or "sso"
//   ZANTO_PORTAL        the portal's address (…/portal/)
//   ZANTO_BASE          the gateway's root
//   ZANTO_SCREENSHOTS   folder for the screenshots (both viewports)
//   admin: ZANTO_ADMIN_KEY, ZANTO_CONSUMER_KEY, ZANTO_UPSTREAM, the demo
//          seed's totals ZANTO_SEED_REQUESTS/_ALLOWED/_TOKENS/_HITS and
//          ZANTO_SESSION_CACHE_READS, ZANTO_SESSION_PROMPTS, the cache reads
//          and prompt tokens the upstream reports for the session step's
//          three requests (comma-separated), ZANTO_SESSION_COMPLETION their
//          completion tokens
//   sso:   ZANTO_SSO_TOKEN, the access token the identity provider hands out
//   sso-user: the same, for a user who is signed in but not an administrator
//
// Stops at the first failed check with a message naming it, after a
// screenshot of the page as it was.

import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { moneySteps } from './money.mjs';

const WAIT = 15000; // every single wait
const WHOLE = 240000; // the whole run

const env = (name) => {
  const v = process.env[name];
  if (v === undefined || v === '') throw new Error(`portal.mjs: ${name} is not set`);
  return v;
};
const SUITE = env('PORTAL_SUITE');
const PORTAL = env('ZANTO_PORTAL');
const BASE = env('ZANTO_BASE');
const SHOTS = process.env.ZANTO_SCREENSHOTS || 'portal-screenshots';
const VIEWPORTS = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];

const watchdog = setTimeout(() => {
  console.error(`portal.mjs: the whole run took longer than ${WHOLE / 1000} s`);
  process.exit(1);
}, WHOLE);

class CheckFailed extends Error {}
function check(cond, what) {
  if (!cond) throw new CheckFailed(what);
}

// Polls fn until it returns a truthy value; fails with `what` after WAIT.
async function until(fn, what, limit = WAIT) {
  const end = Date.now() + limit;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new CheckFailed(`${what} (last seen: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function visible(locator, what) {
  try {
    await locator.first().waitFor({ state: 'visible', timeout: WAIT });
  } catch {
    throw new CheckFailed(`not shown within ${WAIT / 1000} s: ${what}`);
  }
  return locator.first();
}

async function hidden(locator, what) {
  try {
    await locator.first().waitFor({ state: 'hidden', timeout: WAIT });
  } catch {
    throw new CheckFailed(`still shown after ${WAIT / 1000} s: ${what}`);
  }
}

// The admin API, as an operator would call it.
async function api(method, path, body) {
  const r = await fetch(BASE + path, {
    method,
    headers: {
      Authorization: `Bearer ${env('ZANTO_ADMIN_KEY')}`,
      ...(body ? { 'Content-Type': 'application/json' } : {}),
    },
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(WAIT),
  });
  const text = await r.text();
  check(r.ok, `${method} ${path} answered ${r.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

// Whether `text` shows the number n: as digits (group separators allowed) or
// abbreviated to thousands ("8.1k") within rounding.
function showsNumber(text, n) {
  const plain = text.replace(/(\d)[,.\s\u00a0\u202f'](?=\d{3}(?!\d))/g, '$1');
  if (new RegExp(`(^|[^\\d.])${n}(?![\\d])`).test(plain)) return true;
  for (const m of text.matchAll(/(\d+(?:\.\d+)?)\s*[kK]\b/g)) {
    if (Math.abs(Number(m[1]) * 1000 - n) <= Math.max(50, n * 0.05)) return true;
  }
  return false;
}

const run = { browser: null, page: null, step: '' };
const seen = { dialogs: [], requests: [], errors: [] };

async function shot(name) {
  const page = run.page;
  for (const vp of VIEWPORTS) {
    await page.setViewportSize(vp);
    await page.waitForTimeout(250); // let the layout settle after the resize
    // A dialog is seen as it covers the screen; a screen is seen whole.
    const fullPage = !name.startsWith('dialog-');
    if (!fullPage) await checkDialogFits(page, `${name} at ${vp.width}x${vp.height}`);
    await page.screenshot({ path: join(SHOTS, `${SUITE}-${name}-${vp.width}x${vp.height}.png`), fullPage });
  }
  await page.setViewportSize(VIEWPORTS[0]);
}

async function step(name, fn) {
  run.step = name;
  await fn(run.page);
  console.log(`ok ${SUITE}: ${name}`);
}

const storage = (page, key) => page.evaluate((k) => sessionStorage.getItem(k), key);
const tab = (page, name) => page.getByRole('tab', { name, exact: true });
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const dialog = (page, name) => page.getByRole('dialog', { name, exact: true });

// The text of an element plus the values of its fields (keys and commands
// may be shown in read-only inputs).
async function textOf(locator) {
  return locator.evaluate((el) => {
    const values = [...el.querySelectorAll('input, textarea')].map((f) => f.value);
    return [el.innerText, ...values].join('\n');
  });
}

// The text of the smallest box around a label that shows more than the label
// (a tile's value, a chart's drawing).
async function boxOf(page, label) {
  const el = await visible(page.getByText(label, { exact: true }), `"${label}"`);
  return el.evaluate((node) => {
    let n = node;
    for (let i = 0; i < 4 && n.parentElement; i++) {
      n = n.parentElement;
      if (n.innerText.trim() !== node.innerText.trim()) break;
    }
    return n.innerText;
  });
}

// A chart is drawn when the box of its title holds an SVG with shapes or a
// canvas of some size.
async function chartDrawn(page, title) {
  const el = await visible(page.getByText(title, { exact: true }), `chart "${title}"`);
  return el.evaluate((node) => {
    let n = node;
    for (let i = 0; i < 5 && n.parentElement; i++) {
      n = n.parentElement;
      for (const c of n.querySelectorAll('svg, canvas')) {
        const r = c.getBoundingClientRect();
        if (r.width < 20 || r.height < 20) continue;
        if (c.tagName.toLowerCase() === 'canvas') return true;
        if (c.querySelector('path, rect, circle, polyline, polygon, line')) return true;
      }
    }
    return false;
  });
}

async function closeDialog(page, dlg) {
  await page.keyboard.press('Escape');
  try {
    await dlg.waitFor({ state: 'hidden', timeout: 1500 });
  } catch {
    await dlg.getByRole('button', { name: /^(Close|Cancel|Done|×|✕)$/ }).first().click();
    await hidden(dlg, 'the dialog after closing it');
  }
}

async function signIn(page, key) {
  await page.getByPlaceholder('Admin API key (zt_admin_…)').fill(key);
  await button(page, 'Continue').click();
  await visible(tab(page, 'Dashboard'), 'the main screen after "Continue"');
}

// ---------------------------------------------------------------- finish

// Console errors other than the failed API calls a scenario makes on purpose
// (a refused token, a refused provider key): a policy violation, a script
// error or the browser's own icon request refused all count.
function unexpectedErrors() {
  return seen.errors.filter((e) => !(e.text.startsWith('Failed to load resource') && /\/(admin\/)?v1\//.test(e.url)));
}

// The smallest box around a title that holds a chart's SVG.
async function chartOf(page, title) {
  const el = await visible(page.getByText(title, { exact: true }), `chart "${title}"`);
  const handle = await el.evaluateHandle((node) => {
    let n = node;
    for (let i = 0; i < 5 && n.parentElement; i++) {
      n = n.parentElement;
      const svg = n.querySelector('svg.chart');
      if (svg) return svg;
    }
    return null;
  });
  check(handle.asElement(), `no chart under "${title}"`);
  return handle.asElement();
}

// A time chart has a bar per bucket (empty ones too), a labelled value axis,
// and shows a bar's value under the pointer.
async function checkTimeChart(page, title, buckets) {
  const svg = await chartOf(page, title);
  const bars = await svg.$$('rect.bar');
  check(bars.length === buckets, `"${title}" has ${bars.length} bars, not one per bucket (${buckets})`);
  const ticks = await svg.$$eval('text.tick', (ts) => ts.map((t) => t.textContent));
  check(ticks.length >= 3 && ticks[0] === '0', `"${title}" has no value scale: ${JSON.stringify(ticks)}`);
  const hits = await svg.$$('rect.hit');
  await hits[hits.length - 1].hover();
  const tip = await until(() => svg.$eval('.chart-tip', (t) => t.textContent).catch(() => ''), `"${title}" shows a value on hover`);
  check(/: [\d,.]+$/.test(tip), `"${title}" hover shows "${tip}"`);
  await svg.screenshot({ path: join(SHOTS, `${SUITE}-chart-hover-${buckets}-buckets.png`) });
  await page.mouse.move(0, 0);
}

// A dialog's overlay dims the whole viewport, top edge included.
async function checkOverlayCovers(dlg, what) {
  const box = await dlg.evaluate((d) => {
    const r = d.parentElement.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: window.innerHeight };
  });
  check(box.top === 0 && box.bottom >= box.height, `the overlay of ${what} leaves the viewport's edge undimmed: ${JSON.stringify(box)}`);
}

// Every open dialog lies within the viewport's width.
async function checkDialogFits(page, what) {
  const sides = await page.$$eval('[role="dialog"]', (ds) => ds.map((d) => [d.getBoundingClientRect().left, d.getBoundingClientRect().right]));
  const width = page.viewportSize().width;
  for (const [l, r] of sides) check(l >= 0 && r <= width, `the dialog of ${what} runs past the screen (${Math.round(l)}..${Math.round(r)} of ${width})`);
}

// A field's placeholder is not cut off: its text fits the field's content box.
async function checkPlaceholderFits(field, what) {
  const fit = await field.evaluate((el) => {
    const cs = getComputedStyle(el);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    return { text: ctx.measureText(el.placeholder).width, room };
  });
  check(fit.text <= fit.room, `the placeholder of ${what} is cut off (${Math.round(fit.text)} px in ${Math.round(fit.room)} px)`);
}

const page = () => run.page;

// A table's body rows as objects keyed by the column headings.
async function rowsOf(table) {
  return table.evaluate((t) => {
    const heads = [...t.querySelectorAll('thead th')].map((h) => h.innerText.trim());
    return [...t.querySelectorAll('tbody tr')].map((tr) => Object.fromEntries([...tr.children].map((td, i) => [heads[i], td.innerText.trim()])));
  });
}

// A count cell: its number, or null for the dash of an unknown count.
function countIn(cell) {
  if (cell === '—') return null;
  const digits = (cell ?? '').replace(/[^\d]/g, '');
  return digits === '' ? NaN : Number(digits);
}

async function atBothSizes(page, fn) {
  for (const vp of VIEWPORTS) {
    await page.setViewportSize(vp);
    await page.waitForTimeout(150);
    await fn();
  }
  await page.setViewportSize(VIEWPORTS[0]);
}

// Names where the audit table shows names; a bucket for every hour of a day.
async function checkReportCharts(page) {
  const ranking = await boxOf(page, 'Requests by consumer');
  check(ranking.includes('Cursor IDE') && !/\bcursor-ide\b/.test(ranking), `"Requests by consumer" shows IDs: ${ranking}`);
  await checkTimeChart(page, 'Requests over time', 15);
  const range = page.getByLabel('Range', { exact: true });
  await range.selectOption({ label: 'Last 24h' });
  await until(async () => (await (await chartOf(page, 'Requests over time')).$$('rect.bar')).length === 25, '25 hourly buckets for the last 24 hours');
  await checkTimeChart(page, 'Requests over time', 25);
  await range.selectOption({ label: 'Last 14 days' });
  await until(async () => (await (await chartOf(page, 'Requests over time')).$$('rect.bar')).length === 15, 'back to 15 days');
}

async function providerCardsAndFetchFailure(page) {
  // A provider whose upstream cannot be reached: one key, one model.
  await api('POST', '/admin/v1/providers', {
    name: 'Dead End',
    kind: 'openai_compatible',
    base_url: 'http://127.0.0.1:9/v1',
    api_key: 'sk-dead',
    model: { id: 'dead-model', upstream_model_id: 'dead-model' },
  });

  await step('providers: cards count keys and models in words', async (page) => {
    await tab(page, 'Providers').click();
    await button(page, 'Refresh').click();
    await tab(page, 'Cards').click();
    await visible(page.getByText('1 key · 1 model', { exact: true }), '"1 key · 1 model" on the Dead End card');
    await visible(page.getByText('2 keys · 2 models', { exact: true }), '"2 keys · 2 models" on the Portal Up card');
    await shot('providers-cards');
    await tab(page, 'Table').click();
  });

  await step('providers: a failed model fetch is an error', async (page) => {
    const row = page.getByRole('row').filter({ hasText: 'Dead End' }).first();
    await button(row, 'Add model').click();
    const dlg = await visible(dialog(page, 'Add model'), 'the "Add model" dialog');
    await checkOverlayCovers(dlg, '"Add model"');
    const failure = await visible(
      dlg.getByRole('alert').filter({ hasText: /^Could not fetch models for Custom \(OpenAI-compatible\): .+\. Type a model id manually\.$/ }),
      'the failed fetch shown as an error',
    );
    check((await failure.getAttribute('class')).split(' ').includes('error'), 'the failed fetch is not in the error style');
    await shot('dialog-add-model-fetch-failed');
    await closeDialog(page, dlg);
    await api('DELETE', '/admin/v1/providers/dead-end');
    await button(page, 'Refresh').click();
    await hidden(page.getByRole('row').filter({ hasText: 'Dead End' }), 'the removed provider');
  });
}

// The kinds that speak Anthropic's Messages API: the base is the API root,
// optional for Anthropic itself and required for other endpoints.
async function messagesProviderKinds(page) {
  const UPSTREAM = env('ZANTO_UPSTREAM');
  const root = UPSTREAM.replace(/\/v1$/, '');

  await step('providers: the Messages API kinds', async (page) => {
    await tab(page, 'Providers').click();
    await button(page, 'Add provider').click();
    const dlg = await visible(dialog(page, 'Add provider'), 'the "Add provider" dialog');
    const kind = dlg.getByLabel('Provider', { exact: true });
    const baseURL = dlg.getByLabel(/^Base URL/);
    const commercial = await kind.locator('optgroup[label="Commercial"] option').allInnerTexts();
    for (const label of ['Anthropic (Messages API)', 'Anthropic-format endpoint (bearer key)']) {
      check(commercial.includes(label), `"${label}" is not among the commercial kinds: ${JSON.stringify(commercial)}`);
    }
    const optional = dlg.locator('label').filter({ hasText: /^Base URL/ }).getByText('(optional)');

    await kind.selectOption('anthropic_compatible');
    await until(async () => (await baseURL.inputValue()) === '', 'the bearer-key endpoint has no default base');
    check((await optional.count()) === 0, 'the bearer-key endpoint\'s base URL is marked optional');
    await visible(
      dlg.getByText('An Anthropic Messages endpoint that takes a bearer key (e.g. Amazon Bedrock with a Bedrock API key). Validates GET {base}/v1/models.', { exact: true }),
      'the bearer-key endpoint\'s hint',
    );
    await dlg.getByLabel('Name', { exact: true }).fill('Claude Direct');
    await dlg.getByLabel('API key', { exact: true }).fill('sk-ant-portal');
    const before = seen.requests.length;
    await button(dlg, 'Next').click();
    await visible(dlg.getByText('Base URL is required for this provider'), '"Base URL is required for this provider" for the bearer-key endpoint');
    check(!seen.requests.slice(before).some((r) => r.path.endsWith('/discover-models')), 'the key was checked without a base URL');

    await kind.selectOption('anthropic_messages');
    await until(async () => (await baseURL.inputValue()) === 'https://api.anthropic.com', 'anthropic_messages prefills https://api.anthropic.com');
    await hidden(dlg.getByText('Base URL is required for this provider'), 'the other kind\'s base URL error');
    await visible(optional, 'the Messages API base marked optional');
    await visible(
      dlg.getByText("Claude through Anthropic's own Messages API: prompt caching, thinking and betas pass through unchanged. Validates GET {base}/v1/models.", { exact: true }),
      'the Messages API hint',
    );
    await shot('dialog-add-provider-messages');
    // The fake upstream stands in for the API root.
    await baseURL.fill(root);
    await button(dlg, 'Next').click();
    await visible(dlg.getByText(/^API key valid · loaded \d+ models from provider\./), 'the key accepted by the Messages API root');
    await dlg.getByLabel('Upstream model', { exact: true }).fill('claude-sonnet-4-5-20250929');
    const modelID = dlg.getByLabel('Model ID (for clients)', { exact: true });
    await until(async () => (await modelID.inputValue()) === 'claude-sonnet-4-5-20250929', 'the model ID follows the upstream model');
    await button(dlg, 'Create provider + model').click();
    await hidden(dlg, 'the "Add provider" dialog after creating');
    const sent = seen.requests.filter((r) => r.method === 'POST' && r.path === '/admin/v1/providers').at(-1);
    const body = JSON.parse(sent.body);
    check(body.kind === 'anthropic_messages' && body.base_url === root && body.api_key === 'sk-ant-portal', `POST /admin/v1/providers sent ${sent.body}`);

    const row = await visible(page.getByRole('row').filter({ hasText: 'Claude Direct' }), 'the new provider in the table');
    check((await row.innerText()).includes('Anthropic (Messages API)'), `the provider's kind is not shown by its label: ${await row.innerText()}`);
    await button(row, 'Add model').click();
    const add = await visible(dialog(page, 'Add model'), 'the "Add model" dialog');
    await add.getByLabel('Provider', { exact: true }).selectOption('claude-direct');
    await visible(add.getByText(/^Remote catalog · Anthropic · loaded \d+ models\./), 'the Messages provider\'s models under the Anthropic family');
    await closeDialog(page, add);
    await api('DELETE', '/admin/v1/providers/claude-direct');
    await button(page, 'Refresh').click();
    await hidden(page.getByRole('row').filter({ hasText: 'Claude Direct' }), 'the removed provider');
  });
}

// The two sessions of the session step: two requests in the first, one in
// the second.
const SESSIONS = ['a1b2c3d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d', 'f9e8d7c6-b5a4-4c3d-9e2f-1a0b9c8d7e6f'];

// Prompt-cache tokens and Claude Code sessions, from requests sent through
// the gateway with the session header.
async function sessionReports(page) {
  const CONSUMER = env('ZANTO_CONSUMER_KEY');
  const reads = env('ZANTO_SESSION_CACHE_READS').split(',').map(Number);
  const [A, B] = SESSIONS;
  const fourteenDays = () => new Date(Date.now() - 14 * 86400000).toISOString();

  await step('reports: a gateway without session records still shows its reports', async (page) => {
    const pattern = '**/admin/v1/usage/sessions**';
    await page.route(pattern, (r) => r.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found' }));
    try {
      const before = seen.requests.length;
      await tab(page, 'Reports').click();
      await until(() => seen.requests.slice(before).some((r) => r.path === '/admin/v1/usage/sessions'), 'the portal asks for the top sessions');
      await until(() => chartDrawn(page, 'Requests over time'), 'the usage charts are drawn');
      await page.waitForTimeout(300);
      check((await page.locator('.error, .banner').count()) === 0, 'an error is shown for the missing sessions route');
      check((await page.getByText('Top sessions', { exact: true }).count()) === 0, '"Top sessions" is shown without its data');
    } finally {
      await page.unroute(pattern);
    }
  });

  await step('reports: prompt-cache tokens and top sessions', async (page) => {
    for (const [session, text] of [[A, 'first turn'], [A, 'second turn'], [B, 'another session']]) {
      const r = await fetch(`${BASE}/v1/chat/completions`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${CONSUMER}`, 'Content-Type': 'application/json', 'x-claude-code-session-id': session },
        body: JSON.stringify({ model: 'm', messages: [{ role: 'user', content: text }] }),
        signal: AbortSignal.timeout(WAIT),
      });
      const answer = await r.text();
      check(r.ok, `the request in session ${session} answered ${r.status}: ${answer}`);
    }
    await until(async () => (await api('GET', `/admin/v1/usage?session_id=${A}`)).total === 2, 'two usage events in session A');
    await until(async () => (await api('GET', `/admin/v1/usage?session_id=${B}`)).total === 1, 'one usage event in session B');
    const sum = await api('GET', `/admin/v1/usage/summary?from=${encodeURIComponent(fourteenDays())}`);
    check(sum.cache_read_tokens >= reads[0] + reads[1], `the summary's cache reads: ${JSON.stringify(sum.cache_read_tokens)}`);

    await tab(page, 'Dashboard').click();
    for (const [label, n] of [['Cache-read tokens', sum.cache_read_tokens], ['Cache-write tokens', sum.cache_write_tokens]]) {
      await until(async () => showsNumber(await boxOf(page, label), n), `the dashboard's "${label}" tile shows ${n}`);
    }

    await tab(page, 'Reports').click();
    for (const [label, n] of [['Cache-read tokens', sum.cache_read_tokens], ['Cache-write tokens', sum.cache_write_tokens]]) {
      await until(async () => showsNumber(await boxOf(page, label), n), `the reports' "${label}" tile shows ${n}`);
    }
    const sessions = await visible(page.locator('section.card').filter({ hasText: 'Top sessions' }).locator('table'), 'the "Top sessions" table');
    const rows = await until(async () => {
      const rs = await rowsOf(sessions);
      return rs.some((r) => r.Session === 'f9e8d7c6…') && rs;
    }, 'both sessions listed');
    const ia = rows.findIndex((r) => r.Session === 'a1b2c3d4…');
    const ib = rows.findIndex((r) => r.Session === 'f9e8d7c6…');
    check(ia >= 0 && ia < ib, `the session with more tokens is not listed first: ${JSON.stringify(rows)}`);
    check(
      countIn(rows[ia].Requests) === 2 && countIn(rows[ia]['Cache read']) === reads[0] + reads[1] && countIn(rows[ib]['Cache read']) === reads[2],
      `the sessions' requests and cache reads: ${JSON.stringify(rows)}`,
    );
    await shot('reports-sessions');

    // A session's row opens the log of its requests.
    await sessions.locator('tbody tr').nth(ib).locator('td').nth(1).click();
    await visible(page.getByText('Audit log · 1', { exact: true }), '"Audit log · 1" for session B');
    const field = page.getByLabel('Session', { exact: true });
    await atBothSizes(page, () => checkPlaceholderFits(field, 'the session field'));
    check((await field.inputValue()) === B, `the session filter holds ${await field.inputValue()}`);
    const audit = page.locator('table.audit');
    const [one] = await until(async () => {
      const rs = await rowsOf(audit);
      return rs.length === 1 && rs;
    }, 'one row for session B');
    // The upstream said it read 0 from its cache and nothing about writes.
    check(one.Session === 'f9e8d7c6…' && countIn(one['Cache read']) === reads[2] && one['Cache write'] === '—', `the row of session B: ${JSON.stringify(one)}`);
    await shot('reports-audit-session');

    await field.fill(A);
    await field.press('Enter');
    await visible(page.getByText('Audit log · 2', { exact: true }), '"Audit log · 2" for session A');
    const two = await until(async () => {
      const rs = await rowsOf(audit);
      return rs.length === 2 && rs;
    }, 'two rows for session A');
    const got = two.map((r) => countIn(r['Cache read'])).sort((x, y) => x - y);
    check(JSON.stringify(got) === JSON.stringify([reads[0], reads[1]].sort((x, y) => x - y)), `the cache reads of session A: ${JSON.stringify(two)}`);

    await button(page, 'Clear session filter').click();
    const { total } = await api('GET', `/admin/v1/usage?from=${encodeURIComponent(fourteenDays())}`);
    await visible(page.getByText(`Audit log · ${total}`, { exact: true }), `"Audit log · ${total}" once the session filter is cleared`);
    check((await field.inputValue()) === '', 'the session field still holds a session');
  });
}

async function portalFinishSteps(page) {
  await step('plugins: the endpoint can be copied', async (page) => {
    await tab(page, 'Plugins').click();
    const card = page.locator('section.card').filter({ hasText: 'Gateway endpoint' });
    await button(card, 'Copy URL').click();
    await visible(button(card, 'Copied'), '"Copied" after copying the endpoint');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check(copied === `${BASE}/v1`, `the clipboard holds ${JSON.stringify(copied)}`);
    await visible(card.getByText(`zanto-ai login --url ${BASE}`, { exact: true }), 'the CLI sign-in command');
  });

  await step('playground: raw JSON can be left again', async (page) => {
    await tab(page, 'Playground').click();
    await button(page, 'Edit raw JSON').click();
    const body = page.getByLabel('JSON body', { exact: true });
    const edited = JSON.parse(await body.inputValue());
    edited.messages[0].content = 'Count to three.';
    await body.fill(JSON.stringify(edited, null, 2));
    await shot('playground-raw');
    await button(page, 'Back to simple form').click();
    await hidden(body, 'the JSON body after "Back to simple form"');
    const prompt = await visible(page.getByLabel('Prompt', { exact: true }), 'the prompt field again');
    check((await prompt.inputValue()) === 'Count to three.', 'the edited prompt was not kept');
    await visible(button(page, 'Edit raw JSON'), '"Edit raw JSON" again');
  });

  await step('the icon, and a console without errors', async (page) => {
    const href = await page.locator('link[rel="icon"]').getAttribute('href');
    check(href && href.startsWith('/portal/assets/') && href.endsWith('.svg'), `the page names no logo as its icon: ${href}`);
    const r = await fetch(new URL(href, PORTAL), { signal: AbortSignal.timeout(WAIT) });
    check(r.status === 200 && r.headers.get('content-type') === 'image/svg+xml', `the icon answered ${r.status}`);
    const bad = unexpectedErrors();
    check(!bad.length, `errors in the console: ${JSON.stringify(bad)}`);
  });

  await step('the portal refuses to be framed', async () => {
    const other = await run.page.context().newPage();
    try {
      const blocked = [];
      other.on('console', (m) => blocked.push(m.text()));
      await other.setContent(`<iframe src="${PORTAL}" width="600" height="400"></iframe>`);
      await until(() => blocked.some((t) => /frame/i.test(t) && /ancestor|X-Frame-Options|refused/i.test(t)), 'the browser refuses to show the portal in a frame');
      const framed = other.frames().find((f) => f !== other.mainFrame());
      const inside = framed ? await framed.locator('text=Sign in to the AI Gateway portal').count().catch(() => 0) : 0;
      check(inside === 0, 'the portal rendered inside a frame');
    } finally {
      await other.close();
    }
  });
}

// ---------------------------------------------------------------- admin

async function adminSuite() {
  const ADMIN = env('ZANTO_ADMIN_KEY');
  const CONSUMER = env('ZANTO_CONSUMER_KEY');
  const UPSTREAM = env('ZANTO_UPSTREAM');

  await step('gate', async (page) => {
    await page.goto(PORTAL);
    await visible(page.getByText('Sign in to the AI Gateway portal', { exact: true }), 'the gate line');
    await visible(page.getByText('ZANTO', { exact: true }), 'the heading ZANTO');
    await visible(page.getByText('zanto-ai admin key create'), 'the footer command');
    const field = await visible(page.getByPlaceholder('Admin API key (zt_admin_…)'), 'the admin key field');
    check((await field.getAttribute('type')) === 'password', 'the admin key field is not a password field');
    check(await button(page, 'Continue').isDisabled(), '"Continue" is enabled with a blank key');
    await field.fill('   ');
    check(await button(page, 'Continue').isDisabled(), '"Continue" is enabled with only spaces typed');
    check((await button(page, 'Log in with SSO').count()) === 0, '"Log in with SSO" shown without OIDC');
    await field.fill('');
    await shot('gate');
  });

  await step('a stale stored token returns to the gate', async (page) => {
    await page.evaluate(() => sessionStorage.setItem('zanto_token', 'zt_admin_' + '0'.repeat(64)));
    await page.reload();
    await visible(
      page.getByText('Your session token is no longer valid — please log in again.'),
      'the stale-token message',
    );
    check((await storage(page, 'zanto_token')) === null, 'the rejected token is still stored');
    await shot('gate-stale-token');
  });

  await step('sign in with an admin key', async (page) => {
    await signIn(page, `  ${ADMIN} `);
    check((await storage(page, 'zanto_token')) === ADMIN, 'the stored token is not the trimmed key');
    for (const name of ['Dashboard', 'Providers', 'Consumers', 'Reports', 'Cache', 'Plugins', 'Playground']) {
      await visible(tab(page, name), `the "${name}" tab`);
    }
    await visible(page.getByText('AI Gateway', { exact: true }), 'the header "AI Gateway"');
  });

  await step('dashboard', async (page) => {
    await tab(page, 'Dashboard').click();
    const want = {
      'Requests (14d)': Number(env('ZANTO_SEED_REQUESTS')),
      Allowed: Number(env('ZANTO_SEED_ALLOWED')),
      Tokens: Number(env('ZANTO_SEED_TOKENS')),
      'Cache hits': Number(env('ZANTO_SEED_HITS')),
    };
    for (const [label, n] of Object.entries(want)) {
      await until(async () => showsNumber(await boxOf(page, label), n), `the "${label}" tile shows ${n}`);
    }
    for (const title of ['Requests over time', 'Tokens over time', 'Tokens by model', 'Verdict mix']) {
      await until(() => chartDrawn(page, title), `the chart "${title}" is drawn (SVG or canvas)`);
    }
    await checkTimeChart(page, 'Requests over time', 15); // 14 days back to today, empty days too
    await shot('dashboard');
  });

  await step('reports: audit log pages and search', async (page) => {
    await tab(page, 'Reports').click();
    await visible(
      page.getByText('Usage metrics and auditable request log — filters apply to both tabs.'),
      'the Reports subtitle',
    );
    await until(async () => {
      for (const title of ['Requests over time', 'Cache mix']) if (!(await chartDrawn(page, title))) return false;
      return true;
    }, 'the usage charts are drawn');
    await checkReportCharts(page);
    await shot('reports-usage');
    await tab(page, 'Audit').click();
    const total = Number(env('ZANTO_SEED_REQUESTS'));
    const pages = Math.max(1, Math.ceil(total / 50));
    await visible(page.getByText(`Audit log · ${total}`), `"Audit log · ${total}"`);
    await visible(page.getByText(`Page 1 / ${pages}`, { exact: true }), `"Page 1 / ${pages}"`);
    await until(async () => (await page.locator('table tbody tr').count()) === Math.min(50, total), 'a page of 50 rows');
    await button(page, 'Next').click();
    await visible(page.getByText(`Page 2 / ${pages}`, { exact: true }), `"Page 2 / ${pages}" after "Next"`);
    // req_seed_7 and req_seed_70 … 79; a new search starts at page 1 again.
    const search = page.getByLabel('Search', { exact: true });
    await search.fill('req_seed_7');
    await search.press('Enter');
    await visible(page.getByText('Audit log · 11'), '"Audit log · 11" after searching req_seed_7');
    await visible(page.getByText('Page 1 / 1', { exact: true }), '"Page 1 / 1" after the search');
    await until(async () => (await page.locator('table tbody tr').count()) === 11, '11 rows after the search');
    await shot('reports-audit');
    await search.fill('no-such-request-anywhere');
    await search.press('Enter');
    await visible(page.getByText('No events match these filters.'), 'the empty audit message');
    await visible(page.getByText('Page 1 / 1', { exact: true }), '"Page 1 / 1" with no events');
  });

  await step('providers: add provider (key refused, then accepted)', async (page) => {
    await tab(page, 'Providers').click();
    await visible(page.getByText('Upstream vendors, their API keys, and models exposed to clients.'), 'the subtitle');
    await button(page, 'Add provider').click();
    const dlg = await visible(dialog(page, 'Add provider'), 'the "Add provider" dialog');
    const kind = dlg.getByLabel('Provider', { exact: true });
    const baseURL = dlg.getByLabel(/^Base URL/);
    await kind.selectOption('openai');
    await until(async () => (await baseURL.inputValue()) === 'https://api.openai.com/v1', 'openai prefills its base URL');
    await kind.selectOption('openai_compatible');
    await until(async () => (await baseURL.inputValue()) === '', 'changing the kind resets the base URL');
    await button(dlg, 'Next').click();
    await visible(dlg.getByText('Name is required'), '"Name is required"');
    await dlg.getByLabel('Name', { exact: true }).fill('Portal Up');
    await dlg.getByLabel('API key', { exact: true }).fill('sk-portal-bad');
    await button(dlg, 'Next').click();
    await visible(dlg.getByText('Base URL is required for this provider'), '"Base URL is required for this provider"');
    await baseURL.fill(UPSTREAM);
    await shot('dialog-add-provider');
    await button(dlg, 'Next').click();
    await visible(
      dlg.getByText(
        /^Invalid or unreachable API key for Custom \(OpenAI-compatible\): .+\. Fix the key\/base URL before continuing\.$/,
      ),
      'the refused key message',
    );
    await dlg.getByLabel('API key', { exact: true }).fill('sk-portal-good');
    await button(dlg, 'Next').click();
    await visible(
      dlg.getByText('API key valid · loaded 3 models from provider. Pick one below (nothing pre-selected).'),
      'the accepted key message',
    );
    await dlg.getByLabel('Upstream model', { exact: true }).fill('gpt-4o-mini');
    const modelID = dlg.getByLabel('Model ID (for clients)', { exact: true });
    await until(async () => (await modelID.inputValue()) === 'gpt-4o-mini', 'the model ID follows the upstream model');
    await shot('dialog-add-provider-base-model');
    await button(dlg, 'Create provider + model').click();
    await hidden(dlg, 'the "Add provider" dialog after creating');

    const sent = seen.requests.find((r) => r.method === 'POST' && r.path === '/admin/v1/providers');
    check(sent, 'no POST /admin/v1/providers was sent');
    const body = JSON.parse(sent.body);
    check(
      body.name === 'Portal Up' && body.kind === 'openai_compatible' && body.base_url === UPSTREAM &&
        body.api_key === 'sk-portal-good' && body.model?.id === 'gpt-4o-mini' &&
        body.model?.upstream_model_id === 'gpt-4o-mini',
      `POST /admin/v1/providers sent ${sent.body}`,
    );
    const { providers } = await api('GET', '/admin/v1/providers');
    check(providers.some((p) => p.id === 'portal-up'), 'provider portal-up was not created');
    await visible(page.locator('table').filter({ hasText: 'Portal Up' }), 'the new provider in the table');
  });

  await step('providers: add model', async (page) => {
    await button(page, 'Add model').first().click();
    const dlg = await visible(dialog(page, 'Add model'), 'the "Add model" dialog');
    await checkOverlayCovers(dlg, '"Add model"');
    await dlg.getByLabel('Provider', { exact: true }).selectOption('portal-up');
    await visible(
      dlg.getByText('Remote catalog · Custom (OpenAI-compatible) · loaded 3 models. Pick one (nothing pre-selected).'),
      'the remote catalogue outcome',
    );
    const failover = dlg.getByLabel('Failover max attempts', { exact: true });
    check((await failover.inputValue()) === '3', 'failover max attempts does not default to 3');
    check(await dlg.getByLabel('Enabled', { exact: true }).isChecked(), '"Enabled" is not ticked by default');
    await dlg.getByLabel('Display name', { exact: true }).fill('Portal 4o');
    await dlg.getByLabel('Upstream model (provider)', { exact: true }).fill('gpt-4o');
    const modelID = dlg.getByLabel('Model ID (for clients)', { exact: true });
    await until(async () => (await modelID.inputValue()) === 'gpt-4o', 'the model ID follows the upstream model');
    await modelID.fill('portal-4o');
    await failover.fill('2');
    await shot('dialog-add-model');
    await button(dlg, 'Create model').click();
    await hidden(dlg, 'the "Add model" dialog after creating');
    const { models } = await api('GET', '/admin/v1/models');
    const m = models.find((x) => x.id === 'portal-4o');
    check(
      m && m.provider_id === 'portal-up' && m.upstream_model_id === 'gpt-4o' && m.display_name === 'Portal 4o' &&
        m.failover_max_attempts === 2 && m.enabled === true,
      `model portal-4o as stored: ${JSON.stringify(m)}`,
    );
  });

  await step('providers: add provider API key', async (page) => {
    const row = page.getByRole('row').filter({ hasText: 'Portal Up' }).first();
    await button(row, 'Add key').click();
    const dlg = await visible(dialog(page, 'Add provider API key'), 'the "Add provider API key" dialog');
    check((await dlg.getByLabel('Priority (lower = first)').inputValue()) === '100', 'priority does not default to 100');
    await dlg.getByLabel('Provider', { exact: true }).selectOption('portal-up');
    await dlg.getByLabel('Label', { exact: true }).fill('pool-2');
    await dlg.getByLabel('Priority (lower = first)').fill('5');
    await dlg.getByLabel('API key', { exact: true }).fill('sk-portal-second');
    await shot('dialog-add-key');
    await button(dlg, 'Add key').click();
    await hidden(dlg, 'the "Add provider API key" dialog after adding');
    const { credentials } = await api('GET', '/admin/v1/providers/portal-up/credentials');
    const c = credentials.find((x) => x.label === 'pool-2');
    check(c && c.priority === 5 && c.last4 === 'cond', `credential pool-2 as stored: ${JSON.stringify(credentials)}`);
    await row.getByText('Portal Up').first().click();
    await visible(page.getByText('…cond'), 'the new key\'s last four after "…"');
    await shot('providers');
  });

  await providerCardsAndFetchFailure(page());
  await messagesProviderKinds(page());

  let issued = '';
  await step('consumers: add consumer with an inline project', async (page) => {
    await tab(page, 'Consumers').click();
    await visible(page.getByText('Who calls the gateway. Keys, quota and project live on each consumer.'), 'the subtitle');
    const { consumers } = await api('GET', '/admin/v1/consumers');
    await visible(page.getByText(`${consumers.length} consumers`), `"${consumers.length} consumers"`);
    await button(page, 'Add consumer').click();
    const dlg = await visible(dialog(page, 'Add consumer'), 'the "Add consumer" dialog');
    await dlg.getByLabel('Display name', { exact: true }).fill('Cursor IDE (Laptop)');
    const id = dlg.getByLabel('ID', { exact: true });
    await until(async () => (await id.inputValue()) === 'cursor-ide-laptop', 'the ID follows the name as a slug');
    await dlg.getByLabel('Kind', { exact: true }).selectOption({ label: 'Human' });
    await dlg.getByLabel('New project name').fill('  Team Alpha ');
    await shot('dialog-add-consumer');
    await dlg.getByRole('button', { name: /^(Create consumer|Add consumer|Create|Add|Save)$/ }).last().click();
    await hidden(dlg, 'the "Add consumer" dialog after creating');
    const { projects } = await api('GET', '/admin/v1/projects');
    check(
      projects.some((p) => p.id === 'team-alpha' && p.name === 'Team Alpha'),
      `project team-alpha as stored: ${JSON.stringify(projects)}`,
    );
    const after = (await api('GET', '/admin/v1/consumers')).consumers.find((c) => c.id === 'cursor-ide-laptop');
    check(
      after && after.name === 'Cursor IDE (Laptop)' && after.kind === 'human' && after.project_id === 'team-alpha',
      `consumer cursor-ide-laptop as stored: ${JSON.stringify(after)}`,
    );
    await visible(page.getByText(`${consumers.length + 1} consumers`), 'the count after adding');
    await visible(page.getByRole('row').filter({ hasText: 'Cursor IDE (Laptop)' }).filter({ hasText: 'Team Alpha' }), 'the new row with its project');
    await shot('consumers');
  });

  await step('consumers: issue a key and revoke it', async (page) => {
    await button(page.getByRole('row').filter({ hasText: 'Cursor IDE (Laptop)' }).first(), 'Manage').click();
    const dlg = await visible(dialog(page, 'Manage · Cursor IDE (Laptop)'), 'the "Manage · Cursor IDE (Laptop)" dialog');
    await dlg.getByPlaceholder('cursor-laptop').fill('laptop-1');
    await button(dlg, 'Issue key').click();
    await visible(dlg.getByText('Copy now — shown once'), '"Copy now — shown once"');
    issued = await until(async () => (await textOf(dlg)).match(/zt_ai_[0-9a-f]{64}/)?.[0], 'the issued key is shown');
    const models = (key) =>
      fetch(BASE + '/v1/models', { headers: { Authorization: `Bearer ${key}` }, signal: AbortSignal.timeout(WAIT) });
    check((await models(issued)).status === 200, 'the issued key is not accepted');
    await visible(dlg.getByRole('row').filter({ hasText: 'laptop-1' }).filter({ hasText: 'Active' }), 'the key listed as Active');
    await shot('dialog-manage-keys');
    await button(dlg.getByRole('row').filter({ hasText: 'laptop-1' }), 'Revoke').click();
    await visible(dlg.getByRole('row').filter({ hasText: 'laptop-1' }).filter({ hasText: 'Revoked' }), 'the key listed as Revoked');
    check(
      seen.dialogs.includes('Revoke this key? Clients using it will stop working immediately.'),
      `no revoke confirmation was asked (asked: ${JSON.stringify(seen.dialogs)})`,
    );
    await until(async () => (await models(issued)).status === 401, 'the revoked key is refused by the gateway');
  });

  await step('consumers: set a quota and clear it', async (page) => {
    const dlg = dialog(page, 'Manage · Cursor IDE (Laptop)');
    await tab(dlg, 'Quota').click();
    await visible(dlg.getByText('Monthly limits for this consumer. Leave blank for unlimited.', { exact: false }), 'the quota note');
    const tokens = dlg.getByLabel('Max tokens / month');
    const requests = dlg.getByLabel('Max requests / month');
    await tokens.fill('5000');
    await requests.fill('100');
    await button(dlg, 'Save quota').click();
    const path = '/admin/v1/consumers/cursor-ide-laptop/quota';
    await until(async () => {
      const { quota } = await api('GET', path);
      return quota?.max_tokens === 5000 && quota?.max_requests === 100 && quota?.window === 'month';
    }, 'the saved quota (5000 tokens, 100 requests) via the admin API');
    await visible(dlg.getByText('Current window:', { exact: false }), 'the current window once a quota exists');
    await shot('dialog-manage-quota');
    await tokens.fill('');
    await requests.fill('');
    const before = seen.requests.length;
    await button(dlg, 'Save quota').click();
    const put = await until(
      () => seen.requests.slice(before).find((r) => r.method === 'PUT' && r.path === path),
      'a PUT of the quota after clearing both fields',
    );
    const body = JSON.parse(put.body);
    check(
      body.window === 'month' && body.max_tokens === null && body.max_requests === null,
      `blank limits must be sent as null: ${put.body}`,
    );
    await until(async () => {
      const { quota } = await api('GET', path);
      return quota && quota.max_tokens == null && quota.max_requests == null;
    }, 'the quota has no limits left via the admin API');
    await closeDialog(page, dlg);
  });

  await step('playground: cache miss, hit, and a stream', async (page) => {
    await tab(page, 'Playground').click();
    await visible(
      page.getByText('Exact cache needs temperature 0 and stream off — the simple form sets that for you.'),
      'the playground note',
    );
    await page.getByLabel('Consumer API key', { exact: true }).fill(CONSUMER);
    await page.getByLabel('Model', { exact: true }).selectOption('m');
    check(
      (await page.getByLabel('Prompt', { exact: true }).inputValue()) === 'Say hello in one short sentence.',
      'the prompt has not its default text',
    );
    const cache = page.getByTestId('cache-header');
    const response = page.getByTestId('response');
    await button(page, 'Send').click();
    await until(async () => (await cache.innerText()).trim() === 'MISS', 'the first answer shows cache MISS');
    await until(async () => (await response.innerText()).includes('Hello from the portal.'), 'the answer text');
    const first = seen.requests.find((r) => r.path === '/v1/chat/completions');
    const sent = JSON.parse(first.body);
    check(
      sent.model === 'm' && sent.temperature === 0 && sent.stream === false &&
        sent.messages?.[0]?.content === 'Say hello in one short sentence.' &&
        first.headers.authorization === `Bearer ${CONSUMER}`,
      `the playground sent ${first.body} with ${first.headers.authorization}`,
    );
    // The answer is stored in the cache after it was written: wait for it.
    await until(async () => (await api('GET', '/admin/v1/cache/stats')).entries >= 1, 'the first answer is cached');
    await button(page, 'Send').click();
    await until(async () => (await cache.innerText()).trim() === 'HIT', 'the repeated request shows cache HIT');
    await shot('playground');

    await page.getByLabel('Stream', { exact: true }).check();
    await button(page, 'Send').click();
    // The last piece is held back by the upstream: the first ones must show.
    const partial = await until(async () => {
      const t = await response.innerText();
      return t.includes('Streamed hello') && t;
    }, 'the streamed text as it arrives');
    check(!partial.includes('world.'), `the stream was shown only once complete: ${partial}`);
    await until(async () => (await response.innerText()).includes('Streamed hello world.'), 'the whole streamed text');
    const last = seen.requests.filter((r) => r.path === '/v1/chat/completions').at(-1);
    check(JSON.parse(last.body).stream === true, `the streamed request sent ${last.body}`);
    await shot('playground-stream');
  });

  const money = moneySteps({ step, check, until, visible, hidden, api, tab, button, dialog, boxOf, rowsOf, shot, closeDialog, seen, BASE, ADMIN });
  await money.prices(page());
  await sessionReports(page());
  {
    // What the upstream reported for each session request, in their order.
    const prompts = env('ZANTO_SESSION_PROMPTS').split(',').map(Number);
    const reads = env('ZANTO_SESSION_CACHE_READS').split(',').map(Number);
    const completion = Number(env('ZANTO_SESSION_COMPLETION'));
    const usage = prompts.map((prompt, i) => ({ prompt, reads: reads[i], completion }));
    await money.cost(page(), [
      { id: SESSIONS[0], requests: usage.slice(0, 2) },
      { id: SESSIONS[1], requests: usage.slice(2) },
    ]);
    const { events } = await api('GET', `/admin/v1/usage?session_id=${SESSIONS[0]}`);
    const owner = (await api('GET', '/admin/v1/consumers')).consumers.find((c) => c.id === events[0].ConsumerID);
    await money.limits(page(), owner);
  }

  await step('cache: purge', async (page) => {
    await tab(page, 'Cache').click();
    await visible(page.getByText('Exact-match response cache.', { exact: false }), 'the cache note');
    const { entries } = await api('GET', '/admin/v1/cache/stats');
    await until(async () => showsNumber(await boxOf(page, 'Entries'), entries), `the Entries tile shows ${entries}`);
    await shot('cache');
    await button(page, 'Purge cache').click();
    await visible(page.getByText(`Purged ${entries} entries`), `"Purged ${entries} entries"`);
    check(seen.dialogs.includes('Purge all exact-cache entries?'), 'no purge confirmation was asked');
    check((await api('GET', '/admin/v1/cache/stats')).entries === 0, 'the cache still has entries');
  });

  await step('plugins: setup script', async (page) => {
    await tab(page, 'Plugins').click();
    await visible(page.getByText('Connect IDEs and agents to this gateway'), 'the plugins heading');
    await visible(page.getByText(`${BASE}/v1`), 'the gateway endpoint');
    await shot('plugins');
    const card = page
      .locator('article, li, section, div')
      .filter({ hasText: 'Claude Code' })
      .filter({ has: page.getByRole('button', { name: 'Get script', exact: true }) })
      .last();
    await button(card, 'Get script').click();
    const dlg = await visible(dialog(page, 'Setup script · Claude Code'), 'the "Setup script · Claude Code" dialog');
    await atBothSizes(page, () => checkPlaceholderFits(dlg.getByLabel('Consumer API key (optional)'), 'the consumer key field'));
    const model = await dlg.getByLabel('Model for this setup').inputValue();
    const q = new URLSearchParams({ model, name: 'Zanto AI Gateway' });
    const want = await api('GET', `/admin/v1/plugins/claude-code/script?${q}`);
    await until(async () => (await textOf(dlg)).includes(want.command), `the command "${want.command}"`);
    await dlg.getByLabel('Consumer API key (optional)').fill("zt_ai_it's");
    const withKey = want.command.includes('--key ') ? want.command : `ZANTO_AI_KEY='zt_ai_it'"'"'s' ${want.command}`;
    await until(async () => (await textOf(dlg)).includes(withKey), `the command with the key: ${withKey}`);
    await shot('dialog-setup-command');
    await tab(dlg, 'Full script').click();
    const firstLines = want.script.split('\n').filter((l) => l.trim()).slice(0, 3);
    await until(async () => {
      const t = await textOf(dlg);
      return firstLines.every((l) => t.includes(l.trim()));
    }, 'the script tab shows the script');
    await shot('dialog-setup-script');
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: WAIT }),
      button(dlg, 'Download .sh').click(),
    ]);
    check(download.suggestedFilename() === want.filename, `downloaded as ${download.suggestedFilename()}, not ${want.filename}`);
    const saved = readFileSync(await download.path(), 'utf8');
    check(saved === want.script, 'the downloaded file is not the script');
    await closeDialog(page, dlg);
  });

  await portalFinishSteps(page());

  await step('logout', async (page) => {
    await button(page, 'Logout').click();
    await visible(page.getByText('Sign in to the AI Gateway portal', { exact: true }), 'the gate after logout');
    check((await storage(page, 'zanto_token')) === null, 'the token is still stored after logout');
  });
}

// ---------------------------------------------------------------- sso

async function ssoSuite() {
  const TOKEN = env('ZANTO_SSO_TOKEN');

  await step('sign in through the identity provider', async (page) => {
    await page.goto(PORTAL);
    await visible(page.getByText('Sign in to the AI Gateway portal', { exact: true }), 'the gate line');
    await visible(page.getByText('or', { exact: true }), 'the divider "or"');
    await shot('gate-sso');
    await button(page, 'Log in with SSO').click();
    await visible(tab(page, 'Dashboard'), 'the main screen after single sign-on');
    check((await storage(page, 'zanto_token')) === TOKEN, 'the stored token is not the access token');
    check(!page.url().includes('code='), `the address still shows the code: ${page.url()}`);
    check((await storage(page, 'zanto_pkce_verifier')) === null, 'the PKCE verifier is still stored');
    check((await storage(page, 'zanto_oauth_state')) === null, 'the state is still stored');
    await shot('dashboard-sso');
  });

  await step('logout', async (page) => {
    await button(page, 'Logout').click();
    await visible(page.getByText('Sign in to the AI Gateway portal', { exact: true }), 'the gate after logout');
    check((await storage(page, 'zanto_token')) === null, 'the token is still stored after logout');
  });

  await step('a return with another state is refused', async (page) => {
    await page.goto(PORTAL);
    await page.evaluate(() => {
      sessionStorage.setItem('zanto_oauth_state', 'state-of-this-tab');
      sessionStorage.setItem('zanto_pkce_verifier', 'v'.repeat(43));
    });
    await page.goto(`${PORTAL}?code=code-from-elsewhere&state=someone-elses-state`);
    await visible(
      page.getByText('OIDC login failed: state mismatch. This login attempt may have expired — try again.'),
      'the state-mismatch message',
    );
    check((await storage(page, 'zanto_token')) === null, 'a token was stored after a state mismatch');
    check(!page.url().includes('code='), `the address still shows the code: ${page.url()}`);
    await shot('gate-state-mismatch');
  });

  await step('single sign-on under the page policy: a console without errors', async () => {
    const bad = unexpectedErrors();
    check(!bad.length, `errors in the console: ${JSON.stringify(bad)}`);
  });
}

// A signed-in user without administrator rights: one page saying who they
// are and how to get a personal key, and no management screen at all.
async function ssoUserSuite() {
  const TOKEN = env('ZANTO_SSO_TOKEN');
  const failed = [];
  run.page.on('response', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/admin/v1/') && r.status() >= 400) failed.push(`${r.status()} ${url.pathname}`);
  });

  await step('single sign-on lands on the signed-in page', async (page) => {
    await page.goto(PORTAL);
    await button(page, 'Log in with SSO').click();
    await visible(page.getByText('bob@example.com', { exact: true }), 'who the user is');
    await visible(page.getByText('zanto-ai login --sso', { exact: true }), 'how to get a personal key');
    check((await storage(page, 'zanto_token')) === TOKEN, 'the stored token is not the access token');
    check((await tab(page, 'Dashboard').count()) === 0, 'the management tabs are shown');
    check((await page.locator('.error, .banner').count()) === 0, 'an error is shown');
    check(failed.length === 0, `admin calls failed: ${failed.join(', ')}`);
    await shot('signed-in-user');
  });

  await step('a reload keeps the signed-in page', async (page) => {
    await page.reload();
    await visible(page.getByText('zanto-ai login --sso', { exact: true }), 'the signed-in page after a reload');
    check(failed.length === 0, `admin calls failed: ${failed.join(', ')}`);
  });

  await step('logout', async (page) => {
    await button(page, 'Logout').click();
    await visible(page.getByText('Sign in to the AI Gateway portal', { exact: true }), 'the gate after logout');
    check((await storage(page, 'zanto_token')) === null, 'the token is still stored after logout');
  });
}

// ---------------------------------------------------------------- main

async function main() {
  mkdirSync(SHOTS, { recursive: true });
  run.browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: WAIT * 2,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
  const context = await run.browser.newContext({
    viewport: VIEWPORTS[0],
    acceptDownloads: true,
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  context.setDefaultTimeout(WAIT);
  context.setDefaultNavigationTimeout(WAIT);
  const page = await context.newPage();
  run.page = page;
  page.on('dialog', (d) => {
    seen.dialogs.push(d.message());
    d.accept().catch(() => {});
  });
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.origin !== new URL(BASE).origin) return;
    seen.requests.push({ method: r.method(), path: url.pathname, body: r.postData() ?? '', headers: r.headers() });
  });
  page.on('pageerror', (e) => {
    console.error(`page error: ${e.message}`);
    seen.errors.push({ text: `page error: ${e.message}`, url: '' });
  });
  page.on('console', (m) => {
    if (m.type() === 'error') seen.errors.push({ text: m.text(), url: m.location()?.url ?? '' });
  });
  // The browser reports what the page's policy refused; say so in the console.
  await context.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI} ${e.sample}`),
    ),
  );

  if (SUITE === 'admin') await adminSuite();
  else if (SUITE === 'sso') await ssoSuite();
  else if (SUITE === 'sso-user') await ssoUserSuite();
  else throw new Error(`unknown PORTAL_SUITE ${SUITE}`);
}

let status = 0;
try {
  await main();
} catch (e) {
  status = 1;
  const what = e instanceof CheckFailed ? e.message : e.stack || String(e);
  console.error(`FAILED ${SUITE}: ${run.step}: ${what}`);
  if (run.page) {
    const path = join(SHOTS, `${SUITE}-FAILED.png`);
    await run.page.screenshot({ path, fullPage: true }).catch(() => {});
    console.error(`page at the failure: ${path} (${run.page.url()})`);
  }
} finally {
  await run.browser?.close().catch(() => {});
  clearTimeout(watchdog);
}
process.exit(status);
