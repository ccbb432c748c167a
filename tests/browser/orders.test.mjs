// The order flow in a real browser: draft an order, add and remove lines in place, a refused
// line, confirm (a double click sends one request), fulfil (asks first; the invoice shows on
// the customer's page), an order without lines (no Confirm or Fulfil), cancel and reopen, and
// the status filter of the list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newPage, logIn, checkA11y, screenshot, textOf, waitForText, forNewPage,
} from './harness.mjs';

const PASSWORD = 'orders-secret';
// The customer pages belong to another section; the tests put their customer in directly.
const app = serverAndBrowser(PASSWORD, {
  seed: (a) => a.sql("INSERT INTO customers (name, email) VALUES ('Harbor Supply Co', 'orders@harbor.test')"),
});

async function shoot(page, name) {
  await screenshot(page, `${name}-desktop`);
  const size = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  await screenshot(page, `${name}-phone`);
  await page.setViewportSize(size);
}

async function addLine(page, description, quantity, price) {
  await page.getByLabel('Description').fill(description);
  await page.getByLabel('Quantity').fill(quantity);
  await page.getByLabel('Unit price').fill(price);
  await page.getByRole('button', { name: 'Add line' }).click();
}

test('an order from draft to fulfilment', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);

  // Draft the order: the date defaults to today (the server runs on UTC here).
  await page.goto(`${app.url}/orders/new`);
  assert.equal(await page.getByLabel('Order date').inputValue(), new Date().toISOString().slice(0, 10));
  await checkA11y(page, 'new order form');
  await shoot(page, 'orders-form');
  // The customer field searches as you type; the match is chosen from its list.
  await page.getByRole('combobox', { name: 'Customer' }).fill('Harbor Supply Co');
  await page.getByRole('option', { name: /Harbor Supply Co/ }).click();
  await page.getByLabel('Notes').fill('Deliver to the loading dock.');
  await Promise.all([page.waitForURL(/\/orders\/\d+$/), page.getByRole('button', { name: 'Create order' }).click()]);
  const orderPath = new URL(page.url()).pathname;
  const id = orderPath.split('/').pop();
  assert.match(await textOf(page.locator('h1')), new RegExp(`Order #${id}`));

  // Three lines, each without a page load; the totals follow and focus returns.
  await page.evaluate(() => { window.sameDocument = true; });
  await addLine(page, 'Pallet wrap', '2', '9.50');
  await page.locator('#order-lines').getByText('Pallet wrap').waitFor();
  await addLine(page, 'Bolt', '10', '0.25');
  await page.locator('#order-lines').getByText('Bolt').waitFor();
  await addLine(page, 'Crate', '1', '40');
  await page.locator('#order-lines').getByText('Crate').waitFor();
  await waitForText(page.locator('[data-lines-total]'), '$61.50');
  await page.waitForFunction(() => document.getElementById('order-total').textContent === '$61.50');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'line-description');
  assert.equal(await page.evaluate(() => window.sameDocument), true);
  await checkA11y(page, 'draft order with lines');
  await shoot(page, 'orders-detail-draft');

  // Remove one.
  await page.getByRole('button', { name: 'Remove line Bolt' }).click();
  await page.locator('#order-lines').getByText('Bolt').waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.getElementById('order-total').textContent === '$59.00');

  // A quantity of 0, which only the server refuses: its message beside the form, what was
  // typed stays, nothing stored.
  await page.getByLabel('Description').fill('Spare part');
  await page.getByLabel('Quantity').fill('0');
  await page.getByLabel('Unit price').fill('7');
  await page.getByRole('button', { name: 'Add line' }).click();
  const message = page.locator('[data-line-error]');
  await message.waitFor({ state: 'visible' });
  assert.equal(await textOf(message), 'Description and quantity are required');
  assert.equal(await page.locator('#request-error').isVisible(), false);
  assert.equal(await page.getByLabel('Description').inputValue(), 'Spare part');
  assert.equal(await page.getByLabel('Quantity').inputValue(), '0');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'line-description');
  assert.equal(app.sql(`SELECT COUNT(*) FROM order_lines WHERE order_id = ${id}`), '2');
  await checkA11y(page, 'refused line');
  await shoot(page, 'orders-detail-refused-line');

  // Confirm by double click: one request.
  const confirms = [];
  page.on('request', (req) => { if (req.url().endsWith('/confirm')) confirms.push(req.method()); });
  await forNewPage(page, () => page.getByRole('button', { name: 'Confirm' }).dblclick());
  await page.locator('[data-status]').getByText('confirmed').waitFor();
  // The confirmed page's own load, before the next click waits for the one after it: the
  // redirect came back to the same address, so the wait above may have ended on the page
  // before, and its scripts (modules, run once the page is read) may still be on their way.
  await page.waitForLoadState('load');
  assert.deepEqual(confirms, ['POST']);
  assert.equal(await page.getByRole('button', { name: 'Confirm' }).count(), 0);

  // Fulfil asks first and says that it creates the invoice.
  let question = '';
  page.once('dialog', async (dialog) => { question = dialog.message(); await dialog.accept(); });
  await forNewPage(page, () => page.getByRole('button', { name: 'Fulfil' }).click());
  assert.match(question, /creates its invoice/);
  await page.locator('[data-status]').getByText('fulfilled').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Fulfil' }).count(), 0);
  assert.equal(await page.getByRole('button', { name: /Cancel/ }).count(), 0);
  const notice = page.locator('[data-fulfilled-notice]');
  assert.match(await textOf(notice), /invoice was generated/);
  const invoice = app.sql(`SELECT id FROM invoices WHERE order_id = ${id}`);
  assert.equal(await notice.getByRole('link').getAttribute('href'), `/invoices/${invoice}`);
  assert.equal(app.sql(`SELECT COUNT(*) || ' ' || amount FROM invoices WHERE order_id = ${id}`), '1 59.0');
  await checkA11y(page, 'fulfilled order');
  await shoot(page, 'orders-detail-fulfilled');

  // The notice leads to the invoice it made.
  await Promise.all([page.waitForURL(`${app.url}/invoices/${invoice}`), notice.getByRole('link').click()]);
  assert.equal(await textOf(page.locator('[data-invoice-number]')), 'INV-00001');
});

