// Encryption certificates, envelopes, symmetric keys and messages.
#include "MethodTable.h"

// Binds eight script methods to same-named agent operations: encryption certificate selection,
// setting and info, CMS envelopes, symmetric key generation and symmetric message encryption. Each
// passes its leading arguments in order, then the address of one result field.
NP_HANDLER(SelectEncryptCert, agent.SelectEncryptCert(p[0], p[1], p[2], p[3], &p.bResult))
NP_HANDLER(SetEncryptCert, agent.SetEncryptCert(p[0], &p.bResult))
NP_HANDLER(GetEncryptCertInfo, agent.GetEncryptCertInfo(p[0], &p.bstrResult))
NP_HANDLER(EncryptMsgCMSEnvelope, agent.EncryptMsgCMSEnvelope(p[0], p[1], &p.bstrResult))
NP_HANDLER(DecryptMsgCMSEnvelope, agent.DecryptMsgCMSEnvelope(p[0], p[1], &p.bstrResult))
NP_HANDLER(GenSymKey, agent.GenSymKey(p[0], &p.bstrResult))
NP_HANDLER(SymEncryptMessage, agent.SymEncryptMessage(p[0], p[1], p[2], &p.bstrResult))
NP_HANDLER(SymDecryptMessage, agent.SymDecryptMessage(p[0], p[1], p[2], &p.bstrResult))
