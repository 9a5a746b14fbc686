// Texts joined at compile time: names and messages made of constants, so
// that each constant is written once.
#pragma once

#include <cstddef>

namespace frame {

template <std::size_t N>
struct JoinedText {
    char text[N] = {};
};

// The parts one after the other, NUL-terminated.
template <std::size_t... N>
consteval JoinedText<(N + ...) - sizeof...(N) + 1> joined(const char (&... parts)[N]) {
    JoinedText<(N + ...) - sizeof...(N) + 1> result;
    std::size_t at = 0;
    auto append = [&](const char* part, std::size_t size) {
        for (std::size_t index = 0; index + 1 < size; ++index) {
            result.text[at++] = part[index];
        }
    };
    (append(parts, N), ...);
    return result;
}

}  // namespace frame
