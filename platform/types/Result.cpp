/*
 * Maps POSIX errno values onto Windows error codes, folding several errnos onto one code, and
 * turns an errno into an HRESULT through NormalizeResultCode.
 */
#include <cerrno>

#include "paxlet/Result.h"

DWORD WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    // Every errno not listed above, such as EIO, maps to ERROR_INVALID_DATA.
    default: return ERROR_INVALID_DATA;
  }
}

HRESULT ResultFromErrno(int err) { return NormalizeResultCode(WinErrorFromErrno(err)); }
