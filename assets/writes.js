// Writes happen once: a second write from the same element while one runs is refused, and so
// is any write once an answer has sent the page elsewhere (HX-Redirect) or a plain form has
// been sent. A plain form sent while the session had ended lands on the login page, which then
// says so (the mark left here, see noteFormSent).

const sentKey = 'ostrell-form-sent';
const writeVerbs = ['post', 'put', 'delete', 'patch'];

// The gate's answer to an htmx request when the session has ended: 401 with HX-Redirect to
// the login page (or the login page itself, had a redirect been followed).
export function isLoginAnswer(xhr) {
  let path = '';
  try { path = new URL(xhr.responseURL).pathname; } catch { path = ''; }
  return xhr.getResponseHeader('HX-Redirect') === '/login' || path === '/login';
}

// Leaves the mark that a plain form of the layout was sent; the next page of the layout
// clears it, the login page reads it.
export function noteFormSent() {
  try { window.sessionStorage.setItem(sentKey, '1'); } catch { /* not kept: no notice */ }
}

// True when the login page was reached by a form sent from a page of the layout (and forgets
// it).
export function takeFormSentMark() {
  try {
    if (!window.sessionStorage.getItem(sentKey)) return false;
    window.sessionStorage.removeItem(sentKey);
    return true;
  } catch { return false; }  // no storage: no notice
}

function isWrite(verb) { return verb && verb.toLowerCase() !== 'get'; }

function sentByHtmx(form, submitter) {
  return [form, submitter].some((elt) => elt && writeVerbs.some((verb) =>
    elt.hasAttribute('hx-' + verb) || elt.hasAttribute('data-hx-' + verb)));
}

export function installWriteGuards() {
  // One request per intention. `leaving` is set once this page is on its way to another one;
  // from then on nothing more is sent from it.
  let leaving = false;
  const writing = new WeakSet();  // elements whose write is in flight
  document.addEventListener('htmx:confirm', (e) => {
    if (isWrite(e.detail.verb) && (leaving || writing.has(e.detail.elt))) e.preventDefault();
  });
  document.addEventListener('htmx:beforeSend', (e) => {
    if (isWrite(e.detail.requestConfig.verb)) writing.add(e.detail.elt);
  });
  document.addEventListener('htmx:afterRequest', (e) => {
    writing.delete(e.detail.elt);
  });
  document.addEventListener('htmx:beforeOnLoad', (e) => {
    const xhr = e.detail.xhr;
    if (isLoginAnswer(xhr)) return;
    if (xhr.getResponseHeader('HX-Redirect') || xhr.getResponseHeader('HX-Refresh') === 'true') {
      leaving = true;
    }
  });

  // A plain form: the first submit goes, any later one from this page is dropped.
  document.addEventListener('submit', (e) => {
    if (sentByHtmx(e.target, e.submitter)) return;
    if (leaving) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  }, true);
  window.addEventListener('submit', (e) => {
    const form = e.target;
    if (e.defaultPrevented || sentByHtmx(form, e.submitter)) return;
    leaving = true;
    if (form.getAttribute('action') !== '/logout') noteFormSent();
    setTimeout(() => {
      form.querySelectorAll('button[type="submit"], button:not([type])').forEach((b) => {
        b.disabled = true;
      });
    }, 0);
  });
  // Back to this page from the browser's cache: it is live again.
  window.addEventListener('pageshow', (e) => {
    if (!e.persisted) return;
    leaving = false;
    document.querySelectorAll('form button[disabled]').forEach((b) => {
      if (!b.hasAttribute('data-disabled-by-htmx')) b.disabled = false;
    });
  });

  // This page of the layout came: a mark left by the last one is old news.
  try { window.sessionStorage.removeItem(sentKey); } catch { /* nothing to clear */ }
}
