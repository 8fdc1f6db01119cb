// The epoch model. A word starting at cycle t with advance A occupies
// [t, t + A); PIC and XPIC delays act on their last cycle. A receive opens at
// a connecting XPIC action (`on`), lands at the first PIC action after it,
// closes at the end of the first plain delay after that PIC (or the
// receiver's end) and stops capturing at the next XPIC action or the close
// (`off`). A sender's bus word at cycle c arrives at receiver r at
// c + time_to_mux(s, r).
#include "exchange_epoch.hpp"

#include "fabric.hpp"
#include "text.hpp"
#include "tile_sram.hpp"

#include <qor/isa/instruction.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace qor_sim {
namespace {

using qor_platform_isa::Op;

// The word that ends a participant's timeline; lay_out stops there and takes the cycle reached as
// the end.
constexpr std::uint32_t return_word = 0x43A00000;
// An XPIC action with this operand opens no receive.
constexpr std::uint32_t disconnect_operand = 0x640;
// Landing addresses are receive_window_base + 4 × (operand & 0x1FFF), so the low 13 bits reach
// 0x57FFC at most; the F5 check also keeps the whole captured run below receive_window_end.
constexpr std::uint32_t receive_window_base = 0x50000;
constexpr std::uint32_t receive_window_end = 0x58000;
constexpr std::uint32_t patched_landing_bits = 0x14000;
// An operand counts as patched only when its bits under landing_check_mask equal
// patched_landing_bits.
constexpr std::uint32_t landing_check_mask = 0x3E000;

// cycle is the last cycle of the delay, where its action takes effect.
struct Action {
    std::uint64_t cycle = 0;
    std::uint32_t operand = 0;
    std::uint32_t pc = 0;
    std::uint32_t word = 0;
};

struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// One word on a sender's bus: the cycle it is driven, its source address, a direction from 1 to 3
// and a burst number. Any receive that takes it sets captured, and move_data's read fills in
// value.
struct BusWord {
    std::uint64_t cycle = 0;
    std::uint32_t address = 0;
    std::uint32_t direction = 0;
    std::uint32_t burst = 0;
    std::uint32_t pc = 0;
    std::uint32_t word = 0;
    bool captured = false;
    std::uint32_t value = 0;
};

// end is the sum of the advances before the return word. The three action lists are filled in
// timeline order, which open_receives relies on when it searches for the first later PIC or delay.
struct Timeline {
    std::uint16_t tile = 0;
    std::uint32_t return_pc = 0;
    std::uint64_t end = 0;
    std::vector<Action> connects;  // XPIC actions
    std::vector<Action> landings;  // PIC actions
    std::vector<Span> delays;      // plain delays
    std::vector<BusWord> bus;
};

// Arrivals are captured in [on, off); close is where the row ends and can be later than off.
struct Receive {
    std::size_t receiver = 0;  // timeline index
    std::uint16_t sender = 0;
    Action connect;
    std::optional<Action> landing;
    std::uint64_t on = 0;
    std::uint64_t off = 0;
    std::uint64_t close = 0;
    std::vector<std::pair<std::size_t, std::int64_t>> captured;  // (sender bus index, arrival)
};

class Epoch {
public:
    // participants and sram are held by reference, so both must outlive run().
    Epoch(std::span<const EpochParticipant> participants, TileSram& sram, bool move_data)
        : participants_(participants), sram_(sram), allow_data_(move_data) {}

    EpochResult run();

private:
    void fault(std::uint16_t tile, std::uint32_t pc, std::uint32_t word, std::string reason) {
        result_.faults.push_back({tile, pc, word, std::move(reason)});
    }
    bool lay_out(Timeline& line, std::uint32_t program);
    void open_receives(std::size_t index);
    void capture(Receive& receive);
    std::optional<std::string> landing_timing_fault(const Receive& receive) const;
    void check_receive(const Receive& receive);
    void check_lost_words();
    void check_horizon();
    void move_data();

