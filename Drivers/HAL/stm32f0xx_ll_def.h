// Common result type of our LL subset.
#pragma once
#include <cstdint>

typedef enum : uint8_t { SUCCESS = 0u, ERROR = 1u } ErrorStatus;
