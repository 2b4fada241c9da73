#include "ferrox-lib/proto/schema.h"

namespace ferrox_lib::proto {

const google::protobuf::FileDescriptor* RegisterSchema() {
  // Asking for any generated type's descriptor builds the file's descriptors in the generated
  // pool; the protobuf run time does that once per process.
  return com::tarvoline::ferrox::FileInfo::descriptor()->file();
}

}  // namespace ferrox_lib::proto
