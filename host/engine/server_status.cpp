/*
 * Asks a game server for its status over TCP and turns the reply into one JSON object.
 * ServerStatus checks the address with endpoint(), then runs exchange() on a strand, where one
 * timer limits name lookup, connecting, writing and reading together. exchange() reads a
 * length-prefixed packet, checks its framing and hands the parsed document to answer(), which
 * fills the result and calls component_runs() for the coloured text and server_icon() for the
 * picture. Failures travel back as Result texts. The store of drawn icons is the one piece of
 * state shared between calls, and a mutex guards it.
 */
#include "host/engine/server_status.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/base64.h"
#include "core/base/digests.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/game/launch/server_address.h"
#include "core/game/launch/server_ping.h"
#include "core/game/launch/server_status.h"
#include "core/process/status_bytes.h"
#include "core/worlds/preview_images.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace engine {
namespace {

// Awaiting with this token returns the error code as the first element of a tuple instead of
// throwing, so a caller has to look at the code itself before using the other elements.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 4096;
// 262,144 bytes is 256 KiB. The announced length is held against this before the packet's string
// is allocated, so a server cannot make us reserve more.
constexpr std::uint32_t kMaxPacket = 262'144;
constexpr std::size_t kMaxSample = 20;
constexpr std::size_t kMaxSampleName = 80;
// A description is kept to the length the plain text keeps.
constexpr std::size_t kTextKeep = 8'192;
// Bounds the number of JSON objects even when the texts are tiny: a description that changes
// colour at each letter stops at 512 runs.
constexpr std::size_t kMaxRuns = 512;
// server_icon() demands this prefix and cuts it off before the base64 text; draw_icon() puts it
// back in front of the new drawing.
constexpr std::string_view kPngDataUrl = "data:image/png;base64,";
constexpr std::uint32_t kIconSide = 64;
// Icons drawn lately, kept for the next answers of the same servers.
constexpr std::size_t kDrawnIconsKept = 8;

// The game's sixteen text colours, in the order of their "§" codes 0–f.
constexpr std::pair<std::string_view, std::string_view> kColours[] = {
    {"black", "#000000"},     {"dark_blue", "#0000AA"},    {"dark_green", "#00AA00"},
    {"dark_aqua", "#00AAAA"}, {"dark_red", "#AA0000"},     {"dark_purple", "#AA00AA"},
    {"gold", "#FFAA00"},      {"gray", "#AAAAAA"},         {"dark_gray", "#555555"},
    {"blue", "#5555FF"},      {"green", "#55FF55"},        {"aqua", "#55FFFF"},
    {"red", "#FF5555"},       {"light_purple", "#FF55FF"}, {"yellow", "#FFFF55"},
    {"white", "#FFFFFF"}};
// The order here ties three things together: the slots of Look::formats, the member names read and
// written in JSON, and the code letters "lonmk" in Runs::add. Changing one means changing the
// others.
constexpr std::string_view kFormats[] = {"bold", "italic", "underlined", "strikethrough",
                                         "obfuscated"};

// The style of a stretch of text. Equality covers the colour and all formats, and it decides
// whether two neighbouring pieces become one run.
struct Look {
  std::string colour;  // "#RRGGBB" or empty
  bool formats[std::size(kFormats)] = {};
  bool operator==(const Look&) const = default;
};

// A component's colour: a named one or "#RRGGBB"; anything else keeps the parent's.
std::optional<std::string> colour_of(std::string_view name) {
  // Names are matched exactly, in lower case as the table has them.
  for (const auto& [known, hex] : kColours)
    if (name == known) return std::string(hex);
  if (name.size() != 7 || name[0] != '#') return std::nullopt;
  std::string hex = "#";
  for (char c : name.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Upper case matches the spelling in kColours, so "#ff5555" and "red" both become "#FF5555"
    // and count as the same look when runs are joined.
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return hex;
}

// Builds the list of runs for one description. walk() goes down the component tree and works out
// the inherited look, add() splits a text at its codes, and append() writes the pieces while
// enforcing both limits. Use one object per description, since the limits count everything added
// to it.
class Runs {
 public:
  // `text` in `base`, its "§" codes changing the look as the game reads
  // them: a colour code also ends the formats, "r" goes back to `base`.
  void add(std::string_view text, const Look& base) {
    // Work on a copy: "r" needs the untouched `base` to return to.
    Look look = base;
    std::string piece;
    std::size_t position = 0;
    while (position < text.size() && !full()) {
      const std::size_t start = position;
      const char32_t c = base::utf8::next(text, position);
      if (c != U'\u00A7') {
        piece.append(text.substr(start, position - start));
        continue;
      }
      // A code sign with nothing after it is dropped; the text gathered so far is still appended
      // after the loop.
      if (position >= text.size()) break;
      const char32_t code = base::utf8::next(text, position);
      const char32_t lower = code >= U'A' && code <= U'Z' ? code - U'A' + U'a' : code;
      const std::string_view digits = "0123456789abcdef";
      const std::string_view letters = "lonmk";  // in the order of kFormats
      Look next = look;
      // The range test comes before the cast because narrowing to char could turn another
      // character into a valid code: U+0161 would be cut to 0x61, which is "a".
      if (lower < 0x80 && digits.find(static_cast<char>(lower)) != std::string_view::npos) {
        next = Look{};
        next.colour = kColours[digits.find(static_cast<char>(lower))].second;
      } else if (lower < 0x80 && letters.find(static_cast<char>(lower)) != std::string_view::npos) {
        next.formats[letters.find(static_cast<char>(lower))] = true;
      } else if (lower == U'r') {
        next = base;
      }
      // An unknown code, or one that changes nothing, does not end the piece, so the text on both
      // sides of it stays in one run.
      if (next == look) continue;
      // The gathered text belongs to the look before the code, so it has to be written out before
      // `look` changes.
      append(piece, look);
      piece.clear();
      look = next;
    }
    append(piece, look);
  }

  void walk(const json::value& value, const Look& inherited, int depth) {
    // Depths 0 to 16 are read and anything deeper is ignored, which bounds the recursion on a
    // document the server controls.
    if (depth > 16 || full()) return;
    if (const json::string* plain = value.if_string()) {
      add(*plain, inherited);
    } else if (value.is_object()) {
      // A copy, so that changes made here reach this component's children but not its siblings.
      Look look = inherited;
      if (auto name = json::text_member(value, "color"))
        if (auto colour = colour_of(*name)) look.colour = *colour;
      // A member that is present overrides the parent either way: "bold": false switches off an
      // inherited bold, while an absent or non-boolean member leaves it alone.
      for (std::size_t i = 0; i < std::size(kFormats); ++i)
        if (auto on = json::bool_member(value, kFormats[i])) look.formats[i] = *on;
      // "translate" is used when "text" is missing or empty, and its key is shown as it stands.
      auto own = json::text_member(value, "text");
      if (own && !own->empty())
        add(*own, look);
      else if (auto translate = json::text_member(value, "translate"))
        add(*translate, look);
      // Children come after the component's own text and start from its look as set by the
      // members; codes inside the own text do not carry over to them.
      if (const json::array* extra = json::array_member(value, "extra"))
        for (const json::value& entry : *extra) walk(entry, look, depth + 1);
    } else if (const json::array* array = value.if_array()) {
      for (const json::value& entry : *array) walk(entry, inherited, depth + 1);
    }
  }

  // Leaves the list moved out, so call it last.
  json::array take() { return std::move(runs_); }

 private:
  // bytes_ counts what append() has written, not the piece that add() is still gathering; append()
  // cuts that one to the room left.
  bool full() const { return bytes_ >= kTextKeep || runs_.size() >= kMaxRuns; }

  void append(std::string_view piece, const Look& look) {
    // This return also protects the subtraction below: bytes_ is under kTextKeep from here on, so
    // the unsigned difference cannot wrap.
    if (piece.empty() || full()) return;
    std::string text = base::utf8::lossy(base::utf8::take(piece, kTextKeep - bytes_));
    // Counted after the repair of bad bytes, because a replacement character may take more bytes
    // than what it replaced.
    bytes_ += text.size();
    // A run that looks like the one before it joins it.
    if (!runs_.empty() && look == last_) {
      json::object& before = runs_.back().as_object();
      before["text"] = std::string(before["text"].as_string()) + text;
      return;
    }
    json::object run{{"text", std::move(text)}};
    if (!look.colour.empty()) run["color"] = look.colour;
    for (std::size_t i = 0; i < std::size(kFormats); ++i)
      if (look.formats[i]) run[kFormats[i]] = true;
    runs_.emplace_back(std::move(run));
    // Set only when a new run starts, so it describes runs_.back(); while runs_ is empty it means
    // nothing, hence the emptiness test before the comparison.
    last_ = look;
  }

  json::array runs_;
  Look last_;
  std::size_t bytes_ = 0;
};

// A server sends the same icon with every answer, and checking it and
// drawing it again is most of an answer's cost: the last few icons drawn
// are kept under the SHA-256 of the favicon text as it came, so the same
// text is answered with the same drawing, and any other text is checked
// and drawn afresh. Refused icons are not kept; they are checked again.
class DrawnIcons {
 public:
  // Returns a copy of the URL, so the caller holds nothing that a later keep() could overwrite. A
  // hit also renews the entry's stamp, which protects it from being replaced next.
  std::optional<std::string> find(const std::string& digest) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.digest != digest) continue;
      entry.used = ++clock_;
      return entry.url;
    }
    return std::nullopt;
  }

  void keep(std::string digest, const std::string& url) {
    std::lock_guard lock(mutex_);
    // find() and keep() lock separately, so two threads may both miss and draw the same icon. The
    // second to arrive finds the digest here and leaves the first drawing in place.
    for (const Entry& entry : entries_)
      if (entry.digest == digest) return;
    Entry fresh{std::move(digest), url, ++clock_};
    if (entries_.size() < kDrawnIconsKept) {
      entries_.push_back(std::move(fresh));
      return;
    }
    // The one used longest ago makes room.
    Entry* oldest = &entries_.front();
    for (Entry& entry : entries_)
      if (entry.used < oldest->used) oldest = &entry;
    *oldest = std::move(fresh);
  }

 private:
  struct Entry {
    std::string digest;
    std::string url;
    std::uint64_t used = 0;
  };
  // Guards both members below; find() needs it too, as it writes the stamps.
  std::mutex mutex_;
  std::vector<Entry> entries_;
  // A counter of uses, not a time: a larger stamp means a more recent use.
  std::uint64_t clock_ = 0;
};

