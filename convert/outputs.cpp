// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/outputs.h"

// toChosenFolder wins over besideOriginal; with neither, the result lies where the source is. With
// chosenFolder "/out", "/in/song.wav" is built from "/out", the separator and "song.mp3".
QString OutputPathFor(const QString& source, const SaveChoice& choice, QChar separator) {
    const QString output = StripExtension(source, separator) + QStringLiteral(".mp3");
    if (choice.toChosenFolder)
        return TidyBackslashes(choice.chosenFolder + separator + FileNameOf(output, separator),
                               separator);
    if (choice.besideOriginal)
        return TidyBackslashes(
            FolderOf(source, separator) + separator + FileNameOf(output, separator), separator);
    return output;
}

QString RateNote(int kbps) {
    // A 48 kHz MP3 holds the MPEG-1 rates, 32 to 320 kbit/s; LAME takes the
    // nearest it can for the others (measured: 8, 16 and 24 give 32, 144
    // gives 128).
    int written = kbps;
    // Only these two cases change the rate: 16 gives a note from 16 to 32, while 128 or 320 stay
    // as they are and give an empty note.
    if (kbps < 32) written = 32;
    if (kbps == 144) written = 128;
    if (written == kbps) return {};
    return QStringLiteral("a 48 kHz MP3 cannot hold %1 kbit/s; the results will have %2 kbit/s")
        .arg(kbps)
        .arg(written);
}

QString SourceRateNote(const QString& source, int kbps) {
    if (kbps <= kHighestMp3Kbps) return {};
    // Up to 320 nothing is said; a WAV, such as one at 1411, gets its own wording, as its rate is
    // not an MP3 rate.
    if (source.endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive))
        return QStringLiteral("a WAV has no MP3 bit rate; %1 kbps, the highest, was used")
            .arg(kHighestMp3Kbps);
    return QStringLiteral("the source's %1 kbps is over an MP3's highest; %2 kbps was used")
        .arg(kbps)
        .arg(kHighestMp3Kbps);
}

QString NumberedName(const QString& path, int n, QChar separator) {
    const QString folder = FolderOf(path, separator);
    const QString name = FileNameOf(path, separator);
    const QString stem = StripExtension(name, separator);
    // The extension keeps its dot: "song.mp3" with n 2 splits into "song" and ".mp3", giving "song
    // (2).mp3" after the folder.
    const QString extension = name.mid(stem.size());
    return folder + stem + QStringLiteral(" (%1)").arg(n) + extension;
}
