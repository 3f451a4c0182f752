// The product key's secret values are sealed at rest in device.db and read
// back as written; everything else is stored as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/device_db.h"
#include "platform/registry.h"
#include "platform/sealed_value.h"
#include "support/device_root.h"

namespace {

// The path matters to these tests: a value named EncryptionKey is sealed under this key but stored
// in the clear under SOFTWARE\Other.
const WCHAR kProductKey[] = u"SOFTWARE\\Pellimar\\Quorlin";

// A file that cannot be opened gives an empty string, so DatabaseBytes can append the -wal file
// whether or not it exists.
std::string HostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lays text out low byte first, as the registry receives it from SetText: 'h' becomes 0x68 0x00.
// No terminator is added, so read-back checks append two zero bytes themselves.
std::string WideBytes(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// root_ is constructed before SetUp opens the key and destroyed after TearDown closes it, so the
// key handle lives entirely inside the temporary device root.
class RegistrySecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key_, nullptr));
  }
  void TearDown() override { RegCloseKey(key_); }

  LONG Set(HKEY key, const WCHAR* name, DWORD type, const void* data, size_t n) {
    return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(n));
  }
  LONG SetText(HKEY key, const WCHAR* name, const std::u16string& text) {
    // The count is in bytes and includes the terminator: a 15-character address is stored as (15 +
    // 1) * 2 = 32 bytes.
    return Set(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  }
  std::string Get(HKEY key, const WCHAR* name, DWORD* type = nullptr) {
    BYTE data[512];
    DWORD size = sizeof(data);
    if (RegQueryValueExW(key, name, nullptr, type, data, &size) != ERROR_SUCCESS) return "<none>";
    return std::string(reinterpret_cast<char*>(data), size);
  }
  // Every byte the database keeps, the write-ahead log included.
  std::string DatabaseBytes() {
    char path[4096];
    EXPECT_TRUE(DeviceDbPath(path, sizeof(path)));
    // Freshly committed rows may sit in the log until a checkpoint moves them, so a search of the
    // main file alone could miss plaintext.
    return HostFile(path) + HostFile(std::string(path) + "-wal");
  }

  TempDeviceRoot root_;
  HKEY key_ = nullptr;
};

// Sixteen bytes with no terminator, so each use must pass the length explicitly. Readable letters
// make an accidental plaintext copy easy to spot in a dump.
const uint8_t kKey[16] = {'K', 'E', 'Y', '-', 's', 'e', 'c', 'r', 'e', 't', '-', 'b', 'y', 't', 'e', 's'};
const uint8_t kDocked[16] = {'D', 'O', 'C', 'K', '-', 's', 'e', 'c', 'r', 'e', 't', '-', 'k', 'e', 'y', '!'};

// Writes four secrets and one ordinary value, searches the raw database bytes, then reads back
// through the registry calls.
TEST_F(RegistrySecretsTest, RegressionDatabaseHoldsNoneOfTheFourSecretsAndReadsGiveThemBack) {
  const std::u16string password = u"hunter2-dialup-password";
  const std::u16string code = u"ABCDE-FGHIJ-KLMNO-PQRST-UVWXY-Z2345-67ABC-DEFGH";
  const std::u16string address = u"OTAP:1234567890";
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"EncryptionKey", REG_BINARY, kKey, sizeof(kKey)));
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"DockedEncryptionKey", REG_BINARY, kDocked, sizeof(kDocked)));
  ASSERT_EQ(ERROR_SUCCESS, SetText(key_, u"RasPassword", password));
  ASSERT_EQ(ERROR_SUCCESS, SetText(key_, u"ProvisioningCode", code));
  ASSERT_EQ(ERROR_SUCCESS, SetText(key_, u"LocalAddress", address));

  std::string db = DatabaseBytes();
  // An unreadable database would give an empty string, and every "not found" check below would
  // then pass without proving anything.
  ASSERT_FALSE(db.empty());
  EXPECT_EQ(std::string::npos, db.find(std::string(reinterpret_cast<const char*>(kKey), 16)));
  EXPECT_EQ(std::string::npos, db.find(std::string(reinterpret_cast<const char*>(kDocked), 16)));
  EXPECT_EQ(std::string::npos, db.find(WideBytes(password)));
  EXPECT_EQ(std::string::npos, db.find(WideBytes(code)));
  // This is also the control for the search: finding the address shows that WideBytes matches the
  // stored layout and that the written rows really are in these bytes.
  EXPECT_NE(std::string::npos, db.find(WideBytes(address))) << "other values stay as they were";

  DWORD type = 0;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kKey), 16), Get(key_, u"EncryptionKey", &type));
  EXPECT_EQ(REG_BINARY, type);
  EXPECT_EQ(WideBytes(password) + std::string(2, '\0'), Get(key_, u"RasPassword", &type));
  EXPECT_EQ(REG_SZ, type);
  // Written as ProvisioningCode and read in lower case: a secret must open whatever case the
  // caller uses.
  EXPECT_EQ(WideBytes(code) + std::string(2, '\0'), Get(key_, u"provisioningcode"));

  // The size a reader asks for first is the value's own.
  DWORD size = 0;
  // The stored form is longer than the value by kSealOverhead. A caller that allocates from this
  // answer must be told 16, not the sealed length.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_, u"EncryptionKey", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(16u, size);
  BYTE small[8];
  size = sizeof(small);
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key_, u"EncryptionKey", nullptr, nullptr, small, &size));
  EXPECT_EQ(16u, size);

  // Enumeration opens them too.
  bool seen = false;
  // The loop ends at the first failure of any kind, so an entry that fails to open would stop it
  // early; seen catches that.
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    DWORD chars = 64;
    BYTE data[256];
    DWORD data_size = sizeof(data);
    if (RegEnumValueW(key_, i, name, &chars, nullptr, nullptr, data, &data_size) != ERROR_SUCCESS) break;
    if (std::u16string(name) == u"DockedEncryptionKey") {
      seen = true;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(kDocked), 16),
                std::string(reinterpret_cast<char*>(data), data_size));
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(RegistrySecretsTest, DeviceKeyIsMadeOnFirstUseOwnerOnly) {
  struct stat st;
  // SetUp has already created the registry key, so this shows that opening a key does not make the
  // key file; the first sealed write does.
  ASSERT_NE(0, stat(root_.HostPath("run/device.key").c_str(), &st));
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"EncryptionKey", REG_BINARY, kKey, sizeof(kKey)));
  ASSERT_EQ(0, stat(root_.HostPath("run/device.key").c_str(), &st));
  // The mask drops the file type bits of st_mode and leaves the permission bits to compare.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(32, st.st_size);
  ASSERT_EQ(0, stat(root_.HostPath("run").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(RegistrySecretsTest, SameNamesElsewhereStayInTheClear) {
  HKEY other = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &other, nullptr));
  // Name, type and bytes match the sealed case, so the key path is the one difference.
  ASSERT_EQ(ERROR_SUCCESS, Set(other, u"EncryptionKey", REG_BINARY, kKey, sizeof(kKey)));
  EXPECT_NE(std::string::npos, DatabaseBytes().find(std::string(reinterpret_cast<const char*>(kKey), 16)));
  RegCloseKey(other);
}

