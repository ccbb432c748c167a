// Crash durability: concurrent writes over every write route, a SIGKILL at a random moment,
// a restart on the same file, and then the books are checked. Every write the server
// acknowledged (2xx/3xx) must be there after the restart, and the books must hold as
// `ostrell check` says (run beside the restarted server): the file whole, every entry
// balanced, every stored account balance following its lines, every order's total equal to its
// lines, every invoice numbered from its id. The corrections (void, payment undone, reversal)
// run among the writes, and the audit log must match the data: every change has its row and
// every row its change.
//
// CRASH_KILLS sets the number of kill points (default 6, a few seconds); CRASH_SEED
// makes a run repeatable. Needs the sqlite3 command-line shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binaryDir, repoRoot, spawnServer } from '../harness/server.mjs';

const binary = path.join(binaryDir, 'ostrell');
const KILLS = Number(process.env.CRASH_KILLS || 6);
const WORKERS = 6;
const PASSWORD = 'crash-secret';
const SESSION_KEY = 'crash-test-session-key-0123456789abcdef';

// A small deterministic random source (mulberry32), so a failing seed can be replayed.
let seed = Number(process.env.CRASH_SEED || Date.now() % 1e9);
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const cents = () => (1 + Math.floor(random() * 99999)) / 100;

// The server on the crash folder: each restart picks a port of its own.
const startServer = (dir) => spawnServer(dir, { ADMIN_PASSWORD: PASSWORD, SESSION_KEY });

function sql(db, query) {
  const out = execFileSync('sqlite3', ['-batch', '-noheader', '-separator', '|', db, query],
    { encoding: 'utf8' });
  return out.trim() === '' ? [] : out.trim().split('\n').map((row) => row.split('|'));
}
const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;

// One HTTP exchange; gives { status, location, body } or null when the exchange failed (the
// server died before answering: the write is then neither acknowledged nor refused).
async function send(base, cookie, method, target, fields) {
  try {
    const res = await fetch(base + target, {
      method,
      redirect: 'manual',
      headers: { cookie, ...(fields ? { 'content-type': 'application/x-www-form-urlencoded' } : {}) },
      body: fields ? new URLSearchParams(fields).toString() : undefined,
    });
    const body = await res.text();
    if (res.status >= 500) serverErrors.push(`${method} ${target}: ${res.status} ${body.trim()}`);
    return { status: res.status, location: res.headers.get('location') || '', body };
  } catch {
    return null;
  }
}
const serverErrors = [];
const acked = (r) => r !== null && r.status >= 200 && r.status < 400;

// What the driver knows, per entity: the last acknowledged value and the values of the writes
// since then that were in flight when the server died (any of them may be what the file holds:
// one that landed before an earlier kill stays there when a later one is lost).
class Books {
  constructor() {
    this.customers = [];  // { id, name, unsure: [names] }
    // { id, status, unsureStatuses, fulfils, lines: description -> 'yes' | 'no' | 'maybe' | 'gone?' }
    this.orders = [];
    this.invoices = [];   // { id, pays, voided }
    this.reversals = [];  // ids of entries whose reversal was acknowledged
    this.entries = [];    // descriptions of acknowledged manual entries
    this.accounts = {};   // code -> id
    this.counter = 0;
  }
  tag(kind) { this.counter += 1; return `${kind}-${this.counter}-${Math.floor(random() * 1e6)}`; }
}

