// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/namepattern.h"

#include <sys/statfs.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <optional>

namespace {

// A FAT file system's magic number (linux/magic.h's MSDOS_SUPER_MAGIC).
constexpr long kFatMagic = 0x4d44;
// The most bytes a name may take (NAME_MAX), less room for " (999).mp3".
constexpr qsizetype kMostPartBytes = 255 - 10;

// The names Parse accepts between braces; NameFor also checks a fallback against them, and a
// fallback not among them is used as plain text.
const QStringList kFields{"artist", "albumartist", "album", "title", "track", "disc",
                          "date",   "year",        "genre", "stem",  "folder"};

// What a folder is called when its field is missing, as players say it.
QString UnknownFor(const QString& field) {
    if (field == u"albumartist") return QStringLiteral("Unknown Artist");
    QString name = field;
    // Only the first letter is raised: "album" gives "Unknown Album", "track" gives "Unknown
    // Track".
    name[0] = name[0].toUpper();
    return QStringLiteral("Unknown ") + name;
}

QString FirstTag(const AudioTags& tags, const char* key) {
    // Only the first value of a tag that holds several, trimmed; a missing tag gives empty text.
    const QStringList values = tags.properties.value(QLatin1String(key));
    return values.isEmpty() ? QString() : values.front().trimmed();
}

// "3/12" is track 3.
QString NumberOf(const QString& value, int width) {
    bool number = false;
    // Only what precedes the first "/" is read: "3/12" with width 2 gives "03". A value that is
    // not a number, or is negative, comes back as it stands and unpadded; width 0 pads nothing.
    const int n = value.section(u'/', 0, 0).trimmed().toInt(&number);
    if (!number || n < 0) return value;
    return QStringLiteral("%1").arg(n, width, 10, QChar(u'0'));
}

// The field's value for this file; empty when it lacks it.
QString FieldValue(const QString& field, int width, const AudioTags& tags, const QString& stem,
                   const QString& folder) {
    if (field == u"stem") return stem;
    if (field == u"folder") return folder;
    if (field == u"artist") return FirstTag(tags, "ARTIST");
    if (field == u"albumartist") return FirstTag(tags, "ALBUMARTIST");
    if (field == u"album") return FirstTag(tags, "ALBUM");
    if (field == u"title") return FirstTag(tags, "TITLE");
    if (field == u"genre") return FirstTag(tags, "GENRE");
    if (field == u"date") return FirstTag(tags, "DATE");
    // The first run of four digits anywhere in DATE: "2001-05-03" gives "2001"; a DATE without one
    // gives empty text.
    if (field == u"year") {
        const QRegularExpressionMatch year =
            QRegularExpression(QStringLiteral("\\d{4}")).match(FirstTag(tags, "DATE"));
        return year.hasMatch() ? year.captured() : QString();
    }
    // Only track and disc are left here once Parse has checked the field's name.
    const QString number = FirstTag(tags, field == u"track" ? "TRACKNUMBER" : "DISCNUMBER");
    return number.isEmpty() ? number : NumberOf(number, width);
}

// No "/", no control characters; on FAT none of the characters it refuses,
// and no dot or space at the end; no more than kMostPartBytes.
QString SafePart(const QString& text, bool fat) {
    QString safe;
    for (const QChar c : text) {
        // Each refused character becomes "_", so a tag "AC/DC" gives the single name "AC_DC".
        const bool refused = c == u'/' || c.category() == QChar::Other_Control ||
                             (fat && QStringLiteral("\\:*?\"<>|").contains(c));
        safe += refused ? u'_' : c;
    }
    // On FAT, trailing dots and spaces are removed rather than replaced; the byte cap then chops
    // one UTF-16 unit at a time, measured in the file system's encoding.
    if (fat)
        while (safe.endsWith(u'.') || safe.endsWith(u' ')) safe.chop(1);
    while (QFile::encodeName(safe).size() > kMostPartBytes) safe.chop(1);
    // A high surrogate cut from its pair is no character.
    if (!safe.isEmpty() && safe.back().isHighSurrogate()) safe.chop(1);
    return safe;
}

}  // namespace

