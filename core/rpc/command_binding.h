#pragma once
// Builds a row's handler from the operation and its argument list:
//
//   {"stop_instance", call<game::launch::stop_instance, Receives<State>, Arg<std::string, "id">>},
//
// reads the arguments in row order (the first bad one ends the request with
// its sentence), passes the shared objects the row names and then the values,
// awaits the operation when it is asynchronous, and turns its success into
// JSON. The operation's failure text is passed on unchanged.
//
// The same row also gives the page door's handler: top-level keys in
// camelCase only, a missing or unreadable one answered with the page
// door's own sentence and the reader's reason.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value_from.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/rpc/arguments.h"
#include "core/rpc/command_table.h"
#include "core/rpc/context.h"

namespace rpc {

// An argument name as a template parameter.
template <std::size_t N>
struct Key {
  constexpr Key(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N];
};

// One argument of a row: its target type and its snake_case name.
template <class T, Key name>
struct Arg {
  using type = T;
  static constexpr std::string_view key = name.view();
};

// The shared objects a row hands its operation, in this order, before the arguments.
struct State {};     // AppState&
struct Handle {};    // std::shared_ptr<App>, the operation's own copy of the handle
struct Sessions {};  // multiplayer::Multiplayer&
struct Updates {};   // services::UpdateRuntime&
template <class... Parts>
struct Receives {};

namespace detail {

template <class Part>
decltype(auto) shared_part(const Context& context) {
  if constexpr (std::is_same_v<Part, State>)
    return (*context.state);
  else if constexpr (std::is_same_v<Part, Handle>)
    return std::shared_ptr<state::App>(context.app);
  else if constexpr (std::is_same_v<Part, Sessions>)
    return (*context.multiplayer);
  else
    return (*context.update_runtime);
}

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class Executor>
struct is_awaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// The result forms: a JSON value unchanged, text as a string, numbers, an
// absent optional record as null, lists element by element, and records
// through their own conversion (a to_json of theirs, else Boost.JSON's
// value_from customisation).
template <class T>
json::value result_value(T&& value) {
  using Plain = std::remove_cvref_t<T>;
  if constexpr (is_optional<Plain>::value) {
    if (!value) return nullptr;
    return result_value(*std::forward<T>(value));
  } else if constexpr (is_vector<Plain>::value) {
    json::array list;
    list.reserve(value.size());
    for (auto&& item : value) list.push_back(result_value(std::move(item)));
    return list;
  } else if constexpr (std::is_same_v<Plain, json::value>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_convertible_v<const Plain&, std::string_view>) {
    return json::string(std::string_view(value));
  } else if constexpr (std::is_arithmetic_v<Plain>) {
    return json::value(value);
  } else if constexpr (requires(json::value & out) { to_json(out, value); }) {
    json::value out;
    to_json(out, value);
    return out;
  } else if constexpr (requires { json::value(to_json(value)); }) {
    return to_json(value);
  } else {
    return boost::json::value_from(std::forward<T>(value));
  }
}

template <class R>
CommandOutcome to_outcome(R&& result) {
  if (!result) return fail(std::move(result).error());
  using Value = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<Value>)
    return json::value(nullptr);
  else
    return result_value(std::move(*result));
}

template <class A>
bool read_one(const json::value& arguments, std::optional<typename A::type>& slot,
              std::string& error) {
  auto value = argument<typename A::type>(arguments, A::key);
  if (!value) {
    error = std::move(value).error();
    return false;
  }
  slot.emplace(std::move(*value));
  return true;
}

// Defined once for every row: an outcome already known as an awaitable, and
// the page door's task started on the runtime with its answer.
boost::asio::awaitable<CommandOutcome> ready(CommandOutcome outcome);
void spawn_page_task(const boost::asio::any_io_executor& runtime,
                     boost::asio::awaitable<CommandOutcome> task,
                     std::function<void(CommandOutcome)> answer);

template <auto operation, class... Parts, class Values>
auto invoke_with(const Context& context, Values& values) {
  return std::apply(
      [&](auto&... value) {
        return std::invoke(operation, shared_part<Parts>(context)..., std::move(*value)...);
      },
      values);
}

template <auto operation, class Values, class... Parts>
constexpr bool awaited_v = is_awaitable<decltype(invoke_with<operation, Parts...>(
    std::declval<const Context&>(), std::declval<Values&>()))>::value;

// An awaited operation's run, the values read: the one coroutine of a row,
// shared by both doors. `keep` holds the page door's context for the task.
template <auto operation, class... Parts, class Values>
boost::asio::awaitable<CommandOutcome> awaited_call(
    const Context& context, [[maybe_unused]] std::shared_ptr<const Context> keep, Values values) {
  co_return to_outcome(co_await invoke_with<operation, Parts...>(context, values));
}

// The line door: the values are read and an operation that is not awaited
// runs as the handler is called; an awaited one runs in its coroutine.
template <auto operation, class... Parts, class... Args>
boost::asio::awaitable<CommandOutcome> line_call(Receives<Parts...>*, std::tuple<Args...>*,
                                                 const Context& context,
                                                 const json::value& arguments) {
  using Values = std::tuple<std::optional<typename Args::type>...>;
  Values values;
  std::string error;
  bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_one<Args>(arguments, std::get<I>(values), error) && ...);
  }
  (std::index_sequence_for<Args...>{});
  if (!read) return ready(fail(std::move(error)));
  if constexpr (awaited_v<operation, Values, Parts...>)
    return awaited_call<operation, Parts...>(context, nullptr, std::move(values));
  else
    return ready(to_outcome(invoke_with<operation, Parts...>(context, values)));
}

