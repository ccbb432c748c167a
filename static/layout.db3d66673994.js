// The behaviour every page of the layout shares (templates/layout.html), in the order the
// page's parts come: the write guards and field checks first, so that they stand before any
// page's own script, then the menu, the messages and the list tools.
import { installFlash, installHtmxMissingNotice, installRequestErrors } from './banners.e6f345e344a5.js';
import { installFieldChecks } from './fields.1193a51e1a34.js';
import { installListTools } from './list_tools.fe9e94f5391f.js';
import { installPhoneMenu } from './nav.046f5346c24b.js';
import { installPrintButtons } from './print.4db9fdea66d3.js';
import { installWriteGuards } from './writes.c8074c6e318f.js';

installFieldChecks();
installWriteGuards();
installPhoneMenu();
installRequestErrors();
installHtmxMissingNotice();
installFlash();
installListTools();
installPrintButtons();
