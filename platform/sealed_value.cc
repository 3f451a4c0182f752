/*
 * Seals a buffer with AES-256-GCM and opens it again, using a device key cached for the process in
 * g_key. SealBytes and OpenSealedBytes both take a private copy of the key under the lock, run the
 * cipher on it after the lock is released, and wipe the copy whether or not the cipher succeeded.
 * The cache is refilled when the device root's generation changes, from the key file if it reads
 * well and otherwise from one made on the spot. Output buffers pass to the caller only on success.
 */
#include "platform/device_fs_control.h"
#include "platform/sealed_value.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/device_fs.h"
#include "platform/device_fs_control.h"
#include "platform/last_error.h"

namespace {

constexpr char kMagic[4] = {'T', 'V', 'S', '1'};
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kKeyBytes = 32;

// The key cached under lock. It counts only while loaded is true and generation equals the device
// root's current one; a change of root makes the next load read again.
struct DeviceKey {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  unsigned generation = 0;
  bool loaded = false;
  uint8_t key[kKeyBytes];
};
DeviceKey g_key;

// A fork while another thread loads the key must not leave the child's lock
// held.
void LockBeforeFork() { pthread_mutex_lock(&g_key.lock); }
void UnlockAfterFork() { pthread_mutex_unlock(&g_key.lock); }
pthread_once_t g_fork_guard = PTHREAD_ONCE_INIT;
// The unlock handler runs in parent and child alike, since fork copies the lock in its held state.
void InstallForkGuard() { pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork); }

class KeyLock {
 public:
  KeyLock() {
    pthread_once(&g_fork_guard, InstallForkGuard);
    pthread_mutex_lock(&g_key.lock);
  }
  ~KeyLock() { pthread_mutex_unlock(&g_key.lock); }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
};

bool FillRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is end of file before n bytes came, which counts as failure.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* in, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, in, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    in += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// A whole key file of exactly kKeyBytes, never through a link.
bool ReadKeyFile(const char* path, uint8_t* key) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // fstat looks at the open descriptor, so the checks and the read concern the same file even if
  // the path is replaced.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyBytes) &&
            ReadAll(fd, key, kKeyBytes);
  close(fd);
  return ok;
}

