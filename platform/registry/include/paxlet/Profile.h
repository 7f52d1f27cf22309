// Where the user's state lives, and the file operations every store uses:
// whole-file reads and atomic replacement, so a reader never sees half of a
// file and a crash never leaves one behind.
#pragma once

#include <string>

#include "paxlet/OpenSslTypes.h"
#include "paxlet/Result.h"

namespace paxlet {

// PAXLET_HOME, else $XDG_DATA_HOME/paxlet, else ~/.local/share/paxlet.
std::string ProfileRoot();
// The local machine's state: PAXLET_MACHINE_DIR, else /var/lib/paxlet.
std::string MachineRoot();

// Creates the folder and any missing parents with the given mode.
HRESULT MakeDirectories(const std::string& strPath, unsigned mode = 0700);
// Reads a whole regular file (at most cbLimit bytes; larger files fail with
// ERROR_FILE_TOO_LARGE's code 0x800700DF).
HRESULT ReadWholeFile(const std::string& strPath, Bytes& out, size_t cbLimit = 16u << 20);
// The same into wiped memory, for key files.
HRESULT ReadWholeFile(const std::string& strPath, SecretBytes& out, size_t cbLimit = 16u << 20);
// Writes a temporary file beside the target, syncs it, then renames it over
// the target: the target holds either the old or the new content. The
// temporary ("<target>.tmp~<random>~<pid>") is mode 0600 until the content is
// complete; the target gets `mode` as it is renamed into place. Temporaries
// that dead writers left in the folder are removed first.
HRESULT WriteFileAtomic(const std::string& strPath, const uint8_t* pbData, size_t cbData, unsigned mode = 0600);
inline HRESULT WriteFileAtomic(const std::string& strPath, const std::string& text, unsigned mode = 0600) {
  return WriteFileAtomic(strPath, reinterpret_cast<const uint8_t*>(text.data()), text.size(), mode);
}
// Removes a file; a missing file is not an error.
HRESULT RemoveFile(const std::string& strPath);
// Removes the temporaries of WriteFileAtomic in the folder whose writer has
// died (its pid answers ESRCH): regular files of our naming pattern owned by
// the caller only. A live writer's temporary, or anything else, stays.
void RemoveStaleTemporaries(const std::string& strFolder);

// An exclusive flock(2) on a lock file (created 0600, never through a
// symbolic link), held until the object goes. The kernel drops it when the
// holder dies, so a crash never leaves it taken. flock belongs to the open
// file: a second FileLock on the same file waits even in the same process.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Waits until the lock is ours.
  HRESULT Acquire(const std::string& strPath);

 private:
  int m_fd = -1;
};

// A name made safe to be one path component: letters, digits, '.', '_',
// '-' and ' ' stay, everything else (and a leading '.') becomes %XX. The
// decoding gives back the original; it refuses text that is not an encoding.
std::string EncodePathComponent(const std::string& strName);
bool DecodePathComponent(const std::string& strEncoded, std::string& strName);

}  // namespace paxlet
