/*
 * Converts the launcher's records to and from JSON and checks the values a player can enter. One
 * Members table per record gives its keys, fields and missing-member rules; Writer walks it to
 * build JSON values, PrettyWriter to produce file text and Reader to fill a record, so the three
 * agree on names. Reading starts from the record's initial value and hands the result over only
 * when every member was accepted. The remaining functions supply defaults and validate memory
 * sizes and names.
 */
#include "core/state/records.h"

#include <cstdlib>
#include <type_traits>

#include "core/base/json.h"
#include "core/base/json_fields.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/net/service_addresses.h"

namespace state {
namespace {

// What reading does when an object lacks the member.
enum class Absent { fails, keeps };

// Each record's members in the order state.json lists them, with the rule for
// a missing member. Writing, reading and the value forms all walk these tables.
template <class R>
struct Members;

// The order here is also the positional order of the array form in settings_from_value, so
// inserting a member in the middle shifts the meaning of each later array element. Since every
// member is marked keeps, an empty object reads as plain defaults.
template <>
struct Members<Settings> {
  // Used in error messages as the expected kind or the record that lacks a member; its mere
  // presence also makes the type satisfy Record.
  static constexpr std::string_view record = "struct Settings";
  // The record type is a template parameter so that one table serves both the writers, which pass
  // a const record, and the reader, which passes a mutable one.
  template <class S, class F>
  static void each(S& s, F&& f) {
    f("provider_url", s.provider_url, Absent::keeps);
    f("model", s.model, Absent::keeps);
    f("java_path", s.java_path, Absent::keeps);
    f("memory_mb", s.memory_mb, Absent::keeps);
    f("player_name", s.player_name, Absent::keeps);
    f("microsoft_client_id", s.microsoft_client_id, Absent::keeps);
    f("minimize_on_launch", s.minimize_on_launch, Absent::keeps);
    f("launcher_behavior", s.launcher_behavior, Absent::keeps);
    f("automation_dir", s.automation_dir, Absent::keeps);
    f("api_interface", s.api_interface, Absent::keeps);
    f("backup_url", s.backup_url, Absent::keeps);
    f("relay_url", s.relay_url, Absent::keeps);
    f("download_threads", s.download_threads, Absent::keeps);
    f("auto_language", s.auto_language, Absent::keeps);
    f("notifications", s.notifications, Absent::keeps);
    f("auto_safe_ai", s.auto_safe_ai, Absent::keeps);
    f("language", s.language, Absent::keeps);
  }
};

// Members marked fails make the whole read fail when absent. Only last_played, which then stays
// empty, and auto_vantlock_game, which stays false, may be missing.
template <>
struct Members<Instance> {
  static constexpr std::string_view record = "struct Instance";
  template <class I, class F>
  static void each(I& i, F&& f) {
    f("id", i.id, Absent::fails);
    f("name", i.name, Absent::fails);
    f("version", i.version, Absent::fails);
    f("loader", i.loader, Absent::fails);
    f("game_dir", i.game_dir, Absent::fails);
    f("managed", i.managed, Absent::fails);
    f("memory_mb", i.memory_mb, Absent::fails);
    f("last_played", i.last_played, Absent::keeps);
    f("created_at", i.created_at, Absent::fails);
    f("auto_vantlock_game", i.auto_vantlock_game, Absent::keeps);
  }
};

template <>
struct Members<Account> {
  static constexpr std::string_view record = "struct Account";
  template <class A, class F>
  static void each(A& a, F&& f) {
    f("name", a.name, Absent::fails);
    f("uuid", a.uuid, Absent::fails);
    f("expires_at", a.expires_at, Absent::fails);
  }
};

template <>
struct Members<PlayerAccount> {
  static constexpr std::string_view record = "struct PlayerAccount";
  template <class A, class F>
  static void each(A& a, F&& f) {
    f("id", a.id, Absent::fails);
    f("kind", a.kind, Absent::fails);
    f("name", a.name, Absent::fails);
    f("uuid", a.uuid, Absent::fails);
    f("server_url", a.server_url, Absent::keeps);
    f("server_name", a.server_name, Absent::keeps);
    f("login_name", a.login_name, Absent::keeps);
  }
};

// A document without settings or instances is refused, while one without format_version reads as
// format 0, the member's initial value.
template <>
struct Members<Database> {
  static constexpr std::string_view record = "struct Database";
  template <class D, class F>
  static void each(D& d, F&& f) {
    f("settings", d.settings, Absent::fails);
    f("instances", d.instances, Absent::fails);
    f("account", d.account, Absent::keeps);
    f("accounts", d.accounts, Absent::keeps);
    f("active_account_id", d.active_account_id, Absent::keeps);
    f("format_version", d.format_version, Absent::keeps);
  }
};

// The general Members template is declared but not defined, so the test holds just for types with
// a table above. This is what separates records from numbers, strings and containers in the
// overloads below.
template <class R>
concept Record = requires {
  Members<R>::record;
};

// Where a record's reading starts: its defaults, which absent members keep.
template <class T>
T initial() {
  // Settings needs its own case because T{} would leave texts empty: a missing "language" must
  // read as "auto", not as "".
  if constexpr (std::is_same_v<T, Settings>)
    return Settings::defaults();
  else
    return T{};
}

// Builds a JSON tree by overload: a record calls value for each field, which in turn may be a
// list, an optional or another record.
struct Writer {
  static json::value value(const std::string& text) { return json::value(text); }

