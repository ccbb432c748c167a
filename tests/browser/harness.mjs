// Browser test harness: the real ostrell binary in a temporary directory, driven by Debian's
// Chromium through playwright-core. The pages carry their script and style sheet inline, so
// every request to another host is refused, and recorded: a page that asks one is a fault.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync, readFileSync, existsSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
const binaryDir = process.env.OSTRELL_BINARY_DIR || path.join(repoRoot, 'build');
// OSTRELL_CPU_THROTTLE=N slows the CPU of every page N times (Chromium's own throttling, as its
// developer tools do), to show that the tests wait for what they read and not for a lucky speed:
//   OSTRELL_CPU_THROTTLE=20 node --test --test-concurrency=1 tests/browser/*.test.mjs
const cpuThrottle = Number(process.env.OSTRELL_CPU_THROTTLE || 1);

// Starts a fresh server with its own empty database on a port the system picks (PORT=0), and
// learns the port from the start-up line, which names the port actually bound: no other
// process can take it between a test choosing it and the server binding it.
// Returns { url, dir, log, sql, stop }.
export async function startServer({ env = {} } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ostrell-browser-'));
  symlinkSync(path.join(repoRoot, 'templates'), path.join(dir, 'templates'));
  symlinkSync(path.join(repoRoot, 'static'), path.join(dir, 'static'));
  const child = spawn(path.join(binaryDir, 'ostrell'), [], {
    cwd: dir,
    env: { PATH: process.env.PATH, TZ: 'UTC', PORT: '0', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`ostrell did not start:\n${log}`)), 20000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /Ostrell starting on http:\/\/localhost:(\d+)\n/.exec(log);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`ostrell exited with status ${code}:\n${log}`));
    });
  });
  const db = path.join(dir, 'ostrell.db');
  return {
    url: `http://127.0.0.1:${port}`,
    dir,
    log: () => log,
    // Runs SQL on the server's database through the sqlite3 command line (the server keeps
    // the file open in WAL mode, so both may use it; a write of the server's is waited for,
    // up to 5 s) and gives the output, trimmed.
    sql(statements) {
      return execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, statements],
        { encoding: 'utf8' }).trim();
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The hooks every test file shares: one server (its admin's password `password`) and one
// browser for all the file's tests, stopped after them. `seed(app)` runs once both are up, for
// the records the file's tests start from. The fields are set once the hook ran:
//   const app = serverAndBrowser('secret', { seed: (app) => app.sql('INSERT ...') });
//   test('...', async () => { const page = await newPage(app.browser); ... app.url ... });
export function serverAndBrowser(password, { env = {}, seed = () => {} } = {}) {
  const app = {
    server: null,
    browser: null,
    get url() { return app.server.url; },
    get dir() { return app.server.dir; },
    sql: (statements) => app.server.sql(statements),
  };
  before(async () => {
    app.server = await startServer({ env: { ADMIN_PASSWORD: password, ...env } });
    app.browser = await launchBrowser();
    await seed(app);
  });
  after(async () => {
    await app.browser?.close();
    await app.server?.stop();
  });
  return app;
}

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  throw new Error('no chromium on PATH; install Debian\'s chromium or set CHROMIUM_PATH');
}

// Launches headless Chromium with the flags that keep it off the network.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A new page whose requests to any other host are refused; page.offsiteRequests lists them.
export async function newPage(browser) {
  const context = await browser.newContext();
  const offsite = [];
  await context.route(/^(?!https?:\/\/(127\.0\.0\.1|localhost)[:/])/, (route) => {
    offsite.push(route.request().url());
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  page.offsiteRequests = offsite;
  if (cpuThrottle > 1) {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: cpuThrottle });
    page.cdpSession = cdp;  // stays attached for the page's life
  }
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.jsErrors = errors;
  return page;
}

// Saves a screenshot under tests/browser/screenshots/ (ignored by git) for a person to look at.
export async function screenshot(page, name) {
  const dir = path.join(here, 'screenshots');
  if (!existsSync(dir)) mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

// Clicks `target` (a selector or a locator) and returns once the page it leads to has replaced
// the current one and loaded, its own scripts run. Waiting for the "load" state would not do:
// the current page is loaded already, so that wait ends at once, before the answer exists. So
// the current page is marked, and the wait is for a loaded document without the mark.
export async function clickForNewPage(page, target) {
  await page.evaluate(() => { window.ostrellPageBefore = true; });
  await (typeof target === 'string' ? page.click(target) : target.click());
  await page.waitForFunction(() => !window.ostrellPageBefore && document.readyState === 'complete');
}

// Records the requests of `page` (at its network layer) that `match(request)` takes, as
// "METHOD /path", in the order they were sent. Read it after `requestsSettled`.
export function recordRequests(page, match) {
  const seen = [];
  page.on('request', (request) => {
    if (match(request)) seen.push(`${request.method()} ${new URL(request.url()).pathname}`);
  });
  return seen;
}

// Returns once every request the page has sent so far has reached the listeners of
// page.on('request'): the page sends one more (a GET of the login page, which changes
// nothing) and this waits for it, so that "no second request" is read off the network rather
// than after a sleep.
let fences = 0;
export async function requestsSettled(page) {
  const path = `/login?requests-settled=${++fences}`;
  await Promise.all([
    page.waitForRequest((request) => request.url().endsWith(path)),
    page.evaluate((p) => { fetch(p).catch(() => {}); }, path),
  ]);
}

// Logs in through the form and returns once the answer has loaded: the dashboard, or the login
// page again with its message.
export async function logIn(page, baseUrl, username, password) {
  await page.goto(`${baseUrl}/login`);
  await page.fill('input[name="username"]', username);
  await page.fill('input[name="password"]', password);
  await clickForNewPage(page, 'button[type="submit"]');
}

const axeSource = readFileSync(path.join(repoRoot, 'node_modules/axe-core/axe.min.js'), 'utf8');

// Runs the axe-core accessibility rules (WCAG 2 A and AA) on the page as it stands and fails
// with the list of violations whose impact is "serious" or "critical". Call it on every page a
// test visits, after the content of interest is shown.
export async function checkA11y(page, label = page.url()) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    // Evaluated by the browser's developer protocol, which the page's policy does not govern:
    // a script element (addScriptTag) would be refused as inline.
    await page.evaluate(axeSource);
  }
  const result = await page.evaluate(async () => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
  }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  if (bad.length) {
    const lines = bad.map((v) => `${v.impact} ${v.id}: ${v.help}\n    ` +
      v.nodes.slice(0, 5).map((n) => n.target.join(' ')).join('\n    '));
    throw new Error(`accessibility violations on ${label}:\n  ${lines.join('\n  ')}`);
  }
}
