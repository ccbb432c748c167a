// Times the list tools of the layout on the generated data: from a keystroke in the filter box
// to the next frame drawn with the filtered rows and to the last row in the page (the long
// lists put them all in at once, in row groups the browser draws near the screen; the tools
// once drew the first screenful and added the rest in the following tasks), and the same for a
// sort of the money column.
// The floor is the page itself: the time from asking for it to its load event (the server's
// answer and the browser drawing every row once), measured in the same run, since these
// machines are shared and absolute times drift.
//
//   node bench/list_tools.mjs [SCALE] [RUNS]     (defaults 1 and 5; build/ must hold
//                                                          ostrell and ostrell_datagen)
//   TEMPLATES=DIR node bench/list_tools.mjs ...    the pages of another templates/ folder (another
//                                                  build's), with this build's server
//   STATIC=DIR                                     the files those pages load (default: this
//                                                  tree's static/; none for a build whose
//                                                  pages carry theirs inline)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, newPage } from '../tests/browser/harness.mjs';
import { spawnServer } from '../tests/harness/server.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const scale = Number(process.argv[2] || 1);
const runs = Number(process.argv[3] || 5);
const dir = mkdtempSync(path.join(os.tmpdir(), 'ostrell-list-bench-'));
symlinkSync(path.resolve(process.env.TEMPLATES || path.join(root, 'templates')), path.join(dir, 'templates'));
symlinkSync(path.resolve(process.env.STATIC || path.join(root, 'static')), path.join(dir, 'static'));
execFileSync(path.join(root, 'build/bench/models/ostrell_datagen'), [path.join(dir, 'ostrell.db'), String(scale)],
  { env: { ...process.env, ADMIN_PASSWORD: 'bench' }, stdio: 'ignore' });
const { child: server, url } = await spawnServer(dir, { ADMIN_PASSWORD: 'bench' });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const browser = await launchBrowser();
try {
  const page = await newPage(browser);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${url}/login`);
  await page.fill('input[name="username"]', 'admin');
  await page.fill('input[name="password"]', 'bench');
  await Promise.all([page.waitForURL(`${url}/`), page.click('button[type="submit"]')]);
  console.log(`scale ${scale}, ${runs} runs, medians in ms (ratio to the page's own load)`);
  console.log('page             rows  load  | keystroke: first frame  all rows | clear: first  all | sort: first  all');
  for (const target of ['/orders', '/invoices', '/ledger/journal', '/customers']) {
    const figures = { load: [], first: [], all: [], clearFirst: [], clearAll: [], sortFirst: [], sortAll: [] };
    let rows = 0;
    for (let run = 0; run < runs; run++) {
      const t0 = Date.now();
      // A new address each run: a visit to the same address keeps its history entry's state.
      await page.goto(`${url}${target}?run=${run}`, { waitUntil: 'load' });
      figures.load.push(Date.now() - t0);
      const f = await page.evaluate(async () => {
        const box = document.querySelector('[data-list-filter]');
        const table = document.querySelector('table[data-list-tools]');
        // The rows in the page, over all the table's row groups.
        const inPage = () => table.querySelectorAll(':scope > tbody > tr').length;
        const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const shownCount = () => Number(document.querySelector('[data-list-summary]').textContent
          .match(/^([\d,]+)/)[1].replace(/,/g, ''));
        const until = async (n) => {
          while (inPage() < n) await new Promise((r) => setTimeout(r, 2));
          await frame();
        };
        const rows = inPage();
        const type = async (q) => {
          const t = performance.now();
          box.value = q;
          box.dispatchEvent(new Event('input', { bubbles: true }));
          await frame();
          const first = performance.now() - t;
          await until(Math.max(1, shownCount()));
          return [first, performance.now() - t];
        };
        const [first, all] = await type('we');
        const [clearFirst, clearAll] = await type('');
        const button = document.querySelector('th[data-sum] button') || document.querySelector('th[data-sort] button');
        const t = performance.now();
        button.click();
        await frame();
        const sortFirst = performance.now() - t;
        await until(rows);
        return { rows, first, all, clearFirst, clearAll, sortFirst, sortAll: performance.now() - t };
      });
      rows = f.rows;
      for (const k of Object.keys(figures)) if (k !== 'load') figures[k].push(f[k]);
    }
    const load = median(figures.load);
    const cell = (k) => `${median(figures[k]).toFixed(0)} (${(median(figures[k]) / load).toFixed(2)})`;
    console.log(`${target.padEnd(16)} ${String(rows).padStart(5)} ${String(load).padStart(5)} | ` +
      `${cell('first').padStart(22)} ${cell('all').padStart(10)} | ${cell('clearFirst').padStart(12)} ` +
      `${cell('clearAll')} | ${cell('sortFirst').padStart(11)} ${cell('sortAll')}`);
  }
} finally {
  await browser.close();
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  rmSync(dir, { recursive: true, force: true });
}
