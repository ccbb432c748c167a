// The phone menu: below the sm breakpoint the navigation folds away behind the Menu button,
// which says whether it is open (aria-expanded); Escape closes it again. Without scripts the
// button stays hidden and the links simply wrap as on a wide screen.
export function installPhoneMenu() {
  const toggle = document.getElementById('nav-toggle');
  const panel = document.getElementById('nav-panel');
  if (!toggle || !panel) return;
  function setOpen(open) {
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    panel.classList.toggle('max-sm:hidden', !open);
  }
  toggle.classList.remove('hidden');
  toggle.classList.add('sm:hidden');
  setOpen(false);
  toggle.addEventListener('click', () => {
    setOpen(toggle.getAttribute('aria-expanded') !== 'true');
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && toggle.getAttribute('aria-expanded') === 'true') {
      setOpen(false);
      toggle.focus();
    }
  });
}
