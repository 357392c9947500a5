// Reading a command's arguments by key, with the texts the front end shows for each failure.
// Arguments are read in the order given; the first failure is the answer and nothing after it
// is read.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/context.hpp"
#include "support/json_words.hpp"

namespace commands {

using json_words::describe_found;
using json_words::type_error;

// A type read from a JSON argument. Records provide `static std::expected<T, std::string>
// from_arg(const nlohmann::json&)` returning the description of what failed.
template <class T>
struct ArgType;

template <>
struct ArgType<std::string> {
  static std::expected<std::string, std::string> from(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ArgType<bool> {
  static std::expected<bool, std::string> from(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct ArgType<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> from(const nlohmann::json& v) { return v; }
};

template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>)
struct ArgType<U> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(U) == 1) return "u8";
    else if constexpr (sizeof(U) == 2) return "u16";
    else if constexpr (sizeof(U) == 4) return "u32";
    else return "u64";
  }
  static std::expected<U, std::string> from(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n <= std::numeric_limits<U>::max()) return static_cast<U>(n);
    } else if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<U>::max())
        return static_cast<U>(n);
    }
    return std::unexpected(type_error(v, name()));
  }
};

template <std::signed_integral I>
struct ArgType<I> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  }
  static std::expected<I, std::string> from(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(n);
    } else if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n >= std::numeric_limits<I>::min() && n <= std::numeric_limits<I>::max())
        return static_cast<I>(n);
    }
    return std::unexpected(type_error(v, name()));
  }
};

template <>
struct ArgType<double> {
  static std::expected<double, std::string> from(const nlohmann::json& v) {
    if (!v.is_number()) return std::unexpected(type_error(v, "f64"));
    return v.get<double>();
  }
};

template <class T>
struct ArgType<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> from(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = ArgType<T>::from(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
  requires requires(const nlohmann::json& j) {
    { T::from_arg(j) } -> std::same_as<std::expected<T, std::string>>;
  }
struct ArgType<T> {
  static std::expected<T, std::string> from(const nlohmann::json& v) { return T::from_arg(v); }
};

template <class T>
struct Arg {
  std::string_view key;
};

template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return {key};
}

std::string args_error(const Call& call, std::string_view key, std::string_view description);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
}  // namespace detail

// Reads one argument. `std::optional<T>` arguments may be absent or null.
template <class T>
std::expected<T, std::string> read_arg(const Call& call, std::string_view key) {
  if (call.raw_payload)
    return std::unexpected(args_error(
        call, key,
        "command " + std::string(call.name) + " expected a value for key " + std::string(key) +
            " but the IPC call used a bytes payload"));
  const nlohmann::json* value = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) value = &*it;
  }
  if constexpr (detail::IsOptional<T>::value) {
    using Inner = typename detail::IsOptional<T>::Inner;
    if (!value || value->is_null()) return T{};
    auto r = ArgType<Inner>::from(*value);
    if (!r) return std::unexpected(args_error(call, key, r.error()));
    return T{std::move(*r)};
  } else {
    if (!value)
      return std::unexpected(args_error(call, key,
                                        "command " + std::string(call.name) +
                                            " missing required key " + std::string(key)));
    auto r = ArgType<T>::from(*value);
    if (!r) return std::unexpected(args_error(call, key, r.error()));
    return std::move(*r);
  }
}

// Reads every argument in order; the first failure is returned and nothing after it is read.
template <class... Ts>
std::expected<std::tuple<Ts...>, std::string> read_args(const Call& call, Arg<Ts>... specs) {
  std::tuple<std::optional<Ts>...> slots;
  std::string error;
  const std::tuple<Arg<Ts>...> keys{specs...};
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (... && [&] {
      using T = std::tuple_element_t<I, std::tuple<Ts...>>;
      auto r = read_arg<T>(call, std::get<I>(keys).key);
      if (!r) {
        error = std::move(r.error());
        return false;
      }
      std::get<I>(slots).emplace(std::move(*r));
      return true;
    }());
  }(std::index_sequence_for<Ts...>{});
  if (!ok) return std::unexpected(std::move(error));
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<Ts...>(std::move(*std::get<I>(slots))...);
  }(std::index_sequence_for<Ts...>{});
}

// The reply of a module function's result.
template <class T>
Reply to_reply(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>)
    return nlohmann::json(nullptr);
  else
    return nlohmann::json(std::move(*result));
}

inline Reply ok_null() { return nlohmann::json(nullptr); }

}  // namespace commands
