// The files the pages load, written into static/ under content-hashed names, and the templates'
// /assets/ addresses made to name them. Called by scripts/build-css with the two stylesheets it
// has just built:
//
//   node scripts/build-assets.mjs write|check LAYOUT_CSS LOGIN_CSS
//
// What goes into static/:
//   - every ES module of assets/ (*.js; tests are *.test.mjs and stay out), its imports of
//     other modules ("from './numbers.js'") rewritten to their hashed names, so a module's
//     hash covers everything it imports;
//   - htmx (the pinned npm package's dist/htmx.min.js) as htmx.<hash>.js;
//   - the stylesheets as layout.<hash>.css and login.<hash>.css;
//   - assets/favicon.svg as favicon.<hash>.svg, and assets/favicon.ico as favicon.ico under its
//     own name (browsers ask /favicon.ico by that name).
// A hash is the first 12 hex digits of the SHA-256 of the file as written. Files of static/
// that the build does not make (the last build's names) are removed.
//
// In the templates, every address /assets/<name>.<hex digits>.<ext> is set to the current hash
// of <name>.<ext>: a template names an asset by writing it with any hash (".0." will do) and the
// build fills it in. An address of a name the build does not make fails the build.
//
// check: writes nothing; exits 1, naming what differs, when static/ or a template is not what
// write would make.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const kHashLength = 12;
const [mode, layoutCss, loginCss] = process.argv.slice(2);
if (!['write', 'check'].includes(mode) || !layoutCss || !loginCss) {
  console.error('usage: node scripts/build-assets.mjs write|check LAYOUT_CSS LOGIN_CSS');
  process.exit(2);
}

function fail(message) {
  console.error(`build-css: ${message}`);
  process.exit(1);
}

function hashOf(bytes) {
  return createHash('sha256').update(bytes).digest('hex').slice(0, kHashLength);
}

function hashedName(name, bytes) {
  const dot = name.lastIndexOf('.');
  return `${name.slice(0, dot)}.${hashOf(bytes)}${name.slice(dot)}`;
}

// name ("layout.css") -> { file: the name in static/, bytes }
const built = new Map();
function add(name, bytes, hashed = true) {
  built.set(name, { file: hashed ? hashedName(name, bytes) : name, bytes: Buffer.from(bytes) });
}

add('layout.css', readFileSync(layoutCss));
add('login.css', readFileSync(loginCss));
const htmx = path.join(root, 'node_modules/htmx.org/dist/htmx.min.js');
if (!existsSync(htmx)) fail(`${path.relative(root, htmx)} is missing; run scripts/setup (npm ci) first`);
add('htmx.js', readFileSync(htmx));
add('favicon.svg', readFileSync(path.join(root, 'assets/favicon.svg')));
add('favicon.ico', readFileSync(path.join(root, 'assets/favicon.ico')), false);

// The modules, each after the modules it imports.
const sourceDir = path.join(root, 'assets');
const modules = new Map(
  readdirSync(sourceDir).filter((f) => f.endsWith('.js'))
    .map((f) => [f, readFileSync(path.join(sourceDir, f), 'utf8')]));
const importPattern = /(\bfrom\s*|\bimport\s*)(['"])\.\/([a-z0-9_-]+\.js)\2/g;
function buildModule(name, stack = []) {
  if (built.has(name)) return built.get(name).file;
  if (stack.includes(name)) fail(`assets/${name}: modules import each other (${[...stack, name].join(' -> ')})`);
  const text = modules.get(name);
  if (text === undefined) fail(`assets/${stack.at(-1)} imports ./${name}, which assets/ does not hold`);
  const out = text.replace(importPattern, (all, keyword, quote, dep) =>
    `${keyword}${quote}./${buildModule(dep, [...stack, name])}${quote}`);
  add(name, out);
  return built.get(name).file;
}
for (const name of modules.keys()) buildModule(name);

const stale = [];

// static/: exactly the files built.
const staticDir = path.join(root, 'static');
const wanted = new Map([...built.values()].map((b) => [b.file, b.bytes]));
const present = existsSync(staticDir) ? readdirSync(staticDir) : [];
for (const file of present) {
  if (wanted.has(file)) continue;
  if (mode === 'check') stale.push(`static/${file} is no longer built`);
  else rmSync(path.join(staticDir, file));
}
if (mode === 'write') mkdirSync(staticDir, { recursive: true });
for (const [file, bytes] of wanted) {
  const target = path.join(staticDir, file);
  if (existsSync(target) && readFileSync(target).equals(bytes)) continue;
  if (mode === 'check') stale.push(`static/${file} is missing or differs`);
  else writeFileSync(target, bytes);
}

// The templates' addresses.
function templateFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return templateFiles(p);
    return e.name.endsWith('.html') ? [p] : [];
  });
}
const addressPattern = /\/assets\/([a-z0-9][a-z0-9_-]*)\.[0-9a-f]+\.([a-z0-9]+)/g;
for (const file of templateFiles(path.join(root, 'templates'))) {
  const text = readFileSync(file, 'utf8');
  const rel = path.relative(root, file);
  const out = text.replace(addressPattern, (all, base, ext, offset) => {
    const entry = built.get(`${base}.${ext}`);
    if (!entry || entry.file === `${base}.${ext}`) {
      const line = text.slice(0, offset).split('\n').length;
      fail(`${rel}:${line}: ${all} names no asset the build makes`);
    }
    return `/assets/${entry.file}`;
  });
  if (out === text) continue;
  if (mode === 'check') stale.push(`${rel} names assets by old hashes`);
  else {
    writeFileSync(file, out);
    console.log(`build-css: updated ${rel}`);
  }
}

if (stale.length) {
  for (const line of stale) console.error(`build-css: ${line}`);
  console.error('build-css: run scripts/build-css');
  process.exit(1);
}
