// The Ferrox protocol schema (ferrox.proto, package com.tarvoline.ferrox). The program carries
// it so its types can be found by name; nothing here builds, sends or receives its messages.
#pragma once

#include <google/protobuf/descriptor.h>

#include "ferrox-lib/proto/ferrox.pb.h"

namespace ferrox_lib::proto {

// The file's name in the descriptor pool.
inline constexpr const char* kSchemaFile = "ferrox.proto";

// Registers the schema in the process's generated descriptor pool (once; later calls only
// return it) and returns its file descriptor. Called at program start.
const google::protobuf::FileDescriptor* RegisterSchema();

}  // namespace ferrox_lib::proto
