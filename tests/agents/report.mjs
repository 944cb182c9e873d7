// Reads the harness's JSON-line logs (scripted upstream, client tap).
//
//   node report.mjs tool-result UPSTREAM_LOG FROM MARKER  exit 0 when a request from line FROM on
//                                                       carries a `tool` message holding MARKER
//   node report.mjs resolved UPSTREAM_LOG FROM MODEL    exit 0 when a chat request from line FROM on
//                                                       came with the provider's key and upstream MODEL
//                                                       (the gateway resolved the consumer's key and model)
//   node report.mjs upstream UPSTREAM_LOG FROM           the upstream requests from line FROM, shortened
//   node report.mjs tap TAP_LOG FROM                     the client's exchanges from line FROM: all of
//                                                       them in brief, then the first failing one
//                                                       (else the last) in full
// Lines are counted from 0; long texts are shortened and tool lists reduced to names.
import fs from 'node:fs';

const [mode, file, fromArg, marker] = process.argv.slice(2);
const from = Number(fromArg ?? 0);

function entries() {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .slice(from)
    .filter((l) => l.trim())
    .map((l) => {
      try {
        return JSON.parse(l);
      } catch {
        return { unparsed: l };
      }
    });
}

function shorten(value, limit = 400) {
  return JSON.parse(
    JSON.stringify(value, (key, v) => {
      if (key === 'tools' && Array.isArray(v)) return v.map((t) => t?.function?.name ?? t?.name ?? t?.type ?? '?');
      if (typeof v === 'string' && v.length > limit) return `${v.slice(0, limit)}… <${v.length} characters>`;
      return v;
    }),
  );
}

function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((p) => (typeof p?.text === 'string' ? p.text : '')).join('\n');
  return '';
}

function show(label, value, limit) {
  const text = typeof value === 'string' ? value : JSON.stringify(shorten(value, limit), null, 1);
  const max = 12000;
  console.log(`${label}:\n${text.length > max ? `${text.slice(0, max)}\n… <${text.length} characters in all>` : text}`);
}

switch (mode) {
  case 'tool-result': {
    const hit = entries().some(
      (e) =>
        Array.isArray(e.body?.messages) &&
        e.body.messages.some((m) => m?.role === 'tool' && textOf(m.content).includes(marker)),
    );
    process.exit(hit ? 0 : 1);
  }
  case 'resolved': {
    const hit = entries().some(
      (e) => e.path?.startsWith('/v1/chat/completions') && e.headers?.authorization === 'provider' && e.body?.model === marker,
    );
    process.exit(hit ? 0 : 1);
  }
  case 'upstream': {
    const list = entries();
    if (!list.length) console.log('(the upstream received no request)');
    list.forEach((e, i) => {
      console.log(
        `--- upstream request ${i + 1}: ${e.method} ${e.path} stream=${e.body?.stream === true} model=${e.body?.model} key=${e.headers?.authorization ?? '-'}`,
      );
      if (Array.isArray(e.body?.messages)) {
        for (const m of e.body.messages) {
          const calls = Array.isArray(m?.tool_calls)
            ? ` tool_calls=${JSON.stringify(m.tool_calls.map((c) => [c?.function?.name, c?.function?.arguments]))}`
            : '';
          const id = m?.tool_call_id ? ` tool_call_id=${m.tool_call_id}` : '';
          console.log(`  [${m?.role}]${id}${calls} ${JSON.stringify(shorten(textOf(m?.content), 160))}`);
        }
        const rest = { ...e.body };
        delete rest.messages;
        console.log(`  other members: ${JSON.stringify(shorten(rest, 80))}`);
      } else if (e.body !== undefined) {
        console.log(`  body: ${JSON.stringify(shorten(e.body, 300))}`);
      }
      if (e.answer) console.log(`  answered: ${JSON.stringify(e.answer)}`);
    });
    break;
  }
  case 'tap': {
    const list = entries();
    if (!list.length) {
      console.log('(the client sent nothing to the gateway)');
      break;
    }
    list.forEach((e, i) =>
      console.log(`--- client exchange ${i + 1}: ${e.method} ${e.path} -> ${e.status ?? '-'}${e.error ? ` (${e.error})` : ''}`),
    );
    let pick = list.findIndex((e) => e.error || !(e.status >= 200 && e.status < 300));
    const failing = pick >= 0;
    if (!failing) pick = list.length - 1;
    const e = list[pick];
    console.log(`=== ${failing ? 'first failing' : 'last'} client exchange (${pick + 1}): ${e.method} ${e.path}`);
    show('client sent (headers)', e.request_headers);
    show('client sent (body)', e.request_body, 300);
    console.log(`gateway answered: status ${e.status ?? '-'}${e.error ? `, ${e.error}` : ''}`);
    if (e.response_headers) show('gateway answer (headers)', e.response_headers);
    show('gateway answer (body)', e.response_body ?? '', 2000);
    break;
  }
  default:
    console.error('usage: node report.mjs tool-result|resolved|upstream|tap LOG FROM [MARKER|MODEL]');
    process.exit(2);
}
