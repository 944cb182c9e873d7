// A recording pass-through between a client and the gateway, so that a failing
// case can show exactly what the client sent and what it got back.
//
//   node tap.mjs --target http://127.0.0.1:PORT --port-file FILE --log FILE
//
// Every exchange is appended to --log as one JSON line once the answer ended.
// Bodies are relayed as they arrive (streams stay streams); the recorded copy
// of an answer is cut at 256 KiB. Credentials are not recorded. The request's
// bytes are kept as sent ("request_raw", base64), and its anthropic-* headers
// line by line ("request_anthropic"), so that what reached the upstream can be
// compared with them exactly.
import http from 'node:http';
import fs from 'node:fs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args.target || !args['port-file'] || !args.log) {
  console.error('usage: node tap.mjs --target URL --port-file FILE --log FILE');
  process.exit(2);
}
const target = new URL(args.target);
const RECORD_LIMIT = 256 * 1024;
const SECRET_HEADERS = new Set(['authorization', 'x-api-key', 'proxy-authorization', 'cookie']);

function visibleHeaders(h) {
  const out = {};
  for (const [k, v] of Object.entries(h)) out[k] = SECRET_HEADERS.has(k) ? '(present)' : v;
  return out;
}

function anthropicHeaders(req) {
  const out = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2)
    if (/^anthropic-/i.test(req.rawHeaders[i])) out.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return out;
}

function parsed(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

const server = http.createServer((req, res) => {
  const reqChunks = [];
  req.on('data', (c) => reqChunks.push(c));
  req.on('end', () => {
    const reqBody = Buffer.concat(reqChunks);
    const entry = {
      time: new Date().toISOString(),
      method: req.method,
      path: req.url,
      request_headers: visibleHeaders(req.headers),
      request_body: parsed(reqBody.toString('utf8')),
      request_raw: reqBody.toString('base64'),
      request_anthropic: anthropicHeaders(req),
    };
    const done = () => fs.appendFileSync(args.log, JSON.stringify(entry) + '\n');
    // Repeated header lines stay separate lines (an anthropic-beta given twice).
    const headers = { ...req.headersDistinct, host: target.host, 'content-length': String(reqBody.length) };
    delete headers['transfer-encoding'];
    const up = http.request(
      { host: target.hostname, port: target.port, method: req.method, path: req.url, headers },
      (upRes) => {
        entry.status = upRes.statusCode;
        entry.response_headers = upRes.headers;
        res.writeHead(upRes.statusCode, upRes.headers);
        const kept = [];
        let size = 0;
        upRes.on('data', (c) => {
          if (size < RECORD_LIMIT) kept.push(c.subarray(0, RECORD_LIMIT - size));
          size += c.length;
          res.write(c);
        });
        upRes.on('end', () => {
          entry.response_body = parsed(Buffer.concat(kept).toString('utf8'));
          if (size > RECORD_LIMIT) entry.response_truncated = size;
          res.end();
          done();
        });
        upRes.on('error', (e) => {
          entry.error = `gateway answer broke off: ${e.message}`;
          res.destroy();
          done();
        });
      },
    );
    up.on('error', (e) => {
      entry.error = `gateway unreachable: ${e.message}`;
      done();
      if (!res.headersSent) res.writeHead(502, { 'content-type': 'text/plain' });
      res.end(`tap: ${entry.error}`);
    });
    res.on('close', () => {
      if (!res.writableFinished) up.destroy();
    });
    up.end(reqBody);
  });
});

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(args['port-file'], String(server.address().port));
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
