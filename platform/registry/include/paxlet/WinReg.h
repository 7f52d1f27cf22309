// The registry calls the CA chain installer needs, over a folder tree: a
// key is a folder, a value a file in it, so file permissions answer
// ERROR_ACCESS_DENIED exactly where a user may not write.
//
//   HKEY_LOCAL_MACHINE  ->  <machine root>/registry/HKEY_LOCAL_MACHINE
//   key "A\B"           ->  .../A/B/          (names encoded as one path component each)
//   value "Blob"        ->  .../A/B/@Blob     (the raw bytes; "@" alone is the default value)
//
// Key names compare without regard to ASCII case and keep the case they were
// created with. Only binary values (REG_BINARY) are kept. Every call returns
// a Windows error number (ERROR_SUCCESS is 0), as the registry API does.
#pragma once

#include <cstdint>

#include "paxlet/WinTypes.h"

struct RegKeyHandle;
using HKEY = RegKeyHandle*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = int32_t;

// The predefined root; never closed.
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr DWORD REG_BINARY = 3;

// Opens or creates lpSubKey (backslash-separated) below hKey, creating every
// missing key on the way. lpClass and lpSecurityAttributes are ignored.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const void* lpSecurityAttributes, PHKEY phkResult, DWORD* lpdwDisposition);
// ERROR_FILE_NOT_FOUND when the key does not exist; ERROR_ACCESS_DENIED when
// samDesired asks to write and the user may not.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Writes the value whole and atomically; dwType must be REG_BINARY
// (ERROR_NOT_SUPPORTED otherwise). lpValueName null or empty: the default value.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
// Two passes: lpData null asks the size in *lpcbData; a short buffer gives
// ERROR_MORE_DATA with the size needed.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData);
// The name of the dwIndex-th subkey (in a stable order: by name); past the
// last one ERROR_NO_MORE_ITEMS. *lpcchName: room in characters on entry,
// the name's length without terminator on return; a short buffer gives
// ERROR_MORE_DATA. The class and time outputs are not kept (set empty).
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPWSTR lpClass,
                      DWORD* lpcchClass, void* lpftLastWriteTime);
// Deletes a key with its values; a key that still has subkeys is refused
// with ERROR_ACCESS_DENIED, as the registry does.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Accepts the predefined root (nothing to do).
LSTATUS RegCloseKey(HKEY hKey);

#define RegCreateKeyEx RegCreateKeyExW
#define RegOpenKeyEx RegOpenKeyExW
#define RegSetValueEx RegSetValueExW
#define RegQueryValueEx RegQueryValueExW
#define RegDeleteKey RegDeleteKeyW
#define RegEnumKeyEx RegEnumKeyExW
