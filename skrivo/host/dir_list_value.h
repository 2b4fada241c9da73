// A DirListItem as scripts see it.
#pragma once

#include "skrivo/host/host_value.h"
#include "skrivo/jsapi/dir_list_item.h"

namespace skrivo {

// A DirListItem as scripts see it: a record with a Date under TimeStamp.
HostValue DirListItemValue(const jsapi::DirListItem& item);

}  // namespace skrivo