    std::span<const EpochParticipant> participants_;
    TileSram& sram_;
    bool allow_data_;
    EpochResult result_;
    std::vector<Timeline> lines_;
    std::map<std::uint16_t, std::size_t> index_of_;
    std::vector<Receive> receives_;
};

bool Epoch::lay_out(Timeline& line, std::uint32_t program) {
    std::uint64_t cycle = 0;
    std::uint32_t burst = 0;
    std::optional<std::uint32_t> next_send_address;
    std::uint64_t send_end = 0;
    // The loop has no other bound: a program without a return word walks to the end of the window
    // and faults there.
    for (std::uint32_t pc = program;; pc += 4) {
        if (pc % 4 != 0 || !TileSram::in_window(pc, 4)) {
            fault(line.tile, pc, 0, text("exchange program leaves tile memory at ", hex(pc)));
            return false;
        }
        const std::uint32_t word = sram_.load32(line.tile, pc);
        // Each word walked counts as a step, the return word included.
        ++result_.steps;
        if (word == return_word) {
            line.return_pc = pc;
            line.end = cycle;
            return true;
        }
        const auto decoded = qor_platform_isa::decode(word);
        if (!decoded) {
            fault(line.tile, pc, word, "non-exchange word in exchange program");
            return false;
        }
        const auto& operands = decoded->operands;
        const std::uint64_t advance = qor_platform_isa::cycle_advance(word);
        switch (decoded->instruction->op) {
            case Op::delay: line.delays.push_back({cycle, cycle + advance}); break;
            case Op::delay_pic:
            case Op::delay_xpic: {
                if (operands[1] != 0) {
                    fault(line.tile, pc, word, "delay flag bit set in exchange program");
                    return false;
                }
                // A delay starting at cycle 20 with advance 5 acts at cycle 24.
                const Action action{cycle + advance - 1, static_cast<std::uint32_t>(operands[2]), pc, word};
                (decoded->instruction->op == Op::delay_pic ? line.landings : line.connects).push_back(action);
                break;
            }
            case Op::send:
            case Op::send_off: {
                const bool continued = decoded->instruction->op == Op::send_off;
                if (continued && !next_send_address) {
                    fault(line.tile, pc, word, "send_off without a preceding send");
                    return false;
                }
                // count is operand 0 plus one and base is in words. A send starts at 4 × base; a
                // send_off starts at the address after the previous send plus 4 × base.
                const auto count = static_cast<std::uint32_t>(operands[0]) + 1;
                const auto base = static_cast<std::uint32_t>(operands[1]);
                const auto dir = static_cast<std::uint32_t>(operands[2]);
                const std::uint64_t address = continued ? std::uint64_t{*next_send_address} + 4ull * base : 4ull * base;
                if (dir < 1 || dir > 3) {
                    fault(line.tile, pc, word, text("send direction ", dir, " is not 1, 2 or 3"));
                    return false;
                }
                if (!TileSram::in_window(address, 4ull * count)) {
                    fault(line.tile, pc, word,
                          text("send source ", hex(address), " (", count, " words) outside tile memory"));
                    return false;
                }
                // A send_off extends the current burst only when it starts exactly where the
                // previous send stops. For example, 3 words at cycle 10 end at 13, so a send_off
                // at 13 shares the burst and one at 14 begins a new one.
                if (!continued || cycle != send_end) ++burst;
                for (std::uint32_t j = 0; j < count; ++j) {
                    // Bus words take consecutive cycles from the send's start, whatever the
                    // instruction's advance.
                    line.bus.push_back({cycle + j, static_cast<std::uint32_t>(address + 4 * j), dir, burst, pc, word});
                }
                next_send_address = static_cast<std::uint32_t>(address + 4ull * count);
                send_end = cycle + count;
                break;
            }
            default: fault(line.tile, pc, word, "non-exchange word in exchange program"); return false;
        }
        cycle += advance;
    }
}

void Epoch::open_receives(std::size_t index) {
    const Timeline& line = lines_[index];
    for (std::size_t i = 0; i < line.connects.size(); ++i) {
        const Action& connect = line.connects[i];
        if (connect.operand == disconnect_operand) continue;
        // A bad operand faults this connect, but the loop goes on with the others.
        if (connect.operand >= tile_count) {
            fault(line.tile, connect.pc, connect.word, text("XPIC operand ", hex(connect.operand), " names no tile"));
            continue;
        }
        Receive receive;
        receive.receiver = index;
        receive.sender = static_cast<std::uint16_t>(connect.operand);
        receive.connect = connect;
        receive.on = connect.cycle;
        // The landing is the first PIC strictly after the connect; it may also lie after a later
        // connect.
        auto landing = std::find_if(line.landings.begin(), line.landings.end(),
                                    [&](const Action& a) { return a.cycle > connect.cycle; });
        receive.close = line.end;
        if (landing != line.landings.end()) {
            receive.landing = *landing;
            auto closing = std::find_if(line.delays.begin(), line.delays.end(),
                                        [&](const Span& d) { return d.start > landing->cycle; });
            // Example: a PIC at 160 followed by a plain delay [170, 180) gives close 180. Without
            // a PIC, or without such a delay, close is the receiver's end.
            if (closing != line.delays.end()) receive.close = closing->end;
        }
        receive.off = receive.close;
        // The next connect cuts capture short of the close: with close 180 and the next XPIC at
        // 175, off is 175.
        if (i + 1 < line.connects.size()) receive.off = std::min(receive.off, line.connects[i + 1].cycle);
        receives_.push_back(std::move(receive));
    }
}

void Epoch::capture(Receive& receive) {
    auto sender = index_of_.find(receive.sender);
    // A sender outside the epoch leaves the receive empty, which check_receive reports as F1.
    if (sender == index_of_.end()) return;
    const std::uint16_t receiver_tile = lines_[receive.receiver].tile;
    const std::int64_t mux = time_to_mux(receive.sender, receiver_tile);
    const std::uint32_t forward = direction(receive.sender, receiver_tile);
    bool direction_fault = false;
    auto& bus = lines_[sender->second].bus;
    for (std::size_t i = 0; i < bus.size(); ++i) {
        const std::int64_t arrival = static_cast<std::int64_t>(bus[i].cycle) + mux;
        if (arrival < static_cast<std::int64_t>(receive.on) || arrival >= static_cast<std::int64_t>(receive.off)) {
            continue;
        }
        // Direction 3 is accepted on any route. A word sent the wrong way is not captured, so it
        // can also show up as lost, and only the first such word per receive is reported.
        if (bus[i].direction != 3 && bus[i].direction != forward) {
            if (!direction_fault) {
                fault(receiver_tile, receive.connect.pc, receive.connect.word,
                      text("F4 direction: word from tile ", receive.sender, " sent in direction ", bus[i].direction,
                           ", the route needs ", forward, " or 3"));
            }
            direction_fault = true;
            continue;
        }
        // The same bus word may be captured by several receives.
        bus[i].captured = true;
        receive.captured.emplace_back(i, arrival);
    }
}

// F6: the PIC acts between on + 51 + P(r) (the 52-word row form, the
// earliest any row sets its landing) and a_first + 52 + P(r) (the landing
// latency), and the close comes at least 53 + P(r) after the last arrival.
// A row built for another phase than its tile's fails one of these bounds.
std::optional<std::string> Epoch::landing_timing_fault(const Receive& receive) const {
    // Without a landing, F5 reports the receive instead; without captures, F1 does.
    if (!receive.landing || receive.captured.empty()) return std::nullopt;
    const std::int64_t phase = receiver_phase(lines_[receive.receiver].tile);
    const auto pic = static_cast<std::int64_t>(receive.landing->cycle);
    const auto close = static_cast<std::int64_t>(receive.close);
    // Example with on 100 and phase 2: the PIC must act from 153 on. A first arrival at 100 sets
    // the latest cycle at 154, and a last arrival at 109 needs a close of at least 164.
    const std::int64_t earliest = static_cast<std::int64_t>(receive.on) + 51 + phase;
    const std::int64_t latest = receive.captured.front().second + 52 + phase;
    const std::int64_t closes_from = receive.captured.back().second + 53 + phase;
    if (pic >= earliest && pic <= latest && close >= closes_from) return std::nullopt;
    return text("F6 landing timing: PIC acts at ", pic, " (from ", earliest, " to ", latest, "), close at ", close,
                " (at least ", closes_from, ")");
}

void Epoch::check_receive(const Receive& receive) {
    const Timeline& line = lines_[receive.receiver];
    const std::uint16_t tile = line.tile;
    const Action& connect = receive.connect;
    const std::int64_t phase = receiver_phase(tile);
    const auto on = static_cast<std::int64_t>(receive.on);
    const auto off = static_cast<std::int64_t>(receive.off);
    // F1 also fires when words were captured but the first of them arrives after on.
    if (receive.captured.empty() || receive.captured.front().second != on) {
        fault(tile, connect.pc, connect.word,
              receive.captured.empty()
                  ? text("F1 nothing arriving: receive from tile ", receive.sender, " in cycles [", on, ", ", off,
                         ") captured no word")
                  : text("F1 nothing arriving: first word from tile ", receive.sender, " arrives at cycle ",
                         receive.captured.front().second, ", the receive opens at ", on));
    }
    const std::optional<std::string> timing = landing_timing_fault(receive);
    if (!receive.captured.empty()) {
        // at() finds the sender here, since capture records words only when the sender is a
        // participant.
        const auto& bus = lines_[index_of_.at(receive.sender)].bus;
        const std::int64_t mux = time_to_mux(receive.sender, tile);
        bool consecutive = true;
        // Captured entries follow the sender's bus order. Their arrivals must run first, first + 1
        // and so on, with no cycle missing.
        for (std::size_t k = 0; k < receive.captured.size(); ++k) {
            consecutive = consecutive &&
                          receive.captured[k].second == receive.captured.front().second + static_cast<std::int64_t>(k);
        }
        // A burst's words sit on consecutive bus cycles, so it arrives over
        // one range of cycles; the window cuts it when that range holds
        // on - 1 or off.
        std::set<std::uint32_t> bursts;
        for (const auto& captured : receive.captured) bursts.insert(bus[captured.first].burst);
        bool cut = false;
        for (const BusWord& word : bus) {
            const std::int64_t arrival = static_cast<std::int64_t>(word.cycle) + mux;
            // A word of a captured burst arriving at on - 1 or off lies just outside the window,
            // so part of that burst was left behind.
            cut = cut || ((arrival == on - 1 || arrival == off) && bursts.contains(word.burst));
        }
        std::string problem = !consecutive ? " with gaps" : cut ? ", the window cuts their burst" : "";
        // Every row form closes 58 + P(r) + C cycles after its connect, so the
        // close tells how many words the row was built for. A row whose
        // timing does not fit its tile's phase is reported as F6 instead.
        if (problem.empty() && receive.landing && !timing) {
            // Example: on 100, phase 2 and close 170 give 10 expected words.
            const std::int64_t expected = static_cast<std::int64_t>(receive.close) - on - 58 - phase;
            if (static_cast<std::int64_t>(receive.captured.size()) != expected) {
                problem = text(", the row closing at ", receive.close, " was built for ", expected);
            }
        }
        if (!problem.empty()) {
            fault(tile, connect.pc, connect.word,
                  text("F2 wrong count: ", receive.captured.size(), " words from tile ", receive.sender,
                       " captured in cycles [", on, ", ", off, ")", problem));
        }
    }
    // Returning here also skips the timing report, which is empty without a landing anyway.
    if (!receive.landing) {
        fault(tile, connect.pc, connect.word,
              text("F5 landing: no PIC delay after the connect to tile ", receive.sender));
        return;
    }
    const Action& landing = *receive.landing;
    const std::uint32_t landing_address = receive_window_base + 4 * (landing.operand & 0x1FFF);
    // Example: low bits 0x1FF0 land at 0x57FC0, and 20 words then end at 0x58010, past the window
    // end.
    if ((landing.operand & landing_check_mask) != patched_landing_bits) {
        fault(tile, landing.pc, landing.word,
              text("F5 landing: PIC operand ", hex(landing.operand), " is not patched"));
    } else if (landing_address + 4ull * receive.captured.size() > receive_window_end) {
        fault(tile, landing.pc, landing.word,
              text("F5 landing: ", receive.captured.size(), " words at ", hex(landing_address), " pass ",
                   hex(receive_window_end)));
    }
    if (timing) fault(tile, connect.pc, connect.word, *timing);
}

void Epoch::check_lost_words() {
    for (const Timeline& line : lines_) {
        // Only the first uncaptured word of each sender is reported.
        auto lost = std::find_if(line.bus.begin(), line.bus.end(), [](const BusWord& w) { return !w.captured; });
        if (lost == line.bus.end()) continue;
        fault(line.tile, lost->pc, lost->word,
              text("F3 lost word: the word from ", hex(lost->address), " on the bus at cycle ", lost->cycle,
                   " reaches no receiver"));
    }
}

void Epoch::check_horizon() {
    std::uint64_t horizon = 0;
    // Every participant must end at the same cycle; each one that ends earlier than the longest
    // faults at its return word.
    for (const Timeline& line : lines_) horizon = std::max(horizon, line.end);
    result_.horizon = horizon;
    for (const Timeline& line : lines_) {
        if (line.end == horizon) continue;
        fault(line.tile, line.return_pc, return_word,
              text("F7 horizon: program ends at cycle ", line.end, ", the epoch at ", horizon));
    }
}

// Reads happen at the bus cycle, commits at max(arrival, PIC action); a word
// never lands before it has left its sender (the mux time can be negative).
// At equal cycles reads go first, so a tile can forward in a later slot what
// an earlier slot delivered.
void Epoch::move_data() {
    struct Event {
        std::uint64_t cycle;
        int kind;  // 0 read, 1 commit
        std::size_t sequence;
        std::size_t line;
        std::size_t bus_index;
        std::uint16_t receiver;
        std::uint32_t address;
    };
    std::vector<Event> events;
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        for (std::size_t i = 0; i < lines_[l].bus.size(); ++i) {
            // Reads keep their bus cycle; sequence records insertion order and makes the sort
            // order total.
            events.push_back({lines_[l].bus[i].cycle, 0, events.size(), l, i, 0, 0});
        }
    }
    for (const Receive& receive : receives_) {
        // This runs only without faults, so every receive has a landing (else F5) and a
        // participating sender that delivered words (else F1). That makes at() and the landing
        // dereference valid.
        const std::size_t sender = index_of_.at(receive.sender);
        const std::uint32_t landing = receive_window_base + 4 * (receive.landing->operand & 0x1FFF);
        for (std::size_t k = 0; k < receive.captured.size(); ++k) {
            const auto [index, arrival] = receive.captured[k];
            // Word k of a receive lands at landing + 4k in the receiver's window.
            const std::uint64_t cycle = std::max(
                {static_cast<std::uint64_t>(arrival), receive.landing->cycle, lines_[sender].bus[index].cycle});
            events.push_back({cycle, 1, events.size(), sender, index, lines_[receive.receiver].tile,
                              static_cast<std::uint32_t>(landing + 4 * k)});
        }
    }
    // A commit's cycle is never below its word's bus cycle, and reads sort first at equal cycles,
    // so each word is read before it is committed.
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return std::tie(a.cycle, a.kind, a.sequence) < std::tie(b.cycle, b.kind, b.sequence);
    });
    for (const Event& event : events) {
        BusWord& word = lines_[event.line].bus[event.bus_index];
        if (event.kind == 0) {
            // The read takes the sender's SRAM as it stands then, including anything committed to
            // it in an earlier cycle.
            word.value = sram_.load32(lines_[event.line].tile, word.address);
        } else {
            sram_.store32(event.receiver, event.address, word.value);
            // Only commits add steps here.
            ++result_.steps;
        }
    }
}

