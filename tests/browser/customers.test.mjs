// Keeping customers in a real browser: create, search as you type, open, edit, a delete the
// database refuses (the banner says why) and one it allows; the phone menu of the layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newPage, logIn, screenshot, checkA11y, textOf, textsOf, waitForTexts,
  waitForCount,
} from './harness.mjs';

const PASSWORD = 'customers-secret';
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
const app = serverAndBrowser(PASSWORD);

// The page at desktop and at phone width, for a person to look at; back to desktop after.
async function shoot(page, name) {
  await screenshot(page, `customers-${name}-desktop`);
  await page.setViewportSize(PHONE);
  await screenshot(page, `customers-${name}-phone`);
  await page.setViewportSize(DESKTOP);
}

// Errors the page logged, but the failed-request lines that a refused request always gives.
function unexpectedErrors(page) {
  return page.jsErrors.filter((e) => !/Failed to load resource|Response Status Error/.test(e));
}

async function createCustomer(page, fields) {
  await page.goto(`${app.url}/customers/new`);
  await page.getByLabel('Name').fill(fields.name);
  if (fields.email) await page.getByLabel('E-mail').fill(fields.email);
  if (fields.phone) await page.getByLabel('Phone').fill(fields.phone);
  if (fields.address) await page.getByLabel('Address').fill(fields.address);
  await Promise.all([
    page.waitForURL(/\/customers\/\d+$/),
    page.getByRole('button', { name: 'Create customer' }).click(),
  ]);
  return Number(new URL(page.url()).pathname.split('/').pop());
}

// The names the customer list holds, in its order.
const names = (page) => page.locator('#customer-table tbody a');
const tableNames = (page) => textsOf(names(page));

