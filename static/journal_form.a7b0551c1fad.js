// The journal entry form (templates/ledger/journal_entry_form.html): lines are added and
// removed here, and the totals follow what is typed. Every shown line is sent, blank ones
// included, so the n-th account, debit and credit stay one line.
import { entryTotals, entryVerdict, kMinimumLines } from './entry.860659afb904.js';
import { formatMoney } from './numbers.5d348687dcd0.js';

export function installJournalForm() {
  var form = document.querySelector('[data-entry-form]');
  if (!form) return;
  var lines = form.querySelector('[data-lines]');
  var post = form.querySelector('[data-post]');
  var status = form.querySelector('[data-balance-status]');
  var totals = {
    debit: form.querySelector('[data-total="debit"]'),
    credit: form.querySelector('[data-total="credit"]'),
    difference: form.querySelector('[data-total="difference"]')
  };
  var minimumLines = kMinimumLines;
  var dateInput = form.elements['entry_date'];

  function setStatus(text, tone) {
    status.textContent = text;
    status.classList.toggle('text-slate-500', tone === 'hint');
    status.classList.toggle('text-red-700', tone === 'bad');
    status.classList.toggle('text-emerald-700', tone === 'good');
  }

  function refresh() {
    var rows = lines.rows;
    var typed = [];
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i];
      var account = row.querySelector('[name="account_id"]');
      var debitInput = row.querySelector('[name="debit"]');
      var creditInput = row.querySelector('[name="credit"]');
      var n = i + 1;
      account.setAttribute('aria-label', 'Account, line ' + n);
      debitInput.setAttribute('aria-label', 'Debit, line ' + n);
      creditInput.setAttribute('aria-label', 'Credit, line ' + n);
      var remove = row.querySelector('[data-remove-line]');
      remove.setAttribute('aria-label', 'Remove line ' + n);
      remove.disabled = rows.length <= minimumLines;
      typed.push({ account: account.value, debit: debitInput.value, credit: creditInput.value });
    }
    var sums = entryTotals(typed);
    totals.debit.textContent = formatMoney(sums.debit);
    totals.credit.textContent = formatMoney(sums.credit);
    totals.difference.textContent = formatMoney(sums.difference);
    totals.difference.classList.toggle('text-red-700', !sums.balanced);
    var verdict = entryVerdict(sums, dateInput.value);
    setStatus(verdict.text, verdict.tone);
    var ready = verdict.ready;
    post.classList.toggle('btn-primary', ready);
    post.classList.toggle('btn-secondary', !ready);
    post.setAttribute('data-balanced', ready ? 'true' : 'false');
    // Only an entry the server would take can be posted; the reason stands beside the button.
    post.disabled = !ready;
  }

  function addLine() {
    var row = lines.rows[0].cloneNode(true);
    row.querySelectorAll('[data-field-problem]').forEach(function (note) { note.remove(); });
    row.querySelectorAll('[aria-invalid]').forEach(function (field) {
      field.removeAttribute('aria-invalid');
      field.removeAttribute('aria-describedby');
    });
    row.querySelector('[name="account_id"]').selectedIndex = 0;
    row.querySelector('[name="debit"]').value = '';
    row.querySelector('[name="credit"]').value = '';
    lines.appendChild(row);
    return row;
  }

  form.querySelector('[data-add-line]').addEventListener('click', function () {
    var row = addLine();
    refresh();
    row.querySelector('[name="account_id"]').focus();
  });
  lines.addEventListener('click', function (e) {
    var button = e.target.closest('[data-remove-line]');
    if (!button || lines.rows.length <= minimumLines) return;
    var row = button.closest('tr');
    var next = row.nextElementSibling || row.previousElementSibling;
    row.remove();
    refresh();
    next.querySelector('[name="account_id"]').focus();
  });
  lines.addEventListener('input', refresh);
  lines.addEventListener('change', refresh);
  dateInput.addEventListener('input', refresh);
  dateInput.addEventListener('change', refresh);

  // The server answers a refused entry with a blank form. What was typed is kept in this
  // tab's session storage while the form is sent, and filled in again after a refusal.
  var draftKey = 'ostrell-journal-entry-draft';
  var drafts = null;
  try {
    drafts = window.sessionStorage;
  } catch (e) {
    drafts = null;
  }
  var single = ['entry_date', 'description', 'reference'];
  form.addEventListener('submit', function () {
    if (!drafts) return;
    var draft = { fields: {}, lines: [] };
    single.forEach(function (name) { draft.fields[name] = form.elements[name].value; });
    for (var i = 0; i < lines.rows.length; i++) {
      var row = lines.rows[i];
      draft.lines.push([row.querySelector('[name="account_id"]').value,
        row.querySelector('[name="debit"]').value, row.querySelector('[name="credit"]').value]);
    }
    try {
      drafts.setItem(draftKey, JSON.stringify(draft));
    } catch (e) { /* storage full or refused: the form is sent all the same */ }
  });
  function restoreDraft() {
    if (!drafts) return;
    var saved = drafts.getItem(draftKey);
    drafts.removeItem(draftKey);
    var refused = document.querySelector('[data-form-error]');
    if (!saved || !refused) return;
    var draft;
    try {
      draft = JSON.parse(saved);
    } catch (e) {
      return;
    }
    if (!draft || !draft.fields || !Array.isArray(draft.lines)) return;
    single.forEach(function (name) {
      if (typeof draft.fields[name] === 'string') form.elements[name].value = draft.fields[name];
    });
    while (lines.rows.length < draft.lines.length) addLine();
    draft.lines.forEach(function (values, i) {
      var row = lines.rows[i];
      var account = row.querySelector('[name="account_id"]');
      account.value = String(values[0]);
      // An account no longer offered would leave the select empty, and an empty select is
      // not sent at all: that would shift every later line.
      if (account.selectedIndex < 0) account.selectedIndex = 0;
      row.querySelector('[name="debit"]').value = String(values[1]);
      row.querySelector('[name="credit"]').value = String(values[2]);
    });
    refused.querySelector('[data-refused-note]').textContent =
      'Nothing was stored. What you typed is filled in again below: correct it and post again.';
  }
  restoreDraft();
  refresh();
}

installJournalForm();
