// The sums of a journal entry as it is typed, and what they say about it. Pure functions.
import { formatMoney, readNumber } from './numbers.5d348687dcd0.js';

// An entry needs this many lines with an amount and an account.
export const kMinimumLines = 2;
// Debits and credits may differ by this much and still balance, as the server judges.
const kTolerance = 0.01;

// The totals of the lines as typed ({ account, debit, credit }, each the field's text): the
// sums of the debits and credits (empty amounts count 0), their difference, whether that
// balances, the first amount that is no number ("The debit of line 2"), the first line with
// an amount and no account (its number; 0 for none) and how many lines have both.
export function entryTotals(lines) {
  let debit = 0;
  let credit = 0;
  let filled = 0;
  let missingAccount = 0;
  let unreadable = '';
  lines.forEach((line, i) => {
    const n = i + 1;
    let d = readNumber(line.debit);
    let c = readNumber(line.credit);
    if (!unreadable && Number.isNaN(d)) unreadable = 'The debit of line ' + n;
    if (!unreadable && Number.isNaN(c)) unreadable = 'The credit of line ' + n;
    d = d || 0;
    c = c || 0;
    debit += d;
    credit += c;
    if (d !== 0 || c !== 0) {
      if (line.account === '') {
        if (!missingAccount) missingAccount = n;
      } else {
        filled++;
      }
    }
  });
  const difference = debit - credit;
  return { debit, credit, difference, balanced: Math.abs(difference) <= kTolerance, unreadable,
    missingAccount, filled };
}

// True for a calendar date written YYYY-MM-DD (year 0001 to 9999), the form every report
// places an entry by; a date field gives '' for what it cannot read.
export function isCalendarDate(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const y = Number(m[1]);
  const mo = Number(m[2]);
  const d = Number(m[3]);
  if (y < 1 || mo < 1 || mo > 12 || d < 1) return false;
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][mo - 1];
  return d <= days;
}

// What the form says under the totals of an entry dated `date` (the date field's value):
// { text, tone ("hint", "bad" or "good"), ready (the entry may be posted) }.
export function entryVerdict(totals, date) {
  if (!isCalendarDate(date)) {
    return { text: 'Choose the date of the entry.', tone: 'bad', ready: false };
  }
  if (totals.unreadable) {
    return { text: totals.unreadable + ' is not a number: type it as 4.50.', tone: 'bad', ready: false };
  }
  if (totals.missingAccount) {
    return { text: 'Choose an account for line ' + totals.missingAccount + '.', tone: 'bad', ready: false };
  }
  if (totals.filled < kMinimumLines) {
    return { text: 'Fill in at least two lines.', tone: 'hint', ready: false };
  }
  if (!totals.balanced) {
    return { text: 'Out of balance by ' + formatMoney(Math.abs(totals.difference)) + '.', tone: 'bad',
      ready: false };
  }
  return { text: 'Balanced: ready to post.', tone: 'good', ready: true };
}