test('a person keeps customers: create, search, open, edit and delete', async () => {
  const page = await newPage(app.browser);
  await page.setViewportSize(DESKTOP);
  await logIn(page, app.url, 'admin', PASSWORD);

  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Customers' }).click();
  await page.waitForURL('**/customers');
  assert.match(await textOf(page.locator('#customer-table')), /No customers yet/);
  await checkA11y(page, 'empty customer list');

  // Create: the form leads to the new customer's page.
  await page.goto(`${app.url}/customers/new`);
  await checkA11y(page, 'new customer form');
  await shoot(page, 'new');
  const harbour = await createCustomer(page, {
    name: 'Harbour Supplies', email: 'orders@harbour.example', phone: '555 0101',
    address: '4 Quay Street\nPortsmouth',
  });
  assert.equal(await textOf(page.getByRole('heading', { level: 1 })), 'Harbour Supplies');
  assert.match(await textOf(page.locator('main')), /orders@harbour\.example/);
  assert.match(await textOf(page.locator('main')), /No orders yet/);
  await checkA11y(page, 'customer detail without orders');

  const busy = await createCustomer(page, { name: 'Busy Bee Bakery', email: 'hi@busybee.example' });
  const quay = await createCustomer(page, { name: 'Quay Traders' });
  // An order and its invoice for Busy Bee, written as the order pages would store them.
  app.sql(`INSERT INTO orders (customer_id, status, order_date, total_amount)
       VALUES (${busy}, 'fulfilled', '2024-03-05', 99.5)`);
  app.sql(`INSERT INTO invoices (order_id, customer_id, invoice_number, amount, due_date)
       VALUES (last_insert_rowid(), ${busy}, 'INV-00001', 99.5, '2024-04-04')`);

  // Search as you type: the table narrows in place and the address keeps the search.
  await page.goto(`${app.url}/customers`);
  assert.deepEqual(await tableNames(page), ['Busy Bee Bakery', 'Harbour Supplies', 'Quay Traders']);
  await checkA11y(page, 'customer list');
  await shoot(page, 'list');
  await page.evaluate(() => { window.stillTheSamePage = true; });
  await page.getByLabel('Search customers').pressSequentially('harb', { delay: 40 });
  await waitForTexts(names(page), ['Harbour Supplies']);
  assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/customers?search=harb');

  // Reload, back and forward show the search the address names.
  await page.reload();
  assert.equal(await page.getByLabel('Search customers').inputValue(), 'harb');
  assert.deepEqual(await tableNames(page), ['Harbour Supplies']);
  // Back and forward stay in one document (the search pushed the address), so htmx answers
  // each by loading the page again: the next step waits until that page has loaded, as a
  // person waits to see it. (Forward pressed while it still loads goes unanswered: htmx's
  // handler is not there yet, and the address names the search over the whole list.)
  await page.goBack();
  await waitForCount(names(page), 3);
  await page.waitForLoadState('load');
  assert.equal(new URL(page.url()).search, '');
  assert.equal(await page.getByLabel('Search customers').inputValue(), '');
  await page.goForward();
  await waitForCount(names(page), 1);
  await page.waitForLoadState('load');
  assert.equal(await page.getByLabel('Search customers').inputValue(), 'harb');

  // A search that finds nobody says so.
  await page.getByLabel('Search customers').fill('zzz');
  await page.locator('#customer-table', { hasText: 'No customers match' }).waitFor();
  await checkA11y(page, 'customer list, no match');

  // Open from the list, then edit.
  await page.getByLabel('Search customers').fill('harb');
  await page.getByRole('link', { name: 'Harbour Supplies' }).waitFor();
  await Promise.all([page.waitForURL(`**/customers/${harbour}`),
    page.getByRole('link', { name: 'Harbour Supplies' }).click()]);
  await Promise.all([page.waitForURL(`**/customers/${harbour}/edit`),
    page.getByRole('link', { name: 'Edit' }).click()]);
  assert.equal(await page.getByLabel('Phone').inputValue(), '555 0101');
  await checkA11y(page, 'edit customer form');
  await shoot(page, 'edit');
  // A name the server refuses (past the browser's own check) brings the form back in place
  // with the reason and what was typed.
  await page.getByLabel('Name').evaluate((input) => input.removeAttribute('required'));
  await page.getByLabel('Name').fill('');
  await page.getByLabel('Phone').fill('555 0199');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.getByRole('alert').filter({ hasText: 'Name is required' }).waitFor();
  assert.equal(await page.getByLabel('Phone').inputValue(), '555 0199');
  assert.equal(new URL(page.url()).pathname, `/customers/${harbour}/edit`);
  await checkA11y(page, 'edit form with its error');
  await page.getByLabel('Name').fill('Harbour Supplies');
  await Promise.all([page.waitForURL(`**/customers/${harbour}`),
    page.getByRole('button', { name: 'Save changes' }).click()]);
  assert.match(await textOf(page.locator('main')), /555 0199/);

  // A customer with an order: the delete is refused and the banner says why.
  await page.goto(`${app.url}/customers/${busy}`);
  assert.match(await textOf(page.locator('main')), /INV-00001/);
  assert.match(await textOf(page.locator('main')), /\$99\.50/);
  let confirmText = '';
  page.once('dialog', (d) => { confirmText = d.message(); d.accept(); });
  await page.getByRole('button', { name: 'Delete' }).click();
  const banner = page.locator('#request-error');
  await banner.waitFor({ state: 'visible' });
  assert.equal(confirmText, 'Delete this customer?');
  const said = await textOf(banner);
  assert.match(said, /still has orders or invoices/);
  // The database's own words go to the server's log, not to the person.
  assert.doesNotMatch(said, /constraint|FOREIGN KEY|787/);
  assert.equal(new URL(page.url()).pathname, `/customers/${busy}`);
  await checkA11y(page, 'customer detail with the refusal banner');
  await shoot(page, 'detail-refused');
  await page.reload();
  assert.equal(await textOf(page.getByRole('heading', { level: 1 })), 'Busy Bee Bakery');
  // The invoice row leads to the invoice's own page.
  await Promise.all([page.waitForURL('**/invoices/*'),
    page.getByRole('link', { name: 'INV-00001' }).click()]);
  assert.match(await textOf(page.locator('main')), /INV-00001/);

  // A customer without orders: deleted, and the list no longer shows them.
  await page.goto(`${app.url}/customers/${quay}`);
  page.once('dialog', (d) => d.accept());
  await Promise.all([page.waitForURL('**/customers'),
    page.getByRole('button', { name: 'Delete' }).click()]);
  assert.deepEqual(await tableNames(page), ['Busy Bee Bakery', 'Harbour Supplies']);
  assert.deepEqual(unexpectedErrors(page), []);
});

test('on a phone the navigation is one row with a menu button that opens it', async () => {
  const page = await newPage(app.browser);
  await page.setViewportSize(PHONE);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/customers`);
  const toggle = page.getByRole('button', { name: 'Menu' });
  const nav = page.getByRole('navigation', { name: 'Main' });
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await nav.isVisible(), false);
  const closed = await page.locator('header').boundingBox();
  assert.ok(closed.height < 80, `the closed header is one row (${closed.height} px high)`);
  await checkA11y(page, 'customer list on a phone');

  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  assert.equal(await nav.getByRole('link', { name: 'Customers' }).getAttribute('aria-current'), 'page');
  assert.equal(await page.getByRole('button', { name: 'Log out' }).isVisible(), true);
  await checkA11y(page, 'phone menu open');
  await screenshot(page, 'customers-phone-menu-open');
  await page.keyboard.press('Escape');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await nav.isVisible(), false);

  await toggle.click();
  await Promise.all([page.waitForURL(`${app.url}/`), nav.getByRole('link', { name: 'Dashboard' }).click()]);

  // On a wide screen the links stand in the header and the button is gone.
  await page.setViewportSize(DESKTOP);
  assert.equal(await nav.isVisible(), true);
  assert.equal(await toggle.isVisible(), false);
  assert.deepEqual(unexpectedErrors(page), []);
});
