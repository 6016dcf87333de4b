// SPDX-License-Identifier: GPL-3.0-or-later
#include <QTest>

#include "app/bitratelist.h"

class TestBitrateList : public QObject {
    Q_OBJECT
  private slots:
    void choiceText_data();
    void choiceText();
    void vbrQualityByIndex();
};

// Each row pairs a choice's text with the rate expected from it, where "-" stands for no result.
// The rows show that a lowercase "kbps" must be present, that every "kbps" in any case is then
// removed, and that a text with no digits gives "0".
void TestBitrateList::choiceText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("rate");
    QTest::newRow("320") << "320 kbps"
                         << "320";
    QTest::newRow("8") << "8 kbps"
                       << "8";
    QTest::newRow("every kbps goes, any case") << "96 kbpsKBPS"
                                               << "96";
    QTest::newRow("no number") << "kbps"
                               << "0";
    QTest::newRow("no exact kbps") << "128 KBPS"
                                   << "-";
    QTest::newRow("same as input") << "Same bit rate as input file"
                                   << "-";
}

void TestBitrateList::choiceText() {
    QFETCH(QString, text);
    QFETCH(QString, rate);
    // value_or turns "no result" into "-", so the data rows can state that case as plain text.
    QCOMPARE(BitrateFromChoiceText(text).value_or(QStringLiteral("-")), rate);
}

// Checks both edges: indexes before the first preset, each preset in its order, and the index just
// past the last one.
void TestBitrateList::vbrQualityByIndex() {
    // The entries before the presets name none.
    QCOMPARE(VbrQualityAtChoice(0), std::optional<int>());
    QCOMPARE(VbrQualityAtChoice(kFirstVbrChoiceIndex - 1), std::optional<int>());
    for (int i = 0; i < int(kOfferedVbrPresets.size()); ++i)
        QCOMPARE(VbrQualityAtChoice(kFirstVbrChoiceIndex + i),
                 std::optional<int>(kOfferedVbrPresets[i].quality));
    QCOMPARE(VbrQualityAtChoice(kFirstVbrChoiceIndex + int(kOfferedVbrPresets.size())),
             std::optional<int>());
}

QTEST_GUILESS_MAIN(TestBitrateList)
#include "tst_bitratelist.moc"
