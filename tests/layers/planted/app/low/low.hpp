#pragma once
#include "zarn-tools/base/error.hpp"
