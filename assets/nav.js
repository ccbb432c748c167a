// The phone menu: below the sm breakpoint the navigation folds away behind the Menu button,
// which says whether it is open (aria-expanded); Escape closes it again. Without scripts the
// button stays hidden and the links simply wrap as on a wide screen. The button and the panel
// are looked up at each use, so that a page htmx restores from its history (new elements in
// their place) keeps its menu.

function setOpen(toggle, open) {
  const panel = document.getElementById('nav-panel');
  toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (panel) panel.classList.toggle('max-sm:hidden', !open);
}

export function installPhoneMenu() {
  const toggle = document.getElementById('nav-toggle');
  if (!toggle) return;
  toggle.classList.remove('hidden');
  toggle.classList.add('sm:hidden');
  setOpen(toggle, false);
  document.addEventListener('click', (e) => {
    const clicked = e.target.closest && e.target.closest('#nav-toggle');
    if (clicked) setOpen(clicked, clicked.getAttribute('aria-expanded') !== 'true');
  });
  document.addEventListener('keydown', (e) => {
    const current = document.getElementById('nav-toggle');
    if (e.key === 'Escape' && current && current.getAttribute('aria-expanded') === 'true') {
      setOpen(current, false);
      current.focus();
    }
  });
}
