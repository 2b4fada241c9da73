// The script object of a virtual file system (what VirtualFS and VirtualFSByName return), as
// host code sees it.
#pragma once

#include "kavel/kavel/vfs.h"
#include "skrivo/host/host_value.h"

namespace skrivo {

class iKavelSimplifiedWrapper : public HostObject {
 public:
  virtual kavel::VirtualFSPtr innerFS() = 0;
};

}  // namespace skrivo
