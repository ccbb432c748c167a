// The business flow across the sections, through the pages alone: a customer, an order with a
// line, fulfilment (an invoice and its posting), payment, and what the ledger and the
// dashboard then show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newPage, logIn, checkA11y, textOf, forNewPage,
} from './harness.mjs';

const PASSWORD = 'flow-secret';
const app = serverAndBrowser(PASSWORD);

test('an order invoiced and paid moves receivables and cash on the trial balance', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);

  await page.goto(`${app.url}/customers/new`);
  await page.getByLabel('Name').fill('Flow Traders');
  await Promise.all([page.waitForURL(/\/customers\/\d+$/),
    page.getByRole('button', { name: 'Create customer' }).click()]);
  const customerPath = new URL(page.url()).pathname;

  await page.goto(`${app.url}/orders/new`);
  // The customer field searches as you type; the match is chosen from its list.
  await page.getByRole('combobox', { name: 'Customer' }).fill('Flow Traders');
  await page.getByRole('option', { name: /Flow Traders/ }).click();
  await Promise.all([page.waitForURL(/\/orders\/\d+$/),
    page.getByRole('button', { name: 'Create order' }).click()]);
  await page.getByLabel('Description').fill('Consulting day');
  await page.getByLabel('Quantity').fill('2');
  await page.getByLabel('Unit price').fill('75');
  await page.getByRole('button', { name: 'Add line' }).click();
  await page.waitForFunction(() => document.getElementById('order-total').textContent === '$150.00');
  page.once('dialog', (dialog) => dialog.accept());
  await forNewPage(page, () => page.getByRole('button', { name: 'Fulfil' }).click());
  await page.locator('[data-status]').getByText('fulfilled').waitFor();

  // The invoice is listed on the customer's page and leads to the invoice.
  await page.goto(app.url + customerPath);
  await Promise.all([page.waitForURL(/\/invoices\/\d+$/),
    page.getByRole('link', { name: 'INV-00001' }).click()]);
  await page.getByRole('button', { name: 'Record payment' }).click();
  await page.getByRole('button', { name: 'Record payment' }).waitFor({ state: 'detached' });

  await page.goto(`${app.url}/ledger/trial-balance`);
  const row = (name) => page.locator('[data-table="trial-balance"] tbody tr', { hasText: name }).first();
  assert.match(await textOf(row('Cash')), /\$150\.00\s+\$0\.00/);
  assert.match(await textOf(row('Accounts Receivable')), /\$150\.00\s+\$150\.00/);
  assert.match(await textOf(row('Sales Revenue')), /\$0\.00\s+\$150\.00/);
  assert.equal(await textOf(page.locator('tfoot [data-total="debit"]')), '$300.00');
  assert.equal(await textOf(page.locator('tfoot [data-total="credit"]')), '$300.00');
  await checkA11y(page, 'trial balance after a payment');

  await page.goto(`${app.url}/`);
  const figure = (key) => textOf(page.locator(`[data-figure="${key}"]`));
  assert.equal(await figure('CustomerCount'), '1');
  assert.equal(await figure('FulfilledOrders'), '1');
  assert.equal(await figure('PendingInvoices'), '0');
  assert.equal(await figure('OutstandingAmount'), '$0.00');
  assert.equal(await figure('RevenueThisMonth'), '$150.00');
  assert.deepEqual(page.jsErrors, []);
});
