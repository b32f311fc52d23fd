#include "main/identity.hpp"
