// Unit tests of a journal entry's sums as typed and what the form says of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { entryTotals, entryVerdict, isCalendarDate } from './entry.js';

const line = (account, debit, credit) => ({ account, debit, credit });

test('the totals sum what is typed, empty amounts as 0', () => {
  const t = entryTotals([line('1000', '100.10', ''), line('4000', '', '100.1'), line('', '', '')]);
  assert.equal(t.debit.toFixed(2), '100.10');
  assert.equal(t.credit.toFixed(2), '100.10');
  assert.equal(t.balanced, true);
  assert.equal(t.filled, 2);
  assert.equal(t.missingAccount, 0);
  assert.equal(t.unreadable, '');
  // Cents added up: 0.1 + 0.2 against 0.3 balances.
  assert.equal(entryTotals([line('1', '0.1', ''), line('2', '0.2', ''), line('3', '', '0.3')]).balanced, true);
});

test('the verdict names the first thing that keeps the entry from being posted', () => {
  const cases = [
    [[line('1', '50', ''), line('2', '', '50')], 'Balanced: ready to post.', 'good', true],
    // Within a cent balances, as the server judges; beyond does not.
    [[line('1', '50.01', ''), line('2', '', '50')], 'Balanced: ready to post.', 'good', true],
    [[line('1', '50.02', ''), line('2', '', '50')], 'Out of balance by $0.02.', 'bad', false],
    [[line('1', '10', ''), line('2', '', '25')], 'Out of balance by $15.00.', 'bad', false],
    [[line('1', '50', ''), line('', '', '50')], 'Choose an account for line 2.', 'bad', false],
    [[line('1', '50', ''), line('2', '4,50', '')], 'The debit of line 2 is not a number: type it as 4.50.', 'bad', false],
    [[line('1', '5', 'x'), line('2', 'y', '')], 'The credit of line 1 is not a number: type it as 4.50.', 'bad', false],
    [[line('1', '50', ''), line('2', '', '')], 'Fill in at least two lines.', 'hint', false],
    [[line('', '', ''), line('', '', '')], 'Fill in at least two lines.', 'hint', false],
  ];
  for (const [lines, text, tone, ready] of cases) {
    assert.deepEqual(entryVerdict(entryTotals(lines), '2026-12-31'), { text, tone, ready }, text);
  }
  // Without a date, nothing else is said first.
  assert.deepEqual(entryVerdict(entryTotals([line('1', 'x', '')]), ''),
    { text: 'Choose the date of the entry.', tone: 'bad', ready: false });
});

test('a date is a real day of the calendar, written YYYY-MM-DD', () => {
  for (const text of ['2024-02-29', '2000-02-29', '0001-01-01', '9999-12-31', '2026-04-30']) {
    assert.equal(isCalendarDate(text), true, text);
  }
  for (const text of ['', '2023-02-29', '1900-02-29', '2026-04-31', '2026-13-01', '2026-00-10',
    '0000-01-01', '2026-1-01', '2026-01-01T00:00', ' 2026-01-01']) {
    assert.equal(isCalendarDate(text), false, text);
  }
});
