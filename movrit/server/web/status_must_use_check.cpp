// Not part of any target: the must-use check compiles it as it is, which must succeed, and with
// each DROP_* defined, which must fail because a handler's result is dropped.
#include "movrit/server/web/http.h"

namespace movrit::server::web {

Status PassOn(Ctx& c, const Handler& next) {
#ifdef DROP_NEXT
  next(c);
#endif
#ifdef DROP_OK
  Ok();
#endif
  return next(c);
}

}  // namespace movrit::server::web
