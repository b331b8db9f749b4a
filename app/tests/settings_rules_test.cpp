// What the settings screen, its dialogs and the conflict review show, as
// tables of cases.
#include "ui/settings_screen.h"

#include <gtest/gtest.h>

namespace korvel::app::ui {
namespace {

TEST(SettingsRules, AccountNameIsTheDisplayNameElseTheEmail) {
  EXPECT_EQ(accountName(std::nullopt), QStringLiteral("مساحتك الشخصية"));
  Account named{"u1", "sara@example.org", "سارة", "Asia/Aden"};
  EXPECT_EQ(accountName(named), QStringLiteral("سارة"));
  // An empty display name counts as none, so the address takes its place.
  named.displayName.clear();
  EXPECT_EQ(accountName(named), QStringLiteral("sara@example.org"));
}

// A missing and a null client_name both get the generic title. The status match is exact: "active"
// gives the Arabic line and a revocable row, while "Active" is shown as it came and can't be
// revoked. A missing status has its own text.
TEST(SettingsRules, ConnectionRows) {
  struct Case {
    const char* json;
    const char* title;
    const char* subtitle;
    bool revocable;
  };
  for (const auto& c : {
           Case{R"({"id":"c1","client_name":"ChatGPT","status":"active"})", "ChatGPT",
                "متصل بالصلاحيات التي منحتها", true},
           Case{R"({"id":"c2","client_name":null,"status":"revoked"})", "اتصال المساعد", "revoked",
                false},
           Case{R"({"id":"c3","status":"pending"})", "اتصال المساعد", "pending", false},
           Case{R"({"id":"c4","client_name":"Zel"})", "Zel", "غير متاح", false},
           Case{R"({"id":"c5","client_name":"Zel","status":"Active"})", "Zel", "Active", false},
       }) {
    SCOPED_TRACE(c.json);
    const ConnectionRow row = connectionRow(Json::parse(c.json));
    EXPECT_EQ(row.title, QString::fromUtf8(c.title));
    EXPECT_EQ(row.subtitle, QString::fromUtf8(c.subtitle));
    EXPECT_EQ(row.revocable, c.revocable);
  }
}

// An empty remote object leaves a plain retry. Once a revision is there, the server's copy is
// offered and the retry text speaks of the new version; a missing or null title then drops just
// the title line.
TEST(SettingsRules, ConflictEntries) {
  struct Case {
    const char* remote;
    const char* serverTitle;  // null: no line
    bool offersServerCopy;
    const char* retry;
  };
  for (const auto& c : {
           Case{"{}", nullptr, false, "إعادة المحاولة"},
           Case{R"({"title":"نسخة أحدث","revision":4})", "نسخة الخادم: نسخة أحدث", true,
                "طبّق تغييري على النسخة الجديدة"},
           Case{R"({"revision":4})", nullptr, true, "طبّق تغييري على النسخة الجديدة"},
           Case{R"({"title":null,"revision":4})", nullptr, true, "طبّق تغييري على النسخة الجديدة"},
       }) {
    SCOPED_TRACE(c.remote);
    SyncConflict conflict{"cmd", "t1", "task", "رفض الخادم التعديل.", Json::parse(c.remote)};
    const ConflictEntry entry = conflictEntry(conflict);
    EXPECT_EQ(entry.message, QStringLiteral("رفض الخادم التعديل."));
    EXPECT_EQ(entry.serverTitle.has_value(), c.serverTitle != nullptr);
    // Both sides are checked so that a mismatch, already reported above, doesn't go on to
    // dereference an empty optional.
    if (c.serverTitle && entry.serverTitle) {
      EXPECT_EQ(*entry.serverTitle, QString::fromUtf8(c.serverTitle));
    }
    EXPECT_EQ(entry.offersServerCopy, c.offersServerCopy);
    EXPECT_EQ(entry.retryText, QString::fromUtf8(c.retry));
  }
}

// The first row breaks several rules at once (no current password, five characters, a different
// confirmation) and expects the message about the current one, which fixes the order of the
// checks. The lengths 11 and 257 are refused, 12 and 256 accepted. The emoji row passes because
// QString's size counts UTF-16 units: 6 characters of 2 units each make 12.
TEST(SettingsRules, PasswordDialogChecksInOrder) {
  const QString twelve(12, QLatin1Char('a'));
  const QString other(12, QLatin1Char('b'));
  // Twelve code units made of six characters outside the basic plane.
  const QString astral = QString::fromUtf8("🔑🔑🔑🔑🔑🔑");
  struct Case {
    QString current, next, confirmation;
    const char* refusal;  // null: accepted
  };
  for (const auto& c : {
           Case{"", "short", "other", "أدخل كلمة المرور الحالية."},
           Case{"old password", QString(11, 'a'), QString(11, 'a'),
                "اختر كلمة مرور من 12 إلى 256 حرفًا."},
           Case{"old password", QString(257, 'a'), QString(257, 'a'),
                "اختر كلمة مرور من 12 إلى 256 حرفًا."},
           Case{"old password", twelve, other, "تأكيد كلمة المرور لا يطابق الكلمة الجديدة."},
           Case{twelve, twelve, twelve, "اختر كلمة مرور مختلفة عن الحالية."},
           Case{"old password", twelve, twelve, nullptr},
           Case{"old password", QString(256, 'a'), QString(256, 'a'), nullptr},
           Case{"old password", astral, astral, nullptr},
       }) {
    // The new password labels a failing row; the rows that share one differ in the other fields.
    SCOPED_TRACE(c.next.toStdString());
    const auto refusal = passwordRefusal(c.current, c.next, c.confirmation);
    EXPECT_EQ(refusal.has_value(), c.refusal != nullptr);
    if (c.refusal && refusal) {
      EXPECT_EQ(*refusal, QString::fromUtf8(c.refusal));
    }
  }
}

}  // namespace
}  // namespace korvel::app::ui
