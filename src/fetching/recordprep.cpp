#include "recordprep.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#ifndef QV_ZLIB_LINKED
#include <dlfcn.h>
#endif

namespace qv::recordprep {

namespace {

// zlib's entry points. The module is not linked against zlib: the functions
// are taken from libz.so.1, the library that Python's own zlib module loads,
// when the module is first used. Build with QV_ZLIB_LINKED (and -lz) to bind
// them at link time instead.
struct Zlib {
    decltype(&::inflateInit2_) init = nullptr;
    decltype(&::inflate) inflate = nullptr;
    decltype(&::inflateEnd) end = nullptr;
    decltype(&::crc32) crc32 = nullptr;
    bool ok = false;
};

Zlib load_zlib() {
    Zlib z;
#ifdef QV_ZLIB_LINKED
    z.init = &::inflateInit2_;
    z.inflate = &::inflate;
    z.end = &::inflateEnd;
    z.crc32 = &::crc32;
#else
    void *lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return z;  // kept loaded for the life of the process
    z.init = reinterpret_cast<decltype(z.init)>(dlsym(lib, "inflateInit2_"));
    z.inflate = reinterpret_cast<decltype(z.inflate)>(dlsym(lib, "inflate"));
    z.end = reinterpret_cast<decltype(z.end)>(dlsym(lib, "inflateEnd"));
    z.crc32 = reinterpret_cast<decltype(z.crc32)>(dlsym(lib, "crc32"));
#endif
    z.ok = z.init && z.inflate && z.end && z.crc32;
    return z;
}

const Zlib &zlib() {
    static const Zlib z = load_zlib();  // plain function pointers, thread-safe initialisation
    return z;
}

constexpr unsigned char kFhcrc = 2, kFextra = 4, kFname = 8, kFcomment = 16;
constexpr std::size_t kChunk = std::size_t(1) << 30;  // zlib counts in 32-bit units

unsigned long crc_of(const Zlib &z, const unsigned char *p, std::size_t n) {
    unsigned long crc = z.crc32(0L, Z_NULL, 0);
    while (n > 0) {
        auto piece = static_cast<uInt>(std::min(n, kChunk));
        crc = z.crc32(crc, p, piece);
        p += piece;
        n -= piece;
    }
    return crc;
}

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

// Inflates the raw deflate stream at `pos`, appending to `out`; on success
// `pos` is the first byte after the stream.
bool inflate_member(const Zlib &z, const unsigned char *data, std::size_t size, std::size_t &pos,
                    std::string &out) {
    z_stream s;
    std::memset(&s, 0, sizeof s);
    if (z.init(&s, -MAX_WBITS, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return false;
    std::size_t in_pos = pos, produced = out.size();
    // The last four bytes of a single-member record give its length: a good first guess.
    // A hint beyond what deflate can expand to is not trusted.
    std::size_t packed = size - pos;
    std::size_t guess = size >= 4 ? le32(data + size - 4) : 0;
    if (guess == 0 || guess / 1032 > packed) guess = packed * 4;
    guess = std::min<std::size_t>(guess + 64, std::size_t(1) << 28);
    int rc = Z_OK;
    try {
        out.resize(produced + guess);
        while (true) {
            if (s.avail_in == 0 && in_pos < size) {
                s.next_in = const_cast<Bytef *>(data + in_pos);
                s.avail_in = static_cast<uInt>(std::min(size - in_pos, kChunk));
                in_pos += s.avail_in;
            }
            if (produced == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 1 << 16));
            s.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
            s.avail_out = static_cast<uInt>(std::min(out.size() - produced, kChunk));
            uInt before = s.avail_out;
            rc = z.inflate(&s, Z_NO_FLUSH);
            produced += before - s.avail_out;
            if (rc == Z_STREAM_END) break;
            if (rc == Z_BUF_ERROR && s.avail_in == 0 && in_pos >= size) break;  // input ended early
            if (rc != Z_OK && rc != Z_BUF_ERROR) break;                          // corrupt data
        }
    } catch (...) {
        z.end(&s);
        throw;
    }
    z.end(&s);
    out.resize(produced);
    if (rc != Z_STREAM_END) return false;
    pos = in_pos - s.avail_in;
    return true;
}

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

bool inflate_available() { return zlib().ok; }

bool gunzip(const unsigned char *data, std::size_t size, std::string &out) {
    out.clear();
    const Zlib &z = zlib();
    if (!z.ok) return false;
    std::size_t pos = 0;
    while (pos < size) {
        if (!skip_header(data, size, pos)) return false;
        std::size_t start = out.size();
        if (!inflate_member(z, data, size, pos, out)) return false;
        if (size - pos < 8) return false;
        std::size_t length = out.size() - start;
        if (le32(data + pos) != crc_of(z, reinterpret_cast<const unsigned char *>(out.data()) + start, length))
            return false;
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
