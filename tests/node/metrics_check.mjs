// Parses a Prometheus text exposition (the file named by the first argument)
// with an independent parser, checks the rules a scraper relies on that a
// lenient parser lets pass, and prints the parsed families as JSON.
import fs from "node:fs";
import prom from "prom2javascript";

const text = fs.readFileSync(process.argv[2], "utf8");
const problems = [];
const metricName = /^[a-zA-Z_:][a-zA-Z0-9_:]*$/;
const labelName = /^[a-zA-Z_][a-zA-Z0-9_]*$/;

// Every sample belongs to a family declared (HELP, TYPE) before it, once;
// a histogram's bounds ascend in the text.
const declared = new Map();
let lastSeries = "", lastBound = -Infinity;
for (const line of text.split("\n")) {
  if (line === "") continue;
  const m = line.match(/^# (HELP|TYPE) (\S+) ?(.*)$/);
  if (m) {
    const [, kind, name, rest] = m;
    if (!metricName.test(name)) problems.push(`bad metric name ${name}`);
    const d = declared.get(name) ?? {};
    if (d[kind]) problems.push(`${kind} twice for ${name}`);
    d[kind] = rest;
    declared.set(name, d);
    continue;
  }
  if (line.startsWith("#")) continue;
  const name = line.match(/^[^{ ]+/)[0];
  const family = [name, name.replace(/_(bucket|sum|count)$/, "")].find((n) => declared.has(n));
  if (!family) problems.push(`sample of undeclared family: ${line}`);
  else if (declared.get(family).TYPE !== "histogram" && family !== name)
    problems.push(`suffixed sample of a ${declared.get(family).TYPE}: ${line}`);
  const le = line.match(/_bucket\{.*le="([^"]*)"\}/);
  if (le) {
    const series = line.replace(/,?le="[^"]*"/, "").replace(/ \S+$/, "");
    const bound = le[1] === "+Inf" ? Infinity : Number(le[1]);
    if (series === lastSeries && !(bound > lastBound)) problems.push(`bounds out of order: ${line}`);
    lastSeries = series;
    lastBound = bound;
  }
}

let parsed = {};
try {
  parsed = await prom.getMetricsFromStream(fs.createReadStream(process.argv[2]));
} catch (e) {
  problems.push(`parser: ${e.message}`);
}
const families = [];
for (const [name, f] of Object.entries(parsed)) {
  const d = declared.get(name);
  if (!d || !d.HELP || !d.TYPE) problems.push(`${name}: HELP or TYPE missing`);
  if (d && d.TYPE !== f.type) problems.push(`${name}: type ${f.type}, declared ${d.TYPE}`);
  if (f.type === "counter" && !name.endsWith("_total")) problems.push(`${name}: counter without _total`);
  for (const s of f.data) {
    for (const l of Object.keys(s.labels))
      if (!labelName.test(l) || l.startsWith("__")) problems.push(`${name}: bad label ${l}`);
    if (f.type === "counter" && !(s.value >= 0)) problems.push(`${name}: counter ${s.value}`);
    if (f.type !== "histogram") continue;
    // Counts never fall as the bound grows, and +Inf holds the count.
    const buckets = Object.entries(s.buckets)
      .map(([le, n]) => [le === "+Inf" ? Infinity : Number(le), n])
      .sort((a, b) => a[0] - b[0]);
    for (let i = 1; i < buckets.length; i++)
      if (buckets[i][1] < buckets[i - 1][1]) problems.push(`${name}: buckets not cumulative`);
    if (s.buckets["+Inf"] === undefined) problems.push(`${name}: no +Inf bucket`);
    else if (s.buckets["+Inf"] !== s.count) problems.push(`${name}: +Inf != count`);
    if (s.sum === undefined) problems.push(`${name}: no _sum`);
  }
  families.push({ name, type: f.type, samples: f.data });
}

if (problems.length) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log(JSON.stringify(families));
