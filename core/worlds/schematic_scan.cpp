/*
 * Walks the NBT bytes once with a single cursor, recursing through lists and compounds, and stops
 * at the first refusal. Every read goes through take, which keeps the cursor inside the input, and
 * allocate adds up the estimated memory before a payload is skipped. The budget is copied when the
 * Scanner is built, so one pass is judged by one set of limits. Damage, exceeded budgets and fixed
 * limits are refused with different kinds, which callers use to choose their answer.
 */
#include "core/worlds/schematic_scan.h"

#include <cstdint>
#include <string>

namespace worlds::schematics {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view bytes) : bytes_(bytes), budget_(BUDGET) {}

  ParseResult<void> document() {
    KS_TRY_ASSIGN(std::uint64_t kind, integer(1));
    if (kind != 10) return refuse(std::string(kNoRoot), Refusal::malformed);
    KS_TRY(string());
    KS_TRY(tag(10, 0));
    if (position_ != bytes_.size()) return refuse(std::string(kTrailingBytes), Refusal::malformed);
    return {};
  }

 private:
  ParseResult<void> take(std::uint64_t n) {
    // Compares with what is left instead of adding to position_, so a huge n cannot wrap around.
    // The subtraction is sound because position_ never passes the end.
    if (n > bytes_.size() - position_)
      return refuse(std::string(kScanIncomplete), Refusal::malformed);
    position_ += n;
    return {};
  }

  ParseResult<std::uint64_t> integer(std::size_t width) {
    const std::size_t start = position_;
    KS_TRY(take(width));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value = value << 8 | static_cast<std::uint8_t>(bytes_[start + i]);
    return value;
  }

  ParseResult<void> allocate(std::uint64_t n) {
    // Checked before the addition, since a wrapped total would look small and slip under the
    // budget.
    if (n > UINT64_MAX - allocated_)
      return refuse(std::string(kAllocationOverflow), Refusal::budget);
    allocated_ += n;
    if (allocated_ > budget_.allocation)
      return refuse(std::string(kAllocationExceeded), Refusal::budget);
    return {};
  }

  // NBT lengths are signed: the bytes FF FF FF FF read as -1 and are malformed, while a valid
  // length above the budget is a budget refusal.
  ParseResult<std::uint64_t> count() {
    KS_TRY_ASSIGN(std::uint64_t raw, integer(4));
    const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    if (n < 0) return refuse(std::string(kArrayTooLarge), Refusal::malformed);
    if (static_cast<std::uint64_t>(n) > budget_.array_items)
      return refuse(std::string(kArrayTooLarge), Refusal::budget);
    return static_cast<std::uint64_t>(n);
  }

  ParseResult<void> string() {
    KS_TRY_ASSIGN(std::uint64_t length, integer(2));
    KS_TRY(allocate(length));
    return take(length);
  }

  ParseResult<void> tag(std::uint64_t kind, std::size_t depth) {
    ++nodes_;
    // The root has depth 0, so 33 nested levels pass and the next is refused. This also bounds the
    // recursion.
    if (depth > kMaxScanDepth || nodes_ > kMaxScanNodes)
      return refuse(std::string(kTooManyNodes), Refusal::fixed_limit);
    KS_TRY(allocate(kTagCharge));
    switch (kind) {
      case 1:
        return take(1);
      case 2:
        return take(2);
      case 3:
      case 5:
        return take(4);
      case 4:
      case 6:
        return take(8);
      case 8:
        return string();
      case 9: {
        KS_TRY_ASSIGN(std::uint64_t element, integer(1));
        KS_TRY_ASSIGN(std::uint64_t n, count());
        if (n > kMaxScanListItems)
          return refuse(std::string(kScanListTooLarge), Refusal::fixed_limit);
        // Items are charged as tags of their own, so a list of 1,000 ints costs 1,001 times
        // kTagCharge. An empty list passes whatever its element kind.
        for (std::uint64_t i = 0; i < n; ++i) KS_TRY(tag(element, depth + 1));
        return {};
      }
      case 10:
        for (;;) {
          KS_TRY_ASSIGN(std::uint64_t entry, integer(1));
          if (entry == 0) return {};
          KS_TRY(string());
          KS_TRY(tag(entry, depth + 1));
        }
      case 7:
      case 11:
      case 12: {
        const std::uint64_t width = kind == 7 ? 1 : kind == 11 ? 4 : 8;
        KS_TRY_ASSIGN(std::uint64_t n, count());
        // At most 2^31 items of 8 bytes: the product fits, and so does twice it.
        const std::uint64_t size = n * width;
        // Int and long arrays are charged double: 1,000 ints advance the cursor by 4,000 bytes but
        // charge 8,000.
        KS_TRY(allocate(kind == 7 ? size : 2 * size));
        return take(size);
      }
      default:
        return refuse(std::string(kBadTag), Refusal::malformed);
    }
  }

  std::string_view bytes_;
  RenderBudget budget_;
  std::size_t position_ = 0;
  std::uint32_t nodes_ = 0;
  std::uint64_t allocated_ = 0;
};

}  // namespace

ParseResult<void> scan(std::string_view bytes) {
  return Scanner(bytes).document();
}

}  // namespace worlds::schematics