// Makes the key in a file of its own and links it into place, so that a
// process reading the key never sees a part of one, and of two processes
// making it at once one wins and both use its key.
bool MakeKeyFile(const char* run, const char* path, uint8_t* key) {
  char temp[kHostPathMax];
  if (snprintf(temp, sizeof(temp), "%s/device.key.%d", run, static_cast<int>(getpid())) >=
      static_cast<int>(sizeof(temp)))
    return false;
  // Clears what an earlier process with the same pid left behind, which O_EXCL would refuse.
  // Within this process the caller's key lock keeps two threads off this name.
  unlink(temp);
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  uint8_t fresh[kKeyBytes];
  bool ok = FillRandom(fresh, sizeof(fresh)) && WriteAll(fd, fresh, sizeof(fresh)) && fsync(fd) == 0;
  OPENSSL_cleanse(fresh, sizeof(fresh));
  close(fd);
  // link fails on an existing name where rename would replace it, so a key already in use stays.
  if (ok) ok = link(temp, path) == 0 || errno == EEXIST;
  unlink(temp);
  if (ok) {
    int dir = open(run, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }
  // Reads back through path because fresh loses when another process linked first.
  return ok && ReadKeyFile(path, key);
}

// The device key of the current root into key; false with the last error set.
bool LoadDeviceKey(uint8_t* key) {
  KeyLock guard;
  unsigned generation = PlatformDeviceRootGeneration();
  if (!g_key.loaded || g_key.generation != generation) {
    g_key.loaded = false;
    char run[kHostPathMax];
    char path[kHostPathMax];
    const char* root = PlatformDeviceRoot();
    if (snprintf(run, sizeof(run), "%s/run", root) >= static_cast<int>(sizeof(run)) ||
        snprintf(path, sizeof(path), "%s/device.key", run) >= static_cast<int>(sizeof(path))) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    if (mkdir(run, 0700) != 0 && errno != EEXIST) {
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    // A key file that exists but fails the checks is not replaced: link reports EEXIST, the second
    // read fails too, and so does the load.
    if (!ReadKeyFile(path, g_key.key) && !MakeKeyFile(run, path, g_key.key)) {
      SetLastError(errno ? ErrorFromErrno(errno) : ERROR_ACCESS_DENIED);
      OPENSSL_cleanse(g_key.key, sizeof(g_key.key));
      return false;
    }
    g_key.loaded = true;
    g_key.generation = generation;
  }
  memcpy(key, g_key.key, kKeyBytes);
  return true;
}

// One GCM pass; encrypt: in -> out and the tag into tag; else the tag is
// checked. True when the pass (and the check) succeeded.
bool Gcm(bool encrypt, const uint8_t* key, const uint8_t* nonce, const void* aad, size_t aad_size,
         const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag) {
  if (size > 0x7FFFFFFF || aad_size > 0x7FFFFFFF) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, encrypt ? 1 : 0) == 1;
  if (ok && aad_size)
    ok = EVP_CipherUpdate(ctx, nullptr, &n, static_cast<const uint8_t*>(aad), static_cast<int>(aad_size)) == 1;
  if (ok && size) ok = EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(size)) == 1;
  // The expected tag must be set before the final step, which compares it. Until that succeeds,
  // out holds unverified bytes that the caller must not hand on.
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + size, &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

void SealedFree(uint8_t* bytes, size_t size) {
  if (!bytes) return;
  OPENSSL_cleanse(bytes, size);
  delete[] bytes;
}

bool SealBytes(const uint8_t* plain, size_t size, const void* aad, size_t aad_size, uint8_t** out,
               size_t* out_size) {
  *out = nullptr;
  *out_size = 0;
  uint8_t key[kKeyBytes];
  if (!LoadDeviceKey(key)) return false;
  // For a 10-byte value total is 42: the nonce starts at 4, the encrypted bytes at 16 and the tag
  // at 26.
  size_t total = size + kSealOverhead;
  // GCM writes nothing in its final step; one spare byte keeps out + size in bounds.
  uint8_t* sealed = new (std::nothrow) uint8_t[total + 1];
  bool ok = sealed != nullptr;
  if (!ok) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  if (ok) {
    memcpy(sealed, kMagic, sizeof(kMagic));
    uint8_t* nonce = sealed + sizeof(kMagic);
    // GCM loses its protection when a nonce repeats under one key, so a failed random read stops
    // the seal.
    ok = FillRandom(nonce, kNonceBytes) &&
         Gcm(true, key, nonce, aad, aad_size, plain, size, nonce + kNonceBytes, nonce + kNonceBytes + size);
    if (!ok) SetLastError(ERROR_GEN_FAILURE);
  }
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) {
    SealedFree(sealed, total + 1);
    return false;
  }
  *out = sealed;
  *out_size = total;
  return true;
}

SealedOpen OpenSealedBytes(const uint8_t* bytes, size_t size, const void* aad, size_t aad_size, uint8_t** out,
                           size_t* out_size) {
  *out = nullptr;
  *out_size = 0;
  // Tested before the key is loaded, so a value stored in the clear is recognised even where no
  // key can be had.
  if (size < kSealOverhead || memcmp(bytes, kMagic, sizeof(kMagic)) != 0) return kSealedNot;
  uint8_t key[kKeyBytes];
  if (!LoadDeviceKey(key)) return kSealedBroken;
  size_t n = size - kSealOverhead;
  uint8_t* plain = new (std::nothrow) uint8_t[n + 1];
  const uint8_t* nonce = bytes + sizeof(kMagic);
  uint8_t tag[kTagBytes];
  memcpy(tag, nonce + kNonceBytes + n, kTagBytes);
  bool ok = plain && Gcm(false, key, nonce, aad, aad_size, nonce + kNonceBytes, n, plain, tag);
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) {
    // Decrypted bytes may already be here although the tag failed, so they are wiped; a null plain
    // is accepted.
    SealedFree(plain, n + 1);
    return kSealedBroken;
  }
  *out = plain;
  *out_size = n;
  return kSealedOpened;
}
