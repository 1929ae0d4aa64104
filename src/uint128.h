// An unsigned 128-bit integer for the field encoder's exact arithmetic: the compiler's
// own type where it has one, else a pair of 64-bit words with just the operations the
// encoder uses. Both wrap modulo 2^128 and are usable in constant expressions.
#pragma once

#include <cstdint>

namespace varnel {

class PortableUint128 {
 public:
  constexpr PortableUint128() = default;
  // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions): as an integer's
  constexpr PortableUint128(std::uint64_t value) : low_(value) {}
  constexpr PortableUint128(std::uint64_t high, std::uint64_t low) : high_(high), low_(low) {}

  [[nodiscard]] constexpr std::uint64_t high() const { return high_; }
  [[nodiscard]] constexpr std::uint64_t low() const { return low_; }

  // The low 64 or 32 bits, as a cast of the built-in type gives them.
  constexpr explicit operator std::uint64_t() const { return low_; }
  constexpr explicit operator std::uint32_t() const { return static_cast<std::uint32_t>(low_); }
  // Rounded as the two words convert; within a few units in the last place.
  constexpr explicit operator double() const {
    return static_cast<double>(high_) * 18446744073709551616.0 + static_cast<double>(low_);
  }

  // Written out rather than defaulted through <=>: the tables the compiler works out
  // compare often, and clang counts every step of a constant evaluation.
  friend constexpr bool operator==(const PortableUint128& a, const PortableUint128& b) {
    return a.high_ == b.high_ && a.low_ == b.low_;
  }
  friend constexpr bool operator<(const PortableUint128& a, const PortableUint128& b) {
    return a.high_ != b.high_ ? a.high_ < b.high_ : a.low_ < b.low_;
  }
  friend constexpr bool operator>(const PortableUint128& a, const PortableUint128& b) {
    return b < a;
  }
  friend constexpr bool operator<=(const PortableUint128& a, const PortableUint128& b) {
    return !(b < a);
  }
  friend constexpr bool operator>=(const PortableUint128& a, const PortableUint128& b) {
    return !(a < b);
  }

  // The full 128-bit product of two 64-bit words, from four 32-bit partial products.
  static constexpr PortableUint128 product(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kHalf = 0xFFFFFFFFU;
    const std::uint64_t low_low = (a & kHalf) * (b & kHalf);
    const std::uint64_t high_low = (a >> 32) * (b & kHalf);
    const std::uint64_t low_high = (a & kHalf) * (b >> 32);
    const std::uint64_t high_high = (a >> 32) * (b >> 32);
    const std::uint64_t middle = (low_low >> 32) + (high_low & kHalf) + (low_high & kHalf);
    return {high_high + (high_low >> 32) + (low_high >> 32) + (middle >> 32),
            (middle << 32) | (low_low & kHalf)};
  }

  friend constexpr PortableUint128 operator+(const PortableUint128& a, const PortableUint128& b) {
    const std::uint64_t low = a.low_ + b.low_;
    return {a.high_ + b.high_ + (low < a.low_ ? 1U : 0U), low};
  }
  friend constexpr PortableUint128 operator-(const PortableUint128& a, const PortableUint128& b) {
    return {a.high_ - b.high_ - (a.low_ < b.low_ ? 1U : 0U), a.low_ - b.low_};
  }
  friend constexpr PortableUint128 operator*(const PortableUint128& a, const PortableUint128& b) {
    const PortableUint128 low = product(a.low_, b.low_);
    return {low.high_ + a.high_ * b.low_ + a.low_ * b.high_, low.low_};
  }
  friend constexpr PortableUint128 operator&(const PortableUint128& a, const PortableUint128& b) {
    return {a.high_ & b.high_, a.low_ & b.low_};
  }
  friend constexpr PortableUint128 operator|(const PortableUint128& a, const PortableUint128& b) {
    return {a.high_ | b.high_, a.low_ | b.low_};
  }
  // Shifts by 0 to 127 bits, as for the built-in type; the count is taken modulo 128, so
  // that no count reaches a shift of a word by its width or more.
  friend constexpr PortableUint128 operator<<(const PortableUint128& a, int shift) {
    const unsigned count = static_cast<unsigned>(shift) & 127U;
    if (count == 0) {
      return a;
    }
    if (count >= 64) {
      return {a.low_ << (count - 64), 0};
    }
    return {(a.high_ << count) | (a.low_ >> (64 - count)), a.low_ << count};
  }
  friend constexpr PortableUint128 operator>>(const PortableUint128& a, int shift) {
    const unsigned count = static_cast<unsigned>(shift) & 127U;
    if (count == 0) {
      return a;
    }
    if (count >= 64) {
      return {0, a.high_ >> (count - 64)};
    }
    return {a.high_ >> count, (a.low_ >> count) | (a.high_ << (64 - count))};
  }

  constexpr PortableUint128& operator+=(const PortableUint128& b) { return *this = *this + b; }
  constexpr PortableUint128& operator-=(const PortableUint128& b) { return *this = *this - b; }
  constexpr PortableUint128& operator|=(const PortableUint128& b) { return *this = *this | b; }
  constexpr PortableUint128& operator<<=(int shift) { return *this = *this << shift; }
  constexpr PortableUint128& operator>>=(int shift) { return *this = *this >> shift; }

 private:
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
};

#if defined(__SIZEOF_INT128__) && !defined(VARNEL_PORTABLE_UINT128)
__extension__ using Uint128 = unsigned __int128;

// The full 128-bit product of two 64-bit words.
constexpr Uint128 multiply_wide(std::uint64_t a, std::uint64_t b) { return Uint128{a} * b; }
#else
using Uint128 = PortableUint128;

constexpr Uint128 multiply_wide(std::uint64_t a, std::uint64_t b) {
  return PortableUint128::product(a, b);
}
#endif

}  // namespace varnel
