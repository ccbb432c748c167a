// Finding things, sending the invoice and knowing what happened, in a real browser: the list
// tools on a few hundred rows, overdue invoices, the printed invoice, the trail from an order
// to its invoice and entries, the message after each change, and the keyboard after in-place
// changes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newPage, logIn, screenshot, checkA11y, clickForNewPage, textOf, textsOf,
  waitForText, waitForCount, drawnInView, drawnTextOf, settled, forNewPage,
} from './harness.mjs';

const PASSWORD = 'finding-secret';
const PHONE = { width: 390, height: 844 };
const SELLER = {
  BUSINESS_NAME: 'Harbour Tools Ltd',
  BUSINESS_ADDRESS: '4 Quay Street\nBristol BS1 4DJ',
  BUSINESS_EMAIL: 'accounts@harbour.test',
  BUSINESS_PHONE: '0117 496 0000',
};
const app = serverAndBrowser(PASSWORD, { env: SELLER });

const money = (n) => `$${n.toFixed(2)}`;


async function loggedIn() {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  return page;
}

const summary = (page) => textOf(page.locator('[data-list-summary]'));
// The tools draw the first rows at once and the rest in the next moments: waits for all `n`.
const allDrawn = (page, n) => page.waitForFunction(
  (rows) => document.querySelectorAll('#order-table tbody tr').length === rows, n);
// The totals of the rows the list holds (the tools take the rows a filter leaves out away).
const shownTotals = (page) => textsOf(page.locator('#order-table tbody tr td.num'));

test('the order list sorts, filters, counts and sums a few hundred rows and keeps that across back', async () => {
  // 300 orders over three customers with totals that are not in order.
  app.sql(`INSERT INTO customers (name, email) VALUES ('Brightwater Bakery Ltd', 'b@bw.test'),
         ('Elena Weber', 'elena@weber.test'), ('Zeta Works', 'z@zeta.test');
       WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
       INSERT INTO orders (customer_id, status, order_date, total_amount)
         SELECT (SELECT MIN(id) FROM customers) + i % 3, 'draft',
                printf('2024-%02d-%02d', 1 + i % 12, 1 + i % 28), (i * 37 % 101) + 0.25 FROM n;`);
  const all = Number(app.sql('SELECT COUNT(*) FROM orders'));
  const sumAll = Number(app.sql('SELECT SUM(total_amount) FROM orders'));
  const [bakeryCount, bakerySum, bakeryMax, bakeryMin] = app.sql(`SELECT COUNT(*), SUM(total_amount),
      MAX(total_amount), MIN(total_amount) FROM orders o JOIN customers c ON c.id = o.customer_id
      WHERE c.name = 'Brightwater Bakery Ltd'`).split('|').map(Number);

  const page = await loggedIn();
  await page.goto(`${app.url}/orders`);
  assert.equal(await summary(page), `${all} orders · Total ${money(sumAll)}`);
  // The header stays in view while the rows scroll under it.
  const headerOffset = () => page.locator('#order-table .list-scroll').evaluate((wrap) =>
    wrap.querySelector('thead th').getBoundingClientRect().top - wrap.getBoundingClientRect().top);
  const atRest = await headerOffset();
  await page.locator('#order-table .list-scroll').evaluate((wrap) => { wrap.scrollTop = 2000; });
  assert.equal(await page.locator('#order-table .list-scroll').evaluate((wrap) => wrap.scrollTop), 2000);
  assert.equal(await headerOffset(), atRest);
  await page.locator('#order-table .list-scroll').evaluate((wrap) => { wrap.scrollTop = 0; });

  await page.getByLabel('Filter the orders shown').fill('brightwater');
  assert.equal(await summary(page), `${bakeryCount} of ${all} orders · Total ${money(bakerySum)}`);
  await allDrawn(page, bakeryCount);

  // Sorting by the money column, by mouse and then by keyboard.
  const total = page.locator('#order-table th', { hasText: 'Total' });
  await total.getByRole('button').click();
  assert.equal(await total.getAttribute('aria-sort'), 'ascending');
  assert.equal((await shownTotals(page))[0], money(bakeryMin));
  await total.getByRole('button').focus();
  await page.keyboard.press('Enter');
  assert.equal(await total.getAttribute('aria-sort'), 'descending');
  await allDrawn(page, bakeryCount);
  const shown = await shownTotals(page);
  assert.equal(shown[0], money(bakeryMax));
  const asNumbers = shown.map((t) => Number(t.slice(1)));
  assert.deepEqual(asNumbers, [...asNumbers].sort((a, b) => b - a));
  // A date sorts as a date, whatever the month's name.
  const date = page.locator('#order-table th', { hasText: 'Date' });
  await date.getByRole('button').click();
  await allDrawn(page, bakeryCount);
  const dates = await page.locator('#order-table tbody tr td:nth-child(3)').evaluateAll(
    (cells) => cells.map((c) => c.getAttribute('data-value')));
  assert.deepEqual(dates, [...dates].sort());
  await total.getByRole('button').click();
  await total.getByRole('button').click();
  await checkA11y(page, 'order list with its tools');
  await screenshot(page, 'orders-tools-desktop');

  // Off to an order and back: the same rows in the same order.
  const first = await textOf(page.locator('#order-table tbody tr a').first());
  await clickForNewPage(page, page.locator('#order-table tbody tr a').first());
  await page.goBack();
  await page.locator('[data-list-summary]').waitFor();
  assert.equal(await page.getByLabel('Filter the orders shown').inputValue(), 'brightwater');
  assert.equal(await summary(page), `${bakeryCount} of ${all} orders · Total ${money(bakerySum)}`);
  assert.equal(await total.getAttribute('aria-sort'), 'descending');
  assert.equal(await textOf(page.locator('#order-table tbody tr a').first()), first);

  // A customer's name finds their orders from a fresh visit too; a phone sees the tools.
  await page.setViewportSize(PHONE);
  await page.goto(`${app.url}/orders?q=elena`);
  assert.match(await summary(page), /^100 of 300 orders/);
  await checkA11y(page, 'order list on a phone');
  await screenshot(page, 'orders-tools-phone');
  assert.deepEqual(page.jsErrors, []);
});

