// Certificate selection, message signing and verification, the seal picture
// and the last error.
#include "MethodTable.h"

NP_HANDLER(SelectSignCert, agent.SelectSignCert(p[0], p[1], p[2], p[3], &p.bResult))
NP_HANDLER(GetSignCertInfo, agent.GetSignCertInfo(p[0], &p.bstrResult))
NP_HANDLER(ValidatePin, agent.ValidatePin(p[0], &p.bResult))
NP_HANDLER(SignMsgPKCS7, agent.SignMsgPKCS7(p[0], p[1], p.bWithSource, &p.bstrResult))
NP_HANDLER(VerifyMsgSignaturePKCS7Detached, agent.VerifyMsgSignaturePKCS7Detached(p[0], p[1], &p.bResult))
NP_HANDLER(GetSealImage, agent.GetSealImage(p[0], &p.bstrResult))
NP_HANDLER(GetLastErrorDesc, agent.GetLastErrorDesc(&p.bstrResult))
