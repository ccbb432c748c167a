// Unit tests of the list tools' filter, sort and sums.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { filterWords, matchesAll, rowText, sortItems, sortKey, sumColumns, summaryText } from './rows.js';

test('a filter keeps the rows that hold every word, in any case', () => {
  assert.deepEqual(filterWords('  Acme   LTD '), ['acme', 'ltd']);
  assert.deepEqual(filterWords('   '), []);
  const text = rowText(['Acme  Ltd', 'Mar 05, 2024', '2024-03-05', '\n  Lisbon ']);
  assert.equal(text, 'acme ltd mar 05, 2024 2024-03-05 lisbon ');
  const cases = [
    ['acme', true], ['ltd acme', true], ['2024-03', true], ['lisbon acme', true],
    ['acme porto', false], ['acmeltd', false], ['', true],
  ];
  for (const [query, kept] of cases) assert.equal(matchesAll(text, filterWords(query)), kept, query);
});

// Items as the list tools keep them: the server's place and the sort key of the column.
function sorted(kind, values, dir, col = 0) {
  const items = values.map((v, index) => ({ index, key: sortKey(kind, v), v }));
  return sortItems(items, kind, col, dir).map((it) => it.v);
}

test('a number column sorts by the first number, cells without one last either way', () => {
  const values = ['$10.00', '', '$-2.50', '#3', 'none', '$10.00'];
  assert.deepEqual(sorted('number', values, 'ascending'), ['$-2.50', '#3', '$10.00', '$10.00', '', 'none']);
  assert.deepEqual(sorted('number', values, 'descending'), ['$10.00', '$10.00', '#3', '$-2.50', '', 'none']);
});

test('a text column sorts without case, empty cells last, ties in the server\'s order', () => {
  const values = ['beta', '', 'Alpha', 'alpha', 'Gamma'];
  assert.deepEqual(sorted('text', values, 'ascending'), ['Alpha', 'alpha', 'beta', 'Gamma', '']);
  assert.deepEqual(sorted('text', values, 'descending'), ['Gamma', 'beta', 'Alpha', 'alpha', '']);
  // No column: the server's order again.
  assert.deepEqual(sorted('text', values, 'ascending', -1), values);
});

test('the line under a list counts the rows shown and sums each summed column', () => {
  const items = [{ amounts: [0.1, 5] }, { amounts: [0.2, -7.25] }, { amounts: [0, 0] }];
  const totals = sumColumns(items, 2);
  assert.deepEqual(totals.map((t) => t.toFixed(2)), ['0.30', '-2.25']);
  assert.equal(summaryText(3, 3, 'invoices', [{ label: 'Amount', total: totals[0] }]),
    '3 invoices \u00b7 Amount $0.30');
  assert.equal(summaryText(1234, 56789, 'orders',
    [{ label: 'Total', total: 1234.5 }, { label: 'Due', total: totals[1] }]),
  '1,234 of 56,789 orders \u00b7 Total $1234.50 \u00b7 Due $-2.25');
  assert.equal(summaryText(0, 10, 'rows', []), '0 of 10 rows');
  assert.deepEqual(sumColumns([], 1), [0]);
});