// A fulfilled order of lines for `customer`, invoiced `due` days from today (negative: past).
function invoicedOrder(customer, lines, dueDays) {
  const total = lines.reduce((s, [, q, p]) => s + q * p, 0);
  const values = lines.map(([d, q, p]) => `((SELECT MAX(id) FROM orders), '${d}', ${q}, ${p}, ${q * p})`).join(', ');
  return Number(app.sql(`
    INSERT INTO orders (customer_id, status, total_amount) VALUES (${customer}, 'fulfilled', ${total});
    INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total) VALUES ${values};
    INSERT INTO invoices (order_id, customer_id, invoice_number, status, amount, due_date)
      SELECT MAX(id), ${customer}, printf('INV-%05d', (SELECT COALESCE(MAX(id), 0) + 1 FROM invoices)),
             'pending', ${total}, date('now', 'localtime', '${dueDays} days') FROM orders;
    SELECT MAX(id) FROM invoices;`));
}

test('an invoice past its due date is overdue on the list, the customer page and the dashboard', async () => {
  const customer = Number(app.sql(`INSERT INTO customers (name) VALUES ('Late Payer Co'); SELECT last_insert_rowid();`));
  const late = invoicedOrder(customer, [['Hinges', 4, 2.5]], -40);
  const onTime = invoicedOrder(customer, [['Screws', 1, 3]], 0);
  const [count, amount] = app.sql(`SELECT COUNT(*), SUM(amount) FROM invoices WHERE status = 'pending'
    AND due_date < date('now', 'localtime')`).split('|').map(Number);

  const page = await loggedIn();
  const card = page.locator('[data-card="overdue"]');
  assert.equal(await textOf(card.locator('[data-figure="OverdueInvoices"]')), String(count));
  assert.equal(await textOf(card.locator('[data-figure="OverdueAmount"]')), money(amount));
  await checkA11y(page, 'dashboard with seven cards');
  await screenshot(page, 'dashboard-desktop');
  await clickForNewPage(page, card);
  assert.equal(new URL(page.url()).search, '?overdue=1');
  const rows = page.locator('#invoice-table tbody tr[data-invoice]');
  assert.equal(await rows.count(), count);
  // The mark is shown: its row in view and drawn, the mark takes room on the screen.
  await drawnInView(page.locator(`tr[data-invoice="${late}"]`));
  assert.equal(await page.locator(`tr[data-invoice="${late}"] [data-overdue]`).isVisible(), true);
  assert.equal(await page.locator(`tr[data-invoice="${onTime}"]`).count(), 0);
  await checkA11y(page, 'overdue invoices');

  await page.goto(`${app.url}/invoices`);
  assert.equal(await page.locator(`tr[data-invoice="${onTime}"] [data-overdue]`).count(), 0);
  await page.goto(`${app.url}/customers/${customer}`);
  assert.equal(await page.locator('[data-overdue]').count(), 1);
  await checkA11y(page, 'customer with an overdue invoice');

  // Dashboard cards lead where their words say.
  await page.goto(`${app.url}/`);
  await clickForNewPage(page, page.getByRole('link', { name: /draft/ }));
  assert.equal(new URL(page.url()).search, '?status=draft');
  await page.goto(`${app.url}/`);
  await clickForNewPage(page, page.getByRole('link', { name: /Revenue this month/ }));
  assert.equal(new URL(page.url()).pathname, '/ledger/journal');
  assert.match(new URL(page.url()).search, /^\?q=\d{4}-\d{2}$/);
  await page.setViewportSize(PHONE);
  await page.goto(`${app.url}/invoices?overdue=1`);
  assert.equal(await page.locator('.table-wrap').evaluate((w) => w.scrollWidth <= w.clientWidth), true,
    'the overdue list fits a phone');
  await screenshot(page, 'invoices-overdue-phone');
  await page.goto(`${app.url}/`);
  await screenshot(page, 'dashboard-phone');
  assert.deepEqual(page.jsErrors, []);
});

