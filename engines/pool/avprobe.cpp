// SPDX-License-Identifier: GPL-3.0-or-later
// Repeats what FFmpeg 5.1's program does before it describes an input
// (open_input_file() up to av_dump_format()), and computes the figures that
// dump_stream_format() and avcodec_string() would print.
//
// The libraries are opened when first wanted, not linked: with the hundred
// and more libraries they bring along, loading them at every start took
// longer than a short batch's conversions, and only a batch that reads its
// sources' bit rates uses them.
#include "engines/pool/avprobe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/version.h>
}

#include <dlfcn.h>

#include <climits>
#include <string>
#include <vector>

#include "convert/ffmpegprobe.h"

namespace {

// The names of the libraries the headers were written for.
constexpr const char* kFormatLibrary = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
constexpr const char* kCodecLibrary = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kUtilLibrary = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

// The functions this file calls, each found in its library by name.
struct Ffmpeg {
    decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
    decltype(&::avformat_open_input) avformat_open_input = nullptr;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
    decltype(&::avformat_close_input) avformat_close_input = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::av_get_bits_per_sample) av_get_bits_per_sample = nullptr;
    decltype(&::av_dict_set) av_dict_set = nullptr;
    decltype(&::av_dict_free) av_dict_free = nullptr;
    decltype(&::av_strerror) av_strerror = nullptr;
    decltype(&::av_log_set_level) av_log_set_level = nullptr;
};

// Opens the three libraries and finds every function; why not, otherwise.
Expected<Ffmpeg> OpenFfmpeg() {
    std::string missing;
    auto open = [&missing](const char* name) -> void* {
        void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!library && missing.empty()) missing = ::dlerror();
        return library;
    };
    void* format = open(kFormatLibrary);
    void* codec = open(kCodecLibrary);
    void* util = open(kUtilLibrary);
    Ffmpeg f;
    auto find = [&missing](void* library, const char* name, auto& function) {
        void* found = library ? ::dlsym(library, name) : nullptr;
        if (!found && missing.empty()) missing = std::string("no ") + name;
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(found);
    };
    find(format, "avformat_alloc_context", f.avformat_alloc_context);
    find(format, "avformat_open_input", f.avformat_open_input);
    find(format, "avformat_find_stream_info", f.avformat_find_stream_info);
    find(format, "avformat_close_input", f.avformat_close_input);
    find(codec, "avcodec_alloc_context3", f.avcodec_alloc_context3);
    find(codec, "avcodec_parameters_to_context", f.avcodec_parameters_to_context);
    find(codec, "avcodec_free_context", f.avcodec_free_context);
    find(codec, "av_get_bits_per_sample", f.av_get_bits_per_sample);
    find(util, "av_dict_set", f.av_dict_set);
    find(util, "av_dict_free", f.av_dict_free);
    find(util, "av_strerror", f.av_strerror);
    find(util, "av_log_set_level", f.av_log_set_level);
    if (!missing.empty())
        return Fail(QStringLiteral("FFmpeg's libraries cannot be loaded: ") +
                    QString::fromLocal8Bit(missing.c_str()));
    // The program's messages are not the probe's: it says nothing of its own.
    f.av_log_set_level(AV_LOG_QUIET);
    return f;
}

// The libraries, opened once for the process (a worker forked after they
// were opened shares them); or why they cannot be.
const Expected<Ffmpeg>& Libraries() {
    static const Expected<Ffmpeg> libraries = OpenFfmpeg();
    return libraries;
}

constexpr int kBitsPerKilobit = 1000;

// get_bit_rate(), audio branch: the raw rate for codecs of a fixed sample
// size, otherwise what the stream says.
int64_t AudioBitRate(const Ffmpeg& f, const AVCodecContext* context) {
    const int bits = f.av_get_bits_per_sample(context->codec_id);
    if (!bits) return context->bit_rate;
    const int64_t rate = context->sample_rate * int64_t(context->ch_layout.nb_channels);
    return rate > INT64_MAX / bits ? 0 : rate * bits;
}

// What the stream's line shows, from a context built of its parameters alone.
int64_t PrintedBitRate(const Ffmpeg& f, const AVStream* stream) {
    AVCodecContext* context = f.avcodec_alloc_context3(nullptr);
    if (!context) return 0;
    int64_t rate = 0;
    if (f.avcodec_parameters_to_context(context, stream->codecpar) >= 0)
        rate = AudioBitRate(f, context);
    f.avcodec_free_context(&context);
    return rate;
}

// av_dump_format()'s order: the streams of each program, then the others;
// the last audio stream in it is the one whose line comes last.
int LastListedAudioStream(const AVFormatContext* input) {
    std::vector<unsigned> order;
    std::vector<bool> listed(input->nb_streams, false);
    for (unsigned p = 0; p < input->nb_programs; ++p) {
        for (unsigned k = 0; k < input->programs[p]->nb_stream_indexes; ++k) {
            const unsigned i = input->programs[p]->stream_index[k];
            order.push_back(i);
            if (i < listed.size()) listed[i] = true;
        }
    }
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (!listed[i]) order.push_back(i);
    int last = -1;
    for (unsigned i : order)
        if (i < input->nb_streams && input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            last = int(i);
    return last;
}

NoBitRate ErrorText(const Ffmpeg& f, int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    f.av_strerror(error, text, sizeof text);
    return {QString::fromUtf8(text)};
}

}  // namespace

Outcome LoadProbeLibrary() {
    if (const Expected<Ffmpeg>& libraries = Libraries(); !libraries)
        return Fail(libraries.Reason());
    return {};
}

Expected<int, NoBitRate> ProbeBitrateWithLibrary(const char* source) {
    const Expected<Ffmpeg>& libraries = Libraries();
    if (!libraries) return NoBitRate{libraries.Reason()};
    const Ffmpeg& f = *libraries;
    AVFormatContext* input = f.avformat_alloc_context();
    if (!input) return ErrorText(f, AVERROR(ENOMEM));
    input->flags |= AVFMT_FLAG_NONBLOCK;
    AVDictionary* options = nullptr;
    f.av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    f.av_dict_set(&options, "protocol_whitelist", kProbeProtocols, 0);
    f.av_dict_set(&options, "format_whitelist", kProbeFormats, 0);
    // "file:" keeps every name a file's name: the program would take "-",
    // "pipe:0" or "http:x" for something else.
    const std::string url = std::string("file:") + source;
    int error = f.avformat_open_input(&input, url.c_str(), nullptr, &options);
    f.av_dict_free(&options);
    if (error < 0) return ErrorText(f, error);
    // The program goes on after a failure here as long as there are streams.
    error = f.avformat_find_stream_info(input, nullptr);
    const int stream = input->nb_streams ? LastListedAudioStream(input) : -1;
    const int64_t streamRate = stream >= 0 ? PrintedBitRate(f, input->streams[stream]) : 0;
    const int64_t fileRate = input->bit_rate;
    f.avformat_close_input(&input);
    if (stream < 0)
        return NoBitRate{error < 0 ? QStringLiteral("could not find codec parameters")
                                   : QStringLiteral("no audio stream")};
    // Both are shown in whole kbit/s; a stream's figure below one is no figure.
    const int streamKbps = int(streamRate / kBitsPerKilobit);
    const int kbps = streamKbps > 0 ? streamKbps : int(fileRate / kBitsPerKilobit);
    if (kbps <= 0) return NoBitRate{QStringLiteral("the file states none")};
    return kbps;
}
