// Browser test harness: the real ostrell binary in a temporary directory, driven by Debian's
// Chromium through playwright-core. The pages carry their script and style sheet inline, so
// every request to another host is refused, and recorded: a page that asks one is a fault.
//
// A test reads what the page holds (textOf, textsOf, attributes, counts) and, after an action
// that changes the page in place, waits for the state it then reads (waitForText,
// waitForCount, waitUntil, settled, or a Playwright wait for an element or an address); it
// never reads innerText (what Chromium has drawn so far) and never sleeps. A test that checks
// what is drawn brings the element into view first (drawnInView, drawnTextOf).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync, readFileSync, existsSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { spawnServer } from '../harness/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
// OSTRELL_CPU_THROTTLE=N slows the CPU of every page N times (Chromium's own throttling, as its
// developer tools do), to show that the tests wait for what they read and not for a lucky speed:
//   OSTRELL_CPU_THROTTLE=20 node --test --test-concurrency=1 tests/browser/*.test.mjs
const cpuThrottle = Number(process.env.OSTRELL_CPU_THROTTLE || 1);
// How long any wait of a page may take before the test fails: Playwright's own 30 s, stretched
// with the throttle (a state that a page reaches in 2 s unthrottled takes 40 s at 20 times).
// A bound on waiting for a state, never a time that a test waits out.
export const patience = 30000 * Math.max(1, cpuThrottle / 4);

