// What the error types share. Each is a std::variant of small payload structs with two forms:
// a display text, and a diagnostic (debug) form that shows the variant's name followed by its
// payload, either as a tuple, Name(a, b), or with named fields, Name { a: x, b: y }. Numbers
// print in decimal, texts in double quotes with escapes (debug_quote), nested values in their
// own debug form.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora_common {

// Lets std::visit take one lambda per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Whether T is one of the variant's alternatives.
template <class T, class Variant>
inline constexpr bool is_alternative_v = false;
template <class T, class... Alternatives>
inline constexpr bool is_alternative_v<T, std::variant<Alternatives...>> =
    (std::is_same_v<std::remove_cvref_t<T>, Alternatives> || ...);

// The base of an error type: `Payloads` declares the payload structs, which the error type
// thus names as its own (DatError::NotFound), and `Payload`, their variant. An error is built,
// implicitly, from exactly one payload: the variant's own converting constructor would also
// take a bare field (a text, an id) and guess the payload it fits.
template <class Payloads>
class ErrorVariant : public Payloads {
 public:
  using Payload = typename Payloads::Payload;

  template <class P>
    requires is_alternative_v<P, Payload>
  ErrorVariant(P&& payload) : payload_(std::forward<P>(payload)) {}

  const Payload& payload() const { return payload_; }
  template <class P>
  bool is() const {
    return std::holds_alternative<P>(payload_);
  }
  template <class P>
  const P* as() const {
    return std::get_if<P>(&payload_);
  }

 private:
  Payload payload_;
};

std::string debug_value(std::uint64_t number);
std::string debug_value(std::string_view text);
template <class T>
  requires requires(const T& value) {
    { value.debug() } -> std::convertible_to<std::string>;
  }
std::string debug_value(const T& value) {
  return value.debug();
}

// Name(a, b), from fields already in their debug form.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string> fields);

struct DebugField {
  std::string_view name;
  std::string value;  // already in its debug form
};
// Name { a: x, b: y }.
std::string debug_struct(std::string_view name, std::initializer_list<DebugField> fields);

}  // namespace velmora_common
