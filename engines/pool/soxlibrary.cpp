// SPDX-License-Identifier: GPL-3.0-or-later
// Function names in the comments (main, process, add_effects, ...) are those
// of SoX 14.4.2's own front end, sox.c (Copyright 1998-2009 Chris Bagwell and
// SoX contributors, GPL-2.0-or-later), whose steps this file repeats for the
// one command line this program runs, so that the bytes written are the same.
#include "engines/pool/soxlibrary.h"

#include <sox.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string* g_capture = nullptr;  // where message lines go; stderr if null
bool g_initialised = false;
// What the chain's input has read of the file being converted.
uint64_t g_samplesRead = 0;
uint64_t g_framesWritten = 0;
std::atomic<double>* g_secondsReadSlot = nullptr;

// The program's output_message(): "<argv0> <LEVEL> <source file base>: text".
void OnMessage(unsigned level, const char* filename, const char* fmt, va_list ap) {
    if (sox_get_globals()->verbosity < level) return;
    static const char* const kLevels[] = {"FAIL", "WARN", "INFO", "DBUG"};
    char base[128] = "";
    if (filename) sox_basename(base, sizeof base, filename);
    va_list copy;
    va_copy(copy, ap);
    const int size = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(size > 0 ? size_t(size) : 0, '\0');
    if (size > 0) vsnprintf(text.data(), text.size() + 1, fmt, ap);
    std::string line =
        std::string("sox ") + kLevels[std::min(level - 1, 3u)] + ' ' + base + ": " + text + '\n';
    if (g_capture)
        g_capture->append(line);
    else
        fputs(line.c_str(), stderr);
}

