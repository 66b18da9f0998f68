#include "protocol/scram.hpp"
