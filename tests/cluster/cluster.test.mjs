// Three Ostrell processes as the three voting nodes of one database cluster on loopback:
// started at the same moment (one schema and one administrator between them), written to
// over HTTP by concurrent clients through every node, the leader's process killed with
// SIGKILL. Writes must succeed again through every surviving node (within a bound generous
// for a loaded machine: how fast, 10 s at most as a goal, is bench/cluster.sh's to measure,
// over 20 kills), and every write that was acknowledged must be there afterwards, once and only once; `ostrell check
// --cluster` must pass, and the backup of the cluster must be an ordinary SQLite file that a
// single-node Ostrell serves. The killed node is then started again and must take its place:
// with the other follower killed, it and the leader carry on together. With one node left, a
// write is answered with a 503 page (no majority), not a hang.
//
// Needs the sqlite3 command-line shell. CLUSTER_KEEP=1 keeps the nodes' folders and whole logs
// of a failed run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { binaryDir, repoRoot, spawnServer } from '../harness/server.mjs';

const binary = path.join(binaryDir, 'ostrell');
const PASSWORD = 'cluster-secret';
// The same key on every node: a login through one is good on all.
const SESSION_KEY = 'cluster-test-session-key-0123456789abcdef';
const WORKERS_PER_NODE = Number(process.env.CLUSTER_WORKERS || 2);
// The bound on a failover here, not its goal (see above): three times the goal, so that a test
// beside a full CTest run on a busy machine does not take a slow election for a fault.
const FAILOVER_LIMIT_MS = 30000;
// Writes go on this long after the kill once every survivor has acknowledged one again.
const AFTER_RECOVERY_MS = 1500;
// Bounds on every wait, generous for a loaded machine.
const START_MS = 90000;
const PHASE_MS = 45000;

