// File-path safety checks and the small text helpers several operations
// share: "||" lists and hexadecimal text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "paxlet/WinTypes.h"

// The longest full path we accept, in bytes of its UTF-8 form.
constexpr size_t MAX_FULL_PATH = 4095;

// Checks a path a page named. bIsTarget 1: a file to be created (it must not
// exist); 0: a file to be read (it must exist, be a regular file and not be
// empty). Refuses system and start-up folders and executable or script file
// types, judged on the name given and on the file it leads to with every
// symbolic link resolved. An operation that goes on to use the file opens
// it with the two functions below instead, so that what it opens is what
// was checked.
HRESULT IsMaliciousFilePathName(LPCWSTR pwszPath, BOOL bIsTarget);
// The checks of a file to be read, then the file itself, opened without
// following any link and without waiting (a FIFO or device is refused).
// Out: a new stream at the file's start (the caller fcloses it).
HRESULT OpenCheckedSourceFile(LPCWSTR pwszPath, FILE** ppFile);
// The checks of a file to be created, then the folder it goes in, opened
// without following any link. Out: the folder (the caller closes it) and
// the file's name in it.
HRESULT OpenCheckedTargetFolder(LPCWSTR pwszPath, int* pnFolder, std::string* pstrName);
HRESULT IsMaliciousFileFolder(const std::string& strFolder);
HRESULT IsMaliciousFileExtention(const std::string& strExtension);

// The absolute, lexically normalised form of a path (no symbolic links
// resolved), as the checks see it.
HRESULT GetFullPathName(const std::string& strPath, std::string& strFullPath);
// The refused folders, in checking order, symbolic links resolved.
std::vector<std::string> RefusedFolders();

// Appends the non-empty pieces of an "A||B" list; an empty piece ends it.
void SplitStrings(LPCWSTR pwszText, std::vector<std::u16string>& vecList);

// Hexadecimal text -> new byte buffer (delete[]) with 4 spare zero octets.
// bReverse 1 reads the text as a number written most significant first and
// gives its octets least significant first.
HRESULT ConvertStringToBinaryData(DWORD* pdwLength, LPCWSTR pwszText, BYTE** ppbData, BOOL bReverse);
// Bytes -> new lower-case hexadecimal UTF-16 text (delete[]).
HRESULT ConvertBinaryDataToString(WCHAR** ppwszText, DWORD dwCount, const BYTE* pbData, BOOL bReverse);
// Bytes -> new upper-case hexadecimal text (delete[]); -1 when out of memory.
HRESULT ConvertBinaryDataToString(DWORD dwCount, char** ppszText, const BYTE* pbData);

// The size of an open stream, 64-bit; the stream is left at its start.
HRESULT GetFileSize_Ex(FILE* pFile, int64_t* pnSize);
