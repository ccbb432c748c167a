// The login page: a form of the layout sent after the session had ended lands here, and the
// page says so (the page that sent it left the mark; its next page would have cleared it).
import { takeFormSentMark } from './writes.js';

const notice = document.querySelector('[data-session-ended]');
if (notice && takeFormSentMark()) {
  notice.setAttribute('role', 'alert');
  notice.hidden = false;
}