test('a printed invoice, pending or paid, carries its lines, both parties and no internal status', async () => {
  const customer = Number(app.sql(`INSERT INTO customers (name, email, phone, address) VALUES
    ('Print Customer GmbH', 'ap@print.test', '+49 30 1234', 'Hauptstr. 5\n10115 Berlin');
    SELECT last_insert_rowid();`));
  const pending = invoicedOrder(customer, [['Spanner set', 2, 19.5], ['Delivery', 1, 6]], 30);
  const paid = invoicedOrder(customer, [['Torque wrench', 1, 120]], 30);
  app.sql(`UPDATE invoices SET status = 'paid', paid_date = '2026-03-02' WHERE id = ${paid}`);

  const page = await loggedIn();
  for (const [id, words] of [[pending, /Total due/], [paid, /Paid on Mar 02, 2026/]]) {
    await page.goto(`${app.url}/invoices/${id}`);
    await checkA11y(page, `invoice ${id}`);
    await screenshot(page, `invoice-${id === paid ? 'paid' : 'pending'}-lines-desktop`);
    // What the paper shows: the text drawn for print, without what print leaves out.
    await page.emulateMedia({ media: 'print' });
    const paper = await drawnTextOf(page.locator('main'));
    for (const text of [SELLER.BUSINESS_NAME, 'Quay Street', 'Bristol BS1 4DJ', SELLER.BUSINESS_EMAIL,
      SELLER.BUSINESS_PHONE, 'Print Customer GmbH', 'Hauptstr. 5', '10115 Berlin', 'ap@print.test',
      '+49 30 1234']) {
      assert.ok(paper.includes(text), `${text} on paper`);
    }
    assert.match(paper, words);
    assert.doesNotMatch(paper, /pending|Status|Ledger postings|Not paid yet/i);
    if (id === pending) {
      assert.match(paper, /Spanner set\s+2\s+\$19\.50\s+\$39\.00/);
      assert.match(paper, /Delivery\s+1\s+\$6\.00\s+\$6\.00/);
      assert.match(paper, /Total due\s+\$45\.00/);
    }
    await screenshot(page, `invoice-${id === paid ? 'paid' : 'pending'}-print`);
    const pdf = (await page.pdf({ format: 'A4' })).toString('latin1');
    assert.equal((pdf.match(/\/Type\s*\/Page[^s]/g) || []).length, 1, 'one sheet');
    await page.emulateMedia({ media: 'screen' });
  }
  await page.setViewportSize(PHONE);
  await page.goto(`${app.url}/invoices/${pending}`);
  await screenshot(page, 'invoice-lines-phone');
  await checkA11y(page, 'invoice on a phone');
});

