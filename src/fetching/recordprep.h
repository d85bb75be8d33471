// Preparation of day records before they are split: gzip decompression of
// minute and second records and the expansion of the empty-day marker
// "NULLALL". Plain C++ over buffers, no Python: the binding
// (recordprep_py.cpp) collects the buffers, releases the GIL and runs these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::recordprep {

// The marker a day record holds when every value of the day is missing.
inline constexpr std::string_view kNullDayMarker = "NULLALL";

// Decompresses a gzip stream with the rules of Python's gzip.decompress:
// members follow one another, zero bytes between members are skipped, the
// CRC and length of every member are checked. Returns true with the bytes in
// `out`; returns false for anything gzip.decompress would reject (the caller
// then lets Python raise its own error) and when zlib is unavailable. The
// exception: a few kinds of malformed deflate stream that libdeflate reads
// and zlib refuses (the README lists them) are inflated, their text still
// checked against the member's CRC and length.
bool gunzip(const unsigned char *data, std::size_t size, std::string &out);

// Position of the first marker at or after `from` in `text`, or npos.
std::size_t find_marker(std::string_view text, std::size_t from = 0);

// Replaces every non-overlapping occurrence of the marker, scanning left to
// right in one pass (as a regular-expression substitution of the literal
// does). Returns the number of replacements; `text` is untouched when 0.
std::size_t expand_markers(std::string &text, std::string_view replacement);

// The length of text the record's last four bytes announce (that of its
// last member), or 0 where the record cannot expand that far or the length
// is too large to trust: the room to offer a single-member record.
std::size_t text_length_hint(const unsigned char *data, std::size_t size);

// One record to decompress: input bytes, optional room for the text, and the result.
struct GzipJob {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    char *room = nullptr;       // the caller's room for the text, or null
    std::size_t room_size = 0;
    std::string text;           // decompressed (and expanded) bytes when ok and not in_room
    bool ok = false;
    bool ascii = false;         // when ok: every byte of the text is below 0x80
    bool in_room = false;       // when ok: the text fills the room exactly (ASCII, nothing expanded)
};

// Runs gunzip() on jobs[begin, end) on up to `threads` threads; when
// `replacement` is given, expand_markers() follows on each result. A text
// that fills its job's room exactly, is ASCII and has no marker stays there;
// any other lands in job.text. Never throws: a job that fails (including for
// lack of memory) has ok == false.
void gunzip_jobs(std::vector<GzipJob> &jobs, std::size_t begin, std::size_t end,
                 const std::string_view *replacement, unsigned threads);

// Copies the text of jobs[begin + k] to targets[k] where that is not null
// (room for text.size() bytes) and releases the job's text; on up to
// `threads` threads.
void move_texts(std::vector<GzipJob> &jobs, std::size_t begin, const std::vector<char *> &targets,
                unsigned threads);

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes);

// For each view, whether it contains the marker; scanned on up to `threads` threads.
std::vector<char> contains_markers(const std::vector<std::string_view> &texts, unsigned threads);

// Number of worker threads to use for `jobs` independent pieces of work.
unsigned worker_count(std::size_t jobs);

}  // namespace qv::recordprep