test('an order without lines offers no Confirm or Fulfil, and says why', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  const id = app.sql("INSERT INTO orders (customer_id, order_date) VALUES (1, '2024-05-06') RETURNING id");
  await page.goto(`${app.url}/orders/${id}`);
  const confirm = page.getByRole('button', { name: 'Confirm' });
  const fulfil = page.getByRole('button', { name: 'Fulfil' });
  const note = page.getByText('Add a line before confirming.');
  assert.deepEqual([await confirm.count(), await fulfil.count(), await note.isVisible()], [0, 0, true]);
  await checkA11y(page, 'order without lines');
  await shoot(page, 'orders-detail-no-lines');

  // The first line brings them, in place; removing it takes them away again.
  await addLine(page, 'Pallet wrap', '1', '9.50');
  await confirm.waitFor();
  assert.deepEqual([await fulfil.isVisible(), await note.isVisible()], [true, false]);
  await page.getByRole('button', { name: 'Remove line Pallet wrap' }).click();
  await confirm.waitFor({ state: 'hidden' });
  assert.deepEqual([await fulfil.count(), await note.isVisible()], [0, true]);

  // A confirmed order without lines cannot be fulfilled from here either.
  app.sql(`UPDATE orders SET status = 'confirmed' WHERE id = ${id}`);
  await page.reload();
  assert.equal(await fulfil.count(), 0);
  assert.equal(await page.getByText('Add a line before fulfilling.').isVisible(), true);
  assert.equal(await page.getByRole('button', { name: 'Cancel order' }).isVisible(), true);
  assert.equal(app.sql(`SELECT COUNT(*) FROM invoices WHERE order_id = ${id}`), '0');
});

