/*
 * Builds wrapped errors, each holding its inner error behind a shared pointer, and walks that
 * chain to find a sentinel code.
 */
#include "base/error.h"

namespace hb {

Error Error::wrap(std::string_view context, Error inner) {
  std::string msg;
  msg.reserve(context.size() + 2 + inner.message_.size());
  msg.append(context);
  msg.append(": ");
  msg.append(inner.message_);
  Error e(std::move(msg));
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::wrapAs(std::string message, Error inner) {
  Error e(std::move(message));
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

bool Error::is(const ErrorCode& code) const {
  for (const Error* e = this; e != nullptr; e = e->inner_.get()) {
    // Codes match by address, so only the very ErrorCode object passed in counts, never one with
    // equal text.
    if (e->code_ == &code) return true;
  }
  return false;
}

}  // namespace hb
