// Every write happens once, and nothing typed is lost: a double click and a double Enter on
// every control that writes send one request each (counted at the page's network layer) and
// change the books once; numbers the page cannot read are refused before anything is sent;
// a session that ended mid-form keeps what was typed and the retry works.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newPage, logIn, requestsSettled, checkA11y, textOf, patience,
} from './harness.mjs';

const PASSWORD = 'writes-secret';
const app = serverAndBrowser(PASSWORD);

let runs = 0;
// Records made for one run, named after it so that no run sees another's.
function customer(name) {
  return app.sql(`INSERT INTO customers (name, phone) VALUES ('${name}', '555 0100') RETURNING id`);
}
function order(name, { status = 'draft', lines = 1 } = {}) {
  const id = app.sql(`INSERT INTO orders (customer_id, status, notes, total_amount)
    VALUES (${customer(name)}, '${status}', 'as drafted', ${lines * 10}) RETURNING id`);
  for (let i = 1; i <= lines; i++) {
    app.sql(`INSERT INTO order_lines (order_id, description, quantity, unit_price, line_total)
      VALUES (${id}, 'Line ${i}', 1, 10, 10)`);
  }
  return id;
}
function invoice(name) {
  const id = order(name, { status: 'fulfilled' });
  return app.sql(`INSERT INTO invoices (order_id, customer_id, invoice_number, amount, due_date)
    SELECT id, customer_id, 'INV-9' || printf('%04d', id), 10, '2030-01-01' FROM orders WHERE id = ${id}
    RETURNING id`);
}

// Each control: the page it is on (made fresh for every run), the request one intention sends,
// whether that answer sends the browser to another page, and what the books then show.
// The order form's customer field searches as you type; the match is chosen from its list.
async function chooseCustomer(page, name) {
  await page.getByRole('combobox', { name: 'Customer' }).fill(name);
  await page.getByRole('option', { name: new RegExp(`^${name}(\\s|$)`) }).click();
}

