#include "recordprep.h"

#ifdef QV_ZLIB_INFLATE
#include <zlib.h>
#else
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

namespace qv::recordprep {

namespace {

constexpr unsigned char kFhcrc = 2, kFextra = 4, kFname = 8, kFcomment = 16;
constexpr std::size_t kMaxRoom = std::size_t(1) << 28;  // a first buffer beyond this is not trusted to a trailer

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

// The length of the text the last four bytes of a record give (its last
// member's), or 0 where deflate cannot expand the record that far.
std::size_t trailer_length(const unsigned char *data, std::size_t size, std::size_t pos) {
    if (size < 4 || size - pos < 4) return 0;
    std::size_t length = le32(data + size - 4);
    return length / 1032 > size - pos ? 0 : length;
}

// Where inflated bytes go: the caller's room while it lasts, then a string
// that grows (holding what the room had).
class Output {
  public:
    Output(std::string &spill, char *room, std::size_t room_size)
        : spill_(spill), room_(room), room_size_(room_size) {}

    std::size_t size() const { return size_; }
    bool in_room() const { return !spilled_; }
    char *end() { return (spilled_ ? spill_.data() : room_) + size_; }
    std::size_t free() const { return (spilled_ ? spill_.size() : room_size_) - size_; }
    void wrote(std::size_t n) { size_ += n; }

    // Makes free() non-zero, growing by at least `want` once the room is full.
    void make_room(std::size_t want) {
        if (free() == 0) grow(want);
    }

    // Makes free() larger: at least `want`, and at least double what it was.
    void grow(std::size_t want) {
        std::size_t more = std::max({want, 2 * free(), size_, std::size_t(1) << 16});
        if (!spilled_) {
            spill_.assign(room_, size_);
            spilled_ = true;
        }
        spill_.resize(size_ + more);
    }

    void finish() {
        if (spilled_) spill_.resize(size_);
    }

    const char *data() const { return spilled_ ? spill_.data() : room_; }

  private:
    std::string &spill_;
    char *room_;
    std::size_t room_size_;
    std::size_t size_ = 0;
    bool spilled_ = false;
};

// A first size for a member's text when the room is full: the trailer's
// length, or four times the packed size.
std::size_t first_guess(const unsigned char *data, std::size_t size, std::size_t pos) {
    std::size_t guess = trailer_length(data, size, pos);
    if (guess == 0) guess = (size - pos) * 4;
    return std::min<std::size_t>(guess + 64, kMaxRoom);
}

// Inflates the raw deflate stream at `pos` into `out`; on success `pos` is
// the first byte after the stream and `crc` the CRC-32 of the member's text.
// libdeflate inflates every record (on day records it is faster than ISA-L and
// zlib; bench/bench_fetch.py measures it). zlib serves only the comparison
// build of that benchmark (QV_ZLIB_INFLATE); records either rejects go to Python.
#ifndef QV_ZLIB_INFLATE
class Inflater {
  public:
    Inflater() : d_(libdeflate_alloc_decompressor()) {
        if (!d_) throw std::bad_alloc();
    }
    ~Inflater() { libdeflate_free_decompressor(d_); }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    bool member(const unsigned char *data, std::size_t size, std::size_t &pos, Output &out, std::uint32_t &crc) {
        out.make_room(first_guess(data, size, pos));
        while (true) {
            // The member's text must fit whole: a text larger than the room is
            // inflated again into a larger one.
            std::size_t used = 0, produced = 0;
            libdeflate_result rc = libdeflate_deflate_decompress_ex(d_, data + pos, size - pos, out.end(), out.free(),
                                                                    &used, &produced);
            if (rc == LIBDEFLATE_SUCCESS) {
                crc = libdeflate_crc32(0, out.end(), produced);
                out.wrote(produced);
                pos += used;
                return true;
            }
            if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) return false;  // corrupt or cut short
            if (out.size() + out.free() >= kMaxText) return false;
            out.grow(0);
        }
    }