// Created on first use, which the language makes safe between threads, and then shared by all
// callers in the process.
DrawnIcons& drawn_icons() {
  static DrawnIcons icons;
  return icons;
}

// Takes the text after the data URL prefix. Any failing step, from base64 to the new encoding,
// gives nothing.
std::optional<std::string> draw_icon(std::string_view encoded) {
  // The game reads the data with its line breaks taken out.
  std::string data;
  data.reserve(encoded.size());
  for (char c : encoded)
    if (c != '\n') data.push_back(c);
  auto png = base::decode(data);
  if (!png) return std::nullopt;
  // The decoder gets a side of 64 and 64 × 64 = 4096 pixels as its limits. The exact comparison
  // afterwards is still needed to refuse a smaller picture such as 32×32.
  auto picture = worlds::decode(*png, kIconSide, std::uint64_t{kIconSide} * kIconSide);
  if (!picture || picture->width != kIconSide || picture->height != kIconSide) return std::nullopt;
  // Only size and pixels go into the new PNG, so other data in the server's file is left behind.
  auto drawn = worlds::encode(picture->width, picture->height, picture->pixels);
  if (!drawn) return std::nullopt;
  return std::string(kPngDataUrl) + base::encode(*drawn);
}

// Covers U+0000–U+001F, and U+007F–U+009F, which includes the next-line character U+0085.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Characters a URL's host may hold as they stand (bytes above ASCII pass).
bool host_byte(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's terminating zero, so without the second test a zero byte would
  // pass as a host character.
  return std::strchr("-._~!$&'()*+,;=%", c) != nullptr && c != '\0';
}