const controls = [
  {
    name: 'Pay', button: 'Record payment',
    start(n) {
      const id = invoice(n);
      return { path: `/invoices/${id}`, write: `POST /invoices/${id}/payments`, navigates: true,
        books: () => app.sql(`SELECT status || ' ' || (SELECT COUNT(*) FROM journal_entries
          WHERE description LIKE 'Payment received for ' || invoice_number || '%') FROM invoices WHERE id = ${id}`),
        want: 'paid 1' };
    },
  },
  {
    name: 'Fulfil', button: 'Fulfil',
    start(n) {
      const id = order(n, { status: 'confirmed' });
      return { path: `/orders/${id}`, write: `POST /orders/${id}/fulfill`, navigates: true,
        books: () => app.sql(`SELECT status || ' ' || (SELECT COUNT(*) FROM invoices WHERE order_id = ${id})
          FROM orders WHERE id = ${id}`),
        want: 'fulfilled 1' };
    },
  },
  ...[['Confirm', 'draft', 'confirm', 'confirmed'], ['Cancel order', 'draft', 'cancel', 'cancelled'],
    ['Reopen', 'cancelled', 'confirm', 'confirmed']].map(([button, from, action, to]) => ({
    name: button, button,
    start(n) {
      const id = order(n, { status: from });
      return { path: `/orders/${id}`, write: `POST /orders/${id}/${action}`, navigates: true,
        books: () => app.sql(`SELECT status FROM orders WHERE id = ${id}`), want: to };
    },
  })),
  {
    name: 'Delete customer', button: 'Delete',
    start(n) {
      const id = customer(n);
      return { path: `/customers/${id}`, write: `DELETE /customers/${id}`, navigates: true,
        books: () => app.sql(`SELECT COUNT(*) FROM customers WHERE id = ${id}`), want: '0' };
    },
  },
  {
    name: 'Delete order', button: 'Delete',
    start(n) {
      const id = order(n);
      return { path: `/orders/${id}`, write: `DELETE /orders/${id}`, navigates: true,
        books: () => app.sql(`SELECT COUNT(*) FROM orders WHERE id = ${id}`), want: '0' };
    },
  },
  {
    name: 'Add line', button: 'Add line',
    async fill(page, n) {
      await page.getByLabel('Description').fill(`Added ${n}`);
      await page.getByLabel('Unit price').fill('2.50');
    },
    start(n) {
      const id = order(n);
      return { path: `/orders/${id}`, write: `POST /orders/${id}/lines`, navigates: false,
        books: () => app.sql(`SELECT COUNT(*) || ' ' || (SELECT total_amount FROM orders WHERE id = ${id})
          FROM order_lines WHERE order_id = ${id} AND description = 'Added ${n}'`),
        want: '1 12.5' };
    },
  },
  {
    name: 'Remove line', button: 'Remove line Line 1',
    start(n) {
      const id = order(n, { lines: 2 });
      const line = app.sql(`SELECT MIN(id) FROM order_lines WHERE order_id = ${id}`);
      return { path: `/orders/${id}`, write: `DELETE /orders/${id}/lines/${line}`, navigates: false,
        books: () => app.sql(`SELECT COUNT(*) FROM order_lines WHERE order_id = ${id}`), want: '1' };
    },
  },
  {
    name: 'Create customer', button: 'Create customer',
    async fill(page, n) { await page.getByLabel('Name').fill(`New ${n}`); },
    start(n) {
      return { path: '/customers/new', write: 'POST /customers', navigates: true,
        books: () => app.sql(`SELECT COUNT(*) FROM customers WHERE name = 'New ${n}'`), want: '1' };
    },
  },
  {
    name: 'Create order', button: 'Create order',
    async fill(page, n) { await chooseCustomer(page, n); },
    start(n) {
      const id = customer(n);
      return { path: '/orders/new', write: 'POST /orders', navigates: true,
        books: () => app.sql(`SELECT COUNT(*) FROM orders WHERE customer_id = ${id}`), want: '1' };
    },
  },
  {
    name: 'Save customer', button: 'Save changes',
    async fill(page) { await page.getByLabel('Phone').fill('555 0199'); },
    start(n) {
      const id = customer(n);
      return { path: `/customers/${id}/edit`, write: `PUT /customers/${id}`, navigates: true,
        books: () => app.sql(`SELECT phone FROM customers WHERE id = ${id}`), want: '555 0199' };
    },
  },
  {
    name: 'Save order', button: 'Save changes',
    async fill(page) { await page.getByLabel('Notes').fill('as changed'); },
    start(n) {
      const id = order(n);
      return { path: `/orders/${id}/edit`, write: `PUT /orders/${id}`, navigates: true,
        books: () => app.sql(`SELECT notes FROM orders WHERE id = ${id}`), want: 'as changed' };
    },
  },
  {
    name: 'Post entry', button: 'Post entry',
    async fill(page, n) {
      await page.fill('#description', n);
      const rows = page.locator('[data-lines] tr');
      await rows.nth(0).locator('select').selectOption({ label: '1000 · Cash' });
      await rows.nth(0).locator('[name="debit"]').fill('40');
      await rows.nth(1).locator('select').selectOption({ label: '4000 · Sales Revenue' });
      await rows.nth(1).locator('[name="credit"]').fill('40');
    },
    start(n) {
      return { path: '/ledger/journal/new', write: 'POST /ledger/journal', navigates: true,
        books: () => app.sql(`SELECT COUNT(*) FROM journal_entries WHERE description = '${n}'`), want: '1' };
    },
  },
];

