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
// exist); 0: a file to be read (it must exist and not be empty). Refuses
// system and start-up folders and executable or script file types.
HRESULT IsMaliciousFilePathName(LPCWSTR pwszPath, BOOL bIsTarget);
HRESULT IsMaliciousFileFolder(const std::string& strFolder);
HRESULT IsMaliciousFileExtention(const std::string& strExtension);
HRESULT CheckFileAvailability(const std::string& strPath);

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