// No digits means the default port, so "host:" reads like "host".
Result<std::uint16_t> port_of(std::string_view digits) {
  if (digits.empty()) return std::uint16_t{25565};
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(std::string(game::launch::kAddressUnreadable));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the value never exceeds 65535 × 10 + 9 = 655,359 and a long row
    // of digits cannot overflow. "70000" is refused at its fifth digit.
    if (value > 65535) return fail(std::string(kPortInvalid));
  }
  if (value == 0) return fail(std::string(kPortInvalid));
  return static_cast<std::uint16_t>(value);
}

// Bytes of the response, read in pieces of up to 4096 bytes.
class BufferedReader {
 public:
  // Keeps references to the socket and to the flag, so both have to outlive the reader.
  BufferedReader(tcp::socket& socket, const bool& expired) : socket_(socket), expired_(expired) {}

  asio::awaitable<Result<unsigned char>> byte() {
    // Goes to the socket only when the buffer is used up. A successful read of a non-empty buffer
    // delivers at least one byte, so the index below is valid.
    if (at_ == held_) KS_CO_TRY(co_await fill());
    co_return static_cast<unsigned char>(buffer_[at_++]);
  }

  // Exactly `out.size()` bytes; the failure is the system's text.
  asio::awaitable<Result<void>> exactly(std::string& out) {
    // Bytes already buffered come first, then the rest is read straight into `out`. If the first
    // read brought 1002 bytes, 2 of them the length of a 5000-byte packet, then 1000 are copied
    // here and 4000 awaited.
    std::size_t done = std::min(out.size(), held_ - at_);
    std::memcpy(out.data(), buffer_ + at_, done);
    at_ += done;
    if (done < out.size()) {
      auto [error, count] = co_await asio::async_read(
          socket_, asio::buffer(out.data() + done, out.size() - done), kNoThrow);
      if (error) co_return fail(text_of(error));
    }
    co_return Result<void>();
  }

