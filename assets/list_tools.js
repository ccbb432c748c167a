// List tools for every table marked data-list-tools="<name>": a filter box that matches every
// word typed against any cell's text (and its data-value, such as the ISO date behind
// "Mar 05, 2024"; and the row's data-filter, text it does not show), headers marked data-sort
// that sort on click or Enter ("number": the first number in the cell, as in "$-12.30" or
// "#42"; "text": data-value, else the cell's text), a line under the table with the rows shown
// and the sum of each data-sum column, and a header that stays in view while the rows scroll.
// The state is kept in the history entry, so back and forward come back to the same rows;
// "?q=" in the address starts the filter. Without scripts the table is left as the server sent
// it.
import { firstNumber } from './numbers.js';
import {
  filterWords, matchesAll, rowText, sortItems, sortKey, sumColumns, summaryText,
} from './rows.js';

// The rows shown are put back in groups of this many (a tbody each, as the server sends
// them): the browser skips drawing the groups off the screen.
const kGroup = 100;

function cellValue(cell) {
  if (!cell) return '';
  return cell.hasAttribute('data-value') ? cell.getAttribute('data-value') : cell.textContent.trim();
}

function cellNumber(cell) {
  return firstNumber(cellValue(cell));
}

function saved(name) {
  const all = (window.history.state && window.history.state.ostrellLists) || {};
  return all[name];
}

function save(name, state) {
  const current = window.history.state || {};
  const lists = Object.assign({}, current.ostrellLists);
  lists[name] = state;
  window.history.replaceState(Object.assign({}, current, { ostrellLists: lists }), '');
}

