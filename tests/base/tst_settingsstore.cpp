// SPDX-License-Identifier: GPL-3.0-or-later
#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "base/settingsstore.h"

// Tests a settings store bound to the one file it is built with, the lookup of the user's own
// settings file from XDG_CONFIG_HOME or the home folder, and the reading of setting text as yes or
// no. init runs before each slot and makes a fresh temporary folder and a store on
// "Quillmark.conf" inside it, so every slot starts with no file and no values. Slots that change
// XDG_CONFIG_HOME or HOME save the old value, call what they test, and restore it before any
// comparison can return early.
class TestSettingsStore : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void userFileFollowsTheConfigFolder();
    void storeKeepsToItsOwnFile();
    void missingKeyGivesDefaultWithoutWritingIt();
    void writeReachesTheFileAtOnce();
    void everyCodeFrom1To255SurvivesTheStore();
    void emptyValueIsStoredNotDefaulted();
    void withoutHomeTheUsersOwnHome();
    void yesNoConversions_data();
    void yesNoConversions();

  private:
    // This is both the store's own file and what UserSettingsFilePath should give once
    // XDG_CONFIG_HOME points at the temporary folder.
    QString FilePath() const { return m_config->filePath(QStringLiteral("Quillmark.conf")); }

    // These are replaced in each init, which destroys the previous slot's store and folder.
    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<SettingsStore> m_store;
};

void TestSettingsStore::init() {
    m_config = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<SettingsStore>(FilePath());
}

// The program's own store: where the user's configuration folder says.
void TestSettingsStore::userFileFollowsTheConfigFolder() {
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    // The user's file is expected at $XDG_CONFIG_HOME/Quillmark.conf.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
    const QString path = UserSettingsFilePath();
    qputenv("XDG_CONFIG_HOME", oldConfig);
    QCOMPARE(path, FilePath());
}

// A store given its own file writes there, even when the user's configuration folder is elsewhere,
// and never creates the user's file.
void TestSettingsStore::storeKeepsToItsOwnFile() {
    QTemporaryDir userConfig;
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(userConfig.path()));
    m_store->Write(QStringLiteral("Text1"), QStringLiteral("/mine/"));
    const bool userFileWritten = QFile::exists(UserSettingsFilePath());
    qputenv("XDG_CONFIG_HOME", oldConfig);
    QVERIFY(!userFileWritten);
    QCOMPARE(m_store->FilePath(), FilePath());
    QVERIFY(QFile::exists(FilePath()));
    // A second store on the same file reads the value back, so the value reached the disk.
    QCOMPARE(SettingsStore(FilePath()).Read(QStringLiteral("Text1"), QString()),
             QStringLiteral("/mine/"));
}

void TestSettingsStore::missingKeyGivesDefaultWithoutWritingIt() {
    QCOMPARE(m_store->Read(QStringLiteral("kbps"), QStringLiteral("128 kbps")),
             QStringLiteral("128 kbps"));
    // An integer default comes back as its text: 1 gives "1".
    QCOMPARE(m_store->Read(QStringLiteral("Option1"), 1), QStringLiteral("1"));
    QCOMPARE(m_store->Read(QStringLiteral("Option2"), 0), QStringLiteral("0"));
    // Reading a missing key never creates the file.
    QVERIFY(!QFile::exists(FilePath()));
}

void TestSettingsStore::writeReachesTheFileAtOnce() {
    m_store->Write(QStringLiteral("Text1"), QStringLiteral("/home/me/out/"));
    QFile file(FilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    // The file begins with its group header. The key then follows as plain "key=value" text.
    QVERIFY2(content.startsWith("[Sonvale]\n"), content.constData());
    QVERIFY(content.contains("Text1=/home/me/out/"));
    QCOMPARE(m_store->Read(QStringLiteral("Text1"), QString()), QStringLiteral("/home/me/out/"));
    m_store->Write(QStringLiteral("Text1"), QStringLiteral("/x/"));
    QCOMPARE(m_store->Read(QStringLiteral("Text1"), QString()), QStringLiteral("/x/"));
}

void TestSettingsStore::everyCodeFrom1To255SurvivesTheStore() {
    QString all;
    // Every code from 1 to 255 is included: control characters, '=', quotes and Latin-1 letters.
    // Writing "Other" afterwards shows that the snapshot does not spill into the next key.
    for (int code = 1; code <= 255; ++code) all += QChar(code);
    m_store->Write(QStringLiteral("Snapshot"), all);
    m_store->Write(QStringLiteral("Other"), QStringLiteral("after"));
    QCOMPARE(m_store->Read(QStringLiteral("Snapshot"), QString()), all);
    QCOMPARE(m_store->Read(QStringLiteral("Other"), QString()), QStringLiteral("after"));
}

void TestSettingsStore::emptyValueIsStoredNotDefaulted() {
    // An empty value is a stored value, so reading it ignores the default.
    m_store->Write(QStringLiteral("Text1"), QString());
    QCOMPARE(m_store->Read(QStringLiteral("Text1"), QStringLiteral("/desktop/")), QString());
}

void TestSettingsStore::withoutHomeTheUsersOwnHome() {
    const struct passwd* entry = ::getpwuid(::getuid());
    QVERIFY(entry && entry->pw_dir);
    // cleanPath drops any trailing slash of the database home before the file name is added.
    const QString expected = QDir::cleanPath(QFile::decodeName(entry->pw_dir)) +
                             QStringLiteral("/.config/Quillmark.conf");
    const QByteArray oldHome = qgetenv("HOME");
    qunsetenv("XDG_CONFIG_HOME");
    // A null array stands for an unset HOME, and an empty one for a HOME set to "".
    for (const QByteArray& home : {QByteArray(), QByteArray("")}) {
        if (home.isNull())
            qunsetenv("HOME");
        else
            qputenv("HOME", home);
        const QString path = UserSettingsFilePath();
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
    // Any nonzero number counts as yes and "0.0" as no, while words, empty text and "inf" cannot
    // be converted.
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
    // An empty optional maps to -1, so one int column covers all three outcomes.
    QCOMPARE(converted ? int(*converted) : -1, value);
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
