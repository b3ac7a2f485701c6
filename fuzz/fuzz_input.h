#pragma once
// A fuzzer's input read as a sequence of choices and values, front to back. Past the end
// every read yields zero (and empty spans), so each input, however short, describes one
// complete case and a longer one only adds to it.
// Thread: one thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvane::fuzz {

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    [[nodiscard]] bool empty() const { return rest_.empty(); }
    [[nodiscard]] std::size_t left() const { return rest_.size(); }

    std::uint8_t byte() {
        if (rest_.empty()) {
            return 0;
        }
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    bool flag() { return (byte() & 1) != 0; }
    // Little-endian. (The reads are sequenced: an input means the same to every compiler.)
    std::uint16_t u16() {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t low = u16();
        return low | (std::uint32_t{u16()} << 16);
    }
    // One of `count` choices (count > 0).
    std::size_t choice(std::size_t count) { return byte() % count; }

    // Up to `count` bytes.
    std::span<const std::uint8_t> bytes(std::size_t count) {
        const std::size_t n = count < rest_.size() ? count : rest_.size();
        const auto taken = rest_.first(n);
        rest_ = rest_.subspan(n);
        return taken;
    }
    // A length byte, then that many bytes.
    std::string shortString() {
        const auto b = bytes(byte());
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }
    std::span<const std::uint8_t> remaining() { return bytes(rest_.size()); }

  private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace corvane::fuzz