  template <class T>
  requires std::is_arithmetic_v<T>
  static json::value value(T number) { return json::value(number); }

  template <class T>
  static json::value value(const std::optional<T>& optional) {
    // An empty optional is written as null, so the key stays present in the object.
    return optional ? value(*optional) : json::value(nullptr);
  }

  template <class T>
  static json::value value(const std::vector<T>& items) {
    json::array array;
    array.reserve(items.size());
    for (const T& item : items) array.push_back(value(item));
    return array;
  }

  template <Record R>
  static json::value value(const R& record) {
    json::object object;
    Members<R>::each(record, [&object](std::string_view key, const auto& field, Absent) {
      object[key] = value(field);
    });
    return object;
  }
};

// Fills records from JSON values. Overloads for optionals, record lists and records recurse into
// each other; other types go to base::read.
class Reader {
 public:
  explicit Reader(const base::Context& context) : context_(context) {}

  template <class T>
  Result<void> read(const json::value& value, T& out) const {
    return base::read(context_, value, out);
  }

  template <class T>
  Result<void> read(const json::value& value, std::optional<T>& out) const {
    // Null clears the optional. Any other value must be a complete T, read into a fresh item so
    // that a failure leaves out as it was.
    if (value.is_null()) {
      out.reset();
      return {};
    }
    T item = initial<T>();
    KS_TRY(read(value, item));
    out = std::move(item);
    return {};
  }

  template <Record R>
  Result<void> read(const json::value& value, std::vector<R>& out) const {
    const json::array* array = value.if_array();
    if (!array) return fail(context_.mismatch(value, "an array"));
    std::vector<R> items;
    items.reserve(array->size());
    for (const json::value& element : *array) {
      R item = initial<R>();
      KS_TRY(read(element, item));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }

  // Starts from initial values, not from what out holds, so members absent from the JSON never
  // carry over from an earlier read. Keys that are not in the table are not looked at.
  template <Record R>
  Result<void> read(const json::value& value, R& out) const {
    const json::object* object = value.if_object();
    if (!object) return fail(context_.mismatch(value, Members<R>::record));
    R record = initial<R>();
    Result<void> result;
    Members<R>::each(record, [&](std::string_view key, auto& field, Absent absent) {
      // The table walk cannot be stopped midway, so after the first failure the remaining calls
      // return at once. The reported error is therefore the first in table order, not in document
      // order.
      if (!result) return;
      const json::value* member = object->if_contains(key);
      if (!member) {
        if (absent == Absent::fails)
          result = fail(context_.missing(value, key, Members<R>::record));
        return;
      }
      result = read(*member, field);
    });
    KS_TRY(result);
    out = std::move(record);
    return {};
  }

 private:
  // Held by reference: the context must outlive the reader, so callers declare it first.
  const base::Context& context_;
};

template <Record R>
Result<R> read_document(std::string_view text) {
  // A document finds positions only when an error message asks for one.
  KS_TRY_ASSIGN(const base::Document document, base::Document::parse(text));
  // Tied to the document so that errors from the reader can name a position in the text.
  const base::Context context(document);
  R record = initial<R>();
  KS_TRY(Reader(context).read(document.root(), record));
  return record;
}

// The file form: table order, two-space indent, UTF-8 as it is, written
// straight from the records (state.json is rewritten on every change, so no
// intermediate JSON tree). Escapes are those of the JSON writer: the quote,
// the backslash and the control characters below U+0020. The writer cannot
// fail; text that is not valid UTF-8 is written with U+FFFD in its place.
class PrettyWriter {
 public:
  template <class T>
  static std::string text(const T& value) {
    PrettyWriter writer;
    writer.write(value, 0);
    // The move is explicit because a member of a local object is not moved implicitly on return.
    return std::move(writer.out_);
  }

