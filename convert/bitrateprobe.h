#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include "convert/commandline.h"

class ProcessRunner;
class ProgressDisplay;
class UserDialogs;

inline constexpr char kProbeBatchFile[] = "bat.bat";
inline constexpr char kProbeOutputFile[] = "out.txt";
inline constexpr char kDefaultBitrate[] = "128";

// The command file's one line: FFmpeg on the source in the shell's place, its
// error stream into the output file. Every path is quoted for the POSIX shell, so no file name
// can run a command.
QString ProbeBatchLine(const QString& ffmpegPath, const QString& source, const QString& outputPath);

// The figure in front of the unit at the end of the last line that holds
// "Audio:"; empty when there is none or that line has no blank.
QString ParseProbeOutput(const QByteArray& output);

// "320 kbps" gives "320"; nothing for a text without "kbps".
std::optional<QString> BitrateFromChoiceText(const QString& entryText);

// The files of one probe: the deployed FFmpeg, the command file that runs it
// and the file that catches its error stream. Probes that run at the same
// time each need a folder of their own.
struct ProbeFiles {
    QString ffmpeg;
    QString batch;
    QString output;
};
ProbeFiles ProbeFilesIn(const QString& folder, const QString& ffmpegPath);

// Writes the command file for `source`. Throws UnexpectedFailure when it
// cannot; then nothing may be run.
void WriteProbeCommandFile(const ProbeFiles& files, const QString& source);
// Runs the command file.
Command ProbeCommand(const ProbeFiles& files);
// The bit rate in the captured output; empty when there is none or it
// cannot be read.
QString ReadProbeOutput(const ProbeFiles& files);

// Decides the converter's bit rate for one source. Needs the tools deployed.
class BitrateProbe {
  public:
    BitrateProbe(ProcessRunner& runner, UserDialogs& dialogs, ProgressDisplay& bar,
                 QString toolFolder, std::function<void()> yield = {});

    QString GetBitrateOfMP3(const QString& source);
    QString GetBitrateCombo(const QString& entryText, const QString& source);

  private:
    ProcessRunner& m_runner;
    UserDialogs& m_dialogs;
    ProgressDisplay& m_bar;
    QString m_toolFolder;
    std::function<void()> m_yield;
};
