// The templates' htmx check (scripts/check-htmx.mjs), on copies of real templates with the
// faults it exists for put back in. No browser: it runs here beside the page tests because it
// guards the same templates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checkTemplates, htmxAttributes } from '../../scripts/check-htmx.mjs';
import { repoRoot } from './harness.mjs';

function withTemplates(files, fn) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ostrell-htmx-check-'));
  try {
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
      writeFileSync(path.join(dir, name), text);
    }
    return fn(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const real = (name) => readFileSync(path.join(repoRoot, 'templates', name), 'utf8');

test('the names come from the htmx source the pages load', () => {
  const htmx = htmxAttributes();
  assert.equal(htmx.version, '2.0.4');
  for (const name of ['hx-post', 'hx-delete', 'hx-disabled-elt', 'hx-confirm', 'hx-target']) {
    assert.ok(htmx.names.has(name), name);
  }
  assert.ok(!htmx.names.has('hx-disable-elt'));
  assert.ok(!htmx.names.has('hx-'));
  assert.ok(htmx.prefixes.has('hx-on:'));
});

test('a misspelt attribute and an unguarded write are named with file and line', () => {
  const pay = real('invoices/detail.html');
  const customer = real('customers/detail.html');
  assert.match(pay, /hx-disabled-elt="this"/);
  const cases = [
    {
      name: 'the Pay button misspelt again',
      files: { 'invoices/detail.html': pay.replace('hx-disabled-elt="this"', 'hx-disable-elt="this"') },
      want: [/^invoices\/detail\.html:\d+: hx-disable-elt is not an attribute that htmx 2\.0\.4 reads \(did you mean hx-disabled-elt\?\)$/,
        /^invoices\/detail\.html:\d+: <button hx-post> has no hx-disabled-elt/],
    },
    {
      name: 'the customer Delete without its guard, written as data-hx-delete',
      files: { 'customers/detail.html': customer.replace(' hx-disabled-elt="this"', '').replace('hx-delete=', 'data-hx-delete=') },
      want: [/^customers\/detail\.html:\d+: <button hx-delete> has no hx-disabled-elt/],
    },
    {
      name: 'a write guarded in one branch of an {{if}} only still counts as guarded',
      files: { 'x.html': '<form {{if .A}}hx-post="/a" hx-disabled-elt="find button"{{else}}hx-put="/b"{{end}}></form>' },
      want: [],
    },
    {
      name: 'event handlers, headers and comments are no attribute names',
      files: {
        'x.html': '{{/* hx-nonsense */}}<!-- hx-nothing --><button hx-on:click="go()" data-hx-on--after-request="x()">' +
          '</button><script>xhr.getResponseHeader("HX-Redirect")</script>',
      },
      want: [],
    },
    {
      name: 'a GET needs no guard, an unknown name anywhere is found',
      files: { 'x.html': '<a hx-get="/x" hx-pushurl="true">x</a>\n<script>b.setAttribute("hx-swapp", "x")</script>' },
      want: [/^x\.html:1: hx-pushurl is not an attribute.*did you mean hx-push-url/, /^x\.html:2: hx-swapp is not/],
    },
  ];
  for (const c of cases) {
    const { problems } = withTemplates(c.files, (dir) => checkTemplates(dir));
    assert.equal(problems.length, c.want.length, `${c.name}: ${problems.join('; ')}`);
    c.want.forEach((re, i) => assert.match(problems[i], re, c.name));
  }
});

test('the templates as they are pass', () => {
  const result = checkTemplates(path.join(repoRoot, 'templates'));
  assert.deepEqual(result.problems, []);
  assert.ok(result.writers >= 11, `${result.writers} writing elements`);
});
