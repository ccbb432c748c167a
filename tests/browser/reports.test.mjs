// The reports in a real browser: the period picker of the income statement (named periods and
// free dates) and its download, the chart of accounts leading into an account's ledger and on to its entries,
// printing (the business name, the title and the period on a clean page), and the journal form
// waiting for a real date before Post.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newPage, logIn, clickForNewPage, screenshot, checkA11y, textOf, drawnTextOf,
} from './harness.mjs';

const PASSWORD = 'reports-secret';

// Dates worked out here on their own (the server runs in UTC, as these do).
const iso = (d) => d.toISOString().slice(0, 10);
const today = new Date();
const y = today.getUTCFullYear();
const m = today.getUTCMonth();  // 0-based
const quarterStart = Math.floor(m / 3) * 3;
const lastQuarter = {
  from: iso(new Date(Date.UTC(y, quarterStart - 3, 1))),
  to: iso(new Date(Date.UTC(y, quarterStart, 0))),
};
const thisMonthFirst = iso(new Date(Date.UTC(y, m, 1)));

const app = serverAndBrowser(PASSWORD, {
  env: { BUSINESS_NAME: 'Harbour Supplies Ltd' },
  seed: (app) => app.sql(`
    INSERT INTO journal_entries (entry_date, description, reference) VALUES
      ('${lastQuarter.from}', 'Quarter opening sale', 'S-1'),
      ('${lastQuarter.to}', 'Quarter closing rent', 'R-1'),
      ('${thisMonthFirst}', 'This month''s sale', 'S-2');
    INSERT INTO journal_lines (journal_entry_id, account_id, debit, credit)
      SELECT 1, id, 500, 0 FROM gl_accounts WHERE code = '1000' UNION ALL
      SELECT 1, id, 0, 500 FROM gl_accounts WHERE code = '4000' UNION ALL
      SELECT 2, id, 120, 0 FROM gl_accounts WHERE code = '5200' UNION ALL
      SELECT 2, id, 0, 120 FROM gl_accounts WHERE code = '1000' UNION ALL
      SELECT 3, id, 30, 0 FROM gl_accounts WHERE code = '1000' UNION ALL
      SELECT 3, id, 0, 30 FROM gl_accounts WHERE code = '4000';`),
});

async function loggedIn() {
  const page = await newPage(app.browser);
  await page.setViewportSize({ width: 1280, height: 900 });
  await logIn(page, app.url, 'admin', PASSWORD);
  return page;
}

const netIncome = (page) => textOf(page.locator('[data-total="net-income"] [data-amount]'));

test('the period picker moves the income statement between named periods and free dates', async () => {
  const page = await loggedIn();
  await page.goto(`${app.url}/`);
  await clickForNewPage(page, page.getByRole('link', { name: 'Reports', exact: true }));
  assert.equal(new URL(page.url()).pathname, '/reports/income-statement');
  // Without a period: this month.
  assert.equal(await page.locator('[data-period="this-month"]').getAttribute('aria-current'), 'true');
  assert.equal(await page.locator('#period-from').inputValue(), thisMonthFirst);
  assert.equal(await netIncome(page), '$30.00');

  await clickForNewPage(page, page.locator('[data-period="last-quarter"]'));
  const url = new URL(page.url());
  assert.equal(url.searchParams.get('from'), lastQuarter.from);
  assert.equal(url.searchParams.get('to'), lastQuarter.to);
  assert.equal(await page.locator('[data-period="last-quarter"]').getAttribute('aria-current'), 'true');
  assert.equal(await netIncome(page), '$380.00');
  await screenshot(page, 'reports-income-statement');
  await checkA11y(page);

  // The page's CSV link downloads the period shown, net income included.
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('[data-downloads]').getByRole('link', { name: 'CSV' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), `income-statement-${lastQuarter.from}-to-${lastQuarter.to}.csv`);
  const csv = await new Promise((resolve, reject) => {
    download.createReadStream().then((stream) => {
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      stream.on('error', reject);
    }, reject);
  });
  assert.match(csv, /\r\nNet income,,Net income,380\.00,[-\d.]+,[-\d.]+\r\n/);

  // Free dates: the last day of last quarter alone holds the rent.
  await page.locator('#period-from').fill(lastQuarter.to);
  await page.locator('#period-to').fill(lastQuarter.to);
  await clickForNewPage(page, page.getByRole('button', { name: 'Show' }));
  assert.equal(new URL(page.url()).searchParams.get('from'), lastQuarter.to);
  assert.equal(await netIncome(page), '$-120.00');
  assert.equal(await page.locator('[aria-current="true"][data-period]').count(), 0);
  assert.deepEqual(page.jsErrors, []);
});