// The two gestures. A double click: both clicks land while the first request is held on its
// way to the server, and the control shows that it is busy (disabled) until the answer. A
// double Enter: the second comes once the first answer is back, while the page it leads to
// (or the block it swaps in) is still on its way.
const gestures = {
  async 'double click'(page, control, network) {
    network.holdWrites = true;
    // The page reports the control's disabled state as it changes: with a plain form's
    // request held, the page cannot be asked from here until that request is let go.
    const disabled = new Promise((resolve) => { network.onDisabled = resolve; });
    await control.evaluate((b) => new MutationObserver(() => { if (b.disabled) window.reportDisabled(); })
      .observe(b, { attributes: true, attributeFilter: ['disabled'] }));
    await control.dblclick();
    // A bound on the wait, not a condition of passing: the report comes within milliseconds.
    // The timer goes once the report came, so that none keeps the file's process alive.
    let bound;
    const busy = await Promise.race([disabled.then(() => true),
      new Promise((resolve) => { bound = setTimeout(() => resolve(false), patience); })]);
    clearTimeout(bound);
    network.release();
    return busy;
  },
  async 'Enter twice'(page, control, network, run) {
    network.holdPages = true;
    await control.focus();
    const answered = page.waitForResponse((r) => `${r.request().method()} ${new URL(r.url()).pathname}` === run.write);
    await page.keyboard.press('Enter');
    await answered;
    await page.keyboard.press('Enter');
    network.release();
    return true;
  },
};

test('a double click or a double Enter on any control that writes sends one request', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  page.on('dialog', (d) => d.accept());  // every question asked is answered yes

  // What the page sends, and a hold on it: while held, a write (or the next page) waits
  // until release().
  const network = { sent: [], holdWrites: false, holdPages: false, held: [] };
  network.release = () => {
    network.holdWrites = false;
    network.holdPages = false;
    network.held.splice(0).forEach((go) => go());
  };
  page.on('request', (r) => {
    if (r.method() !== 'GET') network.sent.push(`${r.method()} ${new URL(r.url()).pathname}`);
  });
  await page.exposeBinding('reportDisabled', () => network.onDisabled?.());
  await page.route(`${app.url}/**`, async (route) => {
    const r = route.request();
    const write = r.method() !== 'GET';
    if ((write && network.holdWrites) || (!write && network.holdPages && r.resourceType() === 'document')) {
      await new Promise((go) => network.held.push(go));
    }
    await route.continue().catch(() => {});  // a request the page itself gave up on
  });

  const results = [];
  for (const c of controls) {
    for (const [gesture, perform] of Object.entries(gestures)) {
      const name = `${c.name} ${gesture} ${++runs}`;
      const run = c.start(name);
      await page.goto(app.url + run.path);
      if (c.fill) await c.fill(page, name);
      network.sent = [];
      await page.evaluate(() => {
        window.beforeWrite = true;
        const lines = document.getElementById('order-lines');
        if (lines) lines.dataset.beforeWrite = 'true';
      });
      const control = page.getByRole('button', { name: c.button, exact: true });
      const busy = await perform(page, control, network, run);
      if (run.navigates) {
        await page.waitForFunction(() => !window.beforeWrite && document.readyState === 'complete');
      } else {
        await page.locator('#order-lines:not([data-before-write])').waitFor();
      }
      await requestsSettled(page);
      results.push({ name: `${c.name}, ${gesture}`, sent: network.sent, books: run.books(), busy,
        want: { sent: [run.write], books: run.want, busy: true } });
    }
  }
  for (const r of results) {
    assert.deepEqual({ sent: r.sent, books: r.books, busy: r.busy }, r.want, r.name);
  }
  assert.deepEqual(page.jsErrors.filter((e) => !/Failed to load resource/.test(e)), []);
});