// The writes, each recording what an acknowledgement promises.
const operations = {
  async createCustomer(ctx, mine) {
    const name = ctx.books.tag('cust');
    const r = await send(ctx.base, ctx.cookie, 'POST', '/customers', { name, email: `${name}@x.test` });
    if (acked(r)) {
      const id = Number(r.location.split('/').pop());
      assert.ok(id > 0, `customer create answered ${r.status} ${r.location}`);
      const c = { id, name, unsure: [] };
      ctx.books.customers.push(c);
      mine.customers.push(c);
    }
  },
  async updateCustomer(ctx, mine) {
    const c = mine.customers.length ? pick(mine.customers) : null;
    if (!c) return operations.createCustomer(ctx, mine);
    const name = ctx.books.tag('renamed');
    const r = await send(ctx.base, ctx.cookie, 'PUT', `/customers/${c.id}`, { name });
    if (acked(r)) { c.name = name; c.unsure = []; }
    else if (r === null) c.unsure.push(name);
  },
  async createOrder(ctx, mine) {
    const c = mine.customers.length ? pick(mine.customers) : null;
    if (!c) return operations.createCustomer(ctx, mine);
    const notes = ctx.books.tag('order');
    const r = await send(ctx.base, ctx.cookie, 'POST', '/orders',
      { customer_id: String(c.id), order_date: '2026-12-01', notes });
    if (acked(r)) {
      const id = Number(r.location.split('/').pop());
      assert.ok(id > 0, `order create answered ${r.status} ${r.location}`);
      const o = { id, notes, status: 'draft', unsureStatuses: [], fulfils: 0, lines: new Map() };
      ctx.books.orders.push(o);
      mine.orders.push(o);
    }
  },
  async addLine(ctx, mine) {
    const o = mine.orders.length ? pick(mine.orders) : null;
    if (!o) return operations.createOrder(ctx, mine);
    const description = ctx.books.tag('line');
    o.lines.set(description, 'maybe');
    const r = await send(ctx.base, ctx.cookie, 'POST', `/orders/${o.id}/lines`,
      { description, quantity: String(1 + Math.floor(random() * 5)), unit_price: String(cents()) });
    if (acked(r)) o.lines.set(description, 'yes');
    else if (r !== null) o.lines.delete(description);
  },
  async removeLine(ctx, mine) {
    const o = mine.orders.find((x) => [...x.lines.values()].includes('yes'));
    if (!o) return operations.addLine(ctx, mine);
    const description = [...o.lines].find(([, v]) => v === 'yes')[0];
    const row = sql(ctx.db, `SELECT id FROM order_lines WHERE description = ${quote(description)}`);
    assert.equal(row.length, 1, `acknowledged line ${description} is missing while serving`);
    o.lines.set(description, 'gone?');
    const r = await send(ctx.base, ctx.cookie, 'DELETE', `/orders/${o.id}/lines/${row[0][0]}`);
    if (acked(r)) o.lines.set(description, 'no');
    else if (r !== null) o.lines.set(description, 'yes');
  },
  async move(ctx, mine) {
    const o = mine.orders.length ? pick(mine.orders) : null;
    if (!o) return operations.createOrder(ctx, mine);
    const [action, status] = pick([['confirm', 'confirmed'], ['cancel', 'cancelled'],
      ['fulfill', 'fulfilled']]);
    const r = await send(ctx.base, ctx.cookie, 'POST', `/orders/${o.id}/${action}`);
    if (r === null) o.unsureStatuses.push(status);
    if (acked(r)) {
      o.status = status;
      o.unsureStatuses = [];
      if (action === 'fulfill') {
        o.fulfils += 1;
        for (const [id] of sql(ctx.db, `SELECT id FROM invoices WHERE order_id = ${o.id}`)) {
          if (!ctx.books.invoices.some((i) => i.id === Number(id))) {
            ctx.books.invoices.push({ id: Number(id), pays: 0, voided: false });
          }
        }
      }
    }
  },
  async pay(ctx) {
    const inv = ctx.books.invoices.length ? pick(ctx.books.invoices) : null;
    if (!inv) return;
    const r = await send(ctx.base, ctx.cookie, 'POST', `/invoices/${inv.id}/pay`);
    if (acked(r)) inv.pays += 1;
  },
  // A part of what is owed, by the payment form: refused (400) once less than it is owed.
  async payPart(ctx) {
    const inv = ctx.books.invoices.length ? pick(ctx.books.invoices) : null;
    if (!inv) return;
    const r = await send(ctx.base, ctx.cookie, 'POST', `/invoices/${inv.id}/payments`,
      { amount: '0.50', date: '2026-12-01', method: 'bank transfer', reference: ctx.books.tag('ref') });
    if (acked(r)) inv.pays += 1;
  },
  async voidInvoice(ctx) {
    const inv = ctx.books.invoices.length ? pick(ctx.books.invoices) : null;
    if (!inv) return;
    const r = await send(ctx.base, ctx.cookie, 'POST', `/invoices/${inv.id}/void`);
    if (acked(r)) inv.voided = true;
  },
  async undoPayment(ctx) {
    const inv = ctx.books.invoices.length ? pick(ctx.books.invoices) : null;
    if (!inv) return;
    await send(ctx.base, ctx.cookie, 'POST', `/invoices/${inv.id}/payment/reverse`);
  },
  async reverseEntry(ctx) {
    const ids = sql(ctx.db, 'SELECT id FROM journal_entries ORDER BY random() LIMIT 1');
    if (!ids.length) return;
    const id = Number(ids[0][0]);
    const r = await send(ctx.base, ctx.cookie, 'POST', `/ledger/journal/${id}/reverse`,
      { entry_date: '2026-12-03' });
    if (acked(r)) ctx.books.reversals.push(id);
  },
  async manualEntry(ctx) {
    const description = ctx.books.tag('entry');
    const amount = String(cents());
    const { accounts } = ctx.books;
    const r = await send(ctx.base, ctx.cookie, 'POST', '/ledger/journal', [
      ['entry_date', '2026-12-02'], ['description', description], ['reference', 'CR-TEST'],
      ['account_id', accounts['5000']], ['debit', amount], ['credit', ''],
      ['account_id', accounts['1000']], ['debit', ''], ['credit', amount],
    ]);
    if (acked(r)) ctx.books.entries.push(description);
  },
};
const mix = ['createCustomer', 'updateCustomer', 'createOrder', 'addLine', 'addLine', 'addLine',
  'removeLine', 'move', 'pay', 'payPart', 'manualEntry', 'voidInvoice', 'undoPayment',
  'reverseEntry'];

