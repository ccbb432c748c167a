// The engine of a database on a dqlite cluster: every connection is a client connection
// (platform/dqlite/client.h) to the cluster's leader, found anew when it breaks. What the
// handle's callers see of it is said in sqlite.h (DB, "On a cluster").
#pragma once

#include <memory>

#include "platform/sqlite/engine.h"

namespace sqlite {

std::unique_ptr<Engine> NewClusterEngine(ClusterOptions options);

}  // namespace sqlite
