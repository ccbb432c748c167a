// How long long pages take to load and draw in headless Chromium (Debian's, launched as the
// browser tests launch it), for two or more servers taking turns in one run.
//
//   node bench/draw.mjs LABEL=URL [LABEL=URL ...]
//   PAGES="/orders /ledger/journal /invoices /customers" LOADS=3 PASSWORD=bench-admin WIDTH=1280
//
// Each URL is a running server, each in a folder of its own with a copy of one data set (for
// example the 1x set of the data generator: ADMIN_PASSWORD=bench-admin
// build/bench/models/ostrell_datagen ostrell.db 1), started with PORT and ADMIN_PASSWORD as the
// README says. For every page and server it logs in once, then
// loads the page LOADS times (servers alternating) and prints the median of: "ttfb" (the
// answer's first byte), "load" (the load event's end) and "drawn" (the second animation frame
// after load: the page laid out and painted), in ms from navigation start, with the
// transferred and decoded bytes of the document.
//
// TRACE=1 records a Chromium trace of every load and adds where the renderer's main thread
// spent its time up to the load event, in ms (medians, like the rest): parsing the HTML, style
// (recalculation), layout, paint (pre-paint and paint) and script (evaluation and calls,
// htmx's included). One phase may run inside another (a layout a script forces, a style
// update inside a layout), so the columns do not add up to the load time.
import { launchBrowser } from '../tests/browser/harness.mjs';

const servers = process.argv.slice(2).map((arg) => {
  const at = arg.indexOf('=');
  return { label: arg.slice(0, at), url: arg.slice(at + 1) };
});
if (servers.length === 0) {
  console.error('usage: node bench/draw.mjs LABEL=URL [LABEL=URL ...]');
  process.exit(2);
}
const pages = (process.env.PAGES || '/orders /ledger/journal /invoices /customers').split(/\s+/);
const loads = Number(process.env.LOADS || 3);
const password = process.env.PASSWORD || 'bench-admin';
const width = Number(process.env.WIDTH || 1280);
const trace = process.env.TRACE === '1';
const phases = {
  parse: ['ParseHTML'], style: ['UpdateLayoutTree'], layout: ['Layout'],
  paint: ['PrePaint', 'Paint'], script: ['EvaluateScript', 'FunctionCall'],
};

// Sums the main thread's time per phase over a trace's complete events, up to the page's load
// event (what comes after it, such as work a page leaves for idle moments, is not counted).
function phaseTimes(buffer) {
  const events = JSON.parse(buffer.toString()).traceEvents;
  const main = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' &&
    e.args.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
  const loaded = events.filter((e) => e.name === 'MarkLoad' && main.has(`${e.pid}:${e.tid}`))
    .reduce((last, e) => Math.max(last, e.ts), 0) || Infinity;
  const times = Object.fromEntries(Object.keys(phases).map((k) => [k, 0]));
  // An event inside another of its phase (a paint within a paint) is counted once, by the
  // outer one.
  const ends = Object.fromEntries(Object.keys(phases).map((k) => [k, new Map()]));
  const counted = events.filter((e) => e.ph === 'X' && e.dur && main.has(`${e.pid}:${e.tid}`) &&
    e.ts <= loaded).sort((a, b) => a.ts - b.ts);
  for (const e of counted) {
    for (const [k, names] of Object.entries(phases)) {
      if (!names.includes(e.name)) continue;
      const thread = `${e.pid}:${e.tid}`;
      if (e.ts < (ends[k].get(thread) || 0)) continue;
      ends[k].set(thread, e.ts + e.dur);
      times[k] += e.dur / 1000;
    }
  }
  return times;
}

const browser = await launchBrowser();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  for (const s of servers) {
    s.context = await browser.newContext({ viewport: { width, height: 900 } });
    const page = await s.context.newPage();
    await page.goto(`${s.url}/login`);
    await page.fill('input[name="username"]', 'admin');
    await page.fill('input[name="password"]', password);
    await Promise.all([page.waitForURL(`${s.url}/`), page.click('button[type="submit"]')]);
    s.page = page;
  }
  console.log(`# ${loads} loads per page and server, ${width} px; load ${(await import('node:os')).loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log(['page', 'server', 'ttfb', 'load', 'drawn', 'wire_KB', 'html_KB',
    ...(trace ? Object.keys(phases) : [])].join('\t'));
  for (const path of pages) {
    const results = new Map(servers.map((s) => [s.label, []]));
    for (let i = 0; i < loads; ++i) {
      for (const s of servers) {
        if (trace) await browser.startTracing(s.page, { categories: ['devtools.timeline'] });
        await s.page.goto(`${s.url}${path}`, { waitUntil: 'load', timeout: 120000 });
        const m = await s.page.evaluate(() => new Promise((resolve) => {
          requestAnimationFrame(() => requestAnimationFrame(() => {
            const nav = performance.getEntriesByType('navigation')[0];
            resolve({ ttfb: nav.responseStart, load: nav.loadEventEnd, drawn: performance.now(),
              wire: nav.transferSize, html: nav.decodedBodySize });
          }));
        }));
        if (trace) Object.assign(m, phaseTimes(await browser.stopTracing()));
        results.get(s.label).push(m);
      }
    }
    for (const s of servers) {
      const r = results.get(s.label);
      const pick = (k) => median(r.map((m) => m[k]));
      console.log([path, s.label, pick('ttfb').toFixed(0), pick('load').toFixed(0),
        pick('drawn').toFixed(0), (pick('wire') / 1024).toFixed(0),
        (pick('html') / 1024).toFixed(0),
        ...(trace ? Object.keys(phases).map((k) => pick(k).toFixed(0)) : [])].join('\t'));
    }
  }
} finally {
  await browser.close();
}
