// Logging in and out in a real browser, and the dashboard a user lands on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, newPage, logIn, screenshot, checkA11y, textOf } from './harness.mjs';

const PASSWORD = 'browser-secret';
const app = serverAndBrowser(PASSWORD);

test('an anonymous visit to / lands on the login page', async () => {
  const page = await newPage(app.browser);
  await page.goto(`${app.url}/`);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.locator('input[name="username"]').count(), 1);
  await screenshot(page, 'login');
  await checkA11y(page, 'login');
  assert.deepEqual(page.jsErrors, []);
});

test('logging in shows the dashboard with its seven figures, logging out returns', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  assert.equal(new URL(page.url()).pathname, '/');
  const figures = {};
  for (const el of await page.locator('[data-figure]').all()) {
    figures[await el.getAttribute('data-figure')] = await textOf(el);
  }
  assert.deepEqual(figures, {
    CustomerCount: '0', OpenOrderCount: '0', PendingInvoices: '0',
    OutstandingAmount: '$0.00', RevenueThisMonth: '$0.00', FulfilledOrders: '0',
    OverdueInvoices: '0', OverdueAmount: '$0.00',
  });
  assert.match(await textOf(page.locator('body')), /admin/);
  // htmx came from the local copy: the library is loaded and working.
  assert.equal(await page.evaluate(() => typeof window.htmx), 'object');
  await screenshot(page, 'dashboard');
  await checkA11y(page, 'dashboard');

  await Promise.all([page.waitForURL('**/login'), page.getByRole('button', { name: /log ?out|sign ?out/i }).click()]);
  assert.equal(new URL(page.url()).pathname, '/login');
  // A logout is no ended session: the login page has nothing to say.
  assert.equal(await page.getByRole('alert').count(), 0);
  await page.goto(`${app.url}/`);
  assert.equal(new URL(page.url()).pathname, '/login', 'the session is gone after logout');
  assert.deepEqual(page.jsErrors, []);
});

test('a wrong password shows the message and sets no session', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', 'not-the-password');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.match(await textOf(page.locator('[role="alert"]')), /Invalid username or password/);
  const cookies = await page.context().cookies();
  assert.equal(cookies.filter((c) => c.name === 'ostrell-session').length, 0);
  await screenshot(page, 'login-error');
  await checkA11y(page, 'login with error');
});
