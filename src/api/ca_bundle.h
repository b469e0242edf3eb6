// The public web-PKI root certificates built into the program (PEM), so that TLS checks never
// depend on the machine's certificate store.
#pragma once

#include <string_view>

namespace agent::api {

std::string_view builtin_root_certificates();

}  // namespace agent::api
