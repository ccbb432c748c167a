// Bytes a browser takes over the network for the login page and the dashboard, on a first visit
// (empty cache) and a second one (the files the pages load kept by the browser), as Chromium
// counts them (the Network domain's encodedDataLength: headers and body as they came over the
// wire, gzip included), for one server or several side by side.
//
//   node bench/transfer.mjs [LABEL=BINARY:TEMPLATES_DIR[:STATIC_DIR] ...]
//
// Without arguments it measures build/ostrell with this tree's templates/ and static/. Each
// server runs in a fresh temporary directory with an empty database, on a port the system
// picks, on loopback only, and is stopped at the end.
import { mkdtempSync, rmSync, symlinkSync, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from '../tests/browser/harness.mjs';
import { spawnServer } from '../tests/harness/server.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const kPassword = 'transfer-bench-pw';

function servers() {
  const args = process.argv.slice(2);
  if (!args.length) {
    return [{ label: 'this tree', binary: path.join(root, 'build/ostrell'),
      templates: path.join(root, 'templates'), statics: path.join(root, 'static') }];
  }
  return args.map((arg) => {
    const [label, rest] = arg.split('=');
    const [binary, templates, statics] = rest.split(':');
    return { label, binary, templates, statics };
  });
}

async function start({ binary, templates, statics }) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ostrell-transfer-'));
  symlinkSync(templates, path.join(dir, 'templates'));
  if (statics && existsSync(statics)) symlinkSync(statics, path.join(dir, 'static'));
  const { child, url } = await spawnServer(dir, { ADMIN_PASSWORD: kPassword }, binary);
  return {
    url,
    stop: () => { child.kill('SIGTERM'); rmSync(dir, { recursive: true, force: true }); },
  };
}

// Loads `url` in `page` and gives { bytes, requests } taken over the network for it.
async function visit(page, cdp, url) {
  let bytes = 0;
  let requests = 0;
  const onFinished = (e) => { bytes += e.encodedDataLength; requests++; };
  cdp.on('Network.loadingFinished', onFinished);
  await page.goto(url, { waitUntil: 'networkidle' });
  cdp.off('Network.loadingFinished', onFinished);
  return { bytes, requests };
}

const browser = await launchBrowser();
const rows = [];
for (const server of servers()) {
  const app = await start(server);
  try {
    // A context without request routing, so that its cache works as a person's browser does.
    const context = await browser.newContext();
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const loginFirst = await visit(page, cdp, `${app.url}/login`);
    const loginSecond = await visit(page, cdp, `${app.url}/login`);
    await page.fill('input[name="username"]', 'admin');
    await page.fill('input[name="password"]', kPassword);
    await Promise.all([page.waitForURL(`${app.url}/`), page.click('button[type="submit"]')]);
    // The dashboard once more now that the browser has what the login page loaded, and again.
    const dashboardFirst = await visit(page, cdp, `${app.url}/`);
    const dashboardSecond = await visit(page, cdp, `${app.url}/`);
    // A browser that never saw the login page: the dashboard with an empty cache.
    const fresh = await browser.newContext();
    await fresh.addCookies(await context.cookies());
    const freshPage = await fresh.newPage();
    const freshCdp = await fresh.newCDPSession(freshPage);
    await freshCdp.send('Network.enable');
    const dashboardCold = await visit(freshPage, freshCdp, `${app.url}/`);
    await fresh.close();
    await context.close();
    rows.push({ server: server.label, loginFirst, loginSecond, dashboardCold, dashboardFirst,
      dashboardSecond });
  } finally {
    app.stop();
  }
}
await browser.close();

const cell = (v) => `${(v.bytes / 1024).toFixed(1)} KB/${v.requests}`.padStart(13);
console.log('bytes over the network (KB of 1024, headers included) / requests, as Chromium counts them');
console.log(`${'server'.padEnd(12)} ${'login 1st'.padStart(13)} ${'login 2nd'.padStart(13)} ` +
  `${'dash empty'.padStart(13)} ${'dash 1st'.padStart(13)} ${'dash 2nd'.padStart(13)}`);
for (const r of rows) {
  console.log(`${r.server.padEnd(12)} ${cell(r.loginFirst)} ${cell(r.loginSecond)} ` +
    `${cell(r.dashboardCold)} ${cell(r.dashboardFirst)} ${cell(r.dashboardSecond)}`);
}
