#include "recordprep.h"

#ifdef QV_ZLIB_INFLATE
#include <zlib.h>
#else
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

namespace qv::recordprep {

namespace {

constexpr unsigned char kFhcrc = 2, kFextra = 4, kFname = 8, kFcomment = 16;
constexpr std::size_t kChunk = std::size_t(1) << 30;  // the inflaters count in 32-bit units

std::uint32_t le32(const unsigned char *p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// Skips one member header starting at `pos`; false where gzip.decompress raises.
bool skip_header(const unsigned char *data, std::size_t size, std::size_t &pos) {
    std::size_t left = size - pos;
    if (left < 10 || data[pos] != 0x1f || data[pos + 1] != 0x8b || data[pos + 2] != 8) return false;
    unsigned char flag = data[pos + 3];
    pos += 10;
    if (flag & kFextra) {
        if (size - pos < 2) return false;
        std::size_t xlen = std::size_t(data[pos]) | (std::size_t(data[pos + 1]) << 8);
        pos += 2;
        if (size - pos < xlen) return false;
        pos += xlen;
    }
    for (unsigned char field : {kFname, kFcomment}) {
        if (!(flag & field)) continue;
        // A zero-terminated text; running out of data ends it without an error.
        const void *nul = std::memchr(data + pos, 0, size - pos);
        pos = nul ? std::size_t(static_cast<const unsigned char *>(nul) - data) + 1 : size;
    }
    if (flag & kFhcrc) {
        if (size - pos < 2) return false;
        pos += 2;
    }
    return true;
}

// Room for the first member's text: the last four bytes of a single-member
// record give its length. A hint beyond what deflate can expand to is not trusted.
std::size_t first_guess(const unsigned char *data, std::size_t size, std::size_t pos) {
    std::size_t packed = size - pos;
    std::size_t guess = size >= 4 ? le32(data + size - 4) : 0;
    if (guess == 0 || guess / 1032 > packed) guess = packed * 4;
    return std::min<std::size_t>(guess + 64, std::size_t(1) << 28);
}

void grow(std::string &out, std::size_t produced) {
    if (produced == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 1 << 16));
}

// Inflates the raw deflate stream at `pos`, appending to `out`; on success
// `pos` is the first byte after the stream and `crc` the CRC-32 of the text.
// ISA-L inflates every record. zlib serves only the comparison build of
// bench/bench_fetch.py (QV_ZLIB_INFLATE); records either rejects go to Python.
#ifndef QV_ZLIB_INFLATE
class Inflater {
  public:
    bool member(const unsigned char *data, std::size_t size, std::size_t &pos, std::string &out,
                std::uint32_t &crc) {
        inflate_state &s = *state_;
        isal_inflate_init(&s);
        s.crc_flag = ISAL_GZIP_NO_HDR;  // the CRC of the text is kept; the trailer is read by the caller
        std::size_t in_pos = pos, produced = out.size();
        out.resize(produced + first_guess(data, size, pos));
        while (true) {
            if (s.avail_in == 0 && in_pos < size) {
                s.next_in = const_cast<std::uint8_t *>(data + in_pos);
                s.avail_in = static_cast<std::uint32_t>(std::min(size - in_pos, kChunk));
                in_pos += s.avail_in;
            }
            grow(out, produced);
            s.next_out = reinterpret_cast<std::uint8_t *>(out.data() + produced);
            s.avail_out = static_cast<std::uint32_t>(std::min(out.size() - produced, kChunk));
            std::uint32_t before = s.avail_out;
            int rc = isal_inflate(&s);
            produced += before - s.avail_out;
            if (rc < 0) break;                                     // corrupt data
            if (s.block_state == ISAL_BLOCK_FINISH) {
                out.resize(produced);
                // Whole bytes still in the bit buffer are the trailer's, not the stream's.
                pos = in_pos - s.avail_in - static_cast<std::size_t>(std::max(s.read_in_length, 0) / 8);
                crc = s.crc;
                return true;
            }
            if (s.avail_in == 0 && in_pos >= size && s.avail_out > 0) break;  // input ended early
        }
        out.resize(produced);
        return false;
    }

