// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <optional>

// The per-user store: the INI file "Quillmark.conf" in the user's
// configuration folder ($XDG_CONFIG_HOME, else .config in UserHomeFolder()),
// every key in the section [Sonvale]. Nothing is cached: each read goes to the file, and each
// write reaches it before WriteSetting returns.
QString SettingsFilePath();

QString ReadSetting(const QString& key, const QString& defaultValue);
QString ReadSetting(const QString& key, int defaultValue);
void WriteSetting(const QString& key, const QString& text);

// "True"/"False" in any case, or a decimal number (0 no, else yes); nothing
// for any other text.
std::optional<bool> YesNoFromSetting(const QString& text);
QString SettingFromYesNo(bool value);