// A message from the front end's own code: the program prints these with
// "sox" (from sox.c) as the source file part, e.g. "sox FAIL sox: ...".
void FrontEndMessage(unsigned level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void FrontEndMessage(unsigned level, const char* fmt, ...) {
    sox_get_globals()->subsystem = "sox.c";
    va_list ap;
    va_start(ap, fmt);
    OnMessage(level, "sox.c", fmt, ap);
    va_end(ap);
}

// Routes library messages into one string for the length of a conversion.
class CaptureScope {
  public:
    explicit CaptureScope(std::string* into) : m_previous(g_capture) { g_capture = into; }
    ~CaptureScope() { g_capture = m_previous; }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

  private:
    std::string* m_previous;
};

// ---- The chain's first and last "effects", as sox.c defines them --------

struct FilePriv {
    sox_format_t* file;
};

sox_format_t* FileOf(sox_effect_t* effp) { return static_cast<FilePriv*>(effp->priv)->file; }

// combiner_start() -> progress_to_next_input_file() for a lone input at
// volume 1: only the error state is cleared.
int InputStart(sox_effect_t* effp) {
    FileOf(effp)->sox_errno = errno = 0;
    return SOX_SUCCESS;
}

// combiner_drain() (serial combining, one file) with sox_read_wide().
int InputDrain(sox_effect_t* effp, sox_sample_t* obuf, size_t* osamp) {
    sox_format_t* file = FileOf(effp);
    size_t wide = *osamp / effp->in_signal.channels;
    wide = sox_read(file, obuf, wide * file->signal.channels) / file->signal.channels;
    g_samplesRead += wide * file->signal.channels;
    if (g_secondsReadSlot && file->signal.rate > 0)
        g_secondsReadSlot->store(double(g_samplesRead) / file->signal.channels / file->signal.rate,
                                 std::memory_order_relaxed);
    if (!wide && file->sox_errno)
        FrontEndMessage(1, "`%s' %s: %s", file->filename, file->sox_errstr,
                        sox_strerror(file->sox_errno));
    *osamp = wide * effp->in_signal.channels;
    return wide ? SOX_SUCCESS : SOX_EOF;
}

// ostart(): shrinks a headroom multiplier when precision is lost.  The
// multiplier only exists with -G/--norm, so this never acts here; kept so
// the chain matches the program's.
int OutputStart(sox_effect_t* effp) {
    const unsigned precision = effp->out_signal.precision;
    if (effp->in_signal.mult && effp->in_signal.precision > precision)
        *effp->in_signal.mult *= 1 - (1 << (31 - precision)) * (1. / SOX_SAMPLE_MAX);
    return SOX_SUCCESS;
}

// output_flow() without the progress display's peak meters.
int OutputFlow(sox_effect_t* effp, const sox_sample_t* ibuf, sox_sample_t* obuf, size_t* isamp,
               size_t* osamp) {
    (void)obuf;
    sox_format_t* file = FileOf(effp);
    *osamp = 0;
    const size_t written = *isamp ? sox_write(file, ibuf, *isamp) : 0;
    if (file->signal.channels) g_framesWritten += written / file->signal.channels;
    if (written != *isamp) {
        if (file->sox_errno)
            FrontEndMessage(1, "`%s' %s: %s", file->filename, file->sox_errstr,
                            sox_strerror(file->sox_errno));
        return SOX_EOF;
    }
    return SOX_SUCCESS;
}

// Same names and flags as sox.c's input_combiner_effect_fn() and
// output_effect_fn().  (libsox's own "input"/"output" effects differ: they
// carry SOX_EFF_LENGTH / lack SOX_EFF_MODIFY, so the chain's precision reads
// 32 after them, and their failure texts are "file: errstr".)
sox_effect_handler_t const g_inputHandler = {
    "input",         nullptr,    SOX_EFF_MCHAN | SOX_EFF_MODIFY,
    nullptr,         InputStart, nullptr,
    InputDrain,      nullptr,    nullptr,
    sizeof(FilePriv)};
sox_effect_handler_t const g_outputHandler = {
    "output",        nullptr,     SOX_EFF_MCHAN | SOX_EFF_MODIFY | SOX_EFF_PREC,
    nullptr,         OutputStart, OutputFlow,
    nullptr,         nullptr,     nullptr,
    sizeof(FilePriv)};

sox_effect_t* CreateFileEffect(sox_effect_handler_t const* handler, sox_format_t* file) {
    sox_effect_t* effp = sox_create_effect(handler);
    static_cast<FilePriv*>(effp->priv)->file = file;
    return effp;
}

// sox.c overwrite_permitted() with the default --clobber; its note is shown
// only at -V3, which a guarded conversion is run with for the gain's report
// alone.
sox_bool OverwritePermitted(const char*) { return sox_true; }

// add_effect()'s guard, as -G sets it: -1 unguarded; 0 until "gain -h" has
// been put before the first effect that changes no gain; 1 after it, until
// an effect that changes gain calls for "gain -r" first.
constexpr int kUnguarded = -1;

int AddAutoEffect(sox_effects_chain_t* chain, const char* name, std::vector<const char*> args,
                  sox_signalinfo_t* signal, sox_signalinfo_t const* out, int* guard);

// add_effect(): `effp` behind `signal`, after the gain its guard calls for.
int AddGuardedEffect(sox_effects_chain_t* chain, sox_effect_t* effp, sox_signalinfo_t* signal,
                     sox_signalinfo_t const* out, int* guard) {
    int noGuard = kUnguarded;
    const bool changesGain = effp->handler.flags & SOX_EFF_GAIN;
    if (*guard == 0 && !changesGain) {
        if (const int failed = AddAutoEffect(chain, "gain", {"-h"}, signal, out, &noGuard))
            return failed;
        ++*guard;
    } else if (*guard == 1 && changesGain) {
        if (const int failed = AddAutoEffect(chain, "gain", {"-r"}, signal, out, &noGuard))
            return failed;
        --*guard;
    }
    return sox_add_effect(chain, effp, signal, out) == SOX_SUCCESS ? 0 : 2;
}

// auto_effect(): a named effect with `args`, added behind `signal`.
// Returns 0, or the status the program exits with (1 bad options, 2 chain).
int AddAutoEffect(sox_effects_chain_t* chain, const char* name, std::vector<const char*> args,
                  sox_signalinfo_t* signal, sox_signalinfo_t const* out, int* guard) {
    sox_effect_handler_t const* handler = sox_find_effect(name);
    if (!handler) return 2;
    sox_effect_t* effp = sox_create_effect(handler);
    args.push_back(nullptr);
    if (sox_effect_options(effp, int(args.size() - 1), const_cast<char**>(args.data())) ==
        SOX_EOF) {
        free(effp);
        return 1;
    }
    const int failed = AddGuardedEffect(chain, effp, signal, out, guard);
    free(effp);  // the chain keeps a copy (and the priv block)
    return failed;
}

// The library's settings for one conversion, as the program's -V and
// --temp set them, and back afterwards.
class SettingsScope {
  public:
    SettingsScope(unsigned verbosity, const std::string& scratchFolder)
        : m_verbosity(sox_get_globals()->verbosity),
          m_scratch(sox_get_globals()->tmp_path),
          m_folder(scratchFolder) {
        sox_get_globals()->verbosity = verbosity;
        sox_get_globals()->tmp_path = m_folder.empty() ? m_scratch : m_folder.data();
    }
    ~SettingsScope() {
        sox_get_globals()->verbosity = m_verbosity;
        sox_get_globals()->tmp_path = m_scratch;
    }
    SettingsScope(const SettingsScope&) = delete;
    SettingsScope& operator=(const SettingsScope&) = delete;

  private:
    unsigned m_verbosity;
    char* m_scratch;
    std::string m_folder;
};

// The folder of a file's name, as the program's --temp is given it.
std::string ScratchFolderFor(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The program's -V3, at which the guard tells the gain it left out.
constexpr unsigned kGuardVerbosity = 3;

// What the chain's effects clipped, as sox_delete_effect() reports it.
uint64_t ClippedByEffects(const sox_effects_chain_t& chain) {
    uint64_t clipped = 0;
    for (size_t i = 0; i < chain.length; ++i)
        for (size_t flow = 0; flow < chain.effects[i][0].flows; ++flow)
            clipped += chain.effects[i][flow].clips;
    return clipped;
}

struct SoxFormatCloser {
    void operator()(sox_format_t* file) const { sox_close(file); }
};
// An open file of the library's, closed when let go; the program's order of
// closing is kept by letting go in that order.
using SoxFormat = std::unique_ptr<sox_format_t, SoxFormatCloser>;

struct SoxChainDeleter {
    void operator()(sox_effects_chain_t* chain) const { sox_delete_effects_chain(chain); }
};
using SoxChain = std::unique_ptr<sox_effects_chain_t, SoxChainDeleter>;

// What cleanup() does when the program exit()s after the output was
// opened: close the input, delete a half-written regular output file.
void AbandonOutput(SoxFormat input, SoxFormat output) {
    input.reset();
    struct stat st;
    if (output->io_type == lsx_io_file && !stat(output->filename, &st) && S_ISREG(st.st_mode))
        unlink(output->filename);
}

// The program's exit status and what it read of its source.
struct Converted {
    int status = 2;
    std::optional<SamplesRead> read = std::nullopt;
    uint64_t clippedSamples = 0;
};

// main(): opens the input with no format options given. The source comes
// as a descriptor's name, which has no extension; the program's link has the
// source's, and the library goes by it when the content tells nothing.
sox_format_t* OpenInput(const char* source, const char* extension) {
    const size_t before = g_capture ? g_capture->size() : 0;
    sox_signalinfo_t noSignal = {};
    sox_encodinginfo_t noEncoding = {};  // init_file(): zeroed, then defaults
    sox_init_encodinginfo(&noEncoding);
    sox_format_t* input = sox_open_read(source, &noSignal, &noEncoding, nullptr);
    if (input || !*extension || !g_capture ||
        g_capture->find("can't determine type", before) == std::string::npos)
        return input;
    g_capture->resize(before);
    if (!sox_find_format(extension, sox_true)) {
        g_capture->append(std::string("sox FAIL formats: no handler for file extension `") +
                          extension + "'\n");
        return nullptr;
    }
    noSignal = {};
    sox_init_encodinginfo(&noEncoding);
    return sox_open_read(source, &noSignal, &noEncoding, extension);
}

Converted Convert(const char* source, const char* extension, const char* outputPath,
                  const ConverterTarget& wanted) {
    SoxFormat input(OpenInput(source, extension));
    if (!input) return {};  // sox_open_read() has said why
    g_samplesRead = 0;
    g_framesWritten = 0;
    if (g_secondsReadSlot) g_secondsReadSlot->store(0, std::memory_order_relaxed);

    // main(): re-seed the PRNG unless -R (only dither draws from it).
    if (!sox_get_globals()->repeatable) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        sox_get_globals()->ranqd1 = int32_t(now.tv_sec - now.tv_usec);
    }

    // calculate_combiner_signal_parameters(), one input, "concatenate".
    if (!input->signal.channels) input->signal.channels = 1;
    sox_signalinfo_t combiner = input->signal;
    combiner.length = input->signal.length ? input->signal.length : SOX_UNKNOWN_LEN;

    // set_combiner_and_output_encoding_parameters(): -C sets compression;
    // the input's encoding/size are taken over only if the MP3 writer
    // accepts them (it lists just SOX_ENCODING_MP3, so only for MP3 input).
    sox_encodinginfo_t combinerEncoding = input->encoding;
    sox_encodinginfo_t outEncoding = {};
    sox_init_encodinginfo(&outEncoding);
    outEncoding.compression = SoxCompression(wanted.encoding);
    {
        sox_encodinginfo_t t = outEncoding;
        if (!t.encoding) t.encoding = combinerEncoding.encoding;
        if (!t.bits_per_sample) t.bits_per_sample = combinerEncoding.bits_per_sample;
        if (sox_format_supports_encoding(outputPath, nullptr, &t)) outEncoding = t;
    }

    // calculate_output_signal_parameters(): -r/-c when given, else the
    // combiner's; precision from the input; length scaled from the input's
    // (0 = unknown when it has none).
    const bool knownLength = input->signal.length != SOX_UNSPEC;
    uint64_t olen = input->signal.length / input->signal.channels;
    if (!knownLength) olen = 0;
    sox_signalinfo_t outSignal = {};
    outSignal.rate = wanted.sampleRate ? double(*wanted.sampleRate) : combiner.rate;
    outSignal.channels = wanted.channels ? unsigned(*wanted.channels) : combiner.channels;
    outSignal.precision = combiner.precision;
    outSignal.length = uint64_t(olen * outSignal.channels * outSignal.rate / combiner.rate + .5);

    // open_output_file(): --comment "" means the option list {""}, so the
    // input's comments are dropped and none are added (no "Processed by
    // SoX"); loop points are rescaled.
    sox_oob_t oob = input->oob;
    oob.comments = sox_copy_comments(input->oob.comments);
    sox_delete_comments(&oob.comments);
    const double factor = outSignal.rate / combiner.rate;
    for (int i = 0; i < SOX_MAX_NLOOPS; i++) {
        oob.loops[i].start = oob.loops[i].start * factor;
        oob.loops[i].length = oob.loops[i].length * factor;
    }
    SoxFormat output(
        sox_open_write(outputPath, &outSignal, &outEncoding, nullptr, &oob, OverwritePermitted));
    sox_delete_comments(&oob.comments);
    if (!output) return {};  // sox_open_write() has said why

    // process() -> add_effects(): input, then rate before channels when the
    // channel count goes up, channels, rate (when the count goes down or
    // stays), the guard's "gain -rh" (or nothing unguarded), dither only
    // for an output precision under 24 (MP3 is 24, so never), output.
    SoxChain chain(sox_create_effects_chain(&combinerEncoding, &output->encoding));
    sox_signalinfo_t signal = combiner;
    sox_effect_t* effp = CreateFileEffect(&g_inputHandler, input.get());
    sox_add_effect(chain.get(), effp, &signal, &output->signal);  // status unchecked, as in sox.c
    free(effp);

    int failed = 0;
    int guard = wanted.guardedAgainstClipping ? 0 : kUnguarded;
    sox_signalinfo_t const* target = &output->signal;
    if (!failed && signal.channels < target->channels && signal.rate != target->rate)
        failed = AddAutoEffect(chain.get(), "rate", {}, &signal, target, &guard);
    if (!failed && signal.channels != target->channels)
        failed = AddAutoEffect(chain.get(), "channels", {}, &signal, target, &guard);
    if (!failed && signal.rate != target->rate)
        failed = AddAutoEffect(chain.get(), "rate", {}, &signal, target, &guard);
    if (!failed && wanted.guardedAgainstClipping && !(signal.mult && *signal.mult == 1)) {
        int noGuard = kUnguarded;
        failed =
            AddAutoEffect(chain.get(), "gain", {guard ? "-rh" : "-h"}, &signal, target, &noGuard);
        guard = 1;
    }
    if (!failed && signal.precision > target->precision && target->precision < 24)
        failed = AddAutoEffect(chain.get(), "dither", {}, &signal, target, &guard);
    if (!failed) {
        effp = CreateFileEffect(&g_outputHandler, output.get());
        if (sox_add_effect(chain.get(), effp, &signal, target) != SOX_SUCCESS) failed = 2;
        free(effp);
    }
    if (failed) {
        chain.reset();
        AbandonOutput(std::move(input), std::move(output));
        return {failed};
    }
    sox_flow_effects(chain.get(), nullptr, nullptr);  // failures are reported as FAIL lines
    const SamplesRead read{g_samplesRead, input->signal.channels, input->signal.rate,
                           g_framesWritten};
    const uint64_t clippedByEffects = ClippedByEffects(*chain);

    // main() after the loop, then cleanup(): the chain goes first (effects
    // report their clipping), then the files' clip counts, then the input
    // is closed and the output closed (MP3: flush, rewrite ID3/Xing tags).
    chain.reset();
    if (input->clips)
        FrontEndMessage(
            2, "`%s' input clipped %" PRIu64 " samples",
            (input->handler.flags & SOX_FILE_DEVICE) ? input->handler.names[0] : input->filename,
            input->clips);
    if (output->clips)
        FrontEndMessage(
            2, "`%s' output clipped %" PRIu64 " samples; decrease volume?",
            (output->handler.flags & SOX_FILE_DEVICE) ? output->handler.names[0] : output->filename,
            output->clips);
    const uint64_t clippedByOutput = output->clips;
    input.reset();
    output.reset();
    return {0, read, clippedByEffects + clippedByOutput};
}

// sox_open_read() takes "-" for standard input, "|cmd" for a shell
// command's output and "http:", "https:" or "ftp:" for a URL fetched by a
// shell; sox_open_write() takes "-" for standard output. None of these
// starts with '/' or "./".
std::string LocalFileName(const char* name) {
    if (!*name || *name == '/') return name;
    return std::string("./") + name;
}

bool InitLibsox(std::string* error) {
    if (g_initialised) return true;
    std::string messages;
    CaptureScope capture(&messages);
    sox_get_globals()->output_message_handler = OnMessage;  // before sox_init, as main()
    // The format plugins are loaded now, once, so that forked workers share them.
    if (sox_init() != SOX_SUCCESS || sox_format_init() != SOX_SUCCESS) {
        if (error) *error = messages.empty() ? "SoX's library cannot be set up" : messages;
        return false;
    }
    g_initialised = true;
    return true;
}

}  // namespace

