#include "core/error.h"

namespace agent {

std::string outermost_message(const std::exception& e) { return e.what(); }

std::string outermost_message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {
void append_chain(const std::exception& e, std::string& out) {
  if (!out.empty()) out += ": ";
  out += e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    append_chain(inner, out);
  } catch (...) {
  }
}
}  // namespace

std::string error_chain(const std::exception& e) {
  std::string out;
  append_chain(e, out);
  return out;
}

}  // namespace agent
