/*
 * Turns one directory entry into a four-field record with a fixed key order.
 */
#include "skrivo/host/dir_list_value.h"

namespace skrivo {

HostValue DirListItemValue(const jsapi::DirListItem& item) {
  return HostRecord{{"Name", item.Name}, {"Type", item.Type}, {"Size", item.Size}, {"TimeStamp", item.TimeStamp}};
}

}  // namespace skrivo
