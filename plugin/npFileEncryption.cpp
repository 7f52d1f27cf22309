// File encryption with a symmetric key.
#include "MethodTable.h"

NP_HANDLER(SymEncryptFile, agent.SymEncryptFile(p[0], p[1], p[2], p[3], &p.bResult))
NP_HANDLER(SymDecryptFile, agent.SymDecryptFile(p[0], p[1], p[2], p[3], &p.bResult))
