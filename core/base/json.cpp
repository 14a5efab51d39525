/*
 * Turns Boost.JSON values into text, looks up members by type and compares values. Whole values go
 * through `Writer`, which walks them with its own stack of open containers and appends to the
 * caller's string; it hands strings to `write_quoted` and doubles to `append_double`, whose digits
 * come from `grisu2`. The lookups answer null, nothing or an empty string for a missing key, a
 * non-object or a wrong type. The pointers and views they return borrow from the value passed in,
 * so that value must outlive them.
 */
#include "core/base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/base/strict_json.h"
#include "core/base/utf8.h"

namespace json {
namespace {

// ---- Doubles ---------------------------------------------------------------
//
// The digits come from Grisu2 (Loitsch, "Printing Floating-Point Numbers
// Quickly and Accurately with Integers", PLDI 2010) with the boundaries of
// the exact neighbours. It reads back to the same double but is not always
// the shortest such form; it is kept because it is what every file and frame
// written so far holds, and a reader comparing texts must see the same bytes.

struct Fp {  // f * 2^e
  std::uint64_t f = 0;
  int e = 0;
};

// Keeps the upper 64 bits of the 128-bit product, built from four 32-bit partial products; the
// dropped 64 bits are why 64 is added to the exponent. The result may lack its top bit: 2^63 times
// 2^63 gives f = 2^62.
Fp multiply(Fp x, Fp y) {
  const std::uint64_t a = x.f >> 32, b = x.f & 0xFFFFFFFFu;
  const std::uint64_t c = y.f >> 32, d = y.f & 0xFFFFFFFFu;
  const std::uint64_t ac = a * c, bc = b * c, ad = a * d, bd = b * d;
  // Three terms below 2^32 and the rounding bit fit easily in 64 bits, so the carry into the upper
  // half is not lost.
  std::uint64_t middle = (bd >> 32) + (ad & 0xFFFFFFFFu) + (bc & 0xFFFFFFFFu);
  middle += std::uint64_t{1} << 31;  // round the dropped half, ties up
  return {ac + (ad >> 32) + (bc >> 32) + (middle >> 32), x.e + y.e + 64};
}

// Shifts the top set bit to bit 63 without changing the value. `x.f` must not be zero, as a shift
// by 64 is undefined; `append_double` handles zero before it gets here.
Fp normalized(Fp x) {
  const int shift = std::countl_zero(x.f);
  return {x.f << shift, x.e - shift};
}

// Normalised approximations of 10^k for k = -300, -292, ..., 324.
struct CachedPower {
  // The entry stands for f * 2^e, close to 10^k.
  std::uint64_t f;
  int e;
  int k;
};

// Entries are found by position, not searched for, so the order and the step of 8 in k must stay
// as `cached_power_for` computes them.
constexpr CachedPower kCachedPowers[] = {
    {0xAB70FE17C79AC6CA, -1060, -300}, {0xFF77B1FCBEBCDC4F, -1034, -292},
    {0xBE5691EF416BD60C, -1007, -284}, {0x8DD01FAD907FFC3C, -980, -276},
    {0xD3515C2831559A83, -954, -268},  {0x9D71AC8FADA6C9B5, -927, -260},
    {0xEA9C227723EE8BCB, -901, -252},  {0xAECC49914078536D, -874, -244},
    {0x823C12795DB6CE57, -847, -236},  {0xC21094364DFB5637, -821, -228},
    {0x9096EA6F3848984F, -794, -220},  {0xD77485CB25823AC7, -768, -212},
    {0xA086CFCD97BF97F4, -741, -204},  {0xEF340A98172AACE5, -715, -196},
    {0xB23867FB2A35B28E, -688, -188},  {0x84C8D4DFD2C63F3B, -661, -180},
    {0xC5DD44271AD3CDBA, -635, -172},  {0x936B9FCEBB25C996, -608, -164},
    {0xDBAC6C247D62A584, -582, -156},  {0xA3AB66580D5FDAF6, -555, -148},
    {0xF3E2F893DEC3F126, -529, -140},  {0xB5B5ADA8AAFF80B8, -502, -132},
    {0x87625F056C7C4A8B, -475, -124},  {0xC9BCFF6034C13053, -449, -116},
    {0x964E858C91BA2655, -422, -108},  {0xDFF9772470297EBD, -396, -100},
    {0xA6DFBD9FB8E5B88F, -369, -92},   {0xF8A95FCF88747D94, -343, -84},
    {0xB94470938FA89BCF, -316, -76},   {0x8A08F0F8BF0F156B, -289, -68},
    {0xCDB02555653131B6, -263, -60},   {0x993FE2C6D07B7FAC, -236, -52},
    {0xE45C10C42A2B3B06, -210, -44},   {0xAA242499697392D3, -183, -36},
    {0xFD87B5F28300CA0E, -157, -28},   {0xBCE5086492111AEB, -130, -20},
    {0x8CBCCC096F5088CC, -103, -12},   {0xD1B71758E219652C, -77, -4},
    {0x9C40000000000000, -50, 4},      {0xE8D4A51000000000, -24, 12},
    {0xAD78EBC5AC620000, 3, 20},       {0x813F3978F8940984, 30, 28},
    {0xC097CE7BC90715B3, 56, 36},      {0x8F7E32CE7BEA5C70, 83, 44},
    {0xD5D238A4ABE98068, 109, 52},     {0x9F4F2726179A2245, 136, 60},
    {0xED63A231D4C4FB27, 162, 68},     {0xB0DE65388CC8ADA8, 189, 76},
    {0x83C7088E1AAB65DB, 216, 84},     {0xC45D1DF942711D9A, 242, 92},
    {0x924D692CA61BE758, 269, 100},    {0xDA01EE641A708DEA, 295, 108},
    {0xA26DA3999AEF774A, 322, 116},    {0xF209787BB47D6B85, 348, 124},
    {0xB454E4A179DD1877, 375, 132},    {0x865B86925B9BC5C2, 402, 140},
    {0xC83553C5C8965D3D, 428, 148},    {0x952AB45CFA97A0B3, 455, 156},
    {0xDE469FBD99A05FE3, 481, 164},    {0xA59BC234DB398C25, 508, 172},
    {0xF6C69A72A3989F5C, 534, 180},    {0xB7DCBF5354E9BECE, 561, 188},
    {0x88FCF317F22241E2, 588, 196},    {0xCC20CE9BD35C78A5, 614, 204},
    {0x98165AF37B2153DF, 641, 212},    {0xE2A0B5DC971F303A, 667, 220},
    {0xA8D9D1535CE3B396, 694, 228},    {0xFB9B7CD9A4A7443C, 720, 236},
    {0xBB764C4CA7A44410, 747, 244},    {0x8BAB8EEFB6409C1A, 774, 252},
    {0xD01FEF10A657842C, 800, 260},    {0x9B10A4E5E9913129, 827, 268},
    {0xE7109BFBA19C0C9D, 853, 276},    {0xAC2820D9623BF429, 880, 284},
    {0x80444B5E7AA7CF85, 907, 292},    {0xBF21E44003ACDD2D, 933, 300},
    {0x8E679C2F5E44FF8F, 960, 308},    {0xD433179D9C8CB841, 986, 316},
    {0x9E19DB92B4E31BA9, 1013, 324},
};

// The products must land with a binary exponent in [kAlpha, kGamma].
constexpr int kAlpha = -60;
constexpr int kGamma = -32;

// Picks the power that brings a normalised number with exponent `e` into the window. For 1.0 the
// upper boundary has e = -63, so f = 2 and k = 1; the index is 308 / 8 = 38, the entry for 10^4
// with exponent -50, and the product's exponent is -63 - 50 + 64 = -49.
CachedPower cached_power_for(int e) {
  const int f = kAlpha - e - 1;
  // Integer division truncates towards zero, which is already the ceiling for a negative `f`; a
  // positive one needs the extra 1.
  const int k = (f * 78913) / (1 << 18) + static_cast<int>(f > 0);  // ceil(f * log10(2))
  // The added 7 rounds up to the next table entry, so the chosen power is at least 10^k.
  const int index = (300 + k + 7) / 8;
  return kCachedPowers[index];
}

// Moves the last digit down while that brings the digits closer to the value
// and keeps them inside the boundaries.
void round_last_digit(char* digits, int length, std::uint64_t distance, std::uint64_t delta,
                      std::uint64_t rest, std::uint64_t ten_k) {
  // `rest` is how far the digits lie below the upper bound and `distance` how far the value does,
  // so `rest < distance` means the digits are still too high. One more step of `ten_k` is taken if
  // it stays above the value or lands nearer to it on the other side.
  while (rest < distance && delta - rest >= ten_k &&
         (rest + ten_k < distance || distance - rest > rest + ten_k - distance)) {
    --digits[length - 1];
    rest += ten_k;
  }
}

// Writes digits d with value = d * 10^exponent into `digits` (at least 17 chars).
void grisu2(double value, char* digits, int& length, int& exponent) {
  // The value must be finite and above zero: the sign bit is not masked off below and would end up
  // in the exponent.
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint64_t biased = bits >> 52;
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  // A subnormal has no hidden leading bit and shares the exponent of the smallest normal numbers.
  const Fp v = biased == 0
                   ? Fp{fraction, -1074}
                   : Fp{fraction | (std::uint64_t{1} << 52), static_cast<int>(biased) - 1075};
  // The boundaries halfway to the neighbours; below a power of two the lower
  // neighbour is twice as close.
  const Fp upper = normalized({2 * v.f + 1, v.e - 1});
  // The smallest normal number (biased exponent 1) is left out: below it lie subnormals at the
  // same spacing.
  const bool lower_closer = fraction == 0 && biased > 1;
  Fp lower = lower_closer ? Fp{4 * v.f - 1, v.e - 2} : Fp{2 * v.f - 1, v.e - 1};
  // Brings the lower boundary to the upper one's exponent. `w` has that exponent too, so after the
  // same multiplication the three can be subtracted directly.
  lower = {lower.f << (lower.e - upper.e), upper.e};
  const Fp w = normalized(v);

  const CachedPower cached = cached_power_for(upper.e);
  const Fp c{cached.f, cached.e};
  const Fp scaled = multiply(w, c);
  const Fp low = multiply(lower, c);
  const Fp high = multiply(upper, c);
  // One unit in from each side, for the error of the products.
  const std::uint64_t high_f = high.f - 1;
  const std::uint64_t low_f = low.f + 1;
  // The value was multiplied by 10^k, so the digits must be scaled back by 10^-k.
  exponent = -cached.k;

  // `delta` is the width of the interval in which digits are accepted. Digits are cut from its
  // upper end, so they are good enough once what is left over is no more than `delta`.
  std::uint64_t delta = high_f - low_f;
  std::uint64_t distance = high_f - scaled.f;
  // The exponent window makes this shift 32 to 60: the integral part then fits 32 bits, and the
  // fraction, below 2^60, can be multiplied by ten without overflowing 64 bits.
  const int shift = -high.e;
  const std::uint64_t one = std::uint64_t{1} << shift;
  auto integral = static_cast<std::uint32_t>(high_f >> shift);
  std::uint64_t fractional = high_f & (one - 1);

  std::uint32_t power = 1;
  int count = 1;
  // Finds the largest power of ten not above `integral`. A 32-bit number has at most ten digits,
  // and stopping there keeps `power * 10` from overflowing.
  while (count < 10 && integral >= power * 10u) {
    power *= 10;
    ++count;
  }
  length = 0;
  // Digits of the integral part, highest first. For 1.0, scaled by 10^4, `integral` is 10000 and
  // `count` 5: the first digit is 1, the remainder is already within `delta`, and four places are
  // left, so the exponent goes from -4 back to 0.
  for (int n = count; n > 0;) {
    digits[length++] = static_cast<char>('0' + integral / power);
    integral %= power;
    --n;
    const std::uint64_t rest = (std::uint64_t{integral} << shift) + fractional;
    if (rest <= delta) {
      // The `n` places not written become part of the exponent.
      exponent += n;
      round_last_digit(digits, length, distance, delta, rest, std::uint64_t{power} << shift);
      return;
    }
    power /= 10;
  }
  // The integral digits were not enough, so the fraction supplies more, counted in `m`.
  int m = 0;
  for (;;) {
    fractional *= 10;
    digits[length++] = static_cast<char>('0' + (fractional >> shift));
    fractional &= one - 1;
    ++m;
    // The fraction grows tenfold per digit, so the tolerance and the distance must grow with it to
    // stay in the same unit.
    delta *= 10;
    distance *= 10;
    if (fractional <= delta) break;
  }
  exponent -= m;
  round_last_digit(digits, length, distance, delta, fractional, one);
}

// Plain notation for 1e-5 <= |v| < 1e15 (whole numbers with ".0"), else
// d.ddde+XX with at least two exponent digits.
void append_double(std::string& out, double value) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // `signbit` also catches negative zero, which is written as "-0.0"; a test for less than zero
  // would lose its sign.
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  char digits[32];
  int length = 0;
  int exponent = 0;
  grisu2(value, digits, length, exponent);
  const int k = length;
  // With digits "12" and exponent -5, `n` is -3 and the text is 0.00012; with exponent 3, `n` is 5
  // and the text is 12000.0.
  const int n = length + exponent;  // where the decimal point falls
  constexpr int kMaxPlain = 15;
  constexpr int kMinPlain = -4;
  // The digits end before the decimal point, so zeros fill the gap. 1e14 has n = 15 and is written
  // out; 1e15 has n = 16 and becomes 1e+15.
  if (k <= n && n <= kMaxPlain) {
    out.append(digits, k);
    out.append(n - k, '0');
    out += ".0";
  } else if (0 < n && n <= kMaxPlain) {
    out.append(digits, n);
    out += '.';
    out.append(digits + n, k - n);
  } else if (kMinPlain < n && n <= 0) {
    out += "0.";
    out.append(-n, '0');
    out.append(digits, k);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, k - 1);
    }
    out += 'e';
    // One digit stands before the point, so the exponent is one less than the point's position.
    int e = n - 1;
    out += e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e < 10) out += '0';
    char buffer[8];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, e).ptr;
    out.append(buffer, end);
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion can't run out
  // of room.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// ---- Strings ---------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// Per byte: 1 when it needs care in every form, 2 when it is "<", ">" or "&".