test('each change says what happened once, and the trail leads from order to invoice to entries', async () => {
  const page = await loggedIn();
  const flash = page.locator('#flash');
  const expectFlash = async (pattern) => {
    assert.match(await textOf(flash), pattern);
    await checkA11y(page, `page after: ${pattern}`);
    await page.reload();
    assert.equal(await flash.count(), 0, `no message after a reload (${pattern})`);
  };
  // Accepts every confirmation the buttons ask for.
  page.on('dialog', (d) => d.accept());

  await page.goto(`${app.url}/customers/new`);
  await page.fill('#customer-name', 'Brightwater Trail Ltd');
  await clickForNewPage(page, page.getByRole('button', { name: /Create|Save/ }));
  await expectFlash(/^Customer Brightwater Trail Ltd created/);
  const customer = new URL(page.url()).pathname.split('/').pop();

  await clickForNewPage(page, page.getByRole('link', { name: 'New order' }));
  assert.equal(await page.locator('#customer_id').inputValue(), customer);
  await clickForNewPage(page, page.getByRole('button', { name: 'Create order' }));
  const order = new URL(page.url()).pathname.split('/').pop();
  await expectFlash(new RegExp(`^Order #${order} created`));

  await page.fill('#line-description', 'Survey');
  await page.fill('#line-unit-price', '257');
  await page.getByRole('button', { name: 'Add line' }).click();
  await page.locator('#order-lines [data-remove-line="Survey"]').waitFor();
  await waitForText(page.locator('#live-status'), /Line “Survey” added/);

  await clickForNewPage(page, page.getByRole('button', { name: 'Confirm' }));
  await expectFlash(new RegExp(`^Order #${order} confirmed`));
  await clickForNewPage(page, page.getByRole('button', { name: 'Fulfil' }));
  const number = app.sql(`SELECT invoice_number FROM invoices WHERE order_id = ${order}`);
  assert.match(await textOf(flash), new RegExp(`^Order #${order} fulfilled: invoice ${number} created`));

  // The trail: order -> invoice -> its order and its entries -> back to the invoice.
  await clickForNewPage(page, page.locator('[data-fulfilled-notice] [data-invoice-link]'));
  assert.equal(await textOf(page.locator('[data-invoice-number]')), number);
  assert.equal(await page.locator('[data-order-link]').getAttribute('href'), `/orders/${order}`);
  assert.equal(await page.locator('[data-entry-link]').count(), 1);
  await clickForNewPage(page, page.getByRole('button', { name: 'Record payment' }));
  await expectFlash(new RegExp(`^Payment of \\$257\\.00 recorded for ${number}`));
  assert.equal(await page.locator('[data-entry-link]').count(), 2);
  await clickForNewPage(page, page.locator('[data-entry-link]').last());
  await clickForNewPage(page, page.locator('[data-invoice-link]'));
  assert.equal(await textOf(page.locator('[data-invoice-number]')), number);

  await page.goto(`${app.url}/ledger/journal/new`);
  const accounts = page.locator('select[name="account_id"]');
  await accounts.nth(0).selectOption({ label: '1000 · Cash' });
  await page.locator('input[name="debit"]').nth(0).fill('10');
  await accounts.nth(1).selectOption({ label: "3000 · Owner's Equity" });
  await page.locator('input[name="credit"]').nth(1).fill('10');
  await page.fill('#description', 'Owner top-up');
  await clickForNewPage(page, '[data-post]');
  const entry = app.sql(`SELECT MAX(id) FROM journal_entries`);
  assert.match(await textOf(flash), new RegExp(`^Journal entry #${entry} posted`));
  assert.equal(await page.locator(`tr[data-entry="${entry}"]`).getAttribute('class'), 'row-new');
  await clickForNewPage(page, page.locator('[data-flash-link]'));
  assert.equal(new URL(page.url()).pathname, `/ledger/journal/${entry}`);

  await page.goto(`${app.url}/customers/new`);
  await page.fill('#customer-name', 'Short Lived');
  await clickForNewPage(page, page.getByRole('button', { name: /Create|Save/ }));
  await clickForNewPage(page, page.getByRole('button', { name: 'Delete' }));
  await expectFlash(/^Customer Short Lived deleted/);
  assert.deepEqual(page.jsErrors, []);
});

