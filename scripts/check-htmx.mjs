#!/usr/bin/env node
// Checks the htmx attributes of the templates (and the names the pages' scripts in assets/ set
// or query) against the htmx the pages load, and fails (exit 1) naming file, line and attribute:
//   - on an hx-* or data-hx-* name that the htmx source in node_modules/htmx.org does not read
//     (htmx ignores a misspelt attribute without a word, so the page just behaves differently);
//   - on an element that sends hx-post, hx-put, hx-delete or hx-patch without hx-disabled-elt,
//     the guard that keeps it from sending again while its request runs.
// The names come from that source itself (its string literals, and 'hx-' + each of its VERBS),
// never from a list typed here, so that a typo cannot be repeated in the check.
//
//   node scripts/check-htmx.mjs [templates-dir [scripts-dir]]
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const htmxDir = path.join(repoRoot, 'node_modules', 'htmx.org');

// The attribute names that the htmx source reads: { version, names, prefixes }. `prefixes`
// are the families read by their start (hx-on:click, hx-on--after-request, ...).
export function htmxAttributes(dir = htmxDir) {
  const version = JSON.parse(readFileSync(path.join(dir, 'package.json'), 'utf8')).version;
  const source = readFileSync(path.join(dir, 'dist', 'htmx.js'), 'utf8');
  const names = new Set();
  const prefixes = new Set();
  const literal = /'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)"/g;
  for (let line of source.split('\n')) {
    const code = line.trim();
    // Prose is no evidence of what the code reads.
    if (code.startsWith('*') || code.startsWith('/*') || code.startsWith('//')) continue;
    for (const m of line.matchAll(literal)) {
      const text = m[1] ?? m[2];
      if (/^(data-)?hx-[a-z]+(-[a-z]+)*[:-]$/.test(text)) {
        prefixes.add(text.replace(/^data-/, ''));
        continue;
      }
      for (const name of text.matchAll(/(?<![\w-])(?:data-)?(hx-[a-z]+(?:-[a-z]+)*)(?![\w-])/g)) {
        names.add(name[1]);
      }
    }
  }
  const verbs = /const VERBS = \[([^\]]*)\]/.exec(source);
  if (!verbs || !/'hx-' \+ verb/.test(source)) {
    throw new Error(`htmx ${version}: the VERBS list or its 'hx-' + verb use is gone; ` +
      'the check must learn how this version names its request attributes');
  }
  const verbList = [...verbs[1].matchAll(/'([a-z]+)'/g)].map((v) => v[1]);
  for (const verb of verbList) names.add(`hx-${verb}`);
  if (names.size < 20) throw new Error(`htmx ${version}: only ${names.size} names found`);
  return { version, names, prefixes, verbs: verbList };
}

function templateFiles(dir) {
  return readdirSync(dir).flatMap((entry) => {
    const full = path.join(dir, entry);
    if (statSync(full).isDirectory()) return templateFiles(full);
    return entry.endsWith('.html') || entry.endsWith('.js') ? [full] : [];
  });
}

// Blanks out `re`'s matches in `text`, keeping every line break, so that offsets and line
// numbers stay those of the file.
function blank(text, re) {
  return text.replace(re, (m) => m.replace(/[^\n]/g, ' '));
}

function lineOf(text, offset) {
  return text.slice(0, offset).split('\n').length;
}

// The edit distance of two short names, for the "did you mean" of a misspelt one.
function distance(a, b) {
  const row = Array.from({ length: b.length + 1 }, (_, i) => i);
  for (let i = 1; i <= a.length; i++) {
    let diagonal = row[0];
    row[0] = i;
    for (let j = 1; j <= b.length; j++) {
      const above = row[j];
      row[j] = Math.min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] === b[j - 1] ? 0 : 1));
      diagonal = above;
    }
  }
  return row[b.length];
}

// Checks every .html file under `dir`, and the names in every .js file (a script of the pages;
// it has no markup whose write guards to check). Gives { problems: ["file:line: text", ...], attributes,
// writers, files, version }.
export function checkTemplates(dir, htmx = htmxAttributes()) {
  const problems = [];
  let attributes = 0;
  let writers = 0;
  const files = templateFiles(dir).sort();
  const writeVerbs = htmx.verbs.filter((v) => v !== 'get');
  for (const file of files) {
    const name = path.relative(dir, file);
    const raw = readFileSync(file, 'utf8');
    // Template comments and HTML comments say nothing to htmx, and htmx's own source, put
    // inline by the build between its markers, is what the names come from.
    const text = [/\{\{-?\s*\/\*[\s\S]*?\*\/\s*-?\}\}/g, /<!--[\s\S]*?-->/g,
      /\/\* build-htmx:begin \*\/[\s\S]*?\/\* build-htmx:end \*\//g].reduce(blank, raw);

    // Every name, wherever it is written: attributes, and the scripts that set or query them.
    // Names are written in lower case here; the capitalised HX-Request, HX-Redirect, ... are
    // the headers of the requests and answers, not attributes.
    for (const m of text.matchAll(/(?<![\w-])(?:data-)?hx-[a-z0-9]+(?:-[a-z0-9]+)*(?::[\w:.-]*)?/g)) {
      attributes++;
      const attr = m[0].replace(/^data-/, '');
      if ([...htmx.prefixes].some((p) => attr.startsWith(p) && attr.length > p.length)) continue;
      if (htmx.names.has(attr)) continue;
      const near = [...htmx.names].sort((a, b) => distance(attr, a) - distance(attr, b))[0];
      problems.push(`${name}:${lineOf(text, m.index)}: ${m[0]} is not an attribute that htmx ` +
        `${htmx.version} reads (did you mean ${near}?)`);
    }

    if (file.endsWith('.js')) continue;
    // Every start tag, with the template's actions blanked (so both branches of an {{if}}
    // count) and the scripts' text left out.
    const markup = blank(blank(text, /\{\{[\s\S]*?\}\}/g), /(?<=<script\b[^>]*>)[\s\S]*?(?=<\/script>)/g);
    for (const tag of markup.matchAll(/<([a-zA-Z][\w-]*)((?:"[^"]*"|'[^']*'|[^'">])*)>/g)) {
      const attrs = [...tag[2].matchAll(/([^\s="'/]+)(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?/g)]
        .map((a) => a[1].toLowerCase().replace(/^data-/, ''));
      const verb = attrs.find((a) => writeVerbs.some((v) => a === `hx-${v}`));
      if (!verb) continue;
      writers++;
      if (!attrs.includes('hx-disabled-elt')) {
        problems.push(`${name}:${lineOf(markup, tag.index)}: <${tag[1]} ${verb}> has no ` +
          'hx-disabled-elt: a second click or Enter would send it again while it runs');
      }
    }
  }
  return { problems, attributes, writers, files: files.length, version: htmx.version };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2] || path.join(repoRoot, 'templates');
  const scriptsDir = process.argv[3] || path.join(repoRoot, 'assets');
  const result = checkTemplates(dir);
  const scripts = checkTemplates(scriptsDir);
  const problems = [...result.problems, ...scripts.problems.map((p) => `${path.basename(scriptsDir)}/${p}`)];
  if (problems.length) {
    for (const p of problems) console.error(`check-htmx: ${p}`);
    process.exit(1);
  }
  console.log(`check-htmx: ${result.attributes} htmx attributes in ${result.files} templates and ` +
    `${scripts.attributes} in ${scripts.files} scripts, all read by htmx ${result.version}; ` +
    `${result.writers} writing elements, all with hx-disabled-elt`);
}
