// Invoices in a real browser: the list and its status filter, paying a pending invoice in two
// parts, a refused payment, and printing an invoice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newPage, logIn, screenshot, checkA11y, recordRequests, requestsSettled, textOf,
  textsOf, waitForText, waitForTexts, waitForCount, forNewPage,
} from './harness.mjs';

const PASSWORD = 'invoice-secret';
const PHONE = { width: 390, height: 844 };
const app = serverAndBrowser(PASSWORD, { seed: seedInvoices });

// A fulfilled order of one line over `total` for `customer`, and the invoice, entry, lines and
// balance changes that fulfilling it stores. Gives the invoice id.
function fulfilledOrder(customer, total) {
  return Number(app.sql(`
    INSERT INTO orders (customer_id, status, total_amount) VALUES (${customer}, 'fulfilled', ${total});
    INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total)
      VALUES (last_insert_rowid(), 'Consulting', 1, ${total}, ${total});
    INSERT INTO invoices (order_id, customer_id, invoice_number, status, amount, due_date)
      SELECT MAX(o.id), ${customer}, printf('INV-%05d', (SELECT COALESCE(MAX(id), 0) + 1 FROM invoices)),
             'pending', ${total}, date('now', '+30 days') FROM orders o;
    INSERT INTO journal_entries (entry_date, description, reference)
      SELECT date('now'), 'Invoice ' || invoice_number || ' - Order #' || order_id || ' fulfilled',
             invoice_number FROM invoices WHERE id = (SELECT MAX(id) FROM invoices);
    INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit)
      SELECT last_insert_rowid(), id, ${total}, 0 FROM gl_accounts WHERE code = '1100';
    INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit)
      SELECT MAX(journal_entry_id), (SELECT id FROM gl_accounts WHERE code = '4000'), 0, ${total}
      FROM journal_lines;
    UPDATE gl_accounts SET balance = balance + ${total} WHERE code IN ('1100', '4000');
    SELECT MAX(id) FROM invoices;`));
}

// The invoice numbers the list holds, in its order.
const numbers = (page) => page.locator('#invoice-table tbody tr[data-invoice] td:first-child a');

let pendingId;
let paidId;
let refusedId;

function seedInvoices() {
  const customer = Number(app.sql(`INSERT INTO customers (name, email) VALUES
    ('Northwind Trading', 'accounts@northwind.test'); SELECT last_insert_rowid();`));
  pendingId = fulfilledOrder(customer, 150);
  paidId = fulfilledOrder(customer, 80);
  refusedId = fulfilledOrder(customer, 25);
  app.sql(`UPDATE invoices SET status = 'paid', paid_date = date('now') WHERE id = ${paidId};
       UPDATE invoices SET created_at = '2024-01-0' || id || ' 10:00:00';`);
}

test('the invoice routes are behind the login', async () => {
  for (const [method, route] of [['GET', '/invoices'], ['GET', `/invoices/${pendingId}`],
    ['POST', `/invoices/${pendingId}/pay`], ['POST', `/invoices/${pendingId}/payments`]]) {
    const r = await fetch(`${app.url}${route}`, { method, redirect: 'manual' });
    assert.equal(r.status, 303, `${method} ${route}`);
    assert.equal(r.headers.get('location'), '/login');
  }
  assert.equal(app.sql(`SELECT status FROM invoices WHERE id = ${pendingId}`), 'pending');
});

