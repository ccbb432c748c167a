// Fields: data-number on a text input (inputmode="decimal") takes a plain number only, and
// any field the browser finds invalid says why beside it instead of in a passing bubble.
import { mayBecomeNumber, numberHint, readNumber } from './numbers.js';

function checkNumber(field) {
  field.setCustomValidity(Number.isNaN(readNumber(field.value)) ? numberHint : '');
}

// The reason a field was refused, beside it; gone as soon as the field is valid again.
let problemCount = 0;
function showProblem(field) {
  let note = field.problemNote;
  if (!note) {
    note = document.createElement('p');
    note.className = 'mt-1 text-sm text-red-700';
    note.id = 'field-problem-' + (++problemCount);
    note.setAttribute('data-field-problem', '');
    field.insertAdjacentElement('afterend', note);
    field.problemNote = note;
    const described = field.getAttribute('aria-describedby');
    field.setAttribute('aria-describedby', (described ? described + ' ' : '') + note.id);
  }
  note.textContent = field.validationMessage;
  field.setAttribute('aria-invalid', 'true');
}

function clearProblem(field) {
  const note = field.problemNote;
  if (!note) return;
  field.problemNote = null;
  const described = (field.getAttribute('aria-describedby') || '').split(' ')
    .filter((id) => id && id !== note.id).join(' ');
  if (described) field.setAttribute('aria-describedby', described);
  else field.removeAttribute('aria-describedby');
  field.removeAttribute('aria-invalid');
  note.remove();
}

export function installFieldChecks() {
  // While typing, a number field says so as soon as its text can no longer become a number
  // (a comma, a letter, a second point), not at "-" or "4." on the way to one. The note is put
  // in then, not when the field is left: appearing under a click, it would move the button
  // away from the pointer.
  document.addEventListener('input', (e) => {
    const field = e.target;
    if (!field.matches) return;
    if (field.matches('[data-number]')) {
      checkNumber(field);
      if (!mayBecomeNumber(field.value)) showProblem(field);
    }
    if (field.problemNote && field.validity.valid) clearProblem(field);
  }, true);
  document.addEventListener('change', (e) => {
    const field = e.target;
    if (!field.matches || !field.matches('[data-number]')) return;
    if (!Number.isNaN(readNumber(field.value))) field.value = field.value.trim();
  }, true);
  // Both the browser (before a form is sent) and htmx (before its request) ask every field; a
  // refused one says why beside it instead of in a passing bubble, and the first one refused
  // takes the focus.
  let focusedThisRound = false;
  document.addEventListener('invalid', (e) => {
    const field = e.target;
    e.preventDefault();
    showProblem(field);
    if (!focusedThisRound) {
      focusedThisRound = true;
      field.focus();
      setTimeout(() => { focusedThisRound = false; }, 0);
    }
  }, true);
  // A value that reads as a number is sent as shown, without the blanks around it.
  document.addEventListener('submit', (e) => {
    e.target.querySelectorAll('[data-number]').forEach((field) => {
      if (!Number.isNaN(readNumber(field.value))) field.value = field.value.trim();
    });
  }, true);
  const checkAll = (root) => {
    if (root.querySelectorAll) root.querySelectorAll('[data-number]').forEach(checkNumber);
  };
  // The fields the server sent, once the page is read; those htmx puts in, as they come.
  document.addEventListener('DOMContentLoaded', () => checkAll(document));
  document.addEventListener('htmx:load', (e) => checkAll(e.detail.elt));
}