// Each worker owns the customers and orders it made, so that its writes to each of them are in
// order and at most one is in flight when the server dies. It stops starting writes when told;
// the write it has in flight then meets the kill.
async function worker(ctx, mine, stop) {
  while (!stop.now) await operations[pick(mix)](ctx, mine);
}

function checkBooks(db, books) {
  const check = spawnSync(binary, ['check', '--db', db], { encoding: 'utf8' });
  assert.equal(check.status, 0, `ostrell check: ${check.stdout}${check.stderr}`);
  assert.match(check.stdout, /^books hold \(/);
  // One query per kind of record, looked up in memory: the file is read as a whole once.
  const table = (query) => new Map(sql(db, query).map(([key, ...rest]) => [key, rest]));
  const customers = table('SELECT id, name FROM customers');
  const orders = table('SELECT id, status FROM orders');
  const lines = table('SELECT description, COUNT(*) FROM order_lines GROUP BY description');
  const invoicesPerOrder = table('SELECT order_id, COUNT(*) FROM invoices GROUP BY order_id');
  const invoices = table('SELECT id, status, invoice_number FROM invoices');
  const entryLines = table(`SELECT je.description, COUNT(*) FROM journal_entries je
    JOIN journal_lines jl ON jl.journal_entry_id = je.id GROUP BY je.description`);
  const entries = table('SELECT description, COUNT(*) FROM journal_entries GROUP BY description');
  // The payments of each invoice, whole or in part, by the reference that names it.
  const payments = table(`SELECT reference, COUNT(*) FROM journal_entries
    WHERE substr(description, 1, 21) = 'Payment received for ' GROUP BY reference`);

  for (const c of books.customers) {
    const row = customers.get(String(c.id));
    assert.ok(row, `acknowledged customer ${c.id} is gone`);
    assert.ok(row[0] === c.name || c.unsure.includes(row[0]),
      `customer ${c.id} is named ${row[0]}, acknowledged ${c.name}`);
  }
  for (const o of books.orders) {
    const row = orders.get(String(o.id));
    assert.ok(row, `acknowledged order ${o.id} is gone`);
    assert.ok(row[0] === o.status || o.unsureStatuses.includes(row[0]),
      `order ${o.id} is ${row[0]}, acknowledged ${o.status}`);
    for (const [description, state] of o.lines) {
      const n = Number(lines.get(description)?.[0] || 0);
      if (state === 'yes') assert.equal(n, 1, `acknowledged line ${description} is gone`);
      if (state === 'no') assert.equal(n, 0, `line ${description} came back after its removal`);
    }
    const made = Number(invoicesPerOrder.get(String(o.id))?.[0] || 0);
    // An order is invoiced once, however often it is fulfilled.
    assert.ok(made >= Math.min(o.fulfils, 1) && made <= 1,
      `order ${o.id}: ${o.fulfils} fulfils acknowledged, ${made} invoices`);
  }
  for (const inv of books.invoices) {
    const row = invoices.get(String(inv.id));
    assert.ok(row, `invoice ${inv.id} is gone`);
    // A void is final: nothing pays or voids a void invoice again.
    if (inv.voided) assert.equal(row[0], 'void', `invoice ${inv.id} was voided, shows ${row[0]}`);
    const posted = Number(payments.get(row[1])?.[0] || 0);
    assert.ok(posted >= inv.pays, `invoice ${inv.id}: ${inv.pays} payments acknowledged, ${posted} posted`);
  }
  for (const description of books.entries) {
    assert.equal(Number(entryLines.get(description)?.[0] || 0), 2,
      `acknowledged entry ${description} is not whole`);
  }
  const reversed = new Set(sql(db, "SELECT reference FROM journal_entries WHERE reference LIKE 'REV-%'")
    .map(([ref]) => ref));
  for (const id of books.reversals) {
    assert.ok(reversed.has(`REV-${id}`), `acknowledged reversal of entry ${id} is gone`);
  }
  checkAudit(db);
}

// The audit log against the data, after a crash: each query lists what breaks the rule.
const auditRules = {
  'a customer without its row': `SELECT c.id FROM customers c WHERE NOT EXISTS (SELECT 1 FROM
    audit_log a WHERE a.record_kind = 'customer' AND a.record_id = c.id AND a.action = 'created')`,
  'a customer row without its customer': `SELECT a.record_id FROM audit_log a WHERE
    a.record_kind = 'customer' AND NOT EXISTS (SELECT 1 FROM customers c WHERE c.id = a.record_id)`,
  'a customer name that no row gave': `SELECT c.id FROM customers c WHERE NOT EXISTS (SELECT 1
    FROM audit_log a WHERE a.record_kind = 'customer' AND a.record_id = c.id
    AND instr(a.summary, '→ "' || c.name || '"') > 0)`,
  'an order without its row': `SELECT o.id FROM orders o WHERE NOT EXISTS (SELECT 1 FROM
    audit_log a WHERE a.record_kind = 'order' AND a.record_id = o.id AND a.action = 'created')`,
  'an order row without its order': `SELECT a.record_id FROM audit_log a WHERE
    a.record_kind = 'order' AND NOT EXISTS (SELECT 1 FROM orders o WHERE o.id = a.record_id)`,
  'an order status that its last row does not give': `SELECT o.id FROM orders o WHERE o.status <>
    COALESCE((SELECT a.action FROM audit_log a WHERE a.record_kind = 'order' AND a.record_id = o.id
    AND a.action IN ('confirmed', 'cancelled', 'fulfilled') ORDER BY a.id DESC LIMIT 1), 'draft')`,
  'an order whose lines its rows do not count': `SELECT o.id FROM orders o WHERE
    (SELECT COUNT(*) FROM order_lines l WHERE l.order_id = o.id) <>
    (SELECT COALESCE(SUM(CASE a.action WHEN 'line added' THEN 1 WHEN 'line deleted' THEN -1
     ELSE 0 END), 0) FROM audit_log a WHERE a.record_kind = 'order' AND a.record_id = o.id)`,
  'an invoice without its row': `SELECT i.id FROM invoices i WHERE NOT EXISTS (SELECT 1 FROM
    audit_log a WHERE a.record_kind = 'invoice' AND a.record_id = i.id AND a.action = 'created')`,
  'an invoice row without its invoice': `SELECT a.record_id FROM audit_log a WHERE
    a.record_kind = 'invoice' AND NOT EXISTS (SELECT 1 FROM invoices i WHERE i.id = a.record_id)`,
  'an invoice status that its last row does not give': `SELECT i.id FROM invoices i WHERE i.status
    <> COALESCE((SELECT CASE a.action WHEN 'paid' THEN 'paid' WHEN 'voided' THEN 'void'
    ELSE 'pending' END FROM audit_log a WHERE a.record_kind = 'invoice' AND a.record_id = i.id
    AND a.action IN ('paid', 'payment undone', 'voided') ORDER BY a.id DESC LIMIT 1), 'pending')`,
  'an entry without its row': `SELECT e.id FROM journal_entries e WHERE NOT EXISTS (SELECT 1 FROM
    audit_log a WHERE a.record_kind = 'journal_entry' AND a.record_id = e.id
    AND a.action = 'posted')`,
  'an entry row without its entry': `SELECT a.record_id FROM audit_log a WHERE
    a.record_kind = 'journal_entry' AND NOT EXISTS (SELECT 1 FROM journal_entries e
    WHERE e.id = a.record_id)`,
  'a reversal without its row': `SELECT e.id FROM journal_entries e WHERE e.reference LIKE 'REV-%'
    AND NOT EXISTS (SELECT 1 FROM audit_log a WHERE a.record_kind = 'journal_entry'
    AND a.action = 'reversed' AND 'REV-' || a.record_id = e.reference)`,
};
function checkAudit(db) {
  for (const [rule, query] of Object.entries(auditRules)) {
    const broken = sql(db, query.replaceAll('\n', ' '));
    assert.deepEqual(broken, [], `${rule}: ${broken.slice(0, 5).join(', ')}`);
  }
  assert.ok(Number(sql(db, 'SELECT COUNT(*) FROM audit_log')[0][0]) > 0, 'no audit row at all');
}

test(`acknowledged writes survive ${KILLS} SIGKILLs and the books stay whole`, { timeout: 600000 }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ostrell-crash-'));
  symlinkSync(path.join(repoRoot, 'templates'), path.join(dir, 'templates'));
  const db = path.join(dir, 'ostrell.db');
  const startSeed = seed;
  let server = await startServer(dir);
  let child = server.child;
  const base = server.url;
  try {
    // The session key is fixed, so the cookie stays good across the restarts.
    const login = await fetch(`${base}/login`, {
      method: 'POST', redirect: 'manual',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ username: 'admin', password: PASSWORD }).toString(),
    });
    assert.equal(login.status, 303);
    const cookie = login.headers.get('set-cookie').split(';')[0];
    const books = new Books();
    for (const [id, code] of sql(db, 'SELECT id, code FROM gl_accounts')) books.accounts[code] = id;
    const ctx = { base, cookie, db, books };
    const owners = Array.from({ length: WORKERS }, () => ({ customers: [], orders: [] }));
    for (let kill = 0; kill < KILLS; kill++) {
      const stop = { now: false };
      const workers = owners.map((mine) => worker(ctx, mine, stop));
      await new Promise((r) => setTimeout(r, 150 + random() * 900));
      stop.now = true;
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
      await Promise.all(workers);
      server = await startServer(dir);
      child = server.child;
      ctx.base = server.url;
      checkBooks(db, books);
    }
    assert.deepEqual(serverErrors, [], 'answers 5xx under concurrent writes');
    assert.ok(books.orders.length > 0 && books.invoices.length > 0 && books.entries.length > 0,
      `the run wrote too little to prove anything (seed ${startSeed})`);
    console.log(`crash: ${KILLS} kill points, ${books.counter} writes tried, ${books.customers.length} customers, ` +
      `${books.orders.length} orders, ${books.invoices.length} invoices, ${books.entries.length} manual entries, ` +
      `${books.invoices.filter((i) => i.voided).length} voids, ${books.reversals.length} reversals ` +
      `acknowledged; seed ${startSeed}`);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
});
