#pragma once
#include "app/mid/mid.hpp"
