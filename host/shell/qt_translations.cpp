/*
 * Lists the folders to search and loads Qt's Arabic texts from them, one translator per catalogue,
 * each owned by the application.
 */
#include "qt_translations.h"

#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace korvel::host {

QStringList qtTranslationFolders() {
  return {QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
          QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

int loadQtTranslations(QCoreApplication& application, const QStringList& folders) {
  int installed = 0;
  for (const QString& catalogue : {QStringLiteral("qt"), QStringLiteral("qtdeclarative")}) {
    for (const QString& folder : folders) {
      auto translator = new QTranslator(&application);
      if (translator->load(QLocale(QLocale::Arabic), catalogue, QStringLiteral("_"), folder)) {
        QCoreApplication::installTranslator(translator);
        ++installed;
        break;
      }
      // A translator that loaded nothing would otherwise stay a child of the application until
      // that is destroyed, one for each folder tried.
      delete translator;
    }
  }
  return installed;
}

}  // namespace korvel::host
