// Reading a detail back out of an error chain.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace hb {

// The context that the failure carrying `code` was wrapped in directly: for
// Error::wrap(where, Error::wrap("detail", Error(code))) it is "detail".
// Absent when no layer carries `code` or it was not wrapped with Error::wrap.
std::optional<std::string> contextOf(const Error& error, const ErrorCode& code);

}  // namespace hb