 private:
  void write(const std::string& text, int) { quoted(text); }
  // Bool has its own overload, and the numeric one excludes it, because std::to_string would write
  // 1 or 0.
  void write(bool flag, int) { out_ += flag ? "true" : "false"; }

  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void write(T number, int) {
    // A std::uint8_t is promoted to int here, so download_threads of 16 comes out as the digits 16
    // and not as a character.
    out_ += std::to_string(number);
  }

  template <class T>
  void write(const std::optional<T>& optional, int depth) {
    if (optional)
      write(*optional, depth);
    else
      out_ += "null";
  }

  template <class T>
  void write(const std::vector<T>& items, int depth) {
    // An empty list stays on one line; without this case the brackets would be split over two.
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      line(depth + 1);
      write(items[i], depth + 1);
    }
    line(depth);
    out_ += ']';
  }

  // The caller has already placed the cursor, so depth only indents what follows the brace. In a
  // database at depth 0, keys are indented by 2 spaces, each instance in the list by 4 and its
  // members by 6.
  template <Record R>
  void write(const R& record, int depth) {
    out_ += '{';
    bool first = true;
    Members<R>::each(record, [&](std::string_view key, const auto& field, Absent) {
      if (!first) out_ += ',';
      first = false;
      line(depth + 1);
      quoted(key);
      out_ += ": ";
      write(field, depth + 1);
    });
    line(depth);
    out_ += '}';
  }

