// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <functional>

#include "convert/conversionengine.h"
#include "engines/programs/toolprocess.h"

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
        // Runs each of the probe's numbered steps, reporting an unexpected
        // failure where its caller reports them; false when the step failed.
        // Nothing: a failed step only fails the file.
        std::function<bool(int step, const std::function<void()>& body)> probeStep;
        // Runs in every started tool before it does (tests limit them).
        ChildSetup toolSetup;
    };
    explicit ProcessEngine(Setup setup);

    std::unique_ptr<ConvertTask> Convert(const SourceFile& source, const ConverterTarget& target,
                                         const QString& output) override;
    std::unique_ptr<ProbeTask> Probe(const SourceFile& source) override;

  private:
    Setup m_setup;
    int m_probesMade = 0;
    int m_conversionsMade = 0;
};
