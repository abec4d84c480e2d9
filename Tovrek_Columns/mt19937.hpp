// mt19937.hpp - the Mersenne Twister MT19937 (Matsumoto and Nishimura), the
// generator behind the interpreter's random module, and a buffer of its
// randint(0, 36) draws.
//
// Plain C++: the state is the 624 words and the position that
// random.getstate() shows; sim_generator.hpp moves it in and out of the
// interpreter's generator.
#pragma once

#include <cstdint>
#include <cstring>

namespace tovrek {

struct MT19937 {
    static constexpr int N = 624;
    static constexpr int M = 397;

    std::uint32_t words[N];

    static std::uint32_t mix(std::uint32_t upper, std::uint32_t lower, std::uint32_t ahead) noexcept {
        const std::uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
        return ahead ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
    }

    // The next block of N words, in place.
    void regenerate() noexcept {
        int k = 0;
        for (; k < N - M; ++k) words[k] = mix(words[k], words[k + 1], words[k + M]);
        for (; k < N - 1; ++k) words[k] = mix(words[k], words[k + 1], words[k + M - N]);
        words[N - 1] = mix(words[N - 1], words[0], words[M - 1]);
    }
};

// randint(0, 36) as the random module draws it: getrandbits(6), that is the
// top 6 bits of one word, again while the value is above 36. The accepted
// values of a block are found ahead of use, so that the state after any
// number of used draws is still known exactly (a block regenerated ahead of
// use is not yet part of it).
class RouletteDraws {
public:
    static constexpr unsigned pockets = 37;

    // Starts from a state as getstate() shows it (index 0 to 624).
    void load(const std::uint32_t (&words)[MT19937::N], int index) noexcept {
        std::memcpy(block_.words, words, sizeof block_.words);
        has_previous_ = false;
        start_ = index;
        scan();
    }

    // The state after the draws used so far.
    void state(std::uint32_t (&words)[MT19937::N], int &index) const noexcept {
        if (next_ > 0) {
            std::memcpy(words, block_.words, sizeof block_.words);
            index = position_after(block_.words, start_, next_);
        } else if (has_previous_) {
            std::memcpy(words, previous_, sizeof previous_);
            index = position_after(previous_, previous_start_, previous_used_);
        } else {
            std::memcpy(words, block_.words, sizeof block_.words);
            index = start_;
        }
    }

    // The draws of the block in use: values()[used()] up to values()[available()].
    const std::uint8_t *values() const noexcept { return value_; }
    int used() const noexcept { return next_; }
    int available() const noexcept { return count_; }
    void set_used(int used) noexcept { next_ = used; }

    bool empty() const noexcept { return next_ == count_; }

    // Regenerates until a block yields a draw; only when empty().
    void refill() noexcept {
        do {
            if (next_ > 0 || !has_previous_) {
                // The state before the next draw, kept in case no draw of the
                // new block gets used.
                std::memcpy(previous_, block_.words, sizeof previous_);
                previous_start_ = start_;
                previous_used_ = next_;
                has_previous_ = true;
            }
            block_.regenerate();
            start_ = 0;
            scan();
        } while (count_ == 0);
    }

    // The next draw, 0 to 36; only when !empty().
    unsigned take() noexcept { return value_[next_++]; }

    unsigned draw() noexcept {
        if (empty()) refill();
        return take();
    }

private:
    // The top 6 bits of a tempered word (the last tempering step leaves them).
    static unsigned top_bits(std::uint32_t y) noexcept {
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y >> 26;
    }

    void scan() noexcept {
        std::uint8_t bits[MT19937::N];
        for (int i = 0; i < MT19937::N; ++i) bits[i] = static_cast<std::uint8_t>(top_bits(block_.words[i]));
        int n = 0;
        for (int i = start_; i < MT19937::N; ++i) {
            value_[n] = bits[i];
            n += bits[i] < pockets ? 1 : 0;
        }
        count_ = n;
        next_ = 0;
    }

    // The generator's index after `used` accepted draws from position `start`.
    static int position_after(const std::uint32_t (&words)[MT19937::N], int start, int used) noexcept {
        int seen = 0;
        for (int i = start; i < MT19937::N && seen < used; ++i) {
            if (top_bits(words[i]) < pockets && ++seen == used) return i + 1;
        }
        return start;
    }

    MT19937 block_;                          // block in use
    std::uint32_t previous_[MT19937::N];     // the block before, with the draws used
    int previous_start_ = 0, previous_used_ = 0;  // of it: the state while no draw
    bool has_previous_ = false;              // of block_ is used yet
    int start_ = 0;                          // first position scanned in block_
    int count_ = 0, next_ = 0;
    std::uint8_t value_[MT19937::N];
};

}  // namespace tovrek
