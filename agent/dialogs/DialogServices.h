// Inside the dialog library: the agent's functions that the dialog's code
// calls by their own names reach the agent through the table it handed over
// when it opened the library (DialogInterface.h).
#pragma once

#include "DialogInterface.h"

// Keeps the agent's table for the life of the process.
void SetDialogServices(const PaxletDialogServices* pServices);