// Puts the tools on one table.
export function enhanceList(table) {
  const name = table.getAttribute('data-list-tools');
  const noun = table.getAttribute('data-list-noun') || 'rows';
  const wrap = table.closest('.table-wrap') || table.parentNode;
  // A page restored from htmx's history cache still carries the tools of its last visit,
  // without their handlers: they are built again.
  const stale = wrap.parentNode.querySelectorAll('[data-list-ui="' + name + '"]');
  for (let s = 0; s < stale.length; s++) stale[s].remove();
  // The rows of every row group (the long lists send theirs in groups of 100).
  const rows = Array.prototype.filter.call(table.querySelectorAll(':scope > tbody > tr'),
    (row) => !row.querySelector('td.empty'));
  if (!rows.length) return;
  const headers = Array.prototype.slice.call(table.tHead.rows[0].cells);
  const sums = [];
  headers.forEach((th, i) => { if (th.hasAttribute('data-sum')) sums.push(i); });
  // A row's place as the server sent it, kept in data-list-index once the rows move, so that
  // a copy restored from htmx's history (rows sorted) can go back to it.
  let moved = false;
  const items = rows.map((row, i) => {
    const at = row.getAttribute('data-list-index');
    if (at !== null) moved = true;
    return { row, index: at === null ? i : Number(at), text: null,
      amounts: sums.map((c) => cellNumber(row.cells[c]) || 0) };
  });
  items.sort((a, b) => a.index - b.index);
  function marked() {
    if (moved) return;
    for (let i = 0; i < items.length; i++) items[i].row.setAttribute('data-list-index', items[i].index);
    moved = true;
  }
  // The text a filter matches, read from the cells after load in idle moments (as many rows
  // as each allows), so as not to hold up the first frames; the rest at once if a word is
  // typed before that.
  let unread = items.length;
  function index(deadline) {
    for (let i = 0; i < items.length && unread; i++) {
      const it = items[i];
      if (it.text !== null) continue;
      if (deadline && deadline.timeRemaining() < 1) {
        window.requestIdleCallback(index);
        return;
      }
      const parts = [it.row.getAttribute('data-filter') || ''];
      for (let c = 0; c < it.row.cells.length; c++) {
        const cell = it.row.cells[c];
        parts.push(cell.textContent);
        if (cell.hasAttribute('data-value')) parts.push(cell.getAttribute('data-value'));
      }
      it.text = rowText(parts);
      unread--;
    }
  }
  if (window.requestIdleCallback) window.requestIdleCallback(index);

  // The browser draws a row group of the long lists only near the screen, and assistive
  // technology reads only what is drawn: in idle moments after load (and after the tools
  // regroup the rows) the groups are drawn for good, one per frame, so that within a few
  // seconds every row is there for a screen reader too.
  let drawing = false;
  function drawGroups() {
    if (drawing || !window.requestIdleCallback || !table.classList.contains('row-list')) return;
    drawing = true;
    window.requestIdleCallback(function next() {
      const group = table.querySelector(':scope > tbody:not(.row-group-drawn)');
      if (!group) { drawing = false; return; }
      group.classList.add('row-group-drawn');
      window.requestIdleCallback(next);
    });
  }
  drawGroups();

  const bar = document.createElement('div');
  bar.className = 'list-bar';
  bar.setAttribute('data-list-ui', name);
  const label = document.createElement('label');
  label.className = 'sr-only';
  label.textContent = 'Filter the ' + noun + ' shown';
  const box = document.createElement('input');
  box.type = 'search';
  box.className = 'form-input sm:max-w-xs';
  box.placeholder = 'Filter ' + noun + '\u2026';
  box.autocomplete = 'off';
  box.id = 'list-filter-' + name;
  box.setAttribute('data-list-filter', '');
  label.htmlFor = box.id;
  bar.appendChild(label);
  bar.appendChild(box);
  wrap.parentNode.insertBefore(bar, wrap);

  const summary = document.createElement('p');
  summary.className = 'list-summary';
  summary.setAttribute('data-list-ui', name);
  summary.setAttribute('data-list-summary', '');
  summary.setAttribute('role', 'status');
  wrap.parentNode.insertBefore(summary, wrap.nextSibling);
  wrap.classList.add('list-scroll');

  const state = saved(name) || { q: '', col: -1, dir: 'ascending' };
  const asked = new URLSearchParams(window.location.search).get('q');
  if (!saved(name) && asked) state.q = asked;

  // The rows shown are put back in their order, in groups (see kGroup), and the others taken
  // out: with thousands of rows that draws far faster than hiding each.
  const none = document.createElement('tr');
  const noneCell = document.createElement('td');
  noneCell.className = 'empty';
  noneCell.colSpan = headers.length;
  none.appendChild(noneCell);

  function sumLabels(totals) {
    return sums.map((c, k) => ({ label: headers[c].textContent.trim(), total: totals[k] }));
  }

  function applyFilter() {
    const words = filterWords(state.q);
    if (words.length) index();
    marked();
    const shownItems = [];
    const groups = document.createDocumentFragment();
    let group = null;
    for (let i = 0; i < items.length; i++) {
      const it = items[i];
      if (!matchesAll(it.text === null ? '' : it.text, words)) continue;
      if (shownItems.length % kGroup === 0) group = groups.appendChild(document.createElement('tbody'));
      shownItems.push(it);
      group.appendChild(it.row);
    }
    if (!shownItems.length) {
      noneCell.textContent = 'No ' + noun + ' match \u201c' + state.q.trim() + '\u201d.';
      groups.appendChild(document.createElement('tbody')).appendChild(none);
    }
    const old = table.tBodies;
    for (let g = old.length - 1; g >= 0; g--) old[g].remove();
    table.appendChild(groups);
    drawGroups();
    summary.textContent = summaryText(shownItems.length, items.length, noun,
      sumLabels(sumColumns(shownItems, sums.length)));
  }

  function applySort() {
    headers.forEach((th, i) => {
      if (!th.hasAttribute('data-sort')) return;
      if (i === state.col) th.setAttribute('aria-sort', state.dir);
      else th.removeAttribute('aria-sort');
    });
    const col = state.col;
    const kind = col >= 0 ? headers[col].getAttribute('data-sort') : '';
    items.forEach((it) => {
      it.key = sortKey(kind, cellValue(col >= 0 ? it.row.cells[col] : null));
    });
    sortItems(items, kind, col, state.dir);
  }

  headers.forEach((th, i) => {
    if (!th.hasAttribute('data-sort')) return;
    // Built again over a restored copy: the old button gives its label back first.
    const old = th.querySelector('.sort-button');
    if (old) {
      const oldMark = old.querySelector('.sort-mark');
      if (oldMark) oldMark.remove();
      while (old.firstChild) th.insertBefore(old.firstChild, old);
      old.remove();
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'sort-button';
    while (th.firstChild) button.appendChild(th.firstChild);
    const mark = document.createElement('span');
    mark.setAttribute('aria-hidden', 'true');
    mark.className = 'sort-mark';
    button.appendChild(mark);
    th.appendChild(button);
    button.addEventListener('click', () => {
      if (state.col === i) state.dir = state.dir === 'ascending' ? 'descending' : 'ascending';
      else { state.col = i; state.dir = 'ascending'; }
      applySort();
      applyFilter();
      save(name, state);
    });
  });

  box.value = state.q;
  box.addEventListener('input', () => {
    state.q = box.value;
    applyFilter();
    save(name, state);
  });
  if (state.col >= 0) applySort();
  if (state.col >= 0 || state.q) applyFilter();
  else summary.textContent = summaryText(items.length, items.length, noun, sumLabels(sumColumns(items, sums.length)));
}

// Puts the tools on every marked table under `root`.
export function enhanceLists(root) {
  const tables = (root || document).querySelectorAll('table[data-list-tools]');
  for (let i = 0; i < tables.length; i++) enhanceList(tables[i]);
}

// The tools now, again after htmx puts a marked table in, and after htmx restores a page from
// its history.
export function installListTools() {
  enhanceLists(document);
  document.addEventListener('htmx:afterSwap', (e) => {
    const target = e.detail.target;
    if (target && (target.matches('table[data-list-tools]') || target.querySelector('table[data-list-tools]'))) {
      enhanceLists(target.parentNode || document);
    }
  });
  document.addEventListener('htmx:historyRestore', () => { enhanceLists(document); });
}
