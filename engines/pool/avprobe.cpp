// SPDX-License-Identifier: GPL-3.0-or-later
// Repeats what FFmpeg 5.1's program does before it describes an input
// (open_input_file() up to av_dump_format()), and computes the figures that
// dump_stream_format() and avcodec_string() would print.
#include "engines/pool/avprobe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <climits>
#include <vector>

#include "convert/ffmpegprobe.h"

namespace {

constexpr int kBitsPerKilobit = 1000;

// get_bit_rate(), audio branch: the raw rate for codecs of a fixed sample
// size, otherwise what the stream says.
int64_t AudioBitRate(const AVCodecContext* context) {
    const int bits = av_get_bits_per_sample(context->codec_id);
    if (!bits) return context->bit_rate;
    const int64_t rate = context->sample_rate * int64_t(context->ch_layout.nb_channels);
    return rate > INT64_MAX / bits ? 0 : rate * bits;
}

// What the stream's line shows, from a context built of its parameters alone.
int64_t PrintedBitRate(const AVStream* stream) {
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    if (!context) return 0;
    int64_t rate = 0;
    if (avcodec_parameters_to_context(context, stream->codecpar) >= 0) rate = AudioBitRate(context);
    avcodec_free_context(&context);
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

NoBitRate ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(error, text, sizeof text);
    return {QString::fromUtf8(text)};
}

}  // namespace

void LoadProbeLibrary() { av_log_set_level(AV_LOG_QUIET); }

Expected<int, NoBitRate> ProbeBitrateWithLibrary(const char* source) {
    AVFormatContext* input = avformat_alloc_context();
    if (!input) return ErrorText(AVERROR(ENOMEM));
    input->flags |= AVFMT_FLAG_NONBLOCK;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    av_dict_set(&options, "protocol_whitelist", kProbeProtocols, 0);
    av_dict_set(&options, "format_whitelist", kProbeFormats, 0);
    // "file:" keeps every name a file's name: the program would take "-",
    // "pipe:0" or "http:x" for something else.
    const std::string url = std::string("file:") + source;
    int error = avformat_open_input(&input, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (error < 0) return ErrorText(error);
    // The program goes on after a failure here as long as there are streams.
    error = avformat_find_stream_info(input, nullptr);
    const int stream = input->nb_streams ? LastListedAudioStream(input) : -1;
    const int64_t streamRate = stream >= 0 ? PrintedBitRate(input->streams[stream]) : 0;
    const int64_t fileRate = input->bit_rate;
    avformat_close_input(&input);
    if (stream < 0)
        return NoBitRate{error < 0 ? QStringLiteral("could not find codec parameters")
                                   : QStringLiteral("no audio stream")};
    // Both are shown in whole kbit/s; a stream's figure below one is no figure.
    const int streamKbps = int(streamRate / kBitsPerKilobit);
    const int kbps = streamKbps > 0 ? streamKbps : int(fileRate / kBitsPerKilobit);
    if (kbps <= 0) return NoBitRate{QStringLiteral("the file states none")};
    return kbps;
}
