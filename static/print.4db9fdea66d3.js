// A button marked data-print prints the page (the browser's print, or Save as PDF). The
// pages' policy runs no event-handler attribute, so the click is taken here.
export function installPrintButtons() {
  document.addEventListener('click', (e) => {
    if (e.target.closest && e.target.closest('[data-print]')) window.print();
  });
}
