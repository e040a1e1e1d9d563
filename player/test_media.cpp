#include "test_media.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

extern "C" {
#include <libavformat/avformat.h>
}

namespace ns_liveplay::test {

scratch_dir::scratch_dir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bdplayer.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

scratch_dir::~scratch_dir() {
    if (!path_.empty()) run("rm -rf '" + path_ + "'");
}

bool run(const std::string& command, int timeout_s) {
    std::string full = "timeout -k 5 " + std::to_string(timeout_s) + " " + command + " >/dev/null 2>&1";
    int r = system(full.c_str());
    return r != -1 && WIFEXITED(r) && WEXITSTATUS(r) == 0;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), std::streamsize(size));
    return bool(f);
}

bool demux(const std::string& path, demuxed_t* out) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams > 0;
    if (ok) {
        AVCodecParameters* par = fmt->streams[0]->codecpar;
        out->extradata.assign(par->extradata, par->extradata + par->extradata_size);
        out->sample_rate = par->sample_rate;
        out->channels = par->ch_layout.nb_channels;
        out->width = par->width;
        out->height = par->height;
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == 0) out->packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return ok;
}

std::vector<uint8_t> make_pcm(int frames, int channels, int bits, uint32_t seed) {
    std::vector<uint8_t> out;
    out.reserve(size_t(frames) * channels * (bits / 8));
    uint32_t lcg = seed;
    const double amp = bits == 16 ? 12000.0 : 12000.0 * 256;
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            lcg = lcg * 1664525u + 1013904223u;
            const double noise = (int32_t(lcg >> 8) % 2001 - 1000) * (bits == 16 ? 1 : 256);
            const double v = amp * std::sin(i * (0.031 + 0.017 * c)) + 0.3 * amp * std::sin(i * 0.0021) + noise;
            const int32_t s = int32_t(std::lround(v));
            for (int b = 0; b < bits / 8; ++b) out.push_back(uint8_t(uint32_t(s) >> (8 * b)));
        }
    }
    return out;
}

}  // namespace ns_liveplay::test