// A port on 127.0.0.1 above 20000, picked at random and free a moment ago.
async function freePort() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    const free = await new Promise((resolve) => {
      const probe = net.createServer();
      probe.once('error', () => resolve(false));
      probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free port found in 50 tries');
}

// Runs the binary with arguments; gives { status, out, err } (never throws).
function ostrell(args, cwd) {
  return new Promise((resolve) => {
    execFile(binary, args, { cwd, timeout: 120000, env: { PATH: process.env.PATH, TZ: 'UTC' } },
      (error, out, err) => resolve({ status: error ? (error.code ?? 1) : 0, out, err }));
  });
}

function sql(db, query) {
  const out = execFileSync('sqlite3', ['-batch', '-noheader', '-separator', '|', db, query],
    { encoding: 'utf8' });
  return out.trim() === '' ? [] : out.trim().split('\n').map((row) => row.split('|'));
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One node: its folder, its addresses and its process.
class Node {
  constructor(root, id, clusterPort) {
    this.id = id;
    this.dir = path.join(root, `node${id}`);
    mkdirSync(this.dir);
    symlinkSync(path.join(repoRoot, 'templates'), path.join(this.dir, 'templates'));
    symlinkSync(path.join(repoRoot, 'static'), path.join(this.dir, 'static'));
    this.address = `127.0.0.1:${clusterPort}`;
    this.server = null;
    this.alive = false;
  }

  async start(join) {
    this.server = await spawnServer(this.dir, {
      ADMIN_PASSWORD: PASSWORD,
      SESSION_KEY,
      CLUSTER_ID: String(this.id),
      CLUSTER_ADDRESS: this.address,
      CLUSTER_JOIN: join.join(','),
      DB_READERS: '2',
    }, binary, START_MS);
    this.alive = true;
    this.exited = new Promise((resolve) => this.server.child.once('exit', resolve));
  }

  get url() { return this.server.url; }

  async kill() {
    this.alive = false;
    this.server.child.kill('SIGKILL');
    await this.exited;
  }
}

// One write: a new customer whose name no other write uses. Gives 'acked' (the redirect to
// the new record), 'unsure' (the node died with the request, or the page says the change may
// or may not have been saved) or 'refused' (nothing was saved: the 503 page of a database out
// of reach, the login page of a session that could not be checked).
async function createCustomer(node, cookie, name) {
  let res;
  try {
    res = await fetch(`${node.url}/customers`, {
      method: 'POST',
      redirect: 'manual',
      headers: { cookie, 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ name, email: `${name}@cluster.test` }).toString(),
      signal: AbortSignal.timeout(30000),
    });
  } catch {
    return { outcome: 'unsure', detail: 'no answer' };
  }
  const body = await res.text().catch(() => '');
  const location = res.headers.get('location') || '';
  if (res.status === 303 && /^\/customers\/\d+$/.test(location)) return { outcome: 'acked' };
  if (res.status === 503 && body.includes('may or may not have been saved')) {
    return { outcome: 'unsure', detail: '503 not confirmed' };
  }
  if (res.status === 503 || (res.status === 303 && location === '/login')) {
    return { outcome: 'refused', detail: `${res.status} ${location}` };
  }
  return { outcome: 'failed', detail: `${res.status} ${location} ${body.slice(0, 200)}` };
}

// Concurrent writers, WORKERS_PER_NODE on each live node, each with names of its own.
class Writers {
  constructor(nodes, cookie, phase) {
    this.phase = phase;  // in every name, so that no two phases write the same one
    this.nodes = nodes;
    this.cookie = cookie;
    this.acked = new Set();
    this.unsure = new Set();
    this.failures = [];
    this.began = Date.now();
    this.lastAck = new Map();  // node id -> time of its last acknowledged write
    this.stopped = false;
    this.counter = 0;
    this.loops = [];
    for (const node of nodes) {
      for (let w = 0; w < WORKERS_PER_NODE; w++) this.loops.push(this.run(node, w));
    }
  }

  async run(node, w) {
    while (!this.stopped) {
      if (!node.alive) {
        await delay(50);
        continue;
      }
      const name = `${this.phase}-n${node.id}-w${w}-${this.counter++}`;
      const r = await createCustomer(node, this.cookie, name);
      if (r.outcome === 'acked') {
        this.acked.add(name);
        this.lastAck.set(node.id, Date.now());
      } else if (r.outcome === 'unsure') {
        this.unsure.add(name);
      } else if (r.outcome === 'failed') {
        this.failures.push(
          `${name} through node ${node.id}, ${Date.now() - this.began} ms into the phase: ${r.detail}`);
      }
      // A refused write was not saved; a short pause keeps a node without a leader from
      // being asked in a tight loop.
      if (r.outcome !== 'acked') await delay(100);
    }
  }

  // Waits until every live node has acknowledged a write after `since`; gives each node's
  // time from `since` to that write.
  async recoveredAfter(since, limitMs) {
    const deadline = since + limitMs;
    while (Date.now() < deadline) {
      const live = this.nodes.filter((n) => n.alive);
      if (live.every((n) => (this.lastAck.get(n.id) || 0) > since)) break;
      await delay(50);
    }
    const times = {};
    for (const n of this.nodes.filter((node) => node.alive)) {
      const at = this.lastAck.get(n.id) || 0;
      times[n.id] = at > since ? at - since : null;
    }
    return times;
  }

  async stop() {
    this.stopped = true;
    await Promise.all(this.loops);
  }
}

// The id of the leader, as `ostrell cluster list` names it.
async function leaderId(nodes, cwd) {
  const live = nodes.filter((n) => n.alive).map((n) => n.address).join(',');
  const listed = await ostrell(['cluster', 'list', '--cluster', live], cwd);
  assert.equal(listed.status, 0, listed.err);
  const line = listed.out.split('\n').find((l) => / leader$/.test(l));
  assert.ok(line, `no leader in:\n${listed.out}`);
  return { id: Number(line.trim().split(/\s+/)[0]), listing: listed.out };
}

async function login(node) {
  const res = await fetch(`${node.url}/login`, {
    method: 'POST', redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ username: 'admin', password: PASSWORD }).toString(),
  });
  assert.equal(res.status, 303, await res.text());
  return res.headers.get('set-cookie').split(';')[0];
}

