// GError at the boundary: every GLib failure is turned into agent::Error here, and the GError
// is freed. Header-only, so core itself needs no GLib; any thread.
#pragma once

#include <glib.h>

#include <string>

#include "core/error.h"

namespace agent {

// Frees the error (null allowed) and answers its message, or `fallback` when it has none.
inline std::string take_gerror_message(GError* error, const char* fallback) {
  std::string message = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return message;
}

// Frees the error and throws agent::Error with its message, or `fallback` when it has none.
[[noreturn]] inline void throw_gerror(GError* error, const char* fallback) {
  throw Error(take_gerror_message(error, fallback));
}

}  // namespace agent