 private:
  asio::awaitable<Result<void>> fill() {
    auto [error, count] = co_await socket_.async_read_some(asio::buffer(buffer_), kNoThrow);
    if (error) co_return fail(text_of(error));
    at_ = 0;
    held_ = count;
    co_return Result<void>();
  }

  std::string text_of(const boost::system::error_code& error) const {
    // The deadline works by cancelling, so the raw error would say the operation was cancelled;
    // the caller is told of a timeout instead.
    if (expired_) return base::os_error_text(ETIMEDOUT);
    return error.message();
  }

  tcp::socket& socket_;
  const bool& expired_;
  char buffer_[kReadBuffer];
  std::size_t at_ = 0;
  std::size_t held_ = 0;
};

// Each byte carries seven bits, lowest group first, and its high bit says that another follows:
// 0xFF 0x01 gives 127 + 128 = 255.
asio::awaitable<Result<std::int32_t>> read_var_int(BufferedReader& reader) {
  std::uint32_t value = 0;
  for (int index = 0; index < 5; ++index) {
    KS_CO_TRY_ASSIGN(unsigned char byte, co_await reader.byte());
    // Four bytes hold 28 bits, so the fifth may add just four more. Requiring 15 or less also
    // rules out its continuation bit, so the loop ends there.
    if (index == 4 && byte > 15) co_return fail(std::string(kVarIntOverflow));
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * index);
    if (!(byte & 0x80)) break;
  }
  co_return static_cast<std::int32_t>(value);
}

// A VarInt inside the packet; nothing when the packet ends first or it overflows.
std::optional<std::int32_t> packet_varint(std::string_view packet, std::size_t& position) {
  std::uint32_t value = 0;
  for (int index = 0; index < 5; ++index) {
    // `position` has moved past the bytes read even when this fails, so a caller should give up on
    // the packet then.
    if (position >= packet.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(packet[position++]);
    if (index == 4 && byte > 15) return std::nullopt;
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * index);
    if (!(byte & 0x80)) return static_cast<std::int32_t>(value);
  }
  return std::nullopt;
}

// Picks the first line that is not blank and returns it untrimmed; if there is none, the default
// title.
std::string title_of(std::string_view description) {
  std::size_t start = 0;
  // Equality lets an empty last line be looked at once. After the last line, start is size + 1 and
  // the loop ends.
  while (start <= description.size()) {
    std::size_t end = description.find('\n', start);
    if (end == std::string_view::npos) end = description.size();
    std::string_view line = description.substr(start, end - start);
    if (!base::utf8::trim(line).empty()) return std::string(line);
    start = end + 1;
  }
  return std::string(game::launch::kDefaultTitle);
}