constexpr auto kCare = [] {
  // The values are bits for the mask in `write_quoted`. Bytes from 0x80 up are marked so that they
  // pass through the UTF-8 check instead of being copied blindly.
  std::array<unsigned char, 256> care{};
  for (int c = 0; c < 256; ++c) care[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  care['<'] = care['>'] = care['&'] = 2;
  return care;
}();

// With `Markup`, "<", ">" and "&" are escaped too, for text that may end up
// inside an HTML page.
template <bool Markup = false>
void write_quoted(std::string& out, std::string_view text) {
  // Copies runs of plain bytes in one go and stops just at bytes the mask selects. The output
  // stays valid UTF-8 even for broken input.
  out += '"';
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (i < size) {
    std::size_t run = i;
    // 3 stops at both kinds of byte, 1 lets "<", ">" and "&" pass within a run, so their cases
    // below are reached with `Markup` alone.
    constexpr unsigned char kStop = Markup ? 3 : 1;
    while (run < size && !(kCare[static_cast<unsigned char>(text[run])] & kStop)) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == size) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const base::utf8::Decoded decoded = base::utf8::decode(text.substr(i));
      // A valid sequence is copied unchanged; an invalid one becomes U+FFFD.
      if (decoded.valid)
        out.append(text.data() + i, decoded.length);
      else
        out += "\xEF\xBF\xBD";
      // The loop moves on by the decoder's length, so that must be at least 1 for bad bytes too.
      i += decoded.length;
      continue;
    }
    ++i;
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out += '"';
}

