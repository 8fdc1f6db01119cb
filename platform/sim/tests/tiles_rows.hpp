// Exchange rows written from the row tables of the exchange timing model
// (sender: delay to the start cycle, send, send_off; receiver: connect,
// disconnect, landing PIC, closing delay) and the padding of a program to
// the epoch's horizon, assembled with the instruction table.
#pragma once

#include "tiles_bench.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tiles_test {

inline std::uint32_t delay(std::uint32_t n) {
    return word(Op::delay, {n});
}

inline std::uint32_t cycles(const std::vector<std::uint32_t>& row) {
    std::uint32_t total = 0;
    for (std::uint32_t w : row) total += qor_platform_isa::cycle_advance(w);
    return total;
}

// Sender row: entry, delay to the start cycle S, the send (and its send_off
// beyond 64 words), a short tail for very early sends, return.
inline std::vector<std::uint32_t> sender_row(std::uint32_t start, std::uint32_t count, std::uint32_t direction,
                                             std::uint32_t overflow_direction, std::uint32_t source) {
    std::vector<std::uint32_t> row{0x41800003};
    if (start >= 1) row.push_back(delay(start - 1));
    row.push_back(word(Op::send, {std::min<std::uint32_t>(count, 64) - 1, source / 4, direction}));
    if (count > 64) row.push_back(word(Op::send_off, {count - 65, 0, overflow_direction}));
    if (5 >= static_cast<std::int64_t>(start) + count) row.push_back(delay(5 - start - count));
    row.push_back(return_word);
    return row;
}

// Receiver row with its PIC operand patched for the landing address.
inline std::vector<std::uint32_t> receiver_row(std::uint32_t receive_cycle, std::uint32_t sender, std::uint32_t count,
                                               std::uint32_t phase, bool multicast, std::uint32_t landing) {
    const std::uint32_t operand = 0x14000 | (landing - 0x50000) / 4;
    std::vector<std::uint32_t> row{0x41800003, word(Op::delay_xpic, {receive_cycle, 0, sender})};
    if (multicast && count == 1) {
        row.insert(row.end(), {word(Op::delay_pic, {phase + 51, 0, operand}), delay(5)});
    } else if (count <= 51) {
        row.insert(row.end(), {word(Op::delay_xpic, {count - 1, 0, 0x640}),
                               word(Op::delay_pic, {51 - count + phase, 0, operand}), delay(count + 4)});
    } else if (count == 52) {
        row.insert(row.end(),
                   {word(Op::delay_pic, {phase + 50, 0, operand}), word(Op::delay_xpic, {0, 0, 0x640}), delay(56)});
    } else {
        row.insert(row.end(), {word(Op::delay_pic, {phase + 51, 0, operand}),
                               word(Op::delay_xpic, {count - 53, 0, 0x640}), delay(56)});
    }
    row.push_back(return_word);
    return row;
}

// Pads a program to the epoch's horizon with one delay before its return.
inline void pad(std::vector<std::uint32_t>& row, std::uint32_t horizon) {
    const std::uint32_t end = cycles(row);
    if (end < horizon) row.insert(row.end() - 1, delay(horizon - end - 1));
}

// Joins one tile's rows into its epoch program: each later row's first timed
// word is shortened by the cycles already used, so that its events keep their
// planned cycles; then the padding up to the horizon and the return word.
inline std::vector<std::uint32_t> join(const std::vector<std::vector<std::uint32_t>>& rows, std::uint32_t horizon) {
    std::vector<std::uint32_t> words{0x41800003};
    for (const auto& row : rows) {
        std::vector<std::uint32_t> body(row.begin() + 1, std::find(row.begin(), row.end(), return_word));
        const std::uint32_t used = cycles(words);
        auto first = std::find_if(body.begin(), body.end(),
                                  [](std::uint32_t w) { return qor_platform_isa::cycle_advance(w) != 0; });
        if (used != 0 && first != body.end()) {
            const auto decoded = qor_platform_isa::decode(*first);
            auto operands = decoded->operands;
            operands[0] -= used;
            *first = qor_platform_isa::encode(
                         decoded->instruction->op,
                         std::span<const std::int64_t>(operands.data(), decoded->instruction->field_count))
                         .value();
        }
        words.insert(words.end(), body.begin(), body.end());
    }
    words.push_back(return_word);
    pad(words, horizon);
    return words;
}

}  // namespace tiles_test
