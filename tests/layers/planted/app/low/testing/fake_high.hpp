#pragma once
#include "app/high/high.hpp"
