#include "core/boundary.h"

#include "core/error.h"
#include "core/log.h"

namespace agent {

void log_boundary_failure(std::string_view where, const std::exception_ptr& failure) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::error("", "{} failed: {}", where, error_chain(e));
    } catch (...) {
      log::error("", "{} failed with a non-standard exception", where);
    }
  } catch (...) {
    // Logging itself failed (no memory, say): the callback still returns to C.
  }
}

}  // namespace agent
