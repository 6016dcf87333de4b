// SPDX-License-Identifier: GPL-3.0-or-later
#include <QTest>
#include <variant>

#include "base/expected.h"

namespace {

// These are the two error kinds a caller of Parse can branch on.
enum class Kind { Missing, Denied };

// Reason() on an Expected returns this reason field, as the checks below show.
struct TypedError {
    Kind kind = Kind::Missing;
    QString reason;
};

// An error a caller branches on, without words of its own.
struct Code {
    int value = 0;
};

// An empty text is Missing, and a text that is not an integer is Denied with the text attached.
// The ok flag of toInt is what separates "0" from a failure, so zero is a value.
Expected<int, TypedError> Parse(const QString& text) {
    if (text.isEmpty()) return TypedError{Kind::Missing, QStringLiteral("nothing given")};
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok) return TypedError{Kind::Denied, QStringLiteral("not a number: ") + text};
    return value;
}

struct Run {
    int jobs = 1;
};
struct Help {
    QString text;
};

// One alternative of a variant is a value without naming the variant.
Expected<std::variant<Run, Help>, Code> Request(const QString& argument) {
    // "--help" is tested before the dash rule; otherwise it too would become Code 2. Any other
    // argument becomes a Run, and QString::toInt gives 0 jobs for a non-number.
    if (argument == QStringLiteral("--help")) return Help{QStringLiteral("usage")};
    if (argument.startsWith(u'-')) return Code{2};
    return Run{argument.toInt()};
}

}  // namespace

class TestExpected : public QObject {
    Q_OBJECT
  private slots:
    void typedErrorTellsItsKind_data();
    void typedErrorTellsItsKind();
    void variantAlternativesAreValues();
    void outcomeCarriesItsError();
};

void TestExpected::typedErrorTellsItsKind_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");  // when parsed
    // A kind of -1 marks rows that parse; for those, reason is not read.
    QTest::addColumn<int>("kind");   // -1 parsed, else Kind
    QTest::addColumn<QString>("reason");
    QTest::newRow("number") << "42" << 42 << -1 << "";
    QTest::newRow("zero is a value") << "0" << 0 << -1 << "";
    QTest::newRow("empty") << "" << 0 << int(Kind::Missing) << "nothing given";
    QTest::newRow("word") << "x" << 0 << int(Kind::Denied) << "not a number: x";
}

void TestExpected::typedErrorTellsItsKind() {
    QFETCH(QString, text);
    QFETCH(int, value);
    QFETCH(int, kind);
    QFETCH(QString, reason);
    const Expected<int, TypedError> parsed = Parse(text);
    // HasValue and the bool conversion must agree in both cases.
    QCOMPARE(parsed.HasValue(), kind < 0);
    QCOMPARE(bool(parsed), kind < 0);
    if (parsed) {
        QCOMPARE(*parsed, value);
        // With a value present, the fallback -7 is ignored.
        QCOMPARE(parsed.ValueOr(-7), value);
        // Asked of a value, as a failed check's message asks it.
        QCOMPARE(parsed.Reason(), QString());
    } else {
        QCOMPARE(int(parsed.Error().kind), kind);
        QCOMPARE(parsed.Reason(), reason);
        // On failure, ValueOr returns the fallback unchanged.
        QCOMPARE(parsed.ValueOr(-7), -7);
    }
}

void TestExpected::variantAlternativesAreValues() {
    const auto run = Request(QStringLiteral("3"));
    QVERIFY(run);
    QVERIFY(std::holds_alternative<Run>(*run));
    QCOMPARE(std::get<Run>(*run).jobs, 3);
    const auto help = Request(QStringLiteral("--help"));
    QVERIFY(help);
    QCOMPARE(std::get<Help>(*help).text, QStringLiteral("usage"));
    const auto bad = Request(QStringLiteral("-x"));
    QVERIFY(!bad);
    QCOMPARE(bad.Error().value, 2);
}

void TestExpected::outcomeCarriesItsError() {
    // A default Outcome is a success whose reason is empty.
    const Outcome done;
    QVERIFY(done);
    QCOMPARE(done.Reason(), QString());
    // Fail builds a failed Outcome whose Error().reason and Reason() both hold the given text.
    const Outcome failed = Fail(QStringLiteral("the disk is full"));
    QVERIFY(!failed);
    QCOMPARE(failed.Reason(), QStringLiteral("the disk is full"));
    QCOMPARE(failed.Error().reason, QStringLiteral("the disk is full"));
    // Expected<void, E> carries no value; here it holds only the typed error, and Reason() reads
    // that error's reason.
    const Expected<void, TypedError> denied = TypedError{Kind::Denied, QStringLiteral("no")};
    QVERIFY(!denied.HasValue());
    QCOMPARE(int(denied.Error().kind), int(Kind::Denied));
    QCOMPARE(denied.Reason(), QStringLiteral("no"));
    // Code has no reason field, so only Error().value is checked.
    const Expected<void, Code> coded = Code{5};
    QVERIFY(!coded);
    QCOMPARE(coded.Error().value, 5);
}

QTEST_GUILESS_MAIN(TestExpected)
#include "tst_expected.moc"
