// Numbers as people type them and as the pages show them. Pure functions: no page needed.

// A plain number as typed: digits with at most one point, an optional minus.
const plainNumber = /^-?(\d+\.?\d*|\.\d+)$/;
// What can still become a plain number as typing goes on ("-", "4.", "" included).
const numberSoFar = /^\s*-?\d*\.?\d*\s*$/;

// The reason a number field is refused, shown beside it.
export const numberHint =
  'Type a number such as 4.50: digits, with a point for decimals (no comma, space or letter).';

// The number in a field's text, blanks around it ignored: null for an empty field and NaN for
// anything that is not a plain number, so that "4,50", "1,000.00", "4.5.0" or "12a" are never
// read as another number than the one shown.
export function readNumber(text) {
  const t = String(text).trim();
  if (t === '') return null;
  return plainNumber.test(t) ? Number(t) : NaN;
}

// True while the text may still become a plain number by typing more.
export function mayBecomeNumber(text) {
  return numberSoFar.test(text);
}

// The first number in a text: "$-12.30" is -12.3, "Order #42" is 42; none is NaN.
export function firstNumber(text) {
  const found = String(text).match(/-?\d+(\.\d+)?(e[+-]?\d+)?/i);
  return found ? parseFloat(found[0]) : NaN;
}

// An amount as the pages show money: "$1234.50", "$-12.30".
export function formatMoney(n) {
  return '$' + (n < 0 ? '-' : '') + Math.abs(n).toFixed(2);
}

// 1,234: written out, since the first toLocaleString of a page costs tens of milliseconds.
export function formatCount(n) {
  return String(n).replace(/\B(?=(\d{3})+$)/g, ',');
}