// `response` must be an object, as exchange() has checked: get_object() below does not check it
// again.
json::value answer(const std::string& address, const Endpoint& target, const json::value& response,
                   std::uint64_t latency_ms) {
  // A missing key becomes JSON null, and a present one is passed on with whatever type the server
  // gave it.
  auto member = [](const json::object& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? json::value(nullptr) : it->value();
  };
  const json::object& status = response.get_object();
  std::string description;
  if (auto it = status.find("description"); it != status.end())
    description = game::launch::without_format_codes(game::launch::text(it->value(), 0));

  json::value version_name = nullptr, protocol = nullptr, online = nullptr, max = nullptr;
  json::array sample;
  if (const json::object* version = json::object_member(response, "version")) {
    version_name = member(*version, "name");
    protocol = member(*version, "protocol");
  }
  if (const json::object* players = json::object_member(response, "players")) {
    online = member(*players, "online");
    max = member(*players, "max");
    if (const json::array* listed = json::array_member(response.at("players"), "sample")) {
      for (const json::value& entry : *listed) {
        if (!entry.is_object()) continue;
        // Entries that are not objects were skipped before this, so they use up none of the 20
        // places.
        if (sample.size() >= kMaxSample) break;
        // An object without a name still takes a place, as an empty string.
        std::string_view name = json::text_member(entry, "name").value_or("");
        sample.emplace_back(base::utf8::lossy(base::utf8::take(name, kMaxSampleName)));
      }
    }
  }
  return json::object{
      {"address", address},
      {"host", target.host},
      {"port", target.port},
      {"reachable", true},
      {"title", title_of(description)},
      {"title_source", "description_first_line"},
      {"description", description},
      {"version", std::move(version_name)},
      {"protocol", std::move(protocol)},
      {"online_players", std::move(online)},
      {"max_players", std::move(max)},
      {"sample_players", std::move(sample)},
      {"status_latency_ms", latency_ms},
      {"note", kStatusNote},
      {"description_runs",
       [&] {
         // Reads the description as sent, because `description` above has already lost its codes.
         auto it = status.find("description");
         return it == status.end() ? json::array() : component_runs(it->value());
       }()},
      {"favicon",
       [&] {
         auto it = status.find("favicon");
         auto icon = it == status.end() ? std::nullopt : server_icon(it->value());
         return icon ? json::value(*icon) : json::value(nullptr);
       }()},
  };
}