// The transaction needs a schema, but the registry writes have already made reg_values, so this
// one creates nothing.
const DeviceDbSchema kNoSchema = {"registry-secrets-test", "SELECT 1;"};

// Copies one secret's sealed bytes over another's row with plain SQL. Sealing is bound to the
// place of the value, so the copy must not open there.
TEST_F(RegistrySecretsTest, SealedBytesMovedToAnotherValueDoNotOpen) {
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"EncryptionKey", REG_BINARY, kKey, sizeof(kKey)));
  ASSERT_EQ(ERROR_SUCCESS, Set(key_, u"DockedEncryptionKey", REG_BINARY, kDocked, sizeof(kDocked)));
  {
    DeviceDbTransaction txn(kNoSchema, DeviceDbTransaction::kWrite);
    ASSERT_TRUE(txn.ok());
    DeviceDbStatement st(txn,
                         "UPDATE reg_values SET data = (SELECT data FROM reg_values WHERE fold = ?1) WHERE fold = ?2");
    // The fold column holds lower-case names as UTF-16 blobs, hence the byte counts: 13 characters
    // bind as 26 bytes and 19 as 38. Matching on fold alone is enough because each name is written
    // under one key here.
    const std::u16string from = u"encryptionkey", to = u"dockedencryptionkey";
    st.BindBlob(1, from.data(), from.size() * 2).BindBlob(2, to.data(), to.size() * 2);
    ASSERT_TRUE(st.Run());
    ASSERT_EQ(ERROR_SUCCESS, txn.Commit());
  }
  BYTE data[64];
  DWORD size = sizeof(data);
  // The read has to fail outright, giving neither the first secret nor the raw sealed bytes.
  EXPECT_NE(ERROR_SUCCESS, RegQueryValueExW(key_, u"DockedEncryptionKey", nullptr, nullptr, data, &size));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kKey), 16), Get(key_, u"EncryptionKey"));
}

// Checks the layout by offset: 4 bytes of magic, 12 of nonce, then the cipher text and the tag.
TEST(SealedValue, SealedFormIsMagicNonceCipherTextAndTag) {
  TempDeviceRoot root;
  const uint8_t plain[5] = {1, 2, 3, 4, 5};
  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  size_t na = 0, nb = 0;
  // The same input is sealed twice under the same place, so a difference in bytes 4 to 15 can come
  // from the nonce alone.
  ASSERT_TRUE(SealBytes(plain, sizeof(plain), "place", 5, &a, &na));
  ASSERT_TRUE(SealBytes(plain, sizeof(plain), "place", 5, &b, &nb));
  ASSERT_EQ(sizeof(plain) + kSealOverhead, na);
  EXPECT_EQ(0, memcmp(a, "TVS1", 4));
  EXPECT_NE(0, memcmp(a + 4, b + 4, 12)) << "a fresh nonce every time";
  uint8_t* out = nullptr;
  size_t n = 0;
  ASSERT_EQ(kSealedOpened, OpenSealedBytes(a, na, "place", 5, &out, &n));
  EXPECT_EQ(std::string("\1\2\3\4\5"), std::string(reinterpret_cast<char*>(out), n));
  SealedFree(out, n);
  // The place is checked, not merely stored: another place of equal length makes the same bytes
  // broken.
  EXPECT_EQ(kSealedBroken, OpenSealedBytes(a, na, "other", 5, &out, &n));
  // Flips one bit of the tag at the end. This spoils a for good, so it has to come after the
  // successful open above.
  a[na - 1] ^= 1;
  EXPECT_EQ(kSealedBroken, OpenSealedBytes(a, na, "place", 5, &out, &n));
  // Bytes without the sealed form get a result of their own, so a caller can tell unsealed data
  // from damaged data.
  EXPECT_EQ(kSealedNot, OpenSealedBytes(plain, sizeof(plain), "place", 5, &out, &n));
  SealedFree(a, na);
  SealedFree(b, nb);
}

}  // namespace
