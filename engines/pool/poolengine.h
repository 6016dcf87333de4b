// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/expected.h"
#include "convert/conversionengine.h"
#include "engines/pool/workerpool.h"

// Converts with SoX's library and probes with FFmpeg's, in worker processes
// forked once the libraries are loaded: the bytes are the sox program's,
// without starting a program for each file.
class PoolEngine : public ConversionEngine {
  public:
    explicit PoolEngine(int workers);

    std::unique_ptr<ConvertTask> Convert(const SourceFile& source, const ConverterTarget& target,
                                         const QString& output) override;
    std::unique_ptr<ProbeTask> Probe(const SourceFile& source) override;

  private:
    WorkerPool m_pool;
};

// Loads the libraries the workers use, before any is forked: SoX's, and
// FFmpeg's when the batch is to read its sources' bit rates (`probes`; a
// worker forked without it loads it for its first probe). Fails with the
// reason when SoX's library or its MP3 writer, or FFmpeg's library when
// wanted, cannot be loaded.
Outcome LoadWorkerLibraries(bool probes = true);
