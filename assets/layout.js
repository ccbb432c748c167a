// The behaviour every page of the layout shares (templates/layout.html), in the order the
// page's parts come: the write guards and field checks first, so that they stand before any
// page's own script, then the menu, the messages and the list tools.
import { installFlash, installHtmxMissingNotice, installRequestErrors } from './banners.js';
import { installFieldChecks } from './fields.js';
import { installListTools } from './list_tools.js';
import { installPhoneMenu } from './nav.js';
import { installPrintButtons } from './print.js';
import { installWriteGuards } from './writes.js';

installFieldChecks();
installWriteGuards();
installPhoneMenu();
installRequestErrors();
installHtmxMissingNotice();
installFlash();
installListTools();
installPrintButtons();