test('cancel and reopen an order', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  const id = app.sql("INSERT INTO orders (customer_id, status, order_date) VALUES (1, 'draft', '2024-05-06') RETURNING id");
  await page.goto(`${app.url}/orders/${id}`);
  page.once('dialog', (dialog) => dialog.accept());
  await forNewPage(page, () => page.getByRole('button', { name: 'Cancel order' }).click());
  await page.locator('[data-status]').getByText('cancelled').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Fulfil' }).count(), 0);
  await forNewPage(page, () => page.getByRole('button', { name: 'Reopen' }).click());
  await page.locator('[data-status]').getByText('confirmed').waitFor();
});

test('the list filters by status in place and keeps the filter in the address', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  const draft = app.sql("INSERT INTO orders (customer_id, status, order_date) VALUES (1, 'draft', '2024-06-07') RETURNING id");
  await page.goto(`${app.url}/orders`);
  await checkA11y(page, 'order list');
  await shoot(page, 'orders-list');
  const rows = page.locator('#order-table tbody tr[data-order-id]');
  assert.ok((await rows.count()) >= 3);

  await page.evaluate(() => { window.sameDocument = true; });
  await page.getByRole('link', { name: 'Draft', exact: true }).click();
  await page.waitForURL(`${app.url}/orders?status=draft`);
  await page.locator('#order-table a[aria-current="page"]', { hasText: 'Draft' }).waitFor();
  assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.orderId)), [draft]);
  assert.equal(await page.evaluate(() => window.sameDocument), true);

  await page.getByRole('link', { name: 'Cancelled', exact: true }).click();
  await page.waitForURL(`${app.url}/orders?status=cancelled`);
  await page.getByText('No orders with status “cancelled”.').waitFor();

  // The filter survives a reload.
  await page.reload();
  await page.getByText('No orders with status “cancelled”.').waitFor();
  assert.equal(await textOf(page.locator('#order-table a[aria-current="page"]')), 'Cancelled');
  await checkA11y(page, 'empty filtered list');
});

test('the period form narrows the list, the status tabs keep it, and the downloads follow both', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  const inside = app.sql("INSERT INTO orders (customer_id, status, order_date) VALUES (1, 'draft', '2023-03-31') RETURNING id");
  const first = app.sql("INSERT INTO orders (customer_id, status, order_date) VALUES (1, 'confirmed', '2023-01-01') RETURNING id");
  app.sql("INSERT INTO orders (customer_id, status, order_date) VALUES (1, 'draft', '2023-04-01')");
  await page.goto(`${app.url}/orders`);
  await page.getByLabel('From').fill('2023-01-01');
  await page.getByLabel('To').fill('2023-03-31');
  await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: 'Show' }).click()]);
  assert.equal(new URL(page.url()).search, '?from=2023-01-01&to=2023-03-31');
  const rows = page.locator('#order-table tbody tr[data-order-id]');
  // Orders stored within one second come in no defined order.
  assert.deepEqual((await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.orderId))).sort(), [first, inside].sort());
  await checkA11y(page, 'order list of a period');

  // A status tab keeps the period, in place.
  await page.getByRole('link', { name: 'Draft', exact: true }).click();
  await page.waitForURL(`${app.url}/orders?status=draft&from=2023-01-01&to=2023-03-31`);
  await page.locator('#order-table a[aria-current="page"]', { hasText: 'Draft' }).waitFor();
  assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.orderId)), [inside]);

  // The CSV link downloads what the list shows.
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'CSV' }).click()]);
  assert.equal(download.suggestedFilename(), 'orders-draft-2023-01-01-to-2023-03-31.csv');
  const text = await new Promise((resolve, reject) => {
    download.createReadStream().then((stream) => {
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      stream.on('error', reject);
    }, reject);
  });
  assert.match(text, new RegExp(`^Order,Customer ID,Customer,Date,Status,Total,Notes\r\n${inside},1,Harbor Supply Co,2023-03-31,draft,0.00,\r\n$`));

  // "Every date" clears the period and keeps the status.
  await Promise.all([page.waitForEvent('load'), page.getByRole('link', { name: 'Every date' }).click()]);
  assert.equal(new URL(page.url()).search, '?status=draft');
});
