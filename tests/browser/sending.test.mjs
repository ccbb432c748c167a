// Sending an invoice in a real browser: the PDF download, Send by e-mail with the flash that
// says where it went, Send reminder on an overdue invoice, and a refusal of the mail server in
// the banner with its reply. A real SMTP server (platform/mail/testing/smtp_server.py over
// python3-aiosmtpd) takes the messages on 127.0.0.1.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serverAndBrowser, newPage, logIn, screenshot, checkA11y, repoRoot } from './harness.mjs';

const PASSWORD = 'sending-secret';
const mailDir = mkdtempSync(path.join(os.tmpdir(), 'ostrell-mail-'));
const smtp = spawn('/usr/bin/python3',
  [path.join(repoRoot, 'platform/mail/testing/smtp_server.py'), 'accept', mailDir],
  { stdio: ['pipe', 'pipe', 'inherit'] });
const smtpPort = await new Promise((resolve, reject) => {
  smtp.stdout.once('data', (line) => resolve(Number(String(line).trim())));
  smtp.once('exit', (code) => reject(new Error(`smtp_server.py exited with ${code}`)));
});
after(() => {
  smtp.stdin.end();  // its cue to stop
  rmSync(mailDir, { recursive: true, force: true });
});

const app = serverAndBrowser(PASSWORD, {
  env: { SMTP_URL: `smtp://127.0.0.1:${smtpPort}`, MAIL_FROM: 'billing@ostrell.test',
    BUSINESS_NAME: 'Ostrell Trading' },
  seed: seed,
});

// The messages the SMTP server took, as Python's email parser read them.
const received = () => readdirSync(mailDir).filter((f) => f.endsWith('.json')).sort()
  .map((f) => JSON.parse(readFileSync(path.join(mailDir, f), 'utf8')));

function invoiceFor(name, email, dueDate) {
  return Number(app.sql(`
    INSERT INTO customers (name, email) VALUES ('${name}', '${email}');
    INSERT INTO invoices (customer_id, invoice_number, status, amount, due_date)
      SELECT last_insert_rowid(), printf('INV-%05d', (SELECT COALESCE(MAX(id), 0) + 1 FROM invoices)),
             'pending', 480, '${dueDate}';
    SELECT MAX(id) FROM invoices;`));
}

let current;
let overdue;
let refused;
function seed() {
  current = invoiceFor('Northwind Trading', 'accounts@northwind.test', '2099-01-31');
  overdue = invoiceFor('Αθηνά Παπαδοπούλου', 'athena@example.gr', '2020-01-31');
  refused = invoiceFor('Nobody Ltd', 'nobody@refused.example', '2099-01-31');
}

test('the invoice downloads as a PDF named after its number', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/invoices/${current}`);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: 'Download PDF' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'INV-00001.pdf');
  const bytes = readFileSync(await download.path());
  assert.equal(bytes.subarray(0, 5).toString(), '%PDF-');
  assert.deepEqual(page.jsErrors, []);
});

test('Send by e-mail says where it went; an overdue invoice gets a reminder', async () => {
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/invoices/${current}`);
  await page.getByRole('button', { name: 'Send by e-mail' }).click();
  const flash = page.locator('#flash');
  await flash.waitFor({ state: 'visible' });
  assert.match(await flash.innerText(), /Invoice INV-00001 was sent to accounts@northwind\.test/);
  // The invoice's history shows the sending.
  assert.match(await page.locator('main').innerText(),
    /Sent by admin[\s\S]*Invoice INV-00001 e-mailed to accounts@northwind\.test/);
  await screenshot(page, 'invoice-sent-desktop');

  await page.goto(`${app.url}/invoices/${overdue}`);
  assert.equal(await page.getByRole('button', { name: 'Send by e-mail' }).count(), 0);
  await page.getByRole('button', { name: 'Send reminder' }).click();
  await page.locator('#flash').waitFor({ state: 'visible' });
  assert.match(await page.locator('#flash').innerText(), /The reminder for INV-00002 was sent/);
  await checkA11y(page, 'invoice after a reminder');

  const mails = received();
  assert.equal(mails.length, 2);
  assert.deepEqual(mails.map((m) => m.envelope_to), [['accounts@northwind.test'], ['athena@example.gr']]);
  assert.deepEqual(mails.map((m) => m.subject),
    ['Invoice INV-00001 from Ostrell Trading', 'Reminder: invoice INV-00002 is overdue']);
  assert.deepEqual(mails[1].to_names, ['Αθηνά Παπαδοπούλου']);
  for (const m of mails) assert.equal(m.attachments[0].content_type, 'application/pdf');
  assert.deepEqual(page.jsErrors, []);
});

test('a refusal of the mail server shows in the banner with its reply', async () => {
  const before = received().length;
  const page = await newPage(app.browser);
  await logIn(page, app.url, 'admin', PASSWORD);
  await page.goto(`${app.url}/invoices/${refused}`);
  const button = page.getByRole('button', { name: 'Send by e-mail' });
  await button.click();
  const banner = page.locator('#request-error');
  await banner.waitFor({ state: 'visible' });
  const text = await banner.innerText();
  assert.match(text, /The invoice was not sent\./);
  assert.match(text, /the mail server refused the message: 550 5\.1\.1 <nobody@refused\.example>/);
  assert.equal(await button.isEnabled(), true);
  assert.equal(received().length, before);
  await screenshot(page, 'invoice-send-refused-desktop');
});
