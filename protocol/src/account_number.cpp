#include "protocol/account_number.hpp"