test('the chart of accounts leads into an account ledger and on to its entries', async () => {
  const page = await loggedIn();
  await page.goto(`${app.url}/ledger/accounts`);
  await clickForNewPage(page, page.getByRole('link', { name: 'Cash', exact: true }));
  assert.match(new URL(page.url()).pathname, /^\/ledger\/accounts\/\d+$/);
  assert.equal(await textOf(page.locator('h1')), 'Ledger of 1000 Cash');
  const rows = page.locator('[data-line]');
  assert.equal(await rows.count(), 3);
  // In date order with the running balance: 500, then 380, then 410.
  assert.equal(await textOf(rows.nth(0).locator('td').last()), '$500.00');
  assert.equal(await textOf(rows.nth(1).locator('td').last()), '$380.00');
  assert.equal(await textOf(page.locator('[data-closing] [data-amount]')), '$410.00');
  await screenshot(page, 'reports-account-ledger');
  await checkA11y(page);
  await clickForNewPage(page, rows.nth(1).getByRole('link', { name: '#2' }));
  assert.equal(new URL(page.url()).pathname, '/ledger/journal/2');
});

test('a report prints as a clean page with the business name, its title and its period', async () => {
  const page = await loggedIn();
  await page.goto(`${app.url}/reports/income-statement?from=${lastQuarter.from}&to=${lastQuarter.to}`);
  const onPaper = async () => ({
    business: await page.locator('[data-business-name]').isVisible(),
    title: await page.locator('h1').isVisible(),
    period: await page.locator('[data-report-period]').isVisible(),
    navigation: await page.locator('body > header').isVisible(),
    picker: await page.locator('[data-period-picker]').isVisible(),
    print: await page.locator('[data-print]').isVisible(),
    table: await page.locator('[data-table="income-statement"]').isVisible(),
  });
  assert.deepEqual(await onPaper(), {
    business: true, title: true, period: true, navigation: true, picker: true, print: true,
    table: true,
  });
  await page.emulateMedia({ media: 'print' });
  assert.deepEqual(await onPaper(), {
    business: true, title: true, period: true, navigation: false, picker: false, print: false,
    table: true,
  });
  // On paper the name is set in capitals (the style sheet's, not the text's).
  assert.equal(await drawnTextOf(page.locator('[data-business-name]')), 'HARBOUR SUPPLIES LTD');
  await screenshot(page, 'reports-income-statement-print');
  // The balance sheet prints its day.
  await page.emulateMedia({ media: 'screen' });
  await page.goto(`${app.url}/reports/balance-sheet?as_of=${lastQuarter.to}`);
  await checkA11y(page);
  await page.goto(`${app.url}/ledger/trial-balance?as_of=${lastQuarter.to}`);
  await checkA11y(page);
  await page.goto(`${app.url}/reports/balance-sheet?as_of=${lastQuarter.to}`);
  await page.emulateMedia({ media: 'print' });
  assert.equal(await page.locator('[data-day-picker]').isVisible(), false);
  assert.match(await drawnTextOf(page.locator('[data-report-day]')), /^As at /);
  const pdf = await page.pdf();
  assert.ok(pdf.length > 1000);
});

test('the journal form waits for a real date before Post', async () => {
  const page = await loggedIn();
  await page.goto(`${app.url}/ledger/journal/new`);
  const rows = page.locator('[data-lines] tr');
  await rows.nth(0).locator('select').selectOption({ label: '1000 · Cash' });
  await rows.nth(0).locator('input[name="debit"]').fill('10');
  await rows.nth(1).locator('select').selectOption({ label: '4000 · Sales Revenue' });
  await rows.nth(1).locator('input[name="credit"]').fill('10');
  const post = page.locator('[data-post]');
  assert.equal(await post.isDisabled(), false);
  await page.locator('#entry_date').fill('');
  assert.equal(await post.isDisabled(), true);
  assert.equal(await textOf(page.locator('[data-balance-status]')), 'Choose the date of the entry.');
  await page.locator('#entry_date').fill('2024-02-29');
  assert.equal(await post.isDisabled(), false);
});
