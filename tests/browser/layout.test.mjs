// The frame every page shares: htmx, the style sheet and the scripts from this server alone
// (no page asks another host) under a Content-Security-Policy that runs nothing inline, the
// banner that shows why an htmx request failed, and the notice shown when the htmx script
// could not run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, newPage, logIn, checkA11y, textOf } from './harness.mjs';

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
  assert.match(await textOf(banner), /The probe was refused\.\s+Method Not Allowed/);
  await checkA11y(page, 'dashboard with error banner');
  await page.getByRole('button', { name: 'Dismiss message' }).click();
  assert.equal(await banner.isVisible(), false);

  // The network fails: the banner says the server cannot be reached.
  await page.route('**/', (route) => (route.request().method() === 'POST' ? route.abort() : route.continue()));
  await page.click('#probe');
  await banner.waitFor({ state: 'visible' });
  assert.match(await textOf(banner), /The server cannot be reached/);
});

const kPages = ['/', '/customers', '/customers/new', '/orders', '/orders/new', '/invoices',
  '/ledger/accounts', '/ledger/journal', '/ledger/journal/new', '/ledger/trial-balance'];

// What the policy refused on the page, as "<directive> <what>", from the moment it starts.
async function watchPolicy(page) {
  await page.addInitScript(() => {
    window.policyRefusals = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.policyRefusals.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
}

test('every page runs htmx and its scripts from this server alone, refused nothing by its policy', async () => {
  const page = await newPage(app.browser);
  await watchPolicy(page);
  const loaded = [];
  page.on('requestfinished', (request) => loaded.push(new URL(request.url()).pathname));
  const answer = await page.goto(`${app.url}/login`);
  assert.match((await answer.allHeaders())['content-security-policy'], /script-src 'self'; style-src 'self'/);
  assert.equal(await page.evaluate(() => window.htmx && window.htmx.version), '2.0.4');
  await logIn(page, app.url, 'admin', PASSWORD);
  for (const path of kPages) {
    await page.goto(`${app.url}${path}`);
    assert.equal(await page.evaluate(() => window.htmx && window.htmx.version), '2.0.4', path);
    // The header's border-b comes from the style sheet alone.
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('header')).borderBottomWidth), '1px', path);
    // The phone menu's button is shown by the layout's module: it ran.
    assert.equal(await page.locator('#nav-toggle').evaluate((b) => b.classList.contains('hidden')), false, path);
    assert.deepEqual(await page.evaluate(() => window.policyRefusals), [], path);
  }
  assert.deepEqual(page.offsiteRequests, []);
  assert.deepEqual(page.jsErrors, []);
  // The files came from /assets/ under hashed names; the icon too, and nothing asked /favicon.ico.
  assert.ok(loaded.some((p) => /^\/assets\/htmx\.[0-9a-f]{12}\.js$/.test(p)), loaded.join(' '));
  assert.ok(loaded.some((p) => /^\/assets\/layout\.[0-9a-f]{12}\.css$/.test(p)), loaded.join(' '));
  assert.ok(loaded.some((p) => /^\/assets\/favicon\.[0-9a-f]{12}\.svg$/.test(p)), loaded.join(' '));
});

test('a script put into a page is refused by its policy, and a name that looks like one is text', async () => {
  app.sql(`INSERT INTO customers (name, email) VALUES ('<script>window.nameRan = true</script>', 'x@example.com');`);
  const page = await newPage(app.browser);
  await watchPolicy(page);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/customers`);
  await page.getByText('<script>window.nameRan = true</script>').first().waitFor();
  // As if the escaper had ever let markup through: an inline script, an event-handler
  // attribute and a style attribute, each put in by the page's own DOM.
  await page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.append(script);
    const holder = document.createElement('div');
    holder.innerHTML = '<img src="/no-such-image" onerror="window.handlerRan = true">' +
      '<p id="styled" style="color: rgb(255, 0, 0)">styled</p>';
    document.body.append(holder);
  });
  await page.waitForFunction(() => window.policyRefusals.length >= 3);
  const refusals = await page.evaluate(() => window.policyRefusals);
  assert.ok(refusals.some((r) => r.startsWith('script-src-elem inline')), refusals.join('; '));
  assert.ok(refusals.some((r) => r.startsWith('script-src-attr inline')), refusals.join('; '));
  assert.ok(refusals.some((r) => r.startsWith('style-src-attr inline')), refusals.join('; '));
  assert.deepEqual(await page.evaluate(() => [window.nameRan, window.inlineRan, window.handlerRan]),
    [undefined, undefined, undefined]);
  assert.notEqual(await page.locator('#styled').evaluate((p) => getComputedStyle(p).color), 'rgb(255, 0, 0)');
  // The page's own behaviour goes on: htmx swaps the search's answer in.
  app.sql("DELETE FROM customers WHERE email = 'x@example.com';");
  await page.fill('#customer-search', 'x@example.com');
  await page.locator('#customer-table td.empty').waitFor();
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
  // The page as if its htmx had not come with it (a script blocker, say); routing a request
  // also keeps the browser from taking it out of its cache.
  await page.route(/\/assets\/htmx\.[0-9a-f]+\.js$/, (route) => route.abort('blockedbyclient'));
  await page.goto(`${app.url}/`);
  const notice = page.locator('#htmx-missing');
  await notice.waitFor({ state: 'visible' });
  assert.match(await textOf(notice), /Links and plain forms still work/);
  assert.equal(await page.locator('#request-error').isVisible(), false);
});
