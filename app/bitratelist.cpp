// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/bitratelist.h"

#include <QRegularExpression>

namespace {

QString LeadingNumber(const QString& text) {
    static const QRegularExpression number(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)"));
    const auto match = number.match(text);
    if (!match.hasMatch()) return QStringLiteral("0");
    return QString::number(match.captured(0).toDouble(), 'g', 15);
}

}  // namespace

std::optional<QString> BitrateFromChoiceText(const QString& entryText) {
    // The test for "kbps" is case-sensitive while the removal is not, so "320 KBPS" gives nothing,
    // and "abc kbps" gives "0".
    if (!entryText.contains(QStringLiteral("kbps"), Qt::CaseSensitive)) return std::nullopt;
    QString rest = entryText;
    rest.remove(QStringLiteral("kbps"), Qt::CaseInsensitive);
    return LeadingNumber(rest.trimmed());
}

std::optional<int> VbrQualityAtChoice(int index) {
    // Entry kFirstVbrChoiceIndex gives quality 0, three entries on gives 6, and four on gives
    // nothing.
    const int preset = index - kFirstVbrChoiceIndex;
    if (preset < 0 || preset >= int(kOfferedVbrPresets.size())) return std::nullopt;
    return kOfferedVbrPresets[preset].quality;
}