  private:
    std::unique_ptr<inflate_state> state_ = std::make_unique<inflate_state>();
};
#else
class Inflater {
  public:
    bool member(const unsigned char *data, std::size_t size, std::size_t &pos, std::string &out,
                std::uint32_t &crc) {
        z_stream s;
        std::memset(&s, 0, sizeof s);
        if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return false;
        std::size_t in_pos = pos, produced = out.size(), start = produced;
        int rc = Z_OK;
        try {
            out.resize(produced + first_guess(data, size, pos));
            while (true) {
                if (s.avail_in == 0 && in_pos < size) {
                    s.next_in = const_cast<Bytef *>(data + in_pos);
                    s.avail_in = static_cast<uInt>(std::min(size - in_pos, kChunk));
                    in_pos += s.avail_in;
                }
                grow(out, produced);
                s.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
                s.avail_out = static_cast<uInt>(std::min(out.size() - produced, kChunk));
                uInt before = s.avail_out;
                rc = inflate(&s, Z_NO_FLUSH);
                produced += before - s.avail_out;
                if (rc == Z_STREAM_END) break;
                if (rc == Z_BUF_ERROR && s.avail_in == 0 && in_pos >= size) break;  // input ended early
                if (rc != Z_OK && rc != Z_BUF_ERROR) break;                          // corrupt data
            }
        } catch (...) {
            inflateEnd(&s);
            throw;
        }
        inflateEnd(&s);
        out.resize(produced);
        if (rc != Z_STREAM_END) return false;
        pos = in_pos - s.avail_in;
        uLong c = crc32(0L, Z_NULL, 0);
        for (std::size_t at = start; at < produced;) {
            auto piece = static_cast<uInt>(std::min(produced - at, kChunk));
            c = crc32(c, reinterpret_cast<const Bytef *>(out.data() + at), piece);
            at += piece;
        }
        crc = static_cast<std::uint32_t>(c);
        return true;
    }
};
#endif

template <class Work>
void run_parallel(std::size_t count, unsigned threads, Work work) {
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count)));
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    };
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(loop);
    } catch (...) {
        // No further thread could be started: the threads we have share the work.
    }
    loop();
    for (auto &t : pool) t.join();
}

}  // namespace

bool gunzip(const unsigned char *data, std::size_t size, std::string &out) {
    out.clear();
    Inflater inflater;
    std::size_t pos = 0;
    while (pos < size) {
        if (!skip_header(data, size, pos)) return false;
        std::size_t start = out.size();
        std::uint32_t crc = 0;
        if (!inflater.member(data, size, pos, out, crc)) return false;
        if (size - pos < 8) return false;
        std::size_t length = out.size() - start;
        if (le32(data + pos) != crc) return false;
        if (le32(data + pos + 4) != static_cast<std::uint32_t>(length & 0xffffffffu)) return false;
        pos += 8;
        while (pos < size && data[pos] == 0) ++pos;
    }
    return true;
}

std::size_t find_marker(std::string_view text, std::size_t from) {
    if (from >= text.size()) return std::string_view::npos;
    const void *hit = memmem(text.data() + from, text.size() - from, kNullDayMarker.data(), kNullDayMarker.size());
    return hit ? std::size_t(static_cast<const char *>(hit) - text.data()) : std::string_view::npos;
}

std::size_t expand_markers(std::string &text, std::string_view replacement) {
    std::size_t hit = find_marker(text);
    if (hit == std::string_view::npos) return 0;
    std::string result;
    std::size_t count = 0, from = 0;
    for (; hit != std::string_view::npos; hit = find_marker(text, from)) {
        result.append(text, from, hit - from);
        result.append(replacement);
        from = hit + kNullDayMarker.size();
        ++count;
    }
    result.append(text, from, std::string::npos);
    text.swap(result);
    return count;
}

void gunzip_jobs(std::vector<GzipJob> &jobs, std::size_t begin, std::size_t end, const std::string_view *replacement,
                 unsigned threads) {
    if (end > jobs.size()) end = jobs.size();
    if (begin >= end) return;
    run_parallel(end - begin, threads, [&](std::size_t i) {
        GzipJob &job = jobs[begin + i];
        try {
            job.ok = gunzip(job.data, job.size, job.text);
            if (job.ok && replacement) expand_markers(job.text, *replacement);
            job.ascii = job.ok && is_ascii(job.text);
        } catch (...) {
            job.ok = false;
        }
        if (!job.ok) std::string().swap(job.text);
    });
}

void move_texts(std::vector<GzipJob> &jobs, std::size_t begin, const std::vector<char *> &targets,
                unsigned threads) {
    if (begin >= jobs.size()) return;
    std::size_t count = std::min(targets.size(), jobs.size() - begin);
    run_parallel(count, threads, [&](std::size_t k) {
        if (!targets[k]) return;
        GzipJob &job = jobs[begin + k];
        std::memcpy(targets[k], job.text.data(), job.text.size());
        std::string().swap(job.text);
    });
}

bool is_ascii(std::string_view bytes) {
    const char *p = bytes.data();
    std::size_t n = bytes.size(), i = 0;
    std::uint64_t high = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        high |= word;
    }
    for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

std::vector<char> contains_markers(const std::vector<std::string_view> &texts, unsigned threads) {
    std::vector<char> found(texts.size(), 0);
    if (texts.empty()) return found;
    run_parallel(texts.size(), threads,
                 [&](std::size_t i) { found[i] = find_marker(texts[i]) != std::string_view::npos; });
    return found;
}

unsigned worker_count(std::size_t jobs) {
    unsigned hw = std::thread::hardware_concurrency();
    if (hw == 0) hw = 2;
    return static_cast<unsigned>(std::min<std::size_t>({hw, 8, std::max<std::size_t>(jobs, 1)}));
}

}  // namespace qv::recordprep
