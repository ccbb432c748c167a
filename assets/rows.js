// What the list tools do with a table's rows, apart from the page: which rows a filter keeps,
// the order a sort gives and the sums the line under a list shows. Pure functions.
import { firstNumber, formatCount, formatMoney } from './numbers.js';

// The words of a filter box: every one must be found in a row, in any case.
export function filterWords(query) {
  return String(query).trim().toLowerCase().split(/\s+/).filter(Boolean);
}

// The text a filter matches in a row, from its parts (the cells' texts, their data-value and
// the row's data-filter): blanks run together, lower case.
export function rowText(parts) {
  return parts.join(' ').replace(/\s+/g, ' ').toLowerCase();
}

// True when every word is in the row's text.
export function matchesAll(text, words) {
  for (let w = 0; w < words.length; w++) {
    if (text.indexOf(words[w]) === -1) return false;
  }
  return true;
}

// The key a column sorts a cell by: "number" the first number in the cell's value (NaN for
// none), any other kind the value in lower case.
export function sortKey(kind, value) {
  return kind === 'number' ? firstNumber(value) : String(value).toLowerCase();
}

// Sorts items ({ key, index }) in place by key, "ascending" or "descending", the server's
// order (index) breaking ties; empty keys (no number, no text) last in either direction. A
// column below 0 puts the server's order back.
export function sortItems(items, kind, col, dir) {
  const sign = dir === 'descending' ? -1 : 1;
  items.sort((a, b) => {
    if (col < 0) return a.index - b.index;
    const x = a.key;
    const y = b.key;
    const xEmpty = kind === 'number' ? Number.isNaN(x) : x === '';
    const yEmpty = kind === 'number' ? Number.isNaN(y) : y === '';
    if (xEmpty !== yEmpty) return xEmpty ? 1 : -1;
    if (x < y) return -sign;
    if (x > y) return sign;
    return a.index - b.index;
  });
  return items;
}

// The sum of each summed column over the items shown: item.amounts[k] for column k.
export function sumColumns(items, columns) {
  const totals = [];
  for (let k = 0; k < columns; k++) totals.push(0);
  for (const item of items) {
    for (let k = 0; k < columns; k++) totals[k] += item.amounts[k];
  }
  return totals;
}

// The line under a list: "1,234 orders", or "12 of 1,234 orders" while a filter hides some,
// then " · <column> $<sum>" for each summed column ({ label, total }).
export function summaryText(shown, all, noun, sums) {
  let text = (shown === all ? formatCount(shown) : formatCount(shown) + ' of ' + formatCount(all)) +
    ' ' + noun;
  for (const sum of sums) text += ' \u00b7 ' + sum.label + ' ' + formatMoney(sum.total);
  return text;
}
