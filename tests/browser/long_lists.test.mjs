// The long lists (customers, orders, invoices, journal) in a real browser: their rows come in
// groups of 100 that the browser draws only near the screen (and, in idle moments after load,
// all of them for assistive technology), every cell's text still shows at a desk's width and on
// a phone, and the list tools keep the groups when they sort and filter.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newPage, logIn, screenshot, checkA11y, textOf, textsOf, drawnInView,
} from './harness.mjs';

const PASSWORD = 'long-lists-secret';
const DESK = { width: 1280, height: 900 };
const PHONE = { width: 390, height: 844 };
const ROWS = 250; // three groups: 100, 100 and 50

const app = serverAndBrowser(PASSWORD, {
  seed: (app) => app.sql(`
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS})
    INSERT INTO customers (name, email, phone)
      SELECT printf('Harbour Supplies %03d', i), printf('h%d@harbour.test', i), '0117 496 0000' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS})
    INSERT INTO orders (customer_id, status, order_date, total_amount)
      SELECT 1, CASE WHEN i % 2 THEN 'fulfilled' ELSE 'confirmed' END,
             printf('2024-%02d-%02d', 1 + i % 12, 1 + i % 28), i * 3.5 FROM n;
    INSERT INTO invoices (order_id, customer_id, invoice_number, status, amount, due_date, paid_date)
      SELECT id, 1, printf('INV-%05d', id), CASE WHEN id % 3 THEN 'paid' ELSE 'pending' END,
             total_amount, '2030-01-31', CASE WHEN id % 3 THEN '2024-02-01' END FROM orders;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS})
    INSERT INTO journal_entries (entry_date, description, reference)
      SELECT printf('2024-03-%02d', 1 + i % 28), 'Office rent ' || i, 'REF-' || i FROM n;
    INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit)
      SELECT id, (SELECT id FROM gl_accounts WHERE code = '5200'), 100 + id, 0 FROM journal_entries
      UNION ALL
      SELECT id, (SELECT id FROM gl_accounts WHERE code = '1000'), 0, 100 + id FROM journal_entries;`),
});

// For each list, the cells (by column, from 1) that show at each width; the others are hidden
// there. On a phone the journal's amounts read "Dr ..." and "Cr ...".
const LISTS = [
  { path: '/customers', table: '#customer-table table', desk: [1, 2, 3, 4, 5], phone: [1, 2, 5] },
  { path: '/orders', table: '#order-table table', desk: [1, 2, 3, 4, 5], phone: [1, 2, 4, 5] },
  { path: '/invoices', table: '#invoice-table table', desk: [1, 2, 3, 4, 5, 6, 7], phone: [1, 2, 6, 7] },
  { path: '/ledger/journal', table: 'table[data-table="journal"]', desk: [1, 2, 3, 4, 5, 6],
    phone: [1, 2, 3, 4, 5, 6], prefixes: { 5: 'Dr ', 6: 'Cr ' } },
];

// `idle: false` takes requestIdleCallback away from the page, so that the layout's script never
// draws the row groups for good and they stay as the browser left them.
async function loggedIn(viewport, { idle = true } = {}) {
  const page = await newPage(app.browser);
  if (!idle) await page.addInitScript(() => { window.requestIdleCallback = undefined; });
  await page.setViewportSize(viewport);
  await logIn(page, app.url, 'admin', PASSWORD);
  return page;
}

// The rows per group of the table, and whether its first and last row are drawn, once the
// browser has drawn the first row (the screen's top), as it does from its next frame on.
async function groups(page, table) {
  await drawnInView(page.locator(`${table} > tbody > tr`).first());
  return page.locator(table).evaluate((t) => {
    const rows = t.querySelectorAll(':scope > tbody > tr');
    const drawn = (row) => row.checkVisibility({ contentVisibilityAuto: true });
    return { sizes: [...t.tBodies].map((b) => b.rows.length), first: drawn(rows[0]),
             last: drawn(rows[rows.length - 1]) };
  });
}