void ReportSecondsReadTo(std::atomic<double>* slot) { g_secondsReadSlot = slot; }

Outcome LoadSoxLibrary() {
    if (std::string said; !InitLibsox(&said)) return Fail(QString::fromStdString(said).trimmed());
    sox_format_handler_t const* mp3 = sox_find_format("mp3", sox_false);
    if (!mp3 || !(mp3->startwrite || mp3->write))
        return Fail(QStringLiteral("SoX's library has no MP3 writer (libsox-fmt-mp3)"));
    return {};
}

SoxLibraryRun ConvertWithSoxLibrary(const char* source, const char* output,
                                    const ConverterTarget& wanted, const char* extension) {
    const std::string sourceName = LocalFileName(source);
    const std::string outputName = LocalFileName(output);
    SoxLibraryRun run;
    if (InitLibsox(&run.messages)) {
        CaptureScope capture(&run.messages);
        const bool guarded = wanted.guardedAgainstClipping;
        SettingsScope settings(guarded ? kGuardVerbosity : sox_get_globals()->verbosity,
                               guarded ? ScratchFolderFor(outputName) : std::string());
        const Converted converted =
            Convert(sourceName.c_str(), extension, outputName.c_str(), wanted);
        run.status = converted.status;
        run.read = converted.read;
        run.clippedSamples = converted.clippedSamples;
    }
    return run;
}
