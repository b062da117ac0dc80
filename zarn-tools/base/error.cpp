/*
 * Follows the cause pointers from the outer error inwards, either joining the non-empty contexts
 * or returning a reference to the last error.
 */
#include "zarn-tools/base/error.hpp"

namespace zarn {

std::string Error::text() const {
  std::string out = context;
  for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) {
    if (e->context.empty()) continue;
    if (!out.empty()) out += ": ";
    out += e->context;
  }
  return out;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause) e = e->cause.get();
  return *e;
}

}  // namespace zarn
