// The internal helper library shared by every extension module of quvo.
#pragma once

#include "qv/args.hpp"
#include "qv/attrs.hpp"
#include "qv/gil.hpp"
#include "qv/guard.hpp"
#include "qv/numbers.hpp"
#include "qv/object_base.hpp"
#include "qv/record.hpp"
#include "qv/tables.hpp"
#include "qv/clock.hpp"
#include "qv/gc.hpp"
#include "qv/params.hpp"
#include "qv/method.hpp"
#include "qv/base64.hpp"
#include "qv/names.hpp"
#include "qv/ops.hpp"
#include "qv/percent.hpp"