test('the keyboard: a skip link, focus after Remove and after a status move, the trial balance on a phone', async () => {
  const customer = Number(app.sql(`INSERT INTO customers (name) VALUES ('Keyboard Co'); SELECT last_insert_rowid();`));
  const order = Number(app.sql(`INSERT INTO orders (customer_id, status, total_amount) VALUES (${customer}, 'draft', 6);
    INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total)
      SELECT MAX(o.id), l.d, 1, l.p, l.p FROM orders o,
        (SELECT 'First' AS d, 1 AS p UNION ALL SELECT 'Second', 2 UNION ALL SELECT 'Third', 3) l
      GROUP BY l.d ORDER BY l.p;
    SELECT MAX(id) FROM orders;`));
  const page = await loggedIn();
  await page.goto(`${app.url}/orders/${order}`);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Skip to content');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'main');

  const focused = () => page.evaluate(() => document.activeElement.getAttribute('data-remove-line')
    || document.activeElement.id);
  await page.locator('[data-remove-line="First"]').focus();
  // htmx wires the swapped-in buttons only when the swap settles: a key pressed before that
  // reaches a button that does nothing yet.
  await settled(page, () => page.keyboard.press('Enter'));
  assert.equal(await focused(), 'Second', 'the next line takes the removed one\'s place');
  await waitForText(page.locator('#live-status'), /Line “First” removed\. Order total \$5\.00/);
  await page.locator('[data-remove-line="Third"]').focus();
  await settled(page, () => page.keyboard.press('Enter'));
  assert.equal(await focused(), 'line-description', 'no line after it: the add form');
  await checkA11y(page, 'order after removing lines');

  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Confirm' }).focus();
  await forNewPage(page, () => page.keyboard.press('Enter'));
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'flash');
  assert.match(await textOf(page.locator('#flash')), /confirmed/);

  await page.setViewportSize(PHONE);
  await page.goto(`${app.url}/ledger/trial-balance`);
  const wrap = page.locator('.table-wrap');
  assert.equal(await wrap.evaluate((w) => w.scrollWidth <= w.clientWidth), true, 'no hidden sideways scroll');
  const credit = await page.locator('[data-total="credit"]').boundingBox();
  assert.ok(credit.x + credit.width <= PHONE.width, 'the credit column is on screen');
  await checkA11y(page, 'trial balance on a phone');
  await screenshot(page, 'trial-balance-phone');
  assert.deepEqual(page.jsErrors, []);
});

