// The ledger pages in a real browser: posting a manual entry through the form (lines added and
// removed in the page, running totals), Post entry waiting for a balanced entry, a refused
// entry, the journal, an entry, the chart of accounts and the trial balance. The tests run in order on one server and build on each other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newPage, logIn, clickForNewPage, screenshot, checkA11y, recordRequests,
  requestsSettled, textOf, waitForText,
} from './harness.mjs';

const PASSWORD = 'ledger-secret';
const PHONE = { width: 390, height: 844 };
const app = serverAndBrowser(PASSWORD);

async function loggedIn() {
  const page = await newPage(app.browser);
  await page.setViewportSize({ width: 1280, height: 900 });
  await logIn(page, app.url, 'admin', PASSWORD);
  return page;
}

// Desktop and phone screenshots of the page as it stands.
async function shoot(page, name) {
  await screenshot(page, `ledger-${name}-desktop`);
  await page.setViewportSize(PHONE);
  await screenshot(page, `ledger-${name}-phone`);
  await page.setViewportSize({ width: 1280, height: 900 });
}

function line(page, n) {
  const row = page.locator('[data-lines] tr').nth(n - 1);
  return {
    row,
    account: row.locator('select[name="account_id"]'),
    debit: row.locator('input[name="debit"]'),
    credit: row.locator('input[name="credit"]'),
  };
}

async function totals(page) {
  return {
    debit: await textOf(page.locator('[data-total="debit"]')),
    credit: await textOf(page.locator('[data-total="credit"]')),
    difference: await textOf(page.locator('[data-total="difference"]')),
    status: await textOf(page.locator('[data-balance-status]')),
    balanced: await page.locator('[data-post]').getAttribute('data-balanced'),
  };
}

test('the running totals follow typing, and lines come and go in the page', async () => {
  const page = await loggedIn();
  await page.goto(`${app.url}/ledger/journal/new`);
  const rows = page.locator('[data-lines] tr');
  assert.equal(await rows.count(), 2);
  assert.equal(await page.locator('#entry_date').inputValue(),
    new Date().toISOString().slice(0, 10));  // the server runs in UTC here
  assert.deepEqual(await totals(page), {
    debit: '$0.00', credit: '$0.00', difference: '$0.00',
    status: 'Fill in at least two lines.', balanced: 'false',
  });
  // Two lines are the least an entry has: they cannot be removed.
  assert.equal(await page.getByRole('button', { name: 'Remove line 1' }).isDisabled(), true);

  await line(page, 1).debit.fill('40');
  assert.equal((await totals(page)).status, 'Choose an account for line 1.');
  await line(page, 1).account.selectOption({ label: '1000 · Cash' });
  await line(page, 2).account.selectOption({ label: '4000 · Sales Revenue' });
  await line(page, 2).credit.fill('25.5');
  assert.deepEqual(await totals(page), {
    debit: '$40.00', credit: '$25.50', difference: '$14.50',
    status: 'Out of balance by $14.50.', balanced: 'false',
  });

  await page.getByRole('button', { name: 'Add line' }).click();
  assert.equal(await rows.count(), 3);
  assert.equal(await line(page, 3).account.evaluate((el) => el === document.activeElement), true);
  assert.equal(await line(page, 3).account.getAttribute('aria-label'), 'Account, line 3');
  await line(page, 3).account.selectOption({ label: '2100 · Sales Tax Payable' });
  await line(page, 3).credit.fill('14.5');
  assert.deepEqual(await totals(page), {
    debit: '$40.00', credit: '$40.00', difference: '$0.00',
    status: 'Balanced: ready to post.', balanced: 'true',
  });

  // Removing the second line takes its credit out of the totals; the rest renumber.
  await page.getByRole('button', { name: 'Remove line 2' }).click();
  assert.equal(await rows.count(), 2);
  assert.equal(await line(page, 2).credit.inputValue(), '14.5');
  assert.equal(await line(page, 2).account.getAttribute('aria-label'), 'Account, line 2');
  assert.equal((await totals(page)).status, 'Out of balance by $25.50.');
  await checkA11y(page, 'entry form while typing');
  assert.deepEqual(page.jsErrors, []);
});

test('a balanced entry of three lines, one added in the page, heads the journal', async () => {
  const page = await loggedIn();
  // Something already in the journal, so that "heads" means something.
  await page.goto(`${app.url}/ledger/journal/new`);
  await page.fill('#description', 'Opening cash');
  await line(page, 1).account.selectOption({ label: '1000 · Cash' });
  await line(page, 1).debit.fill('500');
  await line(page, 2).account.selectOption({ label: "3000 · Owner's Equity" });
  await line(page, 2).credit.fill('500');
  await Promise.all([page.waitForURL('**/ledger/journal'), page.click('[data-post]')]);
  // The journal orders by the second an entry was stored: this one goes a minute back, so the
  // next one is later whatever the clock says.
  app.sql("UPDATE journal_entries SET created_at = datetime(created_at, '-1 minute')");

  await page.goto(`${app.url}/ledger/journal/new`);
  await page.fill('#entry_date', '2024-03-05');
  await page.fill('#description', 'Cash sale with tax');
  await page.fill('#reference', 'T-3');
  await page.getByRole('button', { name: 'Add line' }).click();
  await line(page, 1).account.selectOption({ label: '1000 · Cash' });
  await line(page, 1).debit.fill('107');
  await line(page, 2).account.selectOption({ label: '4000 · Sales Revenue' });
  await line(page, 2).credit.fill('100');
  await line(page, 3).account.selectOption({ label: '2100 · Sales Tax Payable' });
  await line(page, 3).credit.fill('7');
  assert.equal((await totals(page)).balanced, 'true');
  await shoot(page, 'form');
  await Promise.all([page.waitForURL('**/ledger/journal'), page.click('[data-post]')]);

  const first = page.locator('[data-table="journal"] tbody tr').first();
  assert.match(await textOf(first), /Mar 05, 2024 Cash sale with tax T-3 \$107\.00 \$107\.00/);
  assert.equal(await page.locator('[data-table="journal"] tbody tr').count(), 2);
  await checkA11y(page, 'journal');
  await shoot(page, 'journal');

  await Promise.all([page.waitForURL('**/ledger/journal/2'), first.getByRole('link').click()]);
  const detail = page.locator('[data-table="lines"] tbody tr');
  assert.equal(await detail.count(), 3);
  assert.match(await textOf(detail.nth(0)), /1000 Cash \$107\.00/);
  assert.match(await textOf(detail.nth(2)), /2100 Sales Tax Payable \$7\.00/);
  assert.equal(await textOf(page.locator('tfoot [data-total="credit"]')), '$107.00');
  await checkA11y(page, 'journal entry');
  await shoot(page, 'entry');
  assert.deepEqual(page.jsErrors, []);
});

