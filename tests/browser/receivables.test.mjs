// What customers owe, in a real browser: the aged receivables dated back through its form, each
// customer linked to a statement whose closing balance is their total, the customer list's Owed
// column, and both pages on paper (business name, title, day or period; no navigation or
// buttons), and the statement of the period shown as a PDF.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { serverAndBrowser, newPage, logIn, clickForNewPage, screenshot, checkA11y } from './harness.mjs';

const PASSWORD = 'receivables-secret';
// Invoices of two customers, created at noon UTC (the server runs with TZ=UTC), as
// [customer, amount, status, created, due, paid].
const INVOICES = [
  [1, 100, 'pending', '2025-01-05', '2025-02-04', null],
  [1, 40, 'paid', '2025-02-01', '2025-03-03', '2025-03-20'],
  [1, 25, 'paid', '2025-02-01', '2025-03-03', '2025-02-10'],
  [1, 999, 'void', '2025-02-01', '2025-03-03', null],
  [2, 60, 'pending', '2025-03-01', '2025-03-31', null],
  [2, 70, 'pending', '2025-03-16', '2025-04-15', null], // created after the report's day
];
const DAY = '2025-03-15';

// The report's figures for DAY, worked out here from the rows above.
function expected() {
  const rows = {};
  for (const [customer, amount, status, created, due, paid] of INVOICES) {
    if (created > DAY) continue;
    if (!(status === 'pending' || (status === 'paid' && paid > DAY))) continue;
    const days = (Date.parse(DAY) - Date.parse(due)) / 86400000;
    const column = days <= 0 ? 0 : days <= 30 ? 1 : days <= 60 ? 2 : days <= 90 ? 3 : 4;
    rows[customer] ??= [0, 0, 0, 0, 0];
    rows[customer][column] += amount;
  }
  return rows;
}

const money = (n) => `$${n.toFixed(2)}`;

const app = serverAndBrowser(PASSWORD, {
  env: { BUSINESS_NAME: 'Harbour Traders Ltd', BUSINESS_ADDRESS: '9 Dock Road\nBristol' },
  seed: (app) => app.sql(`
    INSERT INTO customers (name, address) VALUES ('Northwind Trading', '1 Quay Street'), ('Blue Fin Co', '');
    ${INVOICES.map(([c, amount, status, created, due, paid], i) => `
      INSERT INTO invoices (customer_id, invoice_number, status, amount, due_date, paid_date, created_at)
      VALUES (${c}, 'INV-${String(i + 1).padStart(5, '0')}', '${status}', ${amount}, '${due}',
              ${paid ? `'${paid}'` : 'NULL'}, '${created} 12:00:00');
      ${paid ? paymentPosting(`INV-${String(i + 1).padStart(5, '0')}`, amount, paid) : ''}`).join('')}`),
});

// What is paid is read from the payment postings: the entry a paid invoice's payment posted.
function paymentPosting(number, amount, date) {
  return `
    INSERT INTO journal_entries (entry_date, description, reference)
      VALUES ('${date}', 'Payment received for ${number}', '${number}');
    INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit)
      SELECT (SELECT MAX(id) FROM journal_entries), id, ${amount}, 0 FROM gl_accounts WHERE code = '1000';
    INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit)
      SELECT (SELECT MAX(id) FROM journal_entries), id, 0, ${amount} FROM gl_accounts WHERE code = '1100';
    UPDATE gl_accounts SET balance = balance + ${amount} WHERE code = '1000';
    UPDATE gl_accounts SET balance = balance - ${amount} WHERE code = '1100';`;
}

