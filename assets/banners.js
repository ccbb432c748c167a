// The layout's messages: why an htmx request failed (#request-error), that htmx itself did not
// come (#htmx-missing), and the flash message of the last change (#flash).
import { isLoginAnswer } from './writes.js';

// htmx leaves the page as it was when an answer is an error; show why instead. An element may
// carry data-error-hint, a sentence that explains its refusals in the user's words. The banner
// is looked up at each use, so that a page htmx restores from its history keeps it working.
function show(title, text) {
  const banner = document.getElementById('request-error');
  if (!banner) return;
  const detail = banner.querySelector('[data-error-detail]');
  banner.querySelector('[data-error-headline]').textContent = title;
  detail.textContent = text || '';
  detail.hidden = !text;
  banner.hidden = false;
  banner.scrollIntoView({ block: 'nearest' });
}

function hideRequestError() {
  const banner = document.getElementById('request-error');
  if (banner) banner.hidden = true;
}

export function installRequestErrors() {
  document.addEventListener('click', (e) => {
    if (e.target.closest && e.target.closest('#request-error [data-error-dismiss]')) hideRequestError();
  });
  document.addEventListener('htmx:beforeRequest', hideRequestError);
  // The session ended: the login page is not put into this one, so what was typed stays for
  // the retry after logging in again.
  document.addEventListener('htmx:beforeOnLoad', (e) => {
    if (!isLoginAnswer(e.detail.xhr)) return;
    e.preventDefault();
    show('Your session has ended. Log in again in a new tab, then try again.', '');
  });
  // A refusal of the request (4xx) comes with the server's reason, written for people, and so
  // does 503 (the database out of reach, or a change not confirmed); another failure (5xx)
  // carries the database's text, which is for the log, not for the page.
  document.addEventListener('htmx:responseError', (e) => {
    const xhr = e.detail.xhr;
    const source = e.detail.elt && e.detail.elt.closest('[data-error-hint]');
    const worded = (xhr.status >= 400 && xhr.status < 500) || xhr.status === 503;
    const text = worded ? (xhr.responseText || '').trim() : '';
    if (source) show(source.getAttribute('data-error-hint'), text);
    else show('That did not work.', text || 'Reload the page to see where things stand, then try again.');
  });
  document.addEventListener('htmx:sendError', () => {
    show('The server cannot be reached.', 'Check the connection and try again; nothing was changed.');
  });
}

// Once the page is read: without htmx, the page says which actions are unavailable.
export function installHtmxMissingNotice() {
  window.addEventListener('DOMContentLoaded', () => {
    const notice = document.getElementById('htmx-missing');
    if (notice && typeof window.htmx === 'undefined') notice.hidden = false;
  });
}

// The flash banner takes the focus, so that after a change made from a button (a status move,
// a payment) the keyboard starts from the message that says what happened.
export function installFlash() {
  document.addEventListener('click', (e) => {
    const flash = e.target.closest && e.target.closest('[data-flash-dismiss]') &&
      e.target.closest('#flash');
    if (!flash) return;
    flash.hidden = true;
    document.getElementById('main').focus();
  });
  const flash = document.getElementById('flash');
  if (!flash) return;
  flash.querySelector('[data-flash-dismiss]').hidden = false;
  flash.setAttribute('tabindex', '-1');
  flash.focus({ preventScroll: true });
}