test('Post entry waits for a balanced entry; one the server refuses comes back as typed', async () => {
  const page = await loggedIn();
  const posts = recordRequests(page, (r) => r.method() === 'POST');
  // An account that is gone by the time the entry is posted: a refusal only the server can
  // make, for what the page lets through.
  app.sql("INSERT INTO gl_accounts (code, name, type) VALUES ('9990', 'Suspense', 'asset')");
  await page.goto(`${app.url}/ledger/journal/new`);
  const post = page.getByRole('button', { name: 'Post entry' });
  assert.equal(await post.isDisabled(), true);
  await page.fill('#description', 'Held in suspense');
  await line(page, 1).account.selectOption({ label: '1000 · Cash' });
  await line(page, 1).debit.fill('100');
  await line(page, 2).account.selectOption({ label: '9990 · Suspense' });
  await line(page, 2).credit.fill('90');
  assert.equal((await totals(page)).status, 'Out of balance by $10.00.');
  assert.equal(await post.isDisabled(), true);
  // Enter in a field would send the form through its default button: not while it is disabled.
  await page.locator('#description').press('Enter');
  await requestsSettled(page);
  assert.deepEqual(posts, []);
  await checkA11y(page, 'entry form out of balance');

  await line(page, 2).credit.fill('100.004');
  assert.equal((await totals(page)).status, 'Balanced: ready to post.');
  assert.equal(await post.isEnabled(), true);
  app.sql("DELETE FROM gl_accounts WHERE code = '9990'");
  await clickForNewPage(page, post);
  assert.deepEqual(posts, ['POST /ledger/journal']);

  const alert = page.locator('[data-form-error]');
  await alert.waitFor({ state: 'visible' });
  await waitForText(alert, /not posted.*FOREIGN KEY constraint failed/);
  // The server sends a blank form; the page fills in what was typed. The account that went
  // away cannot be chosen again, so the line asks for one and Post waits.
  assert.equal(await page.locator('#description').inputValue(), 'Held in suspense');
  assert.equal(await line(page, 1).debit.inputValue(), '100');
  assert.equal(await line(page, 2).credit.inputValue(), '100.004');
  assert.equal((await totals(page)).status, 'Choose an account for line 2.');
  assert.equal(await post.isDisabled(), true);
  assert.match(await textOf(alert), /What you typed is filled in again/);
  await checkA11y(page, 'refused entry form');
  await shoot(page, 'form-refused');

  await page.goto(`${app.url}/ledger/journal`);
  assert.equal(await page.locator('[data-table="journal"] tbody tr').count(), 2);
  assert.equal(await page.getByText('Held in suspense').count(), 0);
  // Kept once: a new form opened afterwards is blank.
  await page.goto(`${app.url}/ledger/journal/new`);
  assert.equal(await page.locator('#description').inputValue(), '');
  assert.deepEqual(page.jsErrors, []);
});

test('the chart of accounts and the trial balance show the postings', async () => {
  const page = await loggedIn();
  await page.goto(`${app.url}/ledger/accounts`);
  const cash = page.locator('[data-table="accounts"] tbody tr', { hasText: 'Cash' }).first();
  // The type stands twice: under the name for a phone, in its own column at a desk.
  assert.match(await textOf(cash), /1000 Cash asset asset \$607\.00/);
  await checkA11y(page, 'chart of accounts');
  await shoot(page, 'accounts');

  await page.getByRole('navigation', { name: 'Ledger' }).getByRole('link', { name: 'Trial Balance' }).click();
  await page.waitForURL('**/ledger/trial-balance');
  const rows = page.locator('[data-table="trial-balance"] tbody tr');
  assert.equal(await rows.count(), 13);
  assert.match(await textOf(rows.filter({ hasText: 'Sales Tax Payable' })), /\$0\.00 \$7\.00/);
  assert.equal(await textOf(page.locator('tfoot [data-total="debit"]')), '$607.00');
  assert.equal(await textOf(page.locator('tfoot [data-total="credit"]')), '$607.00');
  assert.match(await textOf(page.locator('[data-balance]')), /is balanced/);
  await checkA11y(page, 'trial balance');
  await shoot(page, 'trial-balance');
  assert.deepEqual(page.jsErrors, []);
});
