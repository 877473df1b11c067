/*
 * Turns an Error into text: the user's words for a kind, a layer's refusal text carried as a
 * RefusalCategory code, or a log line of cause and code. user_error_text prefers the refusal text
 * and falls back to the kind's message. describe and operator<< build only the log form and never
 * include the user text.
 */
#include "runtime/error.hpp"

#include <ostream>

std::string_view user_error_message(UserErrorKind kind) noexcept {
  switch (kind) {
    case UserErrorKind::LocalAddress:
      return "Enter the other device's private IPv4 address on the same local network (for example, 192.168.1.20).";
    case UserErrorKind::ListenPort:
      return "Wickerfrond could not open local port 38421. Exit any other Wickerfrond copy or application using that port, then reopen it.";
    case UserErrorKind::Network:
      return "The connection was interrupted.";
    case UserErrorKind::Discovery:
      return "Nearby device discovery is unavailable.";
    case UserErrorKind::Permission:
      return "The system did not allow this operation.";
    case UserErrorKind::Files:
      return "Wickerfrond could not access its local files.";
    case UserErrorKind::Database:
      return "Wickerfrond could not safely save or read its settings.";
    case UserErrorKind::Identity:
      return "This device's identity could not be verified.";
    case UserErrorKind::Protocol:
      return "The other device sent an unsupported message.";
    case UserErrorKind::State:
      return "This device cannot connect in its current state.";
  }
  // Reached only by a value outside the enum, such as a byte cast straight to UserErrorKind; it
  // reads as State.
  return "This device cannot connect in its current state.";
}

std::optional<std::string_view> refusal_text(const Error& error) noexcept {
  const std::error_code code = error.code();
  // The dynamic_cast picks out codes whose category is a RefusalCategory; a default (false) code
  // or any other category gives nullopt.
  if (const auto* refusals = dynamic_cast<const RefusalCategory*>(&code.category()); code && refusals != nullptr) {
    // A value outside the layer's table has empty text and also gives nullopt, so the caller falls
    // back to the kind's message.
    if (const std::string_view text = refusals->text(code.value()); !text.empty()) return text;
  }
  return std::nullopt;
}

std::string_view user_error_text(const Error& error) noexcept {
  return refusal_text(error).value_or(user_error_message(error.kind()));
}

// With cause "sqlite3_step" and a code of value 5 in a category named "sqlite", this gives the
// cause, ": ", the code's message, then " (sqlite 5)". With only a cause it is the cause alone.
std::string describe(const Error& error) {
  std::string text(error.cause());
  if (const std::error_code code = error.code()) {
    if (!text.empty()) text += ": ";
    text += code.message();
    text += " (";
    text += code.category().name();
    text += ' ';
    text += std::to_string(code.value());
    text += ')';
  }
  if (text.empty()) text = "no cause";
  return text;
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
  // The kind is printed as its number, so Database appears as "kind 6".
  return out << "kind " << static_cast<int>(error.kind()) << " (" << describe(error) << ')';
}