test('the list filters by status in place and keeps the filter in the address', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/invoices`);
  assert.deepEqual(await textsOf(numbers(page)), ['INV-00003', 'INV-00002', 'INV-00001']);
  await checkA11y(page, 'invoice list');
  await screenshot(page, 'invoices-list-desktop');

  const filters = page.getByRole('navigation', { name: 'Filter invoices by status' });
  let loads = 0;
  page.on('load', () => { loads += 1; });
  await filters.getByRole('link', { name: 'Paid' }).click();
  await page.waitForURL(/\/invoices\?status=paid$/);
  await waitForTexts(numbers(page), ['INV-00002']);
  assert.equal(await filters.getByRole('link', { name: 'Paid' }).getAttribute('aria-current'), 'true');
  await checkA11y(page, 'invoice list, paid');

  await filters.getByRole('link', { name: 'Pending' }).click();
  await page.waitForURL(/\/invoices\?status=pending$/);
  await waitForTexts(numbers(page), ['INV-00003', 'INV-00001']);
  assert.equal(loads, 0, 'the filter reloads the table, not the page');

  // A filtered address loaded by itself shows the same list; Back returns to the former one.
  await page.reload();
  assert.deepEqual(await textsOf(numbers(page)), ['INV-00003', 'INV-00001']);
  await page.goBack();
  await page.waitForURL(/\/invoices\?status=paid$/);
  await waitForCount(page.locator('#invoice-table tr[data-invoice]'), 1);

  await page.setViewportSize(PHONE);
  await page.goto(`${app.url}/invoices`);
  await screenshot(page, 'invoices-list-phone');
  await checkA11y(page, 'invoice list on a phone');

  await page.goto(`${app.url}/invoices?status=overdue`);
  assert.match(await textOf(page.locator('#invoice-table')), /No invoices with status “overdue”/);
  await checkA11y(page, 'invoice list, empty');
  assert.deepEqual(page.jsErrors, []);
});

test('a pending invoice is paid in two parts through its payment form', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/invoices/${pendingId}`);
  assert.equal(await textOf(page.getByRole('heading', { level: 1 })), 'Invoice');
  assert.match(await textOf(page.locator('article')), /INV-00001[\s\S]*Northwind Trading/);
  await checkA11y(page, 'pending invoice');
  await screenshot(page, 'invoice-pending-desktop');
  await page.setViewportSize(PHONE);
  await screenshot(page, 'invoice-pending-phone');
  await checkA11y(page, 'pending invoice on a phone');
  await page.setViewportSize({ width: 1280, height: 900 });

  const form = page.getByRole('form', { name: 'Record a payment' });
  const amount = form.getByLabel('Amount');
  const pays = recordRequests(page, (r) => r.url().endsWith('/payments'));
  // The form starts from what is owed, today, the first method.
  assert.equal(await amount.inputValue(), '150.00');
  assert.equal(await form.getByLabel('Date').inputValue(),
    app.sql("SELECT date('now', 'localtime')"));
  await amount.fill('60');
  await form.getByLabel('Method').selectOption('bank transfer');
  await form.getByLabel('Reference').fill('TR-4471');
  await forNewPage(page, () => form.getByRole('button', { name: 'Record payment' }).click());
  assert.deepEqual(pays, [`POST /invoices/${pendingId}/payments`]);
  assert.match(await textOf(page.locator('#flash')), /Payment of \$60\.00 recorded for INV-00001: \$90\.00 still owed/);
  assert.equal(await textOf(page.locator('[data-status]')), 'Pending');
  assert.equal(await textOf(page.locator('[data-paid-to-date]')), '$60.00');
  assert.equal(await textOf(page.locator('[data-still-owed]')), '$90.00');
  assert.deepEqual(await textsOf(page.locator('[data-receipt] td:nth-child(2), [data-receipt] td:nth-child(3)')),
    ['Bank transfer', 'TR-4471']);
  assert.equal(await amount.inputValue(), '90.00');
  await checkA11y(page, 'part-paid invoice');
  await screenshot(page, 'invoice-part-paid-desktop');

  // More than is owed is refused in words, and the page stays as it was.
  await amount.fill('90.50');
  await form.getByRole('button', { name: 'Record payment' }).click();
  const banner = page.locator('#request-error');
  await waitForText(banner, /The payment could not be recorded\.[\s\S]*Amount must be at most 90\.00/);
  assert.equal(app.sql(`SELECT COUNT(*) FROM journal_entries WHERE reference = 'INV-00001'`), '2');

  // The rest settles it: paid, and no form any more.
  await amount.fill('90');
  await forNewPage(page, () => form.getByRole('button', { name: 'Record payment' }).click());
  assert.equal(await textOf(page.locator('[data-status]')), 'Paid');
  assert.doesNotMatch(await textOf(page.locator('[data-paid-date]')), /Not paid/);
  assert.equal(await page.getByRole('form', { name: 'Record a payment' }).count(), 0);
  assert.equal(await page.locator('[data-receipt]').count(), 2);
  assert.equal(app.sql(`SELECT status || ' ' || (paid_date = date('now', 'localtime')) FROM invoices WHERE id = ${pendingId}`), 'paid 1');
  assert.equal(app.sql(`SELECT group_concat(description, '|') FROM journal_entries WHERE description LIKE 'Payment received for INV-00001%' ORDER BY id`),
    'Payment received for INV-00001 - bank transfer, ref TR-4471|Payment received for INV-00001 - cash');
  await checkA11y(page, 'paid invoice');
  await screenshot(page, 'invoice-paid-desktop');
  // The browser logs the refusal's 400 (and htmx its status); nothing else went wrong.
  assert.deepEqual(page.jsErrors.filter((e) => !/status of 400|Error Code 400/.test(e)), []);
});

