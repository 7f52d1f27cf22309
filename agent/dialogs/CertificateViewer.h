// Our stand-in for the system's certificate viewer, which the selection
// dialog's list opens on a double click or the "View" button. It stands in a
// file of its own so that the list, the dialog and the selection entry points
// include one another in one direction only.
#pragma once

#include "DialogInterface.h"  // HWND
#include "paxlet/WinCrypt.h"

// The certificate's fields in a modal window; returns when the user closes
// it. Nothing is shown for a null certificate.
void ShowCertificateViewer(HWND hwndParent, PCCERT_CONTEXT pCertContext);