// Starts a fresh server with its own empty database on a port the system picks (PORT=0,
// through the tests' one server starter). Returns { url, dir, log, sql, stop }.
export async function startServer({ env = {} } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ostrell-browser-'));
  symlinkSync(path.join(repoRoot, 'templates'), path.join(dir, 'templates'));
  symlinkSync(path.join(repoRoot, 'static'), path.join(dir, 'static'));
  const { child, url, log } = await spawnServer(dir, env);
  const db = path.join(dir, 'ostrell.db');
  return {
    url,
    dir,
    log,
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
  context.setDefaultTimeout(patience);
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
export function clickForNewPage(page, target) {
  return forNewPage(page, () => (typeof target === 'string' ? page.click(target) : target.click()));
}

// Runs `action` (a double click, a key, a click that asks a question first) and returns once
// the page it leads to has replaced the current one and loaded, as clickForNewPage. Waiting for
// the address would not do when the answer comes back to the same address (it matches at
// once), nor waiting for the next load event (one still owed to the page before may be it).
export async function forNewPage(page, action) {
  await page.evaluate(() => { window.ostrellPageBefore = true; });
  await action();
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

// ---- Reading what the page holds, waiting for what it sets ----
// Tests read the document (text content, attributes, counts), never what the browser happens to
// have drawn: the long lists leave their row groups off the screen undrawn
// (content-visibility: auto), and before a page's first frame every group is undrawn, so
// innerText, which reads what is drawn, gives '' for their rows at a moment no test controls.
// A test that means to check what is drawn brings the element into view first (drawnInView).

// The text of each element, from the document: its text nodes in order (not those of script,
// style or template), the elements that stand apart on a page (cells, rows, paragraphs, list
// items, options, line breaks...) apart by a space even where the markup has nothing between
// them, each run of white space one space, trimmed. Runs in the page.
function domTexts(elements) {
  const apart = new Set(['ADDRESS', 'ARTICLE', 'ASIDE', 'BLOCKQUOTE', 'BR', 'CAPTION', 'DD',
    'DIALOG', 'DIV', 'DL', 'DT', 'FIELDSET', 'FIGCAPTION', 'FIGURE', 'FOOTER', 'FORM', 'H1', 'H2',
    'H3', 'H4', 'H5', 'H6', 'HEADER', 'HR', 'LEGEND', 'LI', 'MAIN', 'NAV', 'OL', 'OPTION', 'P',
    'PRE', 'SECTION', 'SUMMARY', 'TABLE', 'TBODY', 'TD', 'TFOOT', 'TH', 'THEAD', 'TR', 'UL']);
  const skipped = new Set(['SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT']);
  const one = (root) => {
    const parts = [];
    const walk = (node) => {
      if (node.nodeType === Node.TEXT_NODE) { parts.push(node.data); return; }
      if (node.nodeType !== Node.ELEMENT_NODE || skipped.has(node.tagName)) return;
      const gap = apart.has(node.tagName) ? ' ' : '';
      parts.push(gap);
      for (const child of node.childNodes) walk(child);
      parts.push(gap);
    };
    walk(root);
    return parts.join('').replace(/\s+/g, ' ').trim();
  };
  return (Array.isArray(elements) ? elements : [elements]).map(one);
}

// The text of the one element that `locator` names (waiting for it to exist), read as above.
export async function textOf(locator) {
  return (await locator.evaluate(domTexts))[0];
}

// The texts of every element that `locator` names, in document order ([] for none).
export function textsOf(locator) {
  return locator.evaluateAll(domTexts);
}

const matches = (actual, expected) =>
  (expected instanceof RegExp ? expected.test(actual) : actual === expected);

// Waits until `read()` gives a value that `done(value)` accepts and returns it; a failure
// names `what`, the last value read and the address of `page` when given. For states a page
// reaches in its own time (after a swap, a script's work in idle moments), so that a test
// neither reads too soon nor sleeps.
export async function waitUntil(read, done, { what = 'the state', timeout = patience, page } = {}) {
  const deadline = Date.now() + timeout;
  let value;
  for (let pause = 10; ; pause = Math.min(pause * 2, 250)) {
    value = await read();
    if (done(value)) return value;
    if (Date.now() > deadline) {
      const where = page ? ` at ${page.url()}` : '';
      assert.fail(`${what} did not come within ${timeout} ms${where}; last read: ${JSON.stringify(value)}`);
    }
    await new Promise((resolve) => { setTimeout(resolve, pause); });
  }
}

// Waits until the text of the element `locator` names (textOf) is `expected` (a string, or a
// RegExp it matches) and returns it.
export function waitForText(locator, expected, options = {}) {
  return waitUntil(() => textOf(locator), (text) => matches(text, expected),
    { what: `the text ${expected} in ${locator}`, page: locator.page(), ...options });
}

// Waits until the texts of the elements `locator` names (textsOf) are `expected` (an array,
// compared element by element) and returns them.
export function waitForTexts(locator, expected, options = {}) {
  return waitUntil(() => textsOf(locator), (texts) => texts.length === expected.length &&
    texts.every((text, i) => matches(text, expected[i])),
  { what: `the texts ${JSON.stringify(expected)} in ${locator}`, page: locator.page(), ...options });
}

// Waits until `locator` names exactly `n` elements.
export function waitForCount(locator, n, options = {}) {
  return waitUntil(() => locator.count(), (count) => count === n,
    { what: `${n} of ${locator}`, page: locator.page(), ...options });
}

// Runs `action` (a function that starts an htmx request: a click, a fill) and returns once
// htmx has settled the swap of that request's answer (htmx:afterSettle, which htmx fires on the
// swapped element after the new content is in place and its attributes are settled).
export async function settled(page, action) {
  const mark = `ostrellSettled${++fences}`;
  await page.evaluate((name) => {
    window[name] = false;
    document.addEventListener('htmx:afterSettle', () => { window[name] = true; }, { once: true });
  }, mark);
  await action();
  await page.waitForFunction((name) => window[name] === true, mark);
}

// Brings the element `locator` names into view and returns once the browser has drawn it
// (its content no longer skipped by content-visibility): for the tests that check what is
// drawn on the screen, as the long lists' tests do.
export async function drawnInView(locator) {
  await locator.scrollIntoViewIfNeeded();
  const element = await locator.elementHandle();
  try {
    await locator.page().waitForFunction(
      (el) => el.checkVisibility({ contentVisibilityAuto: true }), element);
  } finally {
    await element.dispose();
  }
}

// The text the browser draws for the element `locator` names (its innerText: what CSS shows, as
// the screen or print lays it out), once it is in view and drawn. Only for a test that checks
// what is drawn, such as what print leaves out; everything else reads textOf.
export async function drawnTextOf(locator) {
  await drawnInView(locator);
  return locator.innerText();
}
