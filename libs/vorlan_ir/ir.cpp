#include "vorlan_ir/ir.hpp"
