// Unit tests of a journal entry's sums as typed and what the form says of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { entryTotals, entryVerdict } from './entry.js';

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
    assert.deepEqual(entryVerdict(entryTotals(lines)), { text, tone, ready }, text);
  }
});