test('a refused payment is shown in the banner and the page stays', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/invoices/${refusedId}`);
  // The invoice goes away between showing the page and paying it.
  app.sql(`DELETE FROM invoices WHERE id = ${refusedId}`);
  await page.getByRole('button', { name: 'Record payment' }).click();
  const banner = page.locator('#request-error');
  await banner.waitFor({ state: 'visible' });
  // The sentence for the person; the database's text is for the server's log.
  const said = await waitForText(banner, /The payment could not be recorded\./);
  assert.doesNotMatch(said, /sql|rows/);
  assert.equal(await page.getByRole('button', { name: 'Record payment' }).isEnabled(), true);
  await checkA11y(page, 'invoice with a refused payment');
});

test('printing an invoice leaves out the navigation, the buttons and the banners', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  const id = fulfilledOrder(Number(app.sql('SELECT MIN(id) FROM customers')), 1234.5);
  await page.goto(`${app.url}/invoices/${id}`);
  assert.equal(await page.getByRole('button', { name: 'Record payment' }).isVisible(), true);
  // The Print button opens the browser's print (counted here instead).
  await page.evaluate(() => { window.printed = 0; window.print = () => { window.printed++; }; });
  await page.getByRole('button', { name: 'Print' }).click();
  assert.equal(await page.evaluate(() => window.printed), 1);
  // Show the banner, as after a failed request, to see that print leaves it out too.
  await page.evaluate(() => { document.getElementById('request-error').hidden = false; });

  await page.emulateMedia({ media: 'print' });
  for (const hidden of [page.getByRole('navigation', { name: 'Main' }),
    page.getByRole('button', { name: 'Print' }), page.getByRole('button', { name: 'Log out' }),
    page.getByRole('link', { name: /All invoices/ }), page.locator('#request-error')]) {
    assert.equal(await hidden.isVisible(), false);
  }
  assert.equal(await page.locator('button:visible').count(), 0);
  assert.equal(await page.getByRole('heading', { name: 'Invoice', level: 1 }).isVisible(), true);
  assert.match(await textOf(page.locator('article')), /Northwind Trading[\s\S]*\$/);
  await screenshot(page, 'invoice-print');

  // The browser's print of the invoice fills one sheet.
  const pdf = (await page.pdf({ format: 'A4' })).toString('latin1');
  assert.equal((pdf.match(/\/Type\s*\/Page[^s]/g) || []).length, 1);
  await page.emulateMedia({ media: 'screen' });
  assert.equal(await page.getByRole('navigation', { name: 'Main' }).isVisible(), true);
});