Expected<NamePattern> NamePattern::Parse(const QString& format) {
    if (format.startsWith(u'/'))
        return Fail(QStringLiteral("--name gives a name below the output folder, not one from /"));
    NamePattern pattern;
    // Each "/"-separated part of the format is one folder, and the last one is the file's name.
    for (const QString& text : format.split(u'/')) {
        Part part;
        for (qsizetype at = 0; at < text.size();) {
            const qsizetype open = text.indexOf(u'{', at);
            if (open < 0) {
                part.append({text.mid(at)});
                break;
            }
            if (open > at) part.append({text.mid(at, open - at)});
            // Only a "}" after each "{" is looked for, so a "}" with no "{" before it stays plain
            // text.
            const qsizetype close = text.indexOf(u'}', open);
            if (close < 0) return Fail(QStringLiteral("--name has a \"{\" that is not closed"));
            const QString inside = text.mid(open + 1, close - open - 1);
            // "{track:02|disc}": everything before the first "|" is the field with its width, and
            // everything after it, further "|" included, is the fallback, which is not checked
            // here.
            Piece piece{inside.section(u'|', 0, 0), true};
            piece.fallback = inside.section(u'|', 1);
            if (piece.text.contains(u':')) {
                bool number = false;
                // A width is accepted on any field, but FieldValue uses it only for track and
                // disc, and for a fallback field of those.
                piece.width = piece.text.section(u':', 1).toInt(&number);
                piece.text = piece.text.section(u':', 0, 0);
                if (!number || piece.width < 0 || piece.width > 9)
                    return Fail(
                        QStringLiteral("--name: a width is a number up to 9, as {track:02}"));
            }
            if (!kFields.contains(piece.text))
                return Fail(QStringLiteral("--name: there is no field {%1}; the fields are %2")
                                .arg(piece.text, kFields.join(QStringLiteral(", "))));
            part.append(piece);
            at = close + 1;
        }
        // A part that is "." or ".." in the pattern itself is refused here; one that only becomes
        // so from a tag's value is caught in NameFor.
        const bool plainDots =
            std::all_of(part.begin(), part.end(), [](const Piece& p) { return !p.field; }) &&
            (text == u"." || text == u"..");
        // An empty part comes from "//" or a trailing "/": "a//b" and "a/" both fail.
        if (text.isEmpty() || plainDots)
            return Fail(QStringLiteral("--name has an empty, \".\" or \"..\" part"));
        pattern.m_parts.append(part);
    }
    return pattern;
}

bool NamePattern::NeedsTags() const {
    for (const Part& part : m_parts)
        for (const Piece& piece : part)
            if (piece.field && piece.text != u"stem" && piece.text != u"folder") return true;
    return false;
}

Expected<QString> NamePattern::NameFor(const AudioTags& tags, const QString& stem,
                                       const QString& folder, bool fat) const {
    QStringList parts;
    for (qsizetype i = 0; i < m_parts.size(); ++i) {
        const bool last = i == m_parts.size() - 1;
        QString text;
        // The first field in this part that gave nothing, even after its fallback.
        std::optional<QString> missing;
        for (const Piece& piece : m_parts[i]) {
            if (!piece.field) {
                text += piece.text;
                continue;
            }
            QString value = FieldValue(piece.text, piece.width, tags, stem, folder);
            // A fallback field takes the piece's width: "{track:02|disc}" pads the disc as well.
            if (value.isEmpty() && !piece.fallback.isEmpty())
                value = kFields.contains(piece.fallback)
                            ? FieldValue(piece.fallback, piece.width, tags, stem, folder)
                            : piece.fallback;
            // A file at the top of its tree has no folder, and lacks nothing.
            if (value.isEmpty() && piece.text != u"folder" && !missing) missing = piece.text;
            // The kept tree's folders are folders, and stay so.
            text += piece.text == u"folder" ? value : SafePart(value, fat);
        }
        // The whole part is replaced, not just the field: "{track:02} {title}" with no title gives
        // the stem, and a folder part "{album}" with no album gives "Unknown Album".
        if (missing) text = last ? stem : UnknownFor(*missing);
        // Only a folder value can hold "/" here; empty components are dropped, so an empty folder
        // adds no folder at all.
        for (const QString& component : text.split(u'/', Qt::SkipEmptyParts)) {
            // Made safe once more, so that each component of a kept folder also meets the byte cap
            // and FAT's rules.
            const QString safe = SafePart(component, fat);
            // On FAT a value of "." or ".." loses its trailing dots, comes out empty and is
            // dropped; elsewhere it stays and fails here.
            if (safe == u"." || safe == u"..")
                return Fail(QStringLiteral("its name from --name would leave the output folder"));
            if (!safe.isEmpty()) parts << safe;
        }
    }
    // When every part came out empty, as a lone "{folder}" does for a file at the top of its tree,
    // the name is the stem.
    if (parts.isEmpty()) parts << SafePart(stem, fat);
    return parts.join(u'/');
}

bool OnFatFileSystem(const QString& path) {
    QString existing = QFileInfo(path).absoluteFilePath();
    // Walks up from a folder not yet made to the nearest one that exists, so the file system
    // measured is where the output will go; it stops at the root.
    while (!QFileInfo::exists(existing) && existing != QDir::rootPath())
        existing = QFileInfo(existing).absolutePath();
    struct statfs info {};
    // A failing statfs reads as not FAT.
    return ::statfs(QFile::encodeName(existing).constData(), &info) == 0 &&
           long(info.f_type) == kFatMagic;
}
