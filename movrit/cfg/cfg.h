// The configuration store of movrit: everything administrators set up and the operation log.
// One include for its whole interface.
#pragma once

#include "movrit/cfg/admins.h"
#include "movrit/cfg/oplog.h"
#include "movrit/cfg/password_rules.h"
#include "movrit/cfg/revoked_tokens.h"
#include "movrit/cfg/scripts.h"
#include "movrit/cfg/secret.h"
#include "movrit/cfg/srv_config.h"
#include "movrit/cfg/store.h"
