// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/settingsstore.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>

#include "base/pathhelpers.h"

namespace {

const QString kApplication = QStringLiteral("Quillmark");
// Every key is read and written inside this group.
const QString kSection = QStringLiteral("Sonvale");

QString ConfigFolder() {
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an unset one.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
    return UserHomeFolder() + QStringLiteral("/.config");
}

}  // namespace

QString UserSettingsFilePath() {
    // For example "/home/u/.config/Quillmark.conf".
    return ConfigFolder() + u'/' + kApplication + QStringLiteral(".conf");
}

SettingsStore::SettingsStore(QString filePath) : m_filePath(std::move(filePath)) {}

QString SettingsStore::Read(const QString& key, const QString& defaultValue) const {
    // A new QSettings on each call, so every read sees the file as it stands now.
    QSettings store(m_filePath, QSettings::IniFormat);
    store.beginGroup(kSection);
    const QVariant value = store.value(key);
    // Only a missing key gives the default; a key present with empty text returns that text.
    return value.isValid() ? value.toString() : defaultValue;
}

QString SettingsStore::Read(const QString& key, int defaultValue) const {
    // The number is kept as decimal text: 5 gives "5".
    return Read(key, QString::number(defaultValue));
}

void SettingsStore::Write(const QString& key, const QString& text) {
    QSettings store(m_filePath, QSettings::IniFormat);
    store.beginGroup(kSection);
    store.setValue(key, text);
    store.endGroup();
    // sync writes the file before returning.
    store.sync();
}

std::optional<bool> YesNoFromSetting(const QString& text) {
    const QString word = text.trimmed();
    if (word.compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0) return true;
    if (word.compare(QStringLiteral("False"), Qt::CaseInsensitive) == 0) return false;
    static const QRegularExpression decimal(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)$"));
    if (!decimal.match(word).hasMatch()) return std::nullopt;
    // " true " gives true, "0.0" false, "-2" true; "1e3" and "." match no pattern and give
    // nothing.
    return word.toDouble() != 0;
}

QString SettingFromYesNo(bool value) {
    return value ? QStringLiteral("True") : QStringLiteral("False");
}
