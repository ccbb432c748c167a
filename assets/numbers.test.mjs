// Unit tests of the pure parts the pages' scripts stand on: numbers as typed and as shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { firstNumber, formatCount, formatMoney, mayBecomeNumber, readNumber } from './numbers.js';

test('readNumber takes plain numbers only', () => {
  const cases = [
    ['', null], ['   ', null],
    ['4.50', 4.5], [' 4.5 ', 4.5], ['-3', -3], ['.5', 0.5], ['4.', 4], ['007', 7],
    // Anything that could be read as another number than the one shown is no number.
    ['4,50', NaN], ['1,000.00', NaN], ['4.5.0', NaN], ['12a', NaN], ['-', NaN], ['.', NaN],
    ['1e3', NaN], ['+4', NaN], ['0x10', NaN], ['4 5', NaN], ['--4', NaN], ['Infinity', NaN],
  ];
  for (const [text, want] of cases) assert.deepEqual(readNumber(text), want, JSON.stringify(text));
});

test('mayBecomeNumber allows what typing goes through on the way to a number', () => {
  for (const text of ['', '-', '4', '4.', '-.', ' 12.5 ']) assert.equal(mayBecomeNumber(text), true, text);
  for (const text of ['4,', 'a', '4.5.', '1-', '--', '4 5']) assert.equal(mayBecomeNumber(text), false, text);
});

test('firstNumber reads the first number in a cell', () => {
  const cases = [['$-12.30', -12.3], ['Order #42', 42], ['$1234.50', 1234.5], ['1.5e3 units', 1500],
    ['none', NaN], ['', NaN]];
  for (const [text, want] of cases) assert.deepEqual(firstNumber(text), want, text);
});

test('formatMoney writes amounts as the pages do', () => {
  const cases = [[1234.5, '$1234.50'], [-12.3, '$-12.30'], [0, '$0.00'], [-0, '$0.00'],
    [0.1 + 0.2, '$0.30'], [-0.004, '$-0.00'], [1e6, '$1000000.00']];
  for (const [n, want] of cases) assert.equal(formatMoney(n), want, String(n));
});

test('formatCount groups thousands', () => {
  const cases = [[0, '0'], [999, '999'], [1000, '1,000'], [12345, '12,345'], [1234567, '1,234,567']];
  for (const [n, want] of cases) assert.equal(formatCount(n), want);
});