for (const list of LISTS) {
  test(`${list.path}: rows in groups of 100, drawn near the screen, every text at both widths`, async () => {
    for (const [viewport, shown, name] of [[DESK, list.desk, 'desktop'], [PHONE, list.phone, 'phone']]) {
      const page = await loggedIn(viewport, { idle: false });
      await page.goto(`${app.url}${list.path}`);
      await page.locator('[data-list-summary]').waitFor();
      assert.deepEqual(await groups(page, list.table), { sizes: [100, 100, 50], first: true, last: false });
      const cells = await page.locator(`${list.table} > tbody > tr`).first().evaluate((row) =>
        [...row.cells].map((cell) => ({
          shown: cell.checkVisibility() && cell.getBoundingClientRect().width > 0,
          text: cell.innerText.trim(),
          before: getComputedStyle(cell, '::before').content,
        })));
      cells.forEach((cell, i) => {
        const column = i + 1;
        assert.equal(cell.shown, shown.includes(column), `${name}: column ${column} shown`);
        if (cell.shown) assert.notEqual(cell.text, '', `${name}: column ${column} has its text`);
        const prefix = name === 'phone' && list.prefixes && list.prefixes[column];
        assert.equal(cell.before, prefix ? `"${prefix}"` : 'none', `${name}: column ${column} prefix`);
      });
      // Scrolled to, the last group is drawn (from the next frame on).
      await drawnInView(page.locator(`${list.table} > tbody > tr`).last());
      // Nothing runs off the side: the columns fit the width.
      assert.equal(await page.locator(list.table).evaluate(
        (t) => t.closest('.table-wrap').scrollWidth <= t.closest('.table-wrap').clientWidth), true);
      await checkA11y(page, `${list.path} on ${name}`);
      await screenshot(page, `long-list-${list.path.split('/').pop()}-${name}`);
      assert.deepEqual(page.jsErrors, []);
    }
  });
}

test('in idle moments after load every row group is drawn, and every row reaches the accessibility tree', async () => {
  const page = await loggedIn(DESK);
  const cdp = await page.context().newCDPSession(page);
  for (const list of LISTS) {
    await page.goto(`${app.url}${list.path}`);
    await page.waitForFunction((table) => [...document.querySelectorAll(`${table} > tbody > tr`)]
      .every((row) => row.checkVisibility({ contentVisibilityAuto: true })), list.table, { timeout: 60000 });
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const rows = nodes.filter((n) => n.role && n.role.value === 'row' && !n.ignored).length;
    assert.equal(rows, ROWS + 1, `${list.path}: the header row and every row`);
  }
  assert.deepEqual(page.jsErrors, []);
});

test('the list tools regroup the rows they show, find text in rows not yet drawn, and print whole', async () => {
  const page = await loggedIn(DESK, { idle: false });
  await page.goto(`${app.url}/orders`);
  const table = '#order-table table';
  const summary = page.locator('[data-list-summary]');
  // Some of the orders of that day stand in groups not drawn yet; the filter finds them all.
  const undrawn = await page.locator(`${table} td[data-value="2024-02-02"]`).evaluateAll(
    (cells) => cells.filter((c) => !c.checkVisibility({ contentVisibilityAuto: true })).length);
  assert.ok(undrawn > 0);
  await page.getByLabel('Filter the orders shown').fill('2024-02-02');
  const matching = Number(app.sql(`SELECT COUNT(*) FROM orders WHERE order_date = '2024-02-02'`));
  assert.match(await textOf(summary), new RegExp(`^${matching} of ${ROWS} orders`));
  assert.deepEqual((await groups(page, table)).sizes, [matching]);

  await page.getByLabel('Filter the orders shown').fill('');
  await page.locator('#order-table th', { hasText: 'Total' }).getByRole('button').click();
  const after = await groups(page, table);
  assert.deepEqual(after, { sizes: [100, 100, 50], first: true, last: false });
  // Sorted by total, smallest first, across the groups.
  const totals = await textsOf(page.locator(`${table} > tbody > tr > td.num`));
  const asNumbers = totals.map((t) => Number(t.slice(1)));
  assert.equal(asNumbers.length, ROWS);
  assert.deepEqual(asNumbers, [...asNumbers].sort((a, b) => a - b));

  // On paper the list is whole: no scrolling frame cuts it to a screen's height.
  const wrap = page.locator('#order-table .list-scroll');
  assert.equal(await wrap.evaluate((w) => w.scrollHeight > w.clientHeight), true);
  await page.emulateMedia({ media: 'print' });
  assert.equal(await wrap.evaluate((w) => w.scrollHeight <= w.clientHeight), true);
  assert.deepEqual(page.jsErrors, []);
});
