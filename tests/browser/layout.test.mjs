// The frame every page shares: htmx and the style sheet inline (no page asks another host),
// the banner that shows why an htmx request failed, and the notice shown when the htmx script
// could not run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, newPage, logIn, checkA11y } from './harness.mjs';

const PASSWORD = 'layout-secret';
const app = serverAndBrowser(PASSWORD);

test('a refused htmx request shows the answer in a banner that can be dismissed', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  const banner = page.locator('#request-error');
  assert.equal(await banner.isVisible(), false);
  // POST / is answered 405 "Method Not Allowed": a refusal htmx would otherwise swallow.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'probe';
    b.textContent = 'probe';
    b.setAttribute('hx-post', '/');
    b.setAttribute('data-error-hint', 'The probe was refused.');
    document.querySelector('main').append(b);
    window.htmx.process(b);
  });
  await page.click('#probe');
  await banner.waitFor({ state: 'visible' });
  assert.match(await banner.innerText(), /The probe was refused\.\s+Method Not Allowed/);
  await checkA11y(page, 'dashboard with error banner');
  await page.getByRole('button', { name: 'Dismiss message' }).click();
  assert.equal(await banner.isVisible(), false);

  // The network fails: the banner says the server cannot be reached.
  await page.route('**/', (route) => (route.request().method() === 'POST' ? route.abort() : route.continue()));
  await page.click('#probe');
  await banner.waitFor({ state: 'visible' });
  assert.match(await banner.innerText(), /The server cannot be reached/);
});

test('every page runs htmx from its own text and asks no other host for anything', async () => {
  const page = await newPage(app.browser);
  await page.goto(`${app.url}/login`);
  assert.equal(await page.evaluate(() => window.htmx && window.htmx.version), '2.0.4');
  await logIn(page, app.url, 'admin', PASSWORD);
  for (const path of ['/', '/customers', '/customers/new', '/orders', '/orders/new', '/invoices',
    '/ledger/accounts', '/ledger/journal', '/ledger/journal/new', '/ledger/trial-balance']) {
    await page.goto(`${app.url}${path}`);
    assert.equal(await page.evaluate(() => window.htmx && window.htmx.version), '2.0.4', path);
    // The header's border-b comes from the inline style sheet alone.
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('header')).borderBottomWidth), '1px', path);
  }
  assert.deepEqual(page.offsiteRequests, []);
});

test('a long page arrives whole, gzip-encoded and streamed, with htmx working on it', async () => {
  // 3,000 customers make a list page of about 1 MB, far past the server's first buffer.
  app.sql(`INSERT INTO customers (name, email, phone)
       WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
       SELECT 'Streamed ' || i || ' & Co', 'c' || i || '@example.com', '555-' || i FROM n;`);
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  const answer = await page.goto(`${app.url}/customers`);
  const headers = await answer.allHeaders();
  assert.equal(headers['content-encoding'], 'gzip');
  assert.equal(headers['transfer-encoding'], 'chunked');
  assert.equal(headers.vary, 'Accept-Encoding');
  const table = page.locator('#customer-table tbody tr');
  assert.equal(await table.count(), 3000);
  // Their text, whether drawn yet or not (rows far below the screen are not drawn until
  // scrolled to, and innerText reads only what is drawn).
  const names = await table.locator('td:first-child a').allTextContents();
  assert.deepEqual(new Set(names).size, 3000);
  assert.ok(names.includes('Streamed 0 & Co') && names.includes('Streamed 2999 & Co'));
  // The page's end came too: its scripts ran, and htmx swaps the table in place.
  await page.fill('#customer-search', 'Streamed 2999');
  await page.locator('#customer-table tbody tr').first().filter({ hasText: 'Streamed 2999 & Co' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#customer-table tbody tr').length === 1);
  assert.deepEqual(page.jsErrors, []);
  app.sql("DELETE FROM customers WHERE name LIKE 'Streamed %';");
});

test('without htmx the page says which actions are unavailable', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  // The page as if its htmx had not come with it (a script blocker, say). A redirect's target
  // is not routed, so the dashboard is loaded again.
  await page.route(`${app.url}/`, async (route) => {
    const answer = await route.fetch();
    const text = (await answer.text())
      .replace(/\/\* build-htmx:begin \*\/[\s\S]*?\/\* build-htmx:end \*\//, '');
    await route.fulfill({ response: answer, body: text });
  });
  await page.goto(`${app.url}/`);
  const notice = page.locator('#htmx-missing');
  await notice.waitFor({ state: 'visible' });
  assert.match(await notice.innerText(), /Links and plain forms still work/);
  assert.equal(await page.locator('#request-error').isVisible(), false);
});
