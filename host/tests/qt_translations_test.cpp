// Qt's Arabic catalogues as the host loads them at start, from the folders
// the program uses and from folders that have none.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "qt_translations.h"

namespace korvel::host {
namespace {

bool hasArabicLetter(const QString& text) {
  for (const QChar c : text) {
    if (c.script() == QChar::Script_Arabic) return true;
  }
  return false;
}

// Texts of Qt's own: a dialog button (Qt Base) and a Qt Quick message.
struct QtText {
  const char* context;
  const char* source;
};
const QtText kQtTexts[] = {
    {"QPlatformTheme", "OK"},
    {"QPlatformTheme", "Cancel"},
    {"QQuickPlatformDialog", "Dialog is an abstract base class"},
};

// Runs first: nothing is installed yet, so the texts are Qt's English ones;
// the folders without catalogues change nothing.
TEST(QtTranslations, FoldersWithoutCataloguesInstallNothingAndFailNothing) {
  QTemporaryDir empty;
  const QStringList folders{empty.path(), empty.filePath(QStringLiteral("missing")), QString()};
  EXPECT_EQ(loadQtTranslations(*QCoreApplication::instance(), folders), 0);
  for (const QtText& text : kQtTexts) {
    EXPECT_EQ(QCoreApplication::translate(text.context, text.source),
              QString::fromUtf8(text.source));
  }
}

TEST(QtTranslations, QtBaseAndQtQuickTextsAreArabicFromTheProgramsFolders) {
  ASSERT_EQ(loadQtTranslations(*QCoreApplication::instance(), qtTranslationFolders()), 2)
      << "Qt's Arabic catalogues are missing (scripts/install-deps.sh installs "
         "qt6-translations-l10n)";
  for (const QtText& text : kQtTexts) {
    SCOPED_TRACE(text.source);
    const QString translated = QCoreApplication::translate(text.context, text.source);
    EXPECT_NE(translated, QString::fromUtf8(text.source));
    EXPECT_TRUE(hasArabicLetter(translated)) << translated.toStdString();
  }
}

}  // namespace
}  // namespace korvel::host

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
