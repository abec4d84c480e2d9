// mt19937.hpp - the Mersenne Twister MT19937 (Matsumoto and Nishimura), the
// generator behind the interpreter's random module, and its randint(0, 36)
// draws as masks of the words that give one.
//
// Plain C++: the state is the 624 words and the position that
// random.getstate() shows; sim_generator.hpp moves it in and out of the
// interpreter's generator.
#pragma once

#include "bit_scan.hpp"

#include <cstdint>
#include <cstring>

namespace tovrek {

namespace mt {

constexpr int N = 624;
constexpr int M = 397;
constexpr int groups = (N + 63) / 64;  // masks of 64 words each

// Pockets that win: the first and the second column.
inline constexpr std::uint64_t winning_pockets = [] {
    std::uint64_t mask = 0;
    for (int n = 1; n <= 36; ++n) {
        if (n % 3 != 0) mask |= std::uint64_t{1} << n;
    }
    return mask;
}();

inline bool wins(unsigned pocket) noexcept {
    return pocket < 64 && ((winning_pockets >> pocket) & 1u) != 0;
}

// The work on whole blocks, in the widest form the processor runs.
struct BlockKernels {
    // The next block of N words, in place.
    void (*twist)(std::uint32_t *words) noexcept;
    // For each 64 words, the bits of those whose draw is accepted (the top 6
    // bits of the tempered word are below 37) and of those that also win.
    void (*scan)(const std::uint32_t *words, std::uint64_t *accepted,
                 std::uint64_t *winning) noexcept;
    // The processor also has BMI1 and BMI2 (every one with AVX2 has).
    bool bit_manipulation;
    // ... and runs PDEP and PEXT fast (not microcoded, as on AMD before Zen 3).
    bool fast_bit_deposit;
};

// SSE2, which every x86-64 processor has (plain C++ elsewhere).
const BlockKernels &baseline_kernels() noexcept;
// Whether the processor and the system support AVX2, BMI1 and BMI2.
bool avx2_usable() noexcept;
// AVX2 (and BMI1, BMI2) where usable and the environment variable
// TOVREK_COLUMNS_SIMD is not "baseline" (read at each call, from the C
// runtime's environment, which the interpreter's environment mapping writes to);
// "avx2-no-pdep" keeps the spins off PDEP and PEXT, as where they are slow.
const BlockKernels &best_kernels() noexcept;

}  // namespace mt

// The draws of a block in order, one byte each (1 when it wins), the group
// of each, and the number of them in the groups before each group: what the
// linear spin reads. Made from the masks when first asked for (sim_spins.cpp).
struct DrawSequence {
    // Room for a group's 64 bytes stored whole after the last draw; every
    // byte of `wins` is 0 or 1.
    std::uint8_t wins[mt::N + 64] = {};
    std::uint8_t group[mt::N + 64] = {};
    std::int16_t before[mt::groups + 1] = {};
    bool made = false;
};

// randint(0, 36) as the random module draws it: getrandbits(6), that is the
// top 6 bits of one word, again while the value is above 36. The block in use
// is the generator's own, so the state after any number of used draws is the
// block and the position after the last used one; the next block is made
// only when a draw needs it. Each draw only tells whether it wins.
class RouletteDraws {
public:
    static constexpr int N = mt::N;
    static constexpr int groups = mt::groups;

    // Starts from a state as getstate() shows it (index 0 to 624), the words
    // already in words().
    void load(int index, const mt::BlockKernels &kernels) noexcept {
        kernels_ = &kernels;
        start_ = index;
        scan();
    }

    const mt::BlockKernels &kernels() const noexcept { return *kernels_; }

    std::uint32_t *words() noexcept { return words_; }
    const std::uint32_t *words() const noexcept { return words_; }

    // The generator's index after the draws used so far (the words are words()).
    int index() const noexcept {
        if (group_ < groups) {
            const std::uint64_t used = accepted_[group_] & ~remaining_;
            if (used != 0) return 64 * group_ + highest_bit(used) + 1;
        }
        for (int g = (group_ < groups ? group_ : groups) - 1; g >= 0; --g) {
            if (accepted_[g] != 0) return 64 * g + highest_bit(accepted_[g]) + 1;
        }
        return start_;
    }

    // The draws not yet used: those of `remaining()` in group `group()` and
    // all of the groups after it. remaining() is never 0 unless the block is
    // used up (group() == groups).
    const std::uint64_t *accepted() const noexcept { return accepted_; }
    const std::uint64_t *winning() const noexcept { return winning_; }
    int group() const noexcept { return group_; }
    std::uint64_t remaining() const noexcept { return remaining_; }
    void set_cursor(int group, std::uint64_t remaining) noexcept {
        group_ = group;
        remaining_ = remaining;
    }

    bool empty() const noexcept { return group_ == groups; }

    // The draws of the block as loaded or made (`made` is false until the
    // first look at a new block).
    DrawSequence &sequence() noexcept { return sequence_; }

    // Makes blocks until one yields a draw; only when empty() and a draw is
    // taken right after (the state in between is not the generator's).
    void refill() noexcept {
        do {
            kernels_->twist(words_);
            start_ = 0;
            scan();
        } while (empty());
    }

    // Whether the next draw wins; only when !empty().
    bool take_wins() noexcept {
        const int bit = lowest_bit(remaining_);
        const bool win = ((winning_[group_] >> bit) & 1u) != 0;
        remaining_ &= remaining_ - 1;
        if (remaining_ == 0) advance();
        return win;
    }

    bool draw_wins() noexcept {
        if (empty()) refill();
        return take_wins();
    }

    // The first group after the cursor's with a draw (groups if none).
    template <class Index>
    static Index next_group(const std::uint64_t *accepted, Index group) noexcept {
        while (++group < groups && accepted[group] == 0) {
        }
        return group;
    }

private:
    void advance() noexcept {
        group_ = next_group(accepted_, group_);
        remaining_ = group_ < groups ? accepted_[group_] : 0;
    }

    void scan() noexcept {
        kernels_->scan(words_, accepted_, winning_);
        // Words before the start are used already.
        for (int g = 0; g < groups && 64 * g < start_; ++g) {
            const int below = start_ - 64 * g;
            const std::uint64_t keep = below >= 64 ? 0 : ~std::uint64_t{0} << below;
            accepted_[g] &= keep;
            winning_[g] &= keep;
        }
        group_ = -1;
        advance();
        sequence_.made = false;
    }

    std::uint32_t words_[N];
    std::uint64_t accepted_[groups], winning_[groups];
    int start_ = 0;  // the block's first unused position when it was loaded or made
    int group_ = groups;
    std::uint64_t remaining_ = 0;
    const mt::BlockKernels *kernels_ = nullptr;
    DrawSequence sequence_;
};

}  // namespace tovrek