// Must run on a strand, since the timer's handler touches the same socket and resolver. The
// parameters are held by value, so they live in the coroutine's own frame across its suspensions.
asio::awaitable<Result<json::value>> exchange(std::string address, Endpoint target,
                                              std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  // One absolute deadline for the whole exchange, not a fresh limit for each step.
  asio::steady_timer timer(executor, started + limit);
  // At the deadline every pending step ends with its own failure. The
  // handler runs on this strand; once the exchange has ended it touches
  // nothing, even when it was already queued as the timer was stopped.
  struct Deadline {
    bool expired = false;
    bool over = false;
  };
  // The handler owns a share of this, so it can still read `over` when the coroutine's frame, with
  // the resolver and socket it refers to, is gone.
  auto deadline = std::make_shared<Deadline>();
  timer.async_wait([&, deadline](const boost::system::error_code& error) {
    if (error || deadline->over) return;
    deadline->expired = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  // The destructor runs on every way out, including the early failures. Being declared last of
  // these, it goes before the timer, socket and resolver are destroyed.
  struct StopTimer {
    asio::steady_timer& timer;
    Deadline& deadline;
    ~StopTimer() {
      deadline.over = true;
      timer.cancel();
    }
  } stop{timer, *deadline};
  const bool& expired = deadline->expired;

  // An address given as numbers is its own endpoint: no resolver run for it.
  boost::system::error_code not_numeric;
  const auto numeric = asio::ip::make_address(target.host, not_numeric);
  if (!not_numeric) {
    auto [connect_error] =
        co_await socket.async_connect(tcp::endpoint(numeric, target.port), kNoThrow);
    // `expired` is asked as well because the deadline may strike after the connection succeeded
    // but before this coroutine resumes, when there is nothing left to cancel.
    if (connect_error || expired) co_return fail(std::string(game::launch::kConnectFailed));
  } else {
    auto [resolve_error, found] = co_await resolver.async_resolve(
        target.host, std::to_string(target.port), tcp::resolver::numeric_service, kNoThrow);
    if (resolve_error || expired) co_return fail(std::string(game::launch::kConnectFailed));
    // Tries the resolved endpoints one after another until one accepts.
    auto [connect_error, connected] = co_await asio::async_connect(socket, found, kNoThrow);
    if (connect_error || expired) co_return fail(std::string(game::launch::kConnectFailed));
  }

  // Kept in a named variable because asio::buffer only points at the bytes, which must stay alive
  // until the write has finished.
  const std::string request = process::status_request(target.host, target.port);
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
  if (write_error || written != request.size()) co_return fail(std::string(kStatusSendFailed));

  // The same reader serves the length and the body: its buffer may already hold the start of the
  // packet after the length has been read.
  BufferedReader reader(socket, expired);
  auto length = co_await read_var_int(reader);
  if (!length) co_return fail(std::string(kStatusIncomplete) + length.error());
  // Two bytes are the least a packet can have, one for the id and one for the JSON length. Testing
  // the signed value first also refuses negative lengths before the cast.
  if (*length < 2 || static_cast<std::uint32_t>(*length) > kMaxPacket)
    co_return fail(std::string(kStatusLengthInvalid));
  std::string packet(static_cast<std::size_t>(*length), '\0');
  if (auto read = co_await reader.exactly(packet); !read)
    co_return fail(std::string(kStatusInterrupted));

  std::size_t position = 0;
  auto id = packet_varint(packet, position);
  if (!id || *id != 0) co_return fail(std::string(game::launch::kNotJavaStatus));
  auto json_length = packet_varint(packet, position);
  // `position` never passes the packet's end, so the subtraction cannot wrap.
  if (!json_length || *json_length < 0 ||
      static_cast<std::size_t>(*json_length) > packet.size() - position)
    co_return fail(std::string(kStatusJsonLength));
  auto status = base::parse_tolerant(
      std::string_view(packet).substr(position, static_cast<std::size_t>(*json_length)));
  // answer() relies on this check for the object type.
  if (!status || !status->is_object()) co_return fail(std::string(kStatusJsonInvalid));

  // Counted from before the name lookup, so the figure covers lookup, connecting and parsing as
  // well as the server's reply.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  co_return answer(address, target, *status, static_cast<std::uint64_t>(elapsed.count()));
}

}  // namespace

// Tries the forms in order: a bare IP address, a bracketed IPv6 address with an optional port,
// then a host name with an optional port. Nothing is looked up here.
Result<Endpoint> endpoint(std::string_view address) {
  const std::string_view text = base::utf8::trim(address);
  if (text.empty() || text.size() > 300 || text.find_first_of("/\\@?#") != std::string_view::npos)
    return fail(std::string(kAddressHint) + std::string(kExampleAddress));
  for (std::size_t position = 0; position < text.size();) {
    const char32_t c = base::utf8::next(text, position);
    if (base::utf8::is_space(c) || is_control(c)) return fail(std::string(kAddressBlank));
  }

  boost::system::error_code error;
  // Has to come before the split at the colon: "::1" would otherwise be cut into host ":" and port
  // "1" and refused.
  const auto ip = asio::ip::make_address(std::string(text), error);
  if (!error) return Endpoint{ip.to_string(), 25565};

  std::string_view host, port;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail(std::string(game::launch::kAddressUnreadable));
    // For "[::1]:25566" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest is ":25566".
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(std::string(game::launch::kAddressUnreadable));
      port = rest.substr(1);
    }
    asio::ip::make_address_v6(std::string(host), error);
    if (error) return fail(std::string(game::launch::kAddressUnreadable));
  } else {
    // Splits at the last colon. An earlier one stays in the host, where host_byte() refuses it.
    const std::size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
    for (char c : host)
      if (!host_byte(static_cast<unsigned char>(c)))
        return fail(std::string(game::launch::kAddressUnreadable));
  }
  if (host.empty() || host.size() > 253) return fail(std::string(game::launch::kAddressUnreadable));
  // The digits are checked before port_of() so that "99999a" is reported as unreadable; port_of()
  // would stop at the fifth digit and call the port out of range.
  for (char c : port)
    if (c < '0' || c > '9') return fail(std::string(game::launch::kAddressUnreadable));
  KS_TRY_ASSIGN(std::uint16_t number, port_of(port));
  return Endpoint{std::string(host), number};
}

json::array component_runs(const json::value& value) {
  Runs runs;
  runs.walk(value, Look{}, 0);
  return runs.take();
}

std::optional<std::string> server_icon(const json::value& favicon) {
  const json::string* text = favicon.if_string();
  if (!text || !text->starts_with(kPngDataUrl)) return std::nullopt;
  // The digest covers the whole text, prefix and line breaks included, so the same picture wrapped
  // differently is a separate entry.
  std::string digest = base::sha256_hex(std::string_view(*text));
  if (auto kept = drawn_icons().find(digest)) return kept;
  // Drawn without holding the lock, so a slow icon does not hold up threads asking for others.
  auto drawn = draw_icon(std::string_view(*text).substr(kPngDataUrl.size()));
  if (drawn) drawn_icons().keep(std::move(digest), *drawn);
  return drawn;
}

asio::awaitable<Result<json::value>> ServerStatus(std::string address,
                                                  std::chrono::milliseconds limit) {
  // A bad address returns here, before any strand or socket is made.
  KS_CO_TRY_ASSIGN(Endpoint target, endpoint(address));
  // The deadline's handler and the exchange share the socket: one strand for both.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, exchange(std::move(address), std::move(target), limit),
                                    asio::use_awaitable);
}

}  // namespace engine
