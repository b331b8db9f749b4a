// The secure store's entries in the Credential Manager for real (Wine's
// here), under a service name of the test's own, removed afterwards.
#include <windows.h>
// wincred.h and objbase.h need windows.h first.
#include <objbase.h>
#include <wincred.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/credentials.h"

namespace korvel::app::win32 {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GUID guid{};
    ASSERT_EQ(CoCreateGuid(&guid), S_OK);
    wchar_t text[64] = {};
    ASSERT_GT(StringFromGUID2(guid, text, 64), 0);
    service = std::wstring(L"Korvel tests ") + text;
  }
  void TearDown() override {
    for (const std::wstring& key : keys) {
      CredDeleteW((service + L"/" + key).c_str(), CRED_TYPE_GENERIC, 0);
    }
  }

  // A key whose entry TearDown removes.
  std::wstring key(std::wstring name) {
    keys.push_back(name);
    return name;
  }

  // Stores `bytes` under `name` as another program could, past our checks.
  void writeRaw(const std::wstring& name, std::string bytes) {
    std::wstring target = service + L"/" + name;
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.CredentialBlobSize = static_cast<DWORD>(bytes.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(bytes.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
  }

  std::wstring service;
  std::vector<std::wstring> keys;
};

TEST_F(CredentialsTest, WritesReadsReplacesAndRemovesAnEntry) {
  const std::wstring session = key(L"session:0F8FAD5B-D9CB-469F-A165-70867728950E");

  EXPECT_EQ(readCredential(service, session), std::nullopt);
  writeCredential(service, session, L"رمز-1");
  EXPECT_EQ(readCredential(service, session), L"رمز-1");
  writeCredential(service, session, L"token-2");
  EXPECT_EQ(readCredential(service, session), L"token-2");
  removeCredential(service, session);
  EXPECT_EQ(readCredential(service, session), std::nullopt);
  EXPECT_NO_THROW(removeCredential(service, session));  // removing what is gone succeeds
}

// Where the entry lives and how, as the Credential Manager and other tools
// of the user see it.
TEST_F(CredentialsTest, AnEntryIsAGenericCredentialOfServiceSlashKeyHoldingUtf8) {
  const std::wstring session = key(L"session:7");
  writeCredential(service, session, L"ن1");

  CREDENTIALW* found = nullptr;
  ASSERT_TRUE(CredReadW((service + L"/session:7").c_str(), CRED_TYPE_GENERIC, 0, &found));
  EXPECT_EQ(found->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(found->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize),
      "\xD9\x86"
      "1");
  CredFree(found);
  // Another service's entry of the same key is another entry.
  EXPECT_EQ(readCredential(service + L"-other", session), std::nullopt);
}

TEST_F(CredentialsTest, ValuesComeBackAsTheyWereWritten) {
  const std::wstring largest(kMaxCredentialBytes / 2, L'ع');  // two bytes each in UTF-8
  const struct {
    const char* name;
    std::wstring value;
  } cases[] = {
      {"empty", L""},
      {"Arabic with marks", L"مُهِمَّة: اشترِ الخبز"},
      {"three-byte and four-byte forms", L"€ 𝄞 😀"},
      {"a NUL inside", std::wstring(L"a\0b", 3)},
      {"exactly the largest", largest},
  };
  const std::wstring entry = key(L"value");
  for (const auto& c : cases) {
    writeCredential(service, entry, c.value);
    EXPECT_EQ(readCredential(service, entry), c.value) << c.name;
  }
}

TEST_F(CredentialsTest, ValuesTheStoreCannotKeepAreRefusedAndTheEntryStays) {
  const std::wstring entry = key(L"session:1");
  writeCredential(service, entry, L"kept");

  EXPECT_THAT([&] { writeCredential(service, entry, std::wstring(kMaxCredentialBytes + 1, L'x')); },
              ThrowsMessage<CredentialError>(HasSubstr("2561 bytes")));
  // Within the limit in UTF-16 units, past it in UTF-8 bytes.
  EXPECT_THROW(writeCredential(service, entry, std::wstring(kMaxCredentialBytes / 2 + 1, L'ع')),
               CredentialError);
  for (const std::wstring& unpaired :
       {std::wstring(L"a\xD800"), std::wstring(L"\xDC00z"), std::wstring(L"\xD800\xD800")}) {
    EXPECT_THAT([&] { writeCredential(service, entry, unpaired); },
                ThrowsMessage<CredentialError>(HasSubstr("not valid Unicode")));
  }
  EXPECT_EQ(readCredential(service, entry), L"kept");
}

// Bytes another program stored under our name are read only when they are
// UTF-8 text.
TEST_F(CredentialsTest, StoredBytesThatAreNotUtf8AreRefused) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a lone continuation byte", "ab\x80"},
      {"Latin-1", "caf\xE9"},
      {"a byte never in UTF-8", "\xFF"},
      {"a cut three-byte form", "\xE2\x82"},
      {"a cut form before ASCII", "\xD9z"},
      {"an overlong slash", "\xC0\xAF"},
      {"an overlong three-byte form", "\xE0\x80\xAF"},
      {"an overlong four-byte form", "\xF0\x80\x80\xAF"},
      {"an encoded surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"a five-byte lead", "\xF8\x88\x80\x80\x80"},
  };
  keys.push_back(L"raw");
  for (const auto& c : cases) {
    writeRaw(L"raw", c.bytes);
    EXPECT_THAT([&] { (void)readCredential(service, L"raw"); },
                ThrowsMessage<CredentialError>(HasSubstr("not UTF-8")))
        << c.name;
  }
  // The edges of what is valid still read.
  writeRaw(L"raw", "\xF4\x8F\xBF\xBF\xEE\x80\x80\x7F");
  EXPECT_EQ(readCredential(service, L"raw"), std::wstring(L"\xDBFF\xDFFF\xE000\x7F"));
}

TEST_F(CredentialsTest, NamesThatDoNotMakeOneTargetAreRefusedByEveryCall) {
  const struct {
    const char* name;
    std::wstring service;
    std::wstring key;
  } cases[] = {
      {"an empty key", L"Korvel tests", L""},
      {"an empty service", L"", L"k"},
      {"a slash in the service", L"Korvel/tests", L"k"},
      {"a NUL in the key", L"Korvel tests", std::wstring(L"k\0x", 3)},
      {"a name past the limit", L"Korvel tests",
       std::wstring(CRED_MAX_GENERIC_TARGET_NAME_LENGTH, L'k')},
  };
  for (const auto& c : cases) {
    EXPECT_THROW((void)readCredential(c.service, c.key), CredentialError) << c.name;
    EXPECT_THROW(writeCredential(c.service, c.key, L"v"), CredentialError) << c.name;
    EXPECT_THROW(removeCredential(c.service, c.key), CredentialError) << c.name;
  }
  // A slash in the key is part of the key.
  const std::wstring nested = key(L"a/b");
  writeCredential(service, nested, L"v");
  EXPECT_EQ(readCredential(service, nested), L"v");
}

}  // namespace
}  // namespace korvel::app::win32