test('the report dated back shows each customer by age, links to statements and prints clean', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/reports/receivables`);
  await page.getByLabel('As at').fill(DAY);
  await clickForNewPage(page, page.getByRole('button', { name: 'Show' }));
  assert.equal(new URL(page.url()).search, `?as_of=${DAY}`);

  const want = expected();
  const table = page.locator('table[data-receivables]');
  const cells = async (row) => (await row.locator('td').allInnerTexts()).map((t) => t.trim());
  const shown = (n) => (n ? money(n) : '–');
  for (const [customer, name] of [[1, 'Northwind Trading'], [2, 'Blue Fin Co']]) {
    const columns = want[customer];
    const total = columns.reduce((a, b) => a + b, 0);
    assert.deepEqual(await cells(table.locator(`tr[data-customer="${customer}"]`)),
      [name, ...columns.map(shown), money(total)], name);
  }
  const totals = [0, 1, 2, 3, 4].map((k) => want[1][k] + want[2][k]);
  assert.deepEqual(await cells(table.locator('tr[data-totals]')),
    ['Total (3 invoices)', ...totals.map(money), money(totals.reduce((a, b) => a + b, 0))]);
  await checkA11y(page, 'aged receivables');
  await screenshot(page, 'receivables');

  await page.emulateMedia({ media: 'print' });
  for (const hidden of [page.getByRole('navigation', { name: 'Main' }),
    page.getByRole('button', { name: 'Print' }), page.getByLabel('As at')]) {
    assert.equal(await hidden.isVisible(), false);
  }
  assert.equal(await page.locator('button:visible').count(), 0);
  assert.equal(await page.getByText('Harbour Traders Ltd').isVisible(), true);
  assert.equal(await page.getByRole('heading', { name: 'Aged receivables', level: 1 }).isVisible(), true);
  assert.match(await page.locator('[data-report-day]').innerText(), /Mar 15, 2025/);
  await screenshot(page, 'receivables-print');
  await page.emulateMedia({ media: 'screen' });

  // The customer's name leads to the statement that ends on the report's day, and its closing
  // balance is the customer's total.
  const northwindTotal = want[1].reduce((a, b) => a + b, 0);
  await clickForNewPage(page, table.getByRole('link', { name: 'Northwind Trading' }));
  assert.equal(new URL(page.url()).pathname, '/customers/1/statement');
  assert.equal(await page.getByLabel('To').inputValue(), DAY);
  assert.equal(await page.getByLabel('From').inputValue(), '2025-03-01');
  assert.equal((await page.locator('[data-closing]').innerText()).trim(), money(northwindTotal));
  assert.deepEqual(page.jsErrors, []);
});

test('the statement runs its balance line by line, changes period, and prints as a document', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/customers/1`);
  assert.equal((await page.locator('[data-outstanding]').innerText()).trim(), '$100.00');
  await clickForNewPage(page, page.getByRole('link', { name: 'Statement' }));
  await page.getByLabel('From').fill('2025-01-01');
  await page.getByLabel('To').fill('2025-03-31');
  await clickForNewPage(page, page.getByRole('button', { name: 'Show' }));

  const lines = await page.locator('tr[data-line]').evaluateAll((rows) => rows.map((r) =>
    [r.dataset.line, ...[...r.cells].map((c) => c.innerText.trim())]));
  assert.deepEqual(lines, [
    ['invoice', 'Jan 05, 2025', 'Invoice INV-00001, due Feb 04, 2025', '$100.00', '', '$100.00'],
    ['invoice', 'Feb 01, 2025', 'Invoice INV-00002, due Mar 03, 2025', '$40.00', '', '$140.00'],
    ['invoice', 'Feb 01, 2025', 'Invoice INV-00003, due Mar 03, 2025', '$25.00', '', '$165.00'],
    ['payment', 'Feb 10, 2025', 'Payment for INV-00003', '', '$25.00', '$140.00'],
    ['payment', 'Mar 20, 2025', 'Payment for INV-00002', '', '$40.00', '$100.00'],
  ]);
  assert.equal((await page.locator('[data-closing]').innerText()).trim(), '$100.00');
  // An invoice number leads to the invoice.
  assert.equal(await page.getByRole('link', { name: 'INV-00002' }).first().getAttribute('href'), '/invoices/2');
  await checkA11y(page, 'statement');

  await screenshot(page, 'statement');
  // Download PDF gives the statement of the period the page shows.
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: 'Download PDF' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'statement-1-2025-01-01-to-2025-03-31.pdf');
  assert.equal(readFileSync(await download.path()).subarray(0, 5).toString(), '%PDF-');

  await page.emulateMedia({ media: 'print' });
  for (const hidden of [page.getByRole('navigation', { name: 'Main' }), page.getByLabel('From'),
    page.getByRole('navigation', { name: 'Periods' }), page.getByRole('link', { name: /Northwind Trading/ })]) {
    assert.equal(await hidden.isVisible(), false);
  }
  assert.equal(await page.locator('button:visible').count(), 0);
  const doc = await page.locator('article').innerText();
  assert.match(doc, /Statement[\s\S]*Jan 01, 2025 – Mar 31, 2025/);
  assert.match(doc, /Harbour Traders Ltd\s+9 Dock Road\s+Bristol/);
  assert.match(doc, /Northwind Trading\s+1 Quay Street/);
  await screenshot(page, 'statement-print');
  const pdf = (await page.pdf({ format: 'A4' })).toString('latin1');
  assert.equal((pdf.match(/\/Type\s*\/Page[^s]/g) || []).length, 1);
  await page.emulateMedia({ media: 'screen' });
  assert.deepEqual(page.jsErrors, []);
});

test('the customer list shows what each customer owes and sums it under the list', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/customers`);
  const owed = await page.locator('#customer-table tbody tr').evaluateAll((rows) =>
    rows.map((r) => [r.cells[0].innerText.trim(), r.cells[4].innerText.trim()]));
  assert.deepEqual(owed, [['Blue Fin Co', '$130.00'], ['Northwind Trading', '$100.00']]);
  assert.match(await page.locator('[data-list-summary]').innerText(), /\$230\.00/);
  assert.deepEqual(page.jsErrors, []);
});