EpochResult Epoch::run() {
    lines_.resize(participants_.size());
    bool laid_out = true;
    for (std::size_t i = 0; i < participants_.size(); ++i) {
        lines_[i].tile = participants_[i].tile;
        index_of_[participants_[i].tile] = i;
        // lay_out is called before the && test, so every participant is walked and reports its own
        // faults even after an earlier one failed.
        laid_out = lay_out(lines_[i], participants_[i].program) && laid_out;
        // A participant that failed to lay out keeps return pc 0.
        result_.return_pcs.push_back(lines_[i].return_pc);
    }
    // Any layout fault ends the run before receives are opened, so no F1 to F7 check runs on a
    // partial timeline.
    if (!laid_out) return std::move(result_);

    for (std::size_t i = 0; i < lines_.size(); ++i) open_receives(i);
    // All captures finish before any check, because F3 reads the captured flags that every receive
    // sets.
    for (Receive& receive : receives_) capture(receive);
    for (const Receive& receive : receives_) check_receive(receive);
    check_lost_words();
    check_horizon();

    for (const Timeline& line : lines_) {
        result_.schedule.push_back(text("tile ", line.tile, " ends ", line.end, " sends ", line.bus.size()));
    }
    for (const Receive& receive : receives_) {
        result_.schedule.push_back(text(
            "tile ", lines_[receive.receiver].tile, " from ", receive.sender, " on ", receive.on, " off ", receive.off,
            " lands ", hex(receive.landing ? receive_window_base + 4 * (receive.landing->operand & 0x1FFF) : 0), " at ",
            receive.landing ? receive.landing->cycle : 0, " close ", receive.close, " captures ",
            receive.captured.size()));
    }
    // Data moves only when no check faulted and the caller allows it; otherwise SRAM is left
    // untouched.
    if (result_.faults.empty() && allow_data_) move_data();
    return std::move(result_);
}

}  // namespace

EpochResult run_exchange_epoch(std::span<const EpochParticipant> participants, TileSram& sram, bool move_data) {
    // A fresh Epoch is built for each call, so no state carries over between epochs.
    return Epoch(participants, sram, move_data).run();
}

}  // namespace qor_sim
