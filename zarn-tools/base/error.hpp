// The error value every fallible operation returns: a fixed context text and
// the chain of causes underneath it. Carried in std::expected as Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace zarn {

// A typed value an error may carry for the caller that knows its type (a
// structured refusal, say), found again with Error::find_payload.
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

struct Error {
  std::string context;                           // fixed text: "Failed to insert journal entry"
  std::shared_ptr<const Error> cause = nullptr;  // the error underneath, if any
  std::shared_ptr<const ErrorPayload> payload = nullptr;

  // "context: cause: cause's cause"; an empty context is skipped.
  std::string text() const;
  // The innermost error of the chain (this one when there is no cause).
  const Error& root() const;

  // The first payload of type T from this error down to the root cause.
  template <class T>
  const T* find_payload() const {
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (const auto* p = dynamic_cast<const T*>(e->payload.get())) return p;
    return nullptr;
  }
};

template <class T>
using Result = std::expected<T, Error>;

inline Error wrap(Error cause, std::string context) {
  return Error{std::move(context), std::make_shared<const Error>(std::move(cause))};
}

inline std::unexpected<Error> fail(std::string context) {
  return std::unexpected(Error{std::move(context)});
}

inline std::unexpected<Error> fail(Error cause, std::string context) {
  return std::unexpected(wrap(std::move(cause), std::move(context)));
}

}  // namespace zarn
