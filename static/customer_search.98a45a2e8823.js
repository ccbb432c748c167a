// The customer list (templates/customers/list.html).
// The search box pushes its request's address into the history; the address kept there is
// the page's own (/customers?search=...), without the partial flag, so that reload and
// back/forward load the whole page for that search. The history is not cached
// (hx-history="false"): going back loads the page afresh, so the box and the table agree.
export function installCustomerSearch() {
  if (window.htmx) window.htmx.config.refreshOnHistoryMiss = true;
  document.addEventListener('htmx:beforeHistoryUpdate', function (e) {
    var url = new URL(e.detail.history.path, window.location.href);
    if (url.pathname !== '/customers') return;
    url.searchParams.delete('partial');
    e.detail.history.path = url.pathname + url.search;
  });
}

installCustomerSearch();
