#include "shell/app_config.h"

namespace agent::shell {

AppConfig build_app_context() { return AppConfig{}; }

}  // namespace agent::shell