// Writes through every live node, kills the process that `choose` picks (given the leader's
// id), and checks that every survivor acknowledges writes again within the limit. Gives the
// writers' record, the node killed and each survivor's time to its next acknowledged write.
async function killUnderWrites(nodes, cookie, root, phase, choose) {
  const writers = new Writers(nodes, cookie, phase);
  try {
    const started = Date.now();
    await writers.recoveredAfter(started, PHASE_MS);
    await delay(1000);
    const { id } = await leaderId(nodes, root);
    const victim = choose(id);
    const killedAt = Date.now();
    writers.killedAfter = killedAt - writers.began;
    await victim.kill();
    const times = await writers.recoveredAfter(killedAt, PHASE_MS);
    await delay(AFTER_RECOVERY_MS);
    for (const [node, ms] of Object.entries(times)) {
      assert.ok(ms !== null && ms <= FAILOVER_LIMIT_MS,
        `node ${node}: ${ms === null ? 'no write acknowledged' : `${ms} ms`} after the kill of ` +
        `node ${victim.id} (leader: ${id}; limit ${FAILOVER_LIMIT_MS} ms)`);
    }
    return { writers, victim, times };
  } finally {
    await writers.stop();
  }
}

// Every acknowledged name is in the copy exactly once, and no name (acknowledged or not) is
// there twice.
function assertWritesKept(copy, acked, unsure) {
  const counts = new Map();
  for (const [name] of sql(copy, "SELECT name FROM customers WHERE email LIKE '%@cluster.test'")) {
    counts.set(name, (counts.get(name) || 0) + 1);
  }
  const lost = [...acked].filter((name) => counts.get(name) !== 1);
  assert.deepEqual(lost, [], `acknowledged writes lost or doubled (of ${acked.size})`);
  const doubled = [...counts].filter(([, n]) => n > 1).map(([name]) => name);
  assert.deepEqual(doubled, [], 'writes applied twice');
  const unknown = [...counts.keys()].filter((name) => !acked.has(name) && !unsure.has(name));
  assert.deepEqual(unknown, [], 'rows that no write made');
}

