// Browser test harness: the real ostrell binary in a temporary directory, driven by Debian's
// Chromium through playwright-core. The pages carry their script and style sheet inline, so
// every request to another host is refused, and recorded: a page that asks one is a fault.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync, readFileSync, existsSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
const binaryDir = process.env.OSTRELL_BINARY_DIR || path.join(repoRoot, 'build');
// OSTRELL_CPU_THROTTLE=N slows the CPU of every page N times (Chromium's own throttling, as its
// developer tools do), to show that the tests wait for what they read and not for a lucky speed:
//   OSTRELL_CPU_THROTTLE=20 node --test --test-concurrency=1 tests/browser/*.test.mjs
const cpuThrottle = Number(process.env.OSTRELL_CPU_THROTTLE || 1);

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

function waitForPort(port, child, deadlineMs) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const attempt = () => {
      if (child.exitCode !== null) {
        reject(new Error(`ostrell exited with status ${child.exitCode}`));
        return;
      }
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => { sock.destroy(); resolve(); });
      sock.once('error', () => {
        sock.destroy();
        if (Date.now() - started > deadlineMs) reject(new Error('ostrell did not start'));
        else setTimeout(attempt, 25);
      });
    };
    attempt();
  });
}

// Starts a fresh server with its own empty database. Returns { url, stop, dir }.
export async function startServer({ env = {} } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ostrell-browser-'));
  symlinkSync(path.join(repoRoot, 'templates'), path.join(dir, 'templates'));
  const port = await freePort();
  const child = spawn(path.join(binaryDir, 'ostrell'), [], {
    cwd: dir,
    env: { PATH: process.env.PATH, TZ: 'UTC', PORT: String(port), ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  await waitForPort(port, child, 20000);
  return {
    url: `http://127.0.0.1:${port}`,
    dir,
    log: () => log,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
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
    await page.addScriptTag({ content: axeSource });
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