test('a number the page cannot read is refused beside its field before anything is sent', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  const id = order('Numbers', { lines: 0 });
  await page.goto(`${app.url}/orders/${id}`);
  const posts = [];
  page.on('request', (r) => { if (r.method() !== 'GET') posts.push(r.url()); });
  const price = page.getByLabel('Unit price');
  await page.getByLabel('Description').fill('Washers');
  await page.getByLabel('Quantity').fill('2');
  for (const typed of ['4,50', '1,000.00', '4.5.0', '12a', 'four']) {
    await price.fill('');
    await price.pressSequentially(typed);  // typed key by key, as a person would
    await page.getByRole('button', { name: 'Add line' }).click();
    const problem = page.locator('#line-unit-price + [data-field-problem]');
    await problem.waitFor();
    assert.match(await textOf(problem), /Type a number such as 4\.50/, typed);
    assert.equal(await price.getAttribute('aria-invalid'), 'true', typed);
    assert.equal(await price.inputValue(), typed, `${typed} stays as typed`);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'line-unit-price');
  }
  await checkA11y(page, 'a refused unit price');
  await requestsSettled(page);
  assert.deepEqual(posts, []);

  // Corrected, the message goes and the line is stored at the price on screen.
  await price.fill('4.50');
  assert.equal(await page.locator('[data-field-problem]').count(), 0);
  await page.getByRole('button', { name: 'Add line' }).click();
  await page.locator('#order-lines').getByText('Washers').waitFor();
  assert.equal(app.sql(`SELECT quantity || ' ' || unit_price || ' ' || line_total FROM order_lines
    WHERE order_id = ${id}`), '2.0 4.5 9.0');

  // The same rule holds for debits and credits: Post entry waits, and says which one.
  await page.goto(`${app.url}/ledger/journal/new`);
  const rows = page.locator('[data-lines] tr');
  await rows.nth(0).locator('select').selectOption({ label: '1000 · Cash' });
  await rows.nth(0).locator('[name="debit"]').pressSequentially('4,50');
  await rows.nth(1).locator('select').selectOption({ label: '4000 · Sales Revenue' });
  await rows.nth(1).locator('[name="credit"]').fill('4.50');
  assert.equal(await textOf(page.locator('[data-balance-status]')),
    'The debit of line 1 is not a number: type it as 4.50.');
  assert.equal(await page.getByRole('button', { name: 'Post entry' }).isDisabled(), true);
  await rows.nth(0).locator('[name="debit"]').fill('4.50');
  assert.equal(await page.getByRole('button', { name: 'Post entry' }).isEnabled(), true);
  assert.deepEqual(posts, [`${app.url}/orders/${id}/lines`], 'only the corrected line was sent');
});

test('a session that ended mid-form keeps what was typed, says so, and the retry works', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  const id = order('Session', { lines: 0 });
  await page.goto(`${app.url}/orders/${id}`);
  await page.getByLabel('Description').fill('Typed before the session ended');
  await page.getByLabel('Unit price').fill('7.25');
  await page.evaluate(() => { window.samePage = true; });

  await page.context().clearCookies();  // the session ends (expired, or logged out elsewhere)
  await page.getByRole('button', { name: 'Add line' }).click();
  const banner = page.locator('#request-error');
  await banner.waitFor({ state: 'visible' });
  assert.match(await textOf(banner), /Your session has ended\. Log in again in a new tab, then try again\./);
  assert.equal(await page.evaluate(() => window.samePage), true, 'the login page was not put in');
  assert.equal(await page.getByLabel('Description').inputValue(), 'Typed before the session ended');
  assert.equal(await page.getByLabel('Unit price').inputValue(), '7.25');
  assert.equal(await page.locator('#order-lines input[name="username"]').count(), 0);
  assert.equal(app.sql(`SELECT COUNT(*) FROM order_lines WHERE order_id = ${id}`), '0');
  await checkA11y(page, 'session ended banner');

  // Logged in again in another tab, the same click goes through.
  const other = await page.context().newPage();
  await logIn(other, app.url, 'admin', PASSWORD);
  await other.close();
  await page.getByRole('button', { name: 'Add line' }).click();
  await page.locator('#order-lines').getByText('Typed before the session ended').waitFor();
  assert.equal(await banner.isVisible(), false);
  assert.equal(app.sql(`SELECT unit_price FROM order_lines WHERE order_id = ${id}`), '7.25');

  // A plain form sent without a session lands on the login page, which says the same.
  await page.goto(`${app.url}/orders/new`);
  await chooseCustomer(page, 'Session');
  await page.context().clearCookies();
  await Promise.all([page.waitForURL('**/login'), page.getByRole('button', { name: 'Create order' }).click()]);
  const notice = page.getByRole('alert');
  assert.match(await textOf(notice), /Your session has ended\. Log in again in a new tab, then try again\./);
  await checkA11y(page, 'login page after an ended session');
  // Seen once: the login page by itself says nothing of it.
  await page.reload();
  assert.equal(await page.getByRole('alert').count(), 0);
});
