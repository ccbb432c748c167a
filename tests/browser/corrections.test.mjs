// Corrections in a real browser (an invoice voided after its payment is undone, an entry
// reversed, a year closed), each page's History, and the end of the sessions of a user whose
// password changed or who was disabled, seen from the browser that was logged in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { repoRoot, serverAndBrowser, newPage, logIn, clickForNewPage, screenshot, checkA11y }
  from './harness.mjs';

const PASSWORD = 'browser-secret';
const binary = path.join(process.env.OSTRELL_BINARY_DIR || path.join(repoRoot, 'build'), 'ostrell');
const app = serverAndBrowser(PASSWORD, {
  seed: (a) => a.sql(`
    INSERT INTO customers (name) VALUES ('Acme Ltd');
    INSERT INTO orders (customer_id, status, order_date, total_amount) VALUES (1, 'confirmed', '2026-12-01', 42.5);
    INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total)
      VALUES (1, 'Widget', 1, 42.5, 42.5);`),
});

// Runs `ostrell user ...` on the server's database, the password (if any) on standard input.
function user(args, password) {
  return execFileSync(binary, ['user', ...args, '--db', path.join(app.dir, 'ostrell.db')],
    { input: password ? `${password}\n` : '', encoding: 'utf8' });
}

test('an invoice is paid, its payment undone, and voided; the History says who did each', async () => {
  const page = await newPage(app.browser);
  page.on('dialog', (d) => d.accept());
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/orders/1`);
  await clickForNewPage(page, page.getByRole('button', { name: /fulfil/i }));
  await page.goto(`${app.url}/invoices/1`);
  assert.equal(await page.locator('[data-void]').count(), 1, 'a pending invoice offers Void');
  await clickForNewPage(page, '[data-pay]');
  assert.equal(await page.locator('[data-void]').count(), 0, 'a paid invoice is not voided');
  await clickForNewPage(page, '[data-undo-payment]');
  assert.match(await page.locator('[data-status]').innerText(), /Pending/);
  await clickForNewPage(page, '[data-void]');
  assert.match(await page.locator('[data-status]').innerText(), /Void/);
  assert.equal(await page.locator('[data-pay], [data-void], [data-undo-payment]').count(), 0);
  const history = await page.locator('[data-history-row]').allInnerTexts();
  assert.deepEqual(history.map((row) => row.split(',')[0]),
    ['Created by admin', 'Paid by admin', 'Payment undone by admin', 'Voided by admin']);
  await screenshot(page, 'invoice-voided');
  await checkA11y(page, 'invoice voided');
  assert.equal(app.sql("SELECT status || ' ' || (paid_date IS NULL) FROM invoices"), 'void 1');
  assert.deepEqual(page.jsErrors, []);
});

test('an entry is reversed once, and a closed year refuses a reversal dated in it', async () => {
  const page = await newPage(app.browser);
  page.on('dialog', (d) => d.accept());
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/ledger/journal/1`);
  await page.fill('#reverse-date', '2026-12-20');
  await clickForNewPage(page, '[data-reverse-form] button');
  assert.match(await page.locator('[data-reverses]').innerText(), /Reverses #1/);
  await page.goto(`${app.url}/ledger/journal/1`);
  assert.match(await page.locator('[data-reversed-by]').innerText(), /Reversed by #\d+/);
  assert.equal(await page.locator('[data-reverse-form]').count(), 0, 'reversed once only');

  await page.goto(`${app.url}/ledger/closing`);
  await page.fill('#close-through', '2026-12-31');
  await clickForNewPage(page, '[data-close-form] button');
  assert.match(await page.locator('[data-closed-through]').innerText(),
    /The books are closed through Dec 31, 2026/);
  await checkA11y(page, 'closing');
  await page.goto(`${app.url}/ledger/journal/2`);
  await page.fill('#reverse-date', '2026-12-30');
  const refused = page.waitForResponse((r) => r.url().endsWith('/reverse'));
  await page.click('[data-reverse-form] button');
  assert.equal((await refused).status(), 409);
  await page.locator('[data-error-detail]').waitFor();
  assert.match(await page.locator('[data-error-detail]').innerText(),
    /The books are closed through 2026-12-31/);
  await screenshot(page, 'reversal-refused');
});

test('a changed password and a disabled user send their open browsers to the login page', async () => {
  user(['add', 'maria'], 'maria-first-password');
  const maria = await newPage(app.browser);
  const admin = await newPage(app.browser);
  await logIn(maria, app.url, 'maria', 'maria-first-password');
  await logIn(admin, app.url, 'admin', PASSWORD);
  assert.equal(new URL(maria.url()).pathname, '/');

  user(['password', 'maria'], 'maria-second-password');
  await clickForNewPage(maria, maria.getByRole('link', { name: 'Customers', exact: true }));
  assert.equal(new URL(maria.url()).pathname, '/login', 'the old password\'s browser');
  await clickForNewPage(admin, admin.getByRole('link', { name: 'Customers', exact: true }));
  assert.equal(new URL(admin.url()).pathname, '/customers', 'another user stays logged in');

  await logIn(maria, app.url, 'maria', 'maria-second-password');
  await maria.goto(`${app.url}/customers`);
  user(['disable', 'maria']);
  // An htmx request of the open page (the search box) is refused as a logged-out one: the page
  // says so and keeps what was typed; the next page loaded is the login page.
  await maria.fill('#customer-search', 'Acme');
  await maria.getByText('Your session has ended').waitFor();
  await clickForNewPage(maria, maria.getByRole('link', { name: 'Orders', exact: true }));
  assert.equal(new URL(maria.url()).pathname, '/login', 'the disabled user\'s browser');
  await logIn(maria, app.url, 'maria', 'maria-second-password');
  assert.match(await maria.locator('body').innerText(), /Invalid username or password/);
  assert.match(user(['list']), /maria .* disabled/);
  const rows = app.sql("SELECT action FROM audit_log WHERE record_kind = 'user' ORDER BY id");
  assert.deepEqual(rows.split('\n'), ['created', 'password changed', 'disabled']);
});
