// The order form (templates/orders/form.html).
// The customer combobox. Matches every typed word against name, e-mail and address; shows
// at most kShown matches with e-mail and town so that people of the same name can be told
// apart; arrow keys move, Enter or a click chooses, Escape closes. Choosing sets the hidden
// select, which the form sends as before.
export function installCustomerCombobox() {
  var select = document.querySelector('select[data-combobox]');
  if (!select) return;
  var kShown = 50;
  var label = document.querySelector('label[for="' + select.id + '"]');
  var customers = Array.prototype.slice.call(select.options, 1).map(function (o) {
    var address = (o.getAttribute('data-address') || '').trim();
    var lines = address.split(/\n/);
    var last = lines[lines.length - 1];
    var town = last.slice(last.lastIndexOf(',') + 1).trim();
    return { id: o.value, name: o.textContent, email: o.getAttribute('data-email') || '', town: town,
             text: (o.textContent + ' ' + (o.getAttribute('data-email') || '') + ' ' + address).toLowerCase() };
  });

  var box = document.createElement('div');
  box.className = 'combobox';
  var input = document.createElement('input');
  input.type = 'text';
  input.id = select.id + '-search';
  input.className = 'form-input';
  input.autocomplete = 'off';
  input.placeholder = 'Type a name, e-mail or town';
  input.setAttribute('role', 'combobox');
  input.setAttribute('aria-autocomplete', 'list');
  input.setAttribute('aria-expanded', 'false');
  input.setAttribute('aria-controls', select.id + '-listbox');
  if (select.hasAttribute('aria-invalid')) {
    input.setAttribute('aria-invalid', 'true');
    input.setAttribute('aria-describedby', select.getAttribute('aria-describedby'));
  }
  var list = document.createElement('ul');
  list.id = select.id + '-listbox';
  list.className = 'combobox-list';
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-label', 'Customers');
  list.hidden = true;
  var note = document.createElement('p');
  note.className = 'form-hint';
  note.setAttribute('aria-live', 'polite');
  box.appendChild(input);
  box.appendChild(list);
  select.parentNode.insertBefore(box, select.nextSibling);
  select.parentNode.insertBefore(note, box.nextSibling);
  // The form-select class would outweigh the hidden attribute; the utility class does not.
  select.hidden = true;
  select.classList.add('hidden');
  if (label) label.htmlFor = input.id;

  var chosen = select.selectedIndex > 0 ? select.options[select.selectedIndex].textContent : '';
  input.value = chosen;
  var matches = [];
  var active = -1;

  function setActive(i) {
    var items = list.children;
    if (active >= 0 && items[active]) items[active].setAttribute('aria-selected', 'false');
    active = i;
    if (active >= 0 && items[active]) {
      items[active].setAttribute('aria-selected', 'true');
      input.setAttribute('aria-activedescendant', items[active].id);
      items[active].scrollIntoView({ block: 'nearest' });
    } else {
      input.removeAttribute('aria-activedescendant');
    }
  }
  function close() {
    list.hidden = true;
    input.setAttribute('aria-expanded', 'false');
    setActive(-1);
  }
  function open() {
    var words = input.value.trim().toLowerCase().split(/\s+/).filter(Boolean);
    matches = customers.filter(function (c) {
      return words.every(function (w) { return c.text.indexOf(w) !== -1; });
    });
    list.replaceChildren();
    matches.slice(0, kShown).forEach(function (c, i) {
      var li = document.createElement('li');
      li.id = select.id + '-option-' + c.id;
      li.setAttribute('role', 'option');
      li.setAttribute('aria-selected', 'false');
      li.setAttribute('data-customer-id', c.id);
      var name = document.createElement('span');
      name.className = 'combobox-name';
      name.textContent = c.name;
      var detail = document.createElement('span');
      detail.className = 'combobox-detail';
      detail.textContent = [c.email, c.town].filter(Boolean).join(' \u00b7 ');
      li.appendChild(name);
      li.appendChild(detail);
      li.addEventListener('mousedown', function (e) { e.preventDefault(); });
      li.addEventListener('click', function () { choose(i); });
      list.appendChild(li);
    });
    note.textContent = !matches.length ? 'No customer matches.' :
      matches.length > kShown ? matches.length + ' customers match; the first ' + kShown + ' are listed. Keep typing to narrow them.' :
      matches.length + (matches.length === 1 ? ' customer matches.' : ' customers match.');
    list.hidden = !matches.length;
    input.setAttribute('aria-expanded', matches.length ? 'true' : 'false');
    setActive(-1);
  }
  function choose(i) {
    var c = matches[i];
    if (!c) return;
    select.value = c.id;
    chosen = c.name;
    input.value = c.name;
    note.textContent = c.name + (c.email ? ' (' + c.email + ')' : '') + ' chosen.';
    close();
  }

  input.addEventListener('input', function () {
    if (input.value.trim() === '') select.value = '';
    open();
  });
  input.addEventListener('keydown', function (e) {
    var shown = list.children.length;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      if (list.hidden) open();
      else if (shown) setActive(active < shown - 1 ? active + 1 : 0);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      if (!list.hidden && shown) setActive(active > 0 ? active - 1 : shown - 1);
    } else if (e.key === 'Enter') {
      if (!list.hidden && active >= 0) {
        e.preventDefault();
        choose(active);
      }
    } else if (e.key === 'Escape') {
      if (!list.hidden) {
        e.preventDefault();
        close();
      }
    }
  });
  input.addEventListener('blur', function () {
    close();
    // A half-typed name does not choose anyone: the field shows the one chosen, if any.
    input.value = select.value ? chosen : '';
  });
}

installCustomerCombobox();
