// Apart from the commands, so that a new commit recompiles this file alone.
#include "build_version.h"
#include "internal/commands/commands.h"

namespace commands {

std::string_view Version() { return kBuildVersion; }

}  // namespace commands
