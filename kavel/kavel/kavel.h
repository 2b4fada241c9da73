// Everything of the Kavel core in one include.
#pragma once

#include "kavel/kavel/base_fs.h"
#include "kavel/kavel/cached_dir_reader.h"
#include "kavel/kavel/copy.h"
#include "kavel/kavel/dir_reader.h"
#include "kavel/kavel/errors.h"
#include "kavel/kavel/file.h"
#include "kavel/kavel/file_info.h"
#include "kavel/kavel/io.h"
#include "kavel/kavel/listing.h"
#include "kavel/kavel/log.h"
#include "kavel/kavel/match.h"
#include "kavel/kavel/options.h"
#include "kavel/kavel/permissions.h"
#include "kavel/kavel/statvfs.h"
#include "kavel/kavel/vfs.h"
#include "kavel/kavel/vpath.h"