// ---- Values ----------------------------------------------------------------
//
// The writer keeps its own stack, so no depth of value can exhaust the
// thread's stack.

class Writer {
 public:
  Writer(std::string& out, const WriteStyle& style) : out_(out), style_(style) {
    // Negative indents are folded into one value, meaning no line breaks; 0 still breaks lines,
    // without spaces.
    if (style_.indent < 0) style_.indent = -1;
  }

  void write(const value& root) {
    // A scalar or empty root is finished here and leaves no frame, so `drain` returns at once.
    open_or_write(root);
    drain();
  }

  void write(const object& root) {
    open_object(root);
    drain();
  }

 private:
  // An open container and how far it has been written. Exactly one of the two pointers is set, and
  // it tells objects from arrays. The pointers lead into the value being written, which must not
  // change meanwhile.
  struct Frame {
    const boost::json::key_value_pair* members = nullptr;  // objects
    const value* elements = nullptr;                       // arrays
    std::size_t count = 0;
    std::size_t next = 0;
    std::size_t order_begin = 0;  // this object's slice of order_
  };

  // Deeper than this a whole double keeps its fraction, as the host's
  // files have always had it.
  static constexpr std::size_t kWholeNumberDepth = 512;

  // Writes one child per turn from the innermost open container. A child that is itself a
  // non-empty container pushes a frame and is finished before its parent goes on.
  void drain() {
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.count) {
        const bool is_object = frame.members != nullptr;
        // Inner objects have dropped their slices by now, so this object's slice is the last one
        // in `order_`.
        if (style_.sorted && is_object) order_.resize(frame.order_begin);
        // Popped before the line break, so the closing bracket is indented like the line that
        // opened it.
        frames_.pop_back();
        line_break();
        out_ += is_object ? '}' : ']';
        continue;
      }
      if (frame.next > 0) out_ += ',';
      // Advanced before the child is opened, because pushing a frame may move `frames_` and leave
      // `frame` dangling.
      const std::size_t index = frame.next++;
      const value* child;
      if (frame.members) {
        const boost::json::key_value_pair& member =
            style_.sorted ? *order_[frame.order_begin + index] : frame.members[index];
        line_break();
        quote(member.key());
        out_ += style_.indent >= 0 ? ": " : ":";
        child = &member.value();
      } else {
        line_break();
        child = &frame.elements[index];
      }
      open_or_write(*child);  // may grow frames_; `frame` is not used after this
    }
  }

  void line_break() {
    if (style_.indent < 0) return;
    out_ += '\n';
    // Depth is the number of open containers: with indent 2, a member of the root object gets 2
    // spaces and an element of an array inside it 4.
    out_.append(frames_.size() * static_cast<std::size_t>(style_.indent), ' ');
  }

  void quote(std::string_view text) {
    if (style_.escape_markup)
      write_quoted<true>(out_, text);
    else
      write_quoted(out_, text);
  }

  void write_double(double d) {
    // With `whole_numbers`, 3.0 is written as 3 and negative zero as 0. The limits lie inside the
    // 64-bit signed range (about 9.22e18), since converting a double beyond it is undefined.
    if (style_.whole_numbers && frames_.size() <= kWholeNumberDepth && std::isfinite(d) &&
        d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
      append_integer(out_, static_cast<std::int64_t>(d));
      return;
    }
    append_double(out_, d);
  }

  void open_object(const object& o) {
    // Empty objects get no frame; otherwise a line break would fall between the braces.
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    // Kept as an index, not a pointer, because `order_` may move as nested objects add their
    // members.
    const std::size_t begin = order_.size();
    if (style_.sorted) {
      for (const auto& member : o) order_.push_back(&member);
      const auto by_key = [](const auto* a, const auto* b) {
        // Compares bytes as unsigned values, independent of locale. Keys are unique within an
        // object, so the order is fully determined.
        return std::string_view(a->key()) < std::string_view(b->key());
      };
      // Objects read from a sorted file are in order already.
      const auto first = order_.begin() + static_cast<std::ptrdiff_t>(begin);
      if (!std::is_sorted(first, order_.end(), by_key)) std::sort(first, order_.end(), by_key);
    }
    frames_.push_back({o.begin(), nullptr, o.size(), 0, begin});
  }

  void open_or_write(const value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        out_ += "null";
        return;
      case boost::json::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        return;
      case boost::json::kind::int64:
        append_integer(out_, v.get_int64());
        return;
      case boost::json::kind::uint64:
        append_integer(out_, v.get_uint64());
        return;
      case boost::json::kind::double_:
        write_double(v.get_double());
        return;
      case boost::json::kind::string:
        quote(v.get_string());
        return;
      case boost::json::kind::array: {
        const array& a = v.get_array();
        if (a.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        // Arrays keep their order and take no part in `order_`.
        frames_.push_back({nullptr, a.data(), a.size(), 0, 0});
        return;
      }
      case boost::json::kind::object:
        open_object(v.get_object());
        return;
    }
  }

  std::string& out_;
  WriteStyle style_;
  std::vector<Frame> frames_;
  std::vector<const boost::json::key_value_pair*> order_;
};

