// The order page (templates/orders/detail.html).
// After a line is added or removed: the header's total and status buttons follow the block's
// total and its lines (Confirm and Fulfil wait for the first line), the change is
// announced (the layout's #live-status), and focus goes where the work goes on: after an
// add back to the description for the next line, after a remove to the Remove of the line
// that took the removed one's place (or the add form when none is left). A refused line
// (400) shows its message beside the form, which keeps what was typed, instead of the page's
// error banner.
export function installOrderLines() {
  var pending = null;  // what the request in flight was: { kind, index, description }
  function lineForm(elt) { return elt && elt.closest ? elt.closest('[data-line-form]') : null; }
  function removeButtons() {
    return Array.prototype.slice.call(document.querySelectorAll('#order-lines [data-remove-line]'));
  }
  document.addEventListener('htmx:beforeRequest', function (e) {
    var elt = e.detail.elt;
    var form = lineForm(elt);
    pending = null;
    if (form) {
      form.querySelector('[data-line-error]').hidden = true;
      pending = { kind: 'add', description: form.querySelector('[name="description"]').value };
    } else if (elt && elt.hasAttribute && elt.hasAttribute('data-remove-line')) {
      pending = { kind: 'remove', index: removeButtons().indexOf(elt),
                  description: elt.getAttribute('data-remove-line') };
    }
  });
  document.addEventListener('htmx:responseError', function (e) {
    var form = lineForm(e.detail.elt);
    if (!form || e.detail.xhr.status !== 400) return;
    e.stopPropagation();
    var message = form.querySelector('[data-line-error]');
    message.textContent = (e.detail.xhr.responseText || '').trim();
    message.hidden = false;
    form.querySelector('[name="description"]').focus();
  }, true);
  document.addEventListener('htmx:afterSwap', function () {
    var block = document.getElementById('order-lines');
    var total = block && block.getAttribute('data-total');
    if (total) document.getElementById('order-total').textContent = total;
    if (block) {
      var hasLines = block.getAttribute('data-has-lines') === 'true';
      document.querySelectorAll('[data-needs-lines]').forEach(function (b) { b.hidden = !hasLines; });
      var note = document.querySelector('[data-no-lines-note]');
      if (note) note.hidden = hasLines;
    }
    var done = pending;
    pending = null;
    if (!done || !block) return;
    var live = document.getElementById('live-status');
    if (live) {
      live.textContent = 'Line \u201c' + done.description + '\u201d ' +
        (done.kind === 'add' ? 'added' : 'removed') + '. Order total ' + total + '.';
    }
    var next = null;
    if (done.kind === 'remove') next = removeButtons()[done.index] || null;
    if (!next) next = document.getElementById('line-description');
    if (next) next.focus();
  });
}

installOrderLines();