test('the order form finds a customer by name, e-mail or town and chooses one by keyboard', async () => {
  const [leeds, york] = app.sql(`INSERT INTO customers (name, email, address) VALUES
      ('Elena Weber', 'elena.w@leeds.test', '1 Park Row, Leeds'),
      ('Elena Weber', 'elena.w@york.test', '9 Stonegate\nYork');
    SELECT id FROM customers WHERE email LIKE 'elena.w@%' ORDER BY id;`).split('\n').map(Number);
  const page = await loggedIn();
  await page.goto(`${app.url}/orders/new`);
  const field = page.getByRole('combobox', { name: 'Customer' });
  const options = page.getByRole('option');
  await field.fill('elena weber');
  assert.equal(await field.getAttribute('aria-expanded'), 'true');
  assert.ok(await options.count() >= 2);
  // Each option: the name, then the e-mail and the town.
  assert.deepEqual(await textsOf(options.filter({ hasText: 'york.test' }).locator('span')),
    ['Elena Weber', 'elena.w@york.test · York']);
  assert.deepEqual(await textsOf(options.filter({ hasText: 'leeds.test' }).locator('span')),
    ['Elena Weber', 'elena.w@leeds.test · Leeds']);
  await checkA11y(page, 'order form, customer list open');
  await screenshot(page, 'order-form-combobox');

  await field.fill('weber york');
  assert.equal(await options.count(), 1);
  await page.keyboard.press('ArrowDown');
  const active = await field.getAttribute('aria-activedescendant');
  assert.equal(await page.locator(`#${active}`).getAttribute('aria-selected'), 'true');
  await page.keyboard.press('Enter');
  assert.equal(await field.getAttribute('aria-expanded'), 'false');
  assert.equal(await field.inputValue(), 'Elena Weber');
  assert.equal(await page.locator('#customer_id').inputValue(), String(york));

  // Escape closes without choosing; leaving a half-typed name keeps the one chosen.
  await field.fill('leeds');
  await page.keyboard.press('Escape');
  assert.equal(await field.getAttribute('aria-expanded'), 'false');
  await page.keyboard.press('Tab');
  assert.equal(await field.inputValue(), 'Elena Weber');
  assert.equal(await page.locator('#customer_id').inputValue(), String(york));

  await clickForNewPage(page, page.getByRole('button', { name: 'Create order' }));
  const order = new URL(page.url()).pathname.split('/').pop();
  assert.equal(app.sql(`SELECT customer_id FROM orders WHERE id = ${order}`), String(york));
  assert.notEqual(york, leeds);
  assert.deepEqual(page.jsErrors, []);
});

test('the list tools follow a table that htmx replaces or brings back from its history', async () => {
  const page = await loggedIn();
  await page.goto(`${app.url}/customers`);
  // The summary adds up the Owed column of the rows shown: the pending invoices of those customers.
  const owed = (where) => app.sql(`SELECT printf('%.2f', COALESCE(SUM(amount), 0)) FROM invoices
    WHERE status = 'pending' AND customer_id IN (SELECT id FROM customers ${where})`);
  const customers = Number(app.sql('SELECT COUNT(*) FROM customers'));
  assert.equal(await summary(page), `${customers} customers · Owed $${owed('')}`);
  await page.fill('#customer-search', 'elena');
  const elena = "WHERE name LIKE '%elena%' OR email LIKE '%elena%'";
  const elenas = Number(app.sql(`SELECT COUNT(*) FROM customers ${elena}`));
  await page.waitForFunction((want) => document.querySelector('[data-list-summary]')?.textContent === want,
    `${elenas} customers · Owed $${owed(elena)}`);
  assert.equal(await page.locator('[data-list-filter]').count(), 1, 'one filter box after the swap');
  // The list's own filter finds a town, which the search does not look at.
  await page.getByLabel('Filter the customers shown').fill('york');
  assert.match(await summary(page), new RegExp(`^1 of ${elenas} customers · Owed \\$\\d+\\.\\d\\d$`));

  await page.goto(`${app.url}/orders`);
  await page.getByRole('link', { name: 'Draft', exact: true }).click();
  await page.waitForURL(/status=draft/);
  await page.getByRole('link', { name: 'All', exact: true }).click();
  await page.waitForURL(/\/orders$/);
  await page.goBack();
  await page.waitForURL(/status=draft/);
  // htmx puts the table back from its history; the list tools are built on it again.
  await page.locator('[data-list-summary]').waitFor();
  await waitForCount(page.locator('[data-list-filter]'), 1);
  await waitForCount(page.locator('#order-table th[data-sort] .sort-button'), 5);
  const total = page.locator('#order-table th', { hasText: 'Total' });
  await total.getByRole('button').click();
  assert.equal(await total.getAttribute('aria-sort'), 'ascending');
  await checkA11y(page, 'orders after back');
  assert.deepEqual(page.jsErrors, []);
  // The layout's own controls work on the restored page too: a refused request's banner shows
  // and is dismissed.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'probe';
    b.textContent = 'probe';
    b.setAttribute('hx-post', '/');
    document.querySelector('main').append(b);
    window.htmx.process(b);
  });
  await page.click('#probe');
  const banner = page.locator('#request-error');
  await banner.waitFor({ state: 'visible' });
  assert.match(await banner.innerText(), /Method Not Allowed/);
  await page.getByRole('button', { name: 'Dismiss message' }).click();
  await banner.waitFor({ state: 'hidden' });
});