bool equal_at(const value& a, const value& b, std::size_t depth);

bool equal_numbers(const value& a, const value& b) {
  using boost::json::kind;
  // One double is enough to compare as doubles, so 1 equals 1.0. Large integers are rounded by
  // this: 9007199254740993 equals 9007199254740992.0.
  if (a.is_double() || b.is_double()) return *as_number(a) == *as_number(b);
  if (a.kind() == b.kind()) return a == b;
  // One signed, one unsigned: the unsigned one is above INT64_MAX or the
  // signed one may be negative.
  const std::int64_t s = a.is_int64() ? a.get_int64() : b.get_int64();
  const std::uint64_t u = a.is_uint64() ? a.get_uint64() : b.get_uint64();
  // The sign is checked first, as -1 converted to unsigned would equal the largest 64-bit number.
  return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

bool equal_at(const value& a, const value& b, std::size_t depth) {
  // Comes before the kind check, because equal numbers may be stored as different kinds.
  if (a.is_number() && b.is_number()) return equal_numbers(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::array: {
      // Bounds the recursion. Containers nested this deep count as unequal, even when their
      // contents match.
      if (depth >= base::kMaxDepth) return false;
      const array& x = a.get_array();
      const array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equal_at(x[i], y[i], depth + 1)) return false;
      return true;
    }
    case boost::json::kind::object: {
      if (depth >= base::kMaxDepth) return false;
      const object& x = a.get_object();
      const object& y = b.get_object();
      // Equal sizes and unique keys make a lookup in one direction enough, and member order does
      // not matter.
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const value* other = y.if_contains(member.key());
        if (!other || !equal_at(member.value(), *other, depth + 1)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

std::string compact(const value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

// Keeps members in the order the object holds them, on one line.
std::string compact_ordered(const value& v) {
  std::string out;
  Writer(out, WriteStyle{.indent = -1, .sorted = false}).write(v);
  return out;
}

// A negative `indent` gives one line without spaces.
std::string pretty(const value& v, int indent, bool sorted) {
  std::string out;
  Writer(out, WriteStyle{.indent = indent, .sorted = sorted}).write(v);
  return out;
}

// Appends without clearing `out`, so a caller can build a longer text around the value.
void append_styled(std::string& out, const value& v, const WriteStyle& style) {
  Writer(out, style).write(v);
}

void append_styled(std::string& out, const object& o, const WriteStyle& style) {
  Writer(out, style).write(o);
}

std::string quoted(std::string_view text) {
  std::string out;
  // Room for the text and its quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  write_quoted(out, text);
  return out;
}

void append_compact(std::string& out, const value& v) {
  Writer(out, WriteStyle{}).write(v);
}

void append_quoted(std::string& out, std::string_view text) {
  write_quoted(out, text);
}

const value* member(const value& v, std::string_view key) {
  const object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The writable twin: changes through the pointer go into `v` itself.
value* member(value& v, std::string_view key) {
  object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

const object* object_member(const value& v, std::string_view key) {
  const value* m = member(v, key);
  return m ? m->if_object() : nullptr;
}

const array* array_member(const value& v, std::string_view key) {
  const value* m = member(v, key);
  return m ? m->if_array() : nullptr;
}

const string* string_member(const value& v, std::string_view key) {
  const value* m = member(v, key);
  return m ? m->if_string() : nullptr;
}

std::optional<std::string_view> text_member(const value& v, std::string_view key) {
  const value* m = member(v, key);
  return m ? as_text(*m) : std::nullopt;
}

// Returns a copy, so the result does not depend on `v`; a missing text and an empty one look the
// same here.
std::string text_or_empty(const value& v, std::string_view key) {
  return std::string(text_member(v, key).value_or(""));
}

std::optional<bool> bool_member(const value& v, std::string_view key) {
  const value* m = member(v, key);
  // No conversion: 0, 1 and "true" are not taken for booleans.
  if (!m || !m->is_bool()) return std::nullopt;
  return m->get_bool();
}

std::optional<std::int64_t> int_member(const value& v, std::string_view key) {
  const value* m = member(v, key);
  return m ? as_int(*m) : std::nullopt;
}

std::optional<std::uint64_t> uint_member(const value& v, std::string_view key) {
  const value* m = member(v, key);
  return m ? as_uint(*m) : std::nullopt;
}

std::optional<double> number_member(const value& v, std::string_view key) {
  const value* m = member(v, key);
  return m ? as_number(*m) : std::nullopt;
}

std::optional<std::string_view> as_text(const value& v) {
  if (const string* s = v.if_string()) return std::string_view(*s);
  return std::nullopt;
}

std::optional<std::int64_t> as_int(const value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

// The counterpart for unsigned numbers: -1 gives nothing, and 3.0 is refused here too.
std::optional<std::uint64_t> as_uint(const value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded to the nearest double.
std::optional<double> as_number(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    default:
      return std::nullopt;
  }
}

// Starts at depth 0, so the nesting limit counts from the two values given.
bool equal(const value& a, const value& b) {
  return equal_at(a, b, 0);
}

}  // namespace json
