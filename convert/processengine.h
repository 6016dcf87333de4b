// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include "convert/conversionengine.h"
#include "convert/toolprocess.h"

class UserDialogs;

// Converts with the deployed converter and probes with the deployed FFmpeg,
// one process each.
class ProcessEngine : public ConversionEngine {
  public:
    struct Setup {
        // The run's folder, holding the deployed tools.
        QString toolFolder;
        // One probe at a time: its command file and output lie in the tool
        // folder itself. Otherwise each probe gets a folder of its own.
        bool probesShareFolder = true;
        // Where the probe's unexpected failures are reported, under the
        // probe's own step labels; nothing: they only fail the file.
        UserDialogs* reports = nullptr;
        // Runs in every started tool before it does (tests limit them).
        ChildSetup toolSetup;
    };
    explicit ProcessEngine(Setup setup);

    std::unique_ptr<ConvertTask> Convert(const QString& source, const ConverterTarget& target,
                                         const QString& output) override;
    std::unique_ptr<ProbeTask> Probe(const QString& source) override;

  private:
    Setup m_setup;
    int m_probesMade = 0;
    int m_conversionsMade = 0;
};
