// The storage engine seen through the database's engine interface.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrel/engine/engine.h"
#include "ostrel/engine/options.h"
#include "ostrel/engine_interface.h"

namespace ostrel::db {

// Opens the Celerant engine in path and wraps it.
base::Result<EnginePtr> OpenCelerant(std::string_view path, const std::vector<engine::Option>& options);

}  // namespace ostrel::db
