// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <optional>

// The per-user store's file: the INI file "Quillmark.conf" in the user's
// configuration folder ($XDG_CONFIG_HOME, else .config in UserHomeFolder()).
QString UserSettingsFilePath();

// Settings kept in one INI file, every key in the section [Sonvale]. Nothing
// is cached: each read goes to the file, and each write reaches it before
// Write returns. The program passes the user's; tests pass one on a file of
// their own.
class SettingsStore {
  public:
    explicit SettingsStore(QString filePath);

    const QString& FilePath() const { return m_filePath; }
    QString Read(const QString& key, const QString& defaultValue) const;
    QString Read(const QString& key, int defaultValue) const;
    void Write(const QString& key, const QString& text);

  private:
    QString m_filePath;
};

// "True"/"False" in any case, or a decimal number (0 no, else yes); nothing
// for any other text.
std::optional<bool> YesNoFromSetting(const QString& text);
QString SettingFromYesNo(bool value);