test('three nodes: a leader killed under writes loses no acknowledged write', async () => {
  const root = mkdtempSync(path.join(os.tmpdir(), 'ostrell-cluster-'));
  const nodes = [];
  try {
    for (const id of [1, 2, 3]) nodes.push(new Node(root, id, await freePort()));
    const founder = nodes[0].address;
    // All three at once: two of them wait for the first to lead, and all three make the schema
    // and the first data if they find them missing.
    await Promise.all(nodes.map((n) => n.start(n.id === 1 ? [] : [founder])));

    const listed = await ostrell(['cluster', 'list', '--cluster', founder], root);
    assert.equal(listed.status, 0, listed.err);
    const roles = listed.out.trim().split('\n').map((l) => l.trim().split(/\s+/).slice(0, 3));
    assert.deepEqual(roles.map((r) => r.join(' ')).sort(),
      nodes.map((n) => `${n.id} ${n.address} voter`).sort(), listed.out);

    const first = path.join(root, 'first.db');
    const backedUp = await ostrell(['backup', first, '--cluster', founder], root);
    assert.equal(backedUp.status, 0, backedUp.err);
    assert.deepEqual(sql(first, 'SELECT username FROM users'), [['admin']]);
    assert.deepEqual(sql(first, 'SELECT COUNT(*), COUNT(DISTINCT code) FROM gl_accounts'),
      [['13', '13']]);

    const cookie = await login(nodes[1]);
    const phase1 = await killUnderWrites(nodes, cookie, root, 'p1',
      (leader) => nodes.find((n) => n.id === leader));
    const acked = new Set(phase1.writers.acked);
    const unsure = new Set(phase1.writers.unsure);
    assert.deepEqual(phase1.writers.failures, [],
      `leader killed ${phase1.writers.killedAfter} ms into the phase`);
    assert.ok(acked.size > 20, `only ${acked.size} writes acknowledged`);

    // The node that was killed comes back with its folder and takes its place again. Then the
    // other follower is killed: the leader and the node that came back are the majority, so
    // writes go on only if that node is a voter again, caught up with what it missed.
    const back = phase1.victim;
    // Node 1 founded the cluster and starts as it did, without CLUSTER_JOIN.
    await back.start(back.id === 1 ? [] : nodes.filter((n) => n !== back).map((n) => n.address));
    const phase2 = await killUnderWrites(nodes, cookie, root, 'p2',
      (leader) => nodes.find((n) => n.alive && n.id !== leader && n !== back));
    for (const name of phase2.writers.acked) acked.add(name);
    for (const name of phase2.writers.unsure) unsure.add(name);
    assert.deepEqual(phase2.writers.failures, [],
      `follower ${phase2.victim.id} killed ${phase2.writers.killedAfter} ms into the phase`);
    assert.ok(phase2.times[back.id] !== undefined && phase2.times[back.id] !== null,
      'the node that came back must be writing');

    const live = nodes.filter((n) => n.alive).map((n) => n.address).join(',');
    const checked = await ostrell(['check', '--cluster', live], root);
    assert.equal(checked.status, 0, checked.out + checked.err);
    assert.match(checked.out, /^books hold /);

    const copy = path.join(root, 'copy.db');
    const copied = await ostrell(['backup', copy, '--cluster', live], root);
    assert.equal(copied.status, 0, copied.err);
    assert.deepEqual(sql(copy, 'PRAGMA integrity_check'), [['ok']]);
    assertWritesKept(copy, acked, unsure);

    // The copy is an ordinary database: a single-node Ostrell checks it and serves it.
    const single = path.join(root, 'single');
    mkdirSync(single);
    symlinkSync(path.join(repoRoot, 'templates'), path.join(single, 'templates'));
    execFileSync('cp', [copy, path.join(single, 'ostrell.db')]);
    const singleCheck = await ostrell(['check'], single);
    assert.equal(singleCheck.status, 0, singleCheck.out + singleCheck.err);
    const server = await spawnServer(single, { SESSION_KEY });
    try {
      const page = await fetch(`${server.url}/customers`, { headers: { cookie } });
      assert.equal(page.status, 200);
      const some = [...acked][0];
      assert.ok((await page.text()).includes(some), `${some} is not on the single node's list`);
    } finally {
      server.child.kill('SIGKILL');
    }

    // One node left: no majority. A write is answered, with the 503 page, not left hanging.
    await nodes.find((n) => n.alive).kill();
    const last = nodes.find((n) => n.alive);
    const began = Date.now();
    const res = await fetch(`${last.url}/customers`, {
      method: 'POST', redirect: 'manual',
      headers: { cookie, 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ name: 'no-majority' }).toString(),
      signal: AbortSignal.timeout(PHASE_MS),
    });
    const body = await res.text();
    assert.equal(res.status, 503, body.slice(0, 300));
    // Out of reach; or, when the write met the other node's death on its way, not confirmed.
    assert.match(body, /The database cannot be reached just now|may or may not have been saved/);
    assert.ok(Date.now() - began < PHASE_MS);
    // Signing in there says that the database is out of reach, not that the password is wrong
    // (once the node has given up leading: until then it still answers reads, so a sign-in
    // may still go through).
    let signIn;
    let signInPage = '';
    const signInBegan = Date.now();
    do {
      signIn = await fetch(`${last.url}/login`, {
        method: 'POST', redirect: 'manual',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ username: 'admin', password: PASSWORD }).toString(),
        signal: AbortSignal.timeout(PHASE_MS),
      });
      signInPage = await signIn.text();
      if (signIn.status === 303) await delay(500);
    } while (signIn.status === 303 && Date.now() - signInBegan < PHASE_MS);
    assert.equal(signIn.status, 503, signInPage.slice(0, 300));
    assert.match(signInPage, /The database cannot be reached just now, so nobody can sign in/);
  } catch (error) {
    // The nodes' own lines say what they met; CLUSTER_KEEP=1 keeps them whole in the folder.
    for (const n of nodes) {
      if (!n.server) continue;
      error.message += `\n--- node ${n.id}:\n${n.server.log().split('\n').slice(-25).join('\n')}`;
      writeFileSync(path.join(n.dir, 'server.log'), n.server.log());
    }
    if (process.env.CLUSTER_KEEP) error.message += `\n(kept in ${root})`;
    throw error;
  } finally {
    for (const n of nodes) if (n.alive) await n.kill();
    if (!process.env.CLUSTER_KEEP) rmSync(root, { recursive: true, force: true });
  }
});
