// The controller's language library: loaded from the install folder, texts
// cut to 511 characters, empty for an id the library lacks.
#include "controller/language.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/system.h"
#include "platform/device_fs.h"
#include "platform/registry.h"
#include "support/device_root.h"

namespace {

// Writes a small text library into the temporary device root, loads it through the InstallDir
// registry value and reads texts from it by id. Order matters: the first load runs before the
// value and the folders exist and must give null, and the file can be written once both folders
// are made. Texts come back as arrays that the test releases with delete[], and the library handle
// is freed last.
void WriteLibrary(const WCHAR* device_path, const std::string& text) {
  FILE* f = _wfopen(device_path, u"wb");
  // A failed assertion leaves this helper alone; the test goes on to its own check of the load.
  ASSERT_NE(nullptr, f);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

TEST(LanguageLibrary, LoadsFromTheInstallFolderAndAnswersWhatTheControllerAsks) {
  TempDeviceRoot root;
  EXPECT_EQ(nullptr, LoadLanguageLibrary());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegWriteString(key, u"InstallDir", u"\\Program Files\\Kavro"));
  RegCloseKey(key);
  ASSERT_TRUE(CreateDirectoryW(u"\\Program Files", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"\\Program Files\\Kavro", nullptr));
  WriteLibrary(u"\\Program Files\\Kavro\\tovlang.dll",
               "tovlang 1\nstring 30116 \"New mail received\"\nstring 30115 \"" + std::string(600, 'x') + "\"\n");
  HINSTANCE lang = LoadLanguageLibrary();
  ASSERT_NE(nullptr, lang);
  WCHAR* text = LoadLanguageString(lang, IDS_NEW_MAIL_RECEIVED);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(u"New mail received", std::u16string(text));
  delete[] text;
  text = LoadLanguageString(lang, IDS_OTHER_RECEIVED);
  EXPECT_EQ(511u, std::u16string(text).size());
  delete[] text;
  // An id absent from the file gives an allocated empty text, whereas id 0 or a null library gives
  // null.
  text = LoadLanguageString(lang, IDS_SYNC_COMPLETE);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(u"", std::u16string(text));
  delete[] text;
  EXPECT_EQ(nullptr, LoadLanguageString(lang, 0));
  EXPECT_EQ(nullptr, LoadLanguageString(nullptr, IDS_SYNC_COMPLETE));
  FreeLanguageLibrary(lang);
}

}  // namespace
