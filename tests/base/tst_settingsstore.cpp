// SPDX-License-Identifier: GPL-3.0-or-later
#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "base/settingsstore.h"

class TestSettingsStore : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void missingKeyGivesDefaultWithoutWritingIt();
    void writeReachesTheFileAtOnce();
    void everyCodeFrom1To255SurvivesTheStore();
    void emptyValueIsStoredNotDefaulted();
    void withoutHomeTheUsersOwnHome();
    void yesNoConversions_data();
    void yesNoConversions();

  private:
    std::unique_ptr<QTemporaryDir> m_config;
};

void TestSettingsStore::init() {
    m_config = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
}

void TestSettingsStore::missingKeyGivesDefaultWithoutWritingIt() {
    QCOMPARE(SettingsFilePath(), m_config->filePath(QStringLiteral("Quillmark.conf")));
    QCOMPARE(ReadSetting(QStringLiteral("kbps"), QStringLiteral("128 kbps")),
             QStringLiteral("128 kbps"));
    QCOMPARE(ReadSetting(QStringLiteral("Option1"), 1), QStringLiteral("1"));
    QCOMPARE(ReadSetting(QStringLiteral("Option2"), 0), QStringLiteral("0"));
    QVERIFY(!QFile::exists(SettingsFilePath()));
}

void TestSettingsStore::writeReachesTheFileAtOnce() {
    WriteSetting(QStringLiteral("Text1"), QStringLiteral("/home/me/out/"));
    QFile file(SettingsFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    QVERIFY2(content.startsWith("[Sonvale]\n"), content.constData());
    QVERIFY(content.contains("Text1=/home/me/out/"));
    QCOMPARE(ReadSetting(QStringLiteral("Text1"), QString()), QStringLiteral("/home/me/out/"));
    WriteSetting(QStringLiteral("Text1"), QStringLiteral("/x/"));
    QCOMPARE(ReadSetting(QStringLiteral("Text1"), QString()), QStringLiteral("/x/"));
}

void TestSettingsStore::everyCodeFrom1To255SurvivesTheStore() {
    QString all;
    for (int code = 1; code <= 255; ++code) all += QChar(code);
    WriteSetting(QStringLiteral("Snapshot"), all);
    WriteSetting(QStringLiteral("Other"), QStringLiteral("after"));
    QCOMPARE(ReadSetting(QStringLiteral("Snapshot"), QString()), all);
    QCOMPARE(ReadSetting(QStringLiteral("Other"), QString()), QStringLiteral("after"));
}

void TestSettingsStore::emptyValueIsStoredNotDefaulted() {
    WriteSetting(QStringLiteral("Text1"), QString());
    QCOMPARE(ReadSetting(QStringLiteral("Text1"), QStringLiteral("/desktop/")), QString());
}

void TestSettingsStore::withoutHomeTheUsersOwnHome() {
    const struct passwd* entry = ::getpwuid(::getuid());
    QVERIFY(entry && entry->pw_dir);
    const QString expected = QDir::cleanPath(QFile::decodeName(entry->pw_dir)) +
                             QStringLiteral("/.config/Quillmark.conf");
    const QByteArray oldHome = qgetenv("HOME");
    qunsetenv("XDG_CONFIG_HOME");
    for (const QByteArray& home : {QByteArray(), QByteArray("")}) {
        if (home.isNull())
            qunsetenv("HOME");
        else
            qputenv("HOME", home);
        const QString path = SettingsFilePath();
        qputenv("HOME", oldHome);
        QCOMPARE(path, expected);
        // Never the root folder's, as when the home was taken to be "/".
        QVERIFY(!path.startsWith(QStringLiteral("/.config")));
    }
}

void TestSettingsStore::yesNoConversions_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");  // 1 yes, 0 no, -1 not convertible
    QTest::newRow("True") << "True" << 1;
    QTest::newRow("false lower") << "false" << 0;
    QTest::newRow("TRUE") << "TRUE" << 1;
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("-3") << "-3" << 1;
    QTest::newRow("0.0") << "0.0" << 0;
    QTest::newRow("word") << "maybe" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("inf") << "inf" << -1;
}

void TestSettingsStore::yesNoConversions() {
    QFETCH(QString, text);
    QFETCH(int, value);
    const std::optional<bool> converted = YesNoFromSetting(text);
    QCOMPARE(converted ? int(*converted) : -1, value);
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
