// Python's text rules that the Python-free kernels reproduce. Plain C++, no
// pybind11 or Python headers: a kernel includes it and stays a library of its own.
#pragma once

#include <cstdint>

namespace qv::pytext {

// str.isspace() for one code point: what str.strip() and str.split() treat as
// white space (the Unicode white-space characters and the four ASCII separators
// 0x1C-0x1F).
constexpr bool is_space(std::uint32_t c) {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace qv::pytext