  private:
    // Beyond this a text is left to Python (deflate expands at most 1032 times).
    static constexpr std::size_t kMaxText = std::size_t(1) << 40;
    libdeflate_decompressor *d_;
};
#else
constexpr std::size_t kChunk = std::size_t(1) << 30;  // zlib counts in 32-bit units

class Inflater {
  public:
    bool member(const unsigned char *data, std::size_t size, std::size_t &pos, Output &out, std::uint32_t &crc) {
        z_stream s;
        std::memset(&s, 0, sizeof s);
        if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return false;
        std::size_t in_pos = pos, start = out.size();
        const std::size_t guess = first_guess(data, size, pos);
        int rc = Z_OK;
        try {
            while (true) {
                if (s.avail_in == 0 && in_pos < size) {
                    s.next_in = const_cast<Bytef *>(data + in_pos);
                    s.avail_in = static_cast<uInt>(std::min(size - in_pos, kChunk));
                    in_pos += s.avail_in;
                }
                out.make_room(guess);
                s.next_out = reinterpret_cast<Bytef *>(out.end());
                s.avail_out = static_cast<uInt>(std::min(out.free(), kChunk));
                uInt before = s.avail_out;
                rc = inflate(&s, Z_NO_FLUSH);
                out.wrote(before - s.avail_out);
                if (rc == Z_STREAM_END) break;
                if (rc == Z_BUF_ERROR && s.avail_in == 0 && in_pos >= size) break;  // input ended early
                if (rc != Z_OK && rc != Z_BUF_ERROR) break;                          // corrupt data
            }
        } catch (...) {
            inflateEnd(&s);
            throw;
        }
        inflateEnd(&s);
        if (rc != Z_STREAM_END) return false;
        pos = in_pos - s.avail_in;
        uLong c = crc32(0L, Z_NULL, 0);
        for (std::size_t at = start; at < out.size();) {
            auto piece = static_cast<uInt>(std::min(out.size() - at, kChunk));
            c = crc32(c, reinterpret_cast<const Bytef *>(out.data() + at), piece);
            at += piece;
        }
        crc = static_cast<std::uint32_t>(c);
        return true;
    }
};
#endif

// The member loop of gunzip() over any output.
bool gunzip_to(const unsigned char *data, std::size_t size, Output &out) {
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

// One job: the text lands in the job's room when it fills it exactly, is
// ASCII and has no marker to expand; otherwise in job.text.
void run_job(GzipJob &job, const std::string_view *replacement) {
    job.text.clear();
    Output out(job.text, job.room, job.room_size);
    job.ok = gunzip_to(job.data, job.size, out);
    if (!job.ok) return;
    if (out.in_room()) {
        std::string_view text(job.room, out.size());
        if (out.size() == job.room_size && is_ascii(text) &&
            (!replacement || find_marker(text) == std::string_view::npos)) {
            job.in_room = job.ascii = true;
            return;
        }
        job.text.assign(text);
    }
    out.finish();
    if (replacement) expand_markers(job.text, *replacement);
    job.ascii = is_ascii(job.text);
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

bool gunzip(const unsigned char *data, std::size_t size, std::string &out) {
    out.clear();
    Output to(out, nullptr, 0);
    bool ok = gunzip_to(data, size, to);
    to.finish();
    return ok;
}

std::size_t text_length_hint(const unsigned char *data, std::size_t size) {
    std::size_t length = trailer_length(data, size, 0);
    return length > kMaxRoom ? 0 : length;
}

std::size_t find_marker(std::string_view text, std::size_t from) {
    // The marker's one "A" never occurs in values or "NULL": a memchr for it
    // runs at memory speed, and each hit is checked in place.
    constexpr std::size_t kA = kNullDayMarker.find('A');
    const std::size_t n = text.size(), m = kNullDayMarker.size();
    if (from >= n || n - from < m) return std::string_view::npos;
    const char *p = text.data();
    for (std::size_t i = from + kA; i <= n - (m - kA);) {
        const void *hit = std::memchr(p + i, 'A', n - (m - kA) + 1 - i);
        if (!hit) break;
        i = std::size_t(static_cast<const char *>(hit) - p);
        if (text.compare(i - kA, m, kNullDayMarker) == 0) return i - kA;
        ++i;
    }
    return std::string_view::npos;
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
            run_job(job, replacement);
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