// The page door's reading of one argument: the camelCase key only; a
// missing key (or a payload that is no object) leaves an optional argument
// absent and fails a required one.
template <class A>
bool read_page_one(const json::value& payload, std::string_view command,
                   std::optional<typename A::type>& slot, std::string& error) {
  using T = typename A::type;
  const std::string key = camel_case(A::key);
  const json::value* found = json::member(payload, key);
  if (!found) {
    if constexpr (is_optional<T>::value) {
      slot.emplace();
      return true;
    } else {
      error = page_invalid_args(key, command, page_missing_key(command, key));
      return false;
    }
  }
  Result<T> value = ArgumentType<T>::read(*found);
  if (!value) {
    error = page_invalid_args(key, command, value.error());
    return false;
  }
  slot.emplace(std::move(*value));
  return true;
}

template <auto operation, class... Parts, class... Args>
void page_call(Receives<Parts...>*, std::tuple<Args...>*, PageCall call) {
  using Values = std::tuple<std::optional<typename Args::type>...>;
  Values values;
  std::string error;
  bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_page_one<Args>(call.payload, call.command, std::get<I>(values), error) && ...);
  }
  (std::index_sequence_for<Args...>{});
  if (!read) return call.answer(fail(std::move(error)));

  const Context& context = *call.context;
  if constexpr (awaited_v<operation, Values, Parts...>)
    spawn_page_task(call.runtime,
                    awaited_call<operation, Parts...>(context, call.context, std::move(values)),
                    std::move(call.answer));
  else
    call.answer(to_outcome(invoke_with<operation, Parts...>(context, values)));
}

// The answer order of an operation's success: declared for typed records
// (and lists or optionals of them), sorted for JSON values and scalars.
template <class T>
struct success_of {
  using type = T;
};
template <class T, class Executor>
struct success_of<boost::asio::awaitable<T, Executor>> : success_of<T> {};
template <class T>
struct success_of<Result<T>> : success_of<T> {};
template <class T>
struct success_of<std::optional<T>> : success_of<T> {};
template <class T, class A>
struct success_of<std::vector<T, A>> : success_of<T> {};

template <class T>
constexpr AnswerOrder order_of() {
  using Plain = std::remove_cvref_t<T>;
  if constexpr (std::is_void_v<Plain>)
    return AnswerOrder::sorted;
  else if constexpr (std::is_same_v<Plain, json::value> || std::is_arithmetic_v<Plain> ||
                     std::is_convertible_v<const Plain&, std::string_view>)
    return AnswerOrder::sorted;
  else
    return AnswerOrder::as_built;
}

template <auto operation, class... Parts, class... Args>
constexpr AnswerOrder answer_order(Receives<Parts...>*, std::tuple<Args...>*) {
  using Returned =
      decltype(std::invoke(operation, shared_part<Parts>(std::declval<const Context&>())...,
                           std::declval<typename Args::type>()...));
  return order_of<typename success_of<std::remove_cvref_t<Returned>>::type>();
}

template <auto operation, class Parts, class... Args>
boost::asio::awaitable<CommandOutcome> line_handler(const Context& context,
                                                    const json::value& arguments) {
  return line_call<operation>(static_cast<Parts*>(nullptr),
                              static_cast<std::tuple<Args...>*>(nullptr), context, arguments);
}

template <auto operation, class Parts, class... Args>
void page_handler(PageCall call) {
  page_call<operation>(static_cast<Parts*>(nullptr), static_cast<std::tuple<Args...>*>(nullptr),
                       std::move(call));
}

}  // namespace detail

// Both handlers of one row.
template <auto operation, class Parts = Receives<>, class... Args>
inline constexpr Binding call{
    &detail::line_handler<operation, Parts, Args...>,
    &detail::page_handler<operation, Parts, Args...>,
    detail::answer_order<operation>(static_cast<Parts*>(nullptr),
                                    static_cast<std::tuple<Args...>*>(nullptr))};

// A row whose operation assembles a JSON value member by member in the
// order its record declares, and whose page answer keeps that order.
constexpr Binding declared_order(Binding both) {
  both.order = AnswerOrder::as_built;
  return both;
}

}  // namespace rpc
