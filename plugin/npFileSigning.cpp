// File signing and verification.
#include "MethodTable.h"

// Binds detached PKCS#7 file signing and verification to agent calls, each taking two arguments
// and one result field.
NP_HANDLER(SignFilePKCS7Detached, agent.SignFilePKCS7Detached(p[0], p[1], &p.bstrResult))
NP_HANDLER(VerifyFileSignaturePKCS7Detached, agent.VerifyFileSignaturePKCS7Detached(p[0], p[1], &p.bResult))