  void line(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  void quoted(std::string_view text) { json::append_quoted(out_, text); }

  std::string out_;
};

// Covers white space beyond ASCII, such as the ideographic space U+3000. The zero-width space
// U+200B is not included, so trimming keeps it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The ASCII control characters, U+007F and the range U+0080 to U+009F.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The variable's value when it is set and valid text.
std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

// Counted in decoded code points, not bytes: 60 Chinese characters of 3 bytes each take 180 bytes
// and still fit.
constexpr std::size_t kNameMaxCharacters = 60;

}  // namespace

// Members not assigned here, such as java_path and api_interface, stay empty. The player name
// comes from the environment, so the result can differ between users.
Settings Settings::defaults() {
  Settings s;
  s.provider_url = net::kAiService;
  s.model = "gpt-5.6-sol";
  s.memory_mb = 0;
  s.player_name = default_player_name();
  s.minimize_on_launch = true;
  s.launcher_behavior = "minimize";
  s.backup_url = net::kBackupService;
  s.relay_url = net::kRelayService;
  s.download_threads = 16;
  s.auto_language = true;
  s.notifications = true;
  s.auto_safe_ai = true;
  s.language = "auto";
  return s;
}

Database Database::defaults() {
  Database d;
  d.settings = Settings::defaults();
  // Deliberately below kCurrentFormatVersion, and the same number a file without the member
  // yields.
  d.format_version = 0;
  return d;
}

std::string write_database(const Database& database) {
  return PrettyWriter::text(database);
}

Result<Database> read_database(std::string_view text) {
  return read_document<Database>(text);
}

std::string write_instance(const Instance& instance) {
  return PrettyWriter::text(instance);
}

Result<Instance> read_instance(std::string_view text) {
  return read_document<Instance>(text);
}

void to_json(json::value& out, const Instance& instance) {
  out = instance_value(instance);
}

json::value instance_value(const Instance& instance) {
  return Writer::value(instance);
}
json::value account_value(const Account& account) {
  return Writer::value(account);
}
json::value player_account_value(const PlayerAccount& account) {
  return Writer::value(account);
}
json::value settings_value(const Settings& settings) {
  return Writer::value(settings);
}

// Accepts an object or an array of members by position. The context has no document, so errors
// carry no line or column.
Result<Settings> settings_from_value(const json::value& value) {
  const base::Context context;
  const Reader reader(context);
  Settings settings = Settings::defaults();
  const json::array* array = value.if_array();
  if (!array) {
    KS_TRY(reader.read(value, settings));
    return settings;
  }
  // The array form lists the members in table order; missing trailing ones keep their defaults.
  std::size_t fields = 0;
  // A first walk only counts the members, which keeps the limit in step with the table. With the
  // present 17, an array of 18 elements is refused.
  Members<Settings>::each(settings, [&](std::string_view, auto&, Absent) { ++fields; });
  if (array->size() > fields)
    return fail("invalid length " + std::to_string(array->size()) +
                ", expected fewer elements in array");
  std::size_t index = 0;
  Result<void> result;
  Members<Settings>::each(settings, [&](std::string_view, auto& field, Absent) {
    // An array of three elements sets provider_url, model and java_path; from memory_mb on, the
    // defaults stay. The index advances on every call so that it keeps matching the table
    // position.
    if (result && index < array->size()) result = reader.read((*array)[index], field);
    ++index;
  });
  KS_TRY(result);
  return settings;
}

// USERNAME is consulted only when USER is unset or not valid UTF-8. A USER that is valid text but
// not a plain name, such as "jo" with two letters, leads straight to "Player".
std::string default_player_name() {
  auto name = text_variable("USER");
  if (!name) name = text_variable("USERNAME");
  if (name && is_plain_player_name(*name)) return *name;
  return "Player";
}

bool is_plain_player_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 16) return false;
  for (const char c : name) {
    // Explicit ASCII ranges keep the outcome independent of the locale and refuse each byte of a
    // multi-byte character.
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

Result<void> validate_memory(std::uint32_t memory_mb) {
  // Zero stands outside the range as the automatic setting; otherwise both ends count, so 512 and
  // 32768 pass while 511 fails.
  if (memory_mb == 0 || (memory_mb >= 512 && memory_mb <= 32768)) return {};
  return fail(std::string(kMemoryInvalid));
}

// Trimming serves only to refuse blank names. The length is taken from the name as given, so one
// letter followed by 60 spaces counts 61 and fails. A tab is refused anywhere, being a control
// character.
Result<void> validate_name(std::string_view name) {
  if (trim_white_space(name).empty()) return fail(std::string(kNameInvalid));
  std::size_t characters = 0;
  for (std::string_view rest = name; !rest.empty(); ++characters) {
    const base::utf8::Decoded next = base::utf8::decode(rest);
    if (!next.valid || is_control(next.value)) return fail(std::string(kNameInvalid));
    rest.remove_prefix(next.length);
  }
  if (characters > kNameMaxCharacters) return fail(std::string(kNameInvalid));
  return {};
}

// Scans forward once, noting where the first kept character starts and the last one ends. For two
// spaces, "ab" and one space, begin becomes 2 and end 4. The result is a view into text and must
// not outlive it.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const base::utf8::Decoded next = base::utf8::decode(text.substr(offset));
    // Invalid bytes count as content, so trimming leaves them for validate_name to refuse.
    if (!next.valid || !is_white_space(next.value)) {
      if (begin == text.size()) begin = offset;
      end = offset + next.length;
    }
    offset += next.length;
  }
  // When nothing was kept, begin is still the text's size and end is 0, which gives an empty view.
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace state
