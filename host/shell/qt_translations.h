#pragma once

// Qt's own texts (dialog buttons, context menus, Qt Quick's messages) in
// Arabic, from the translation catalogues Qt ships.

#include <QCoreApplication>
#include <QStringList>

namespace korvel::host {

// Where the catalogues are looked for, in order: "translations" beside the
// program (the Windows deployment puts them there), then Qt's own
// translations folder.
QStringList qtTranslationFolders();

// Installs Qt's Arabic catalogues ("qt", which gathers Qt Base's and Qt
// Multimedia's, and Qt Quick's "qtdeclarative"), each from the first of
// `folders` that has it. A missing catalogue leaves its texts in English and
// is no failure. Returns how many were installed.
int loadQtTranslations(QCoreApplication& application, const QStringList& folders);

}  // namespace korvel::host
